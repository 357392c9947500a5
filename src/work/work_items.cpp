#include "work/work_items.hpp"

#include <algorithm>
#include <unordered_set>

namespace work_items {
namespace {

using nlohmann::json;

std::string_view str_of(const json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Kinds that link in both directions, and kinds that link only from the work item outwards.
constexpr std::string_view kBothWays[] = {"created_from", "derived_from", "verifies", "relates_to",
                                          "blocks"};
constexpr std::string_view kOutward[] = {"produced", "fixed_by", "answered_by", "resulted_in",
                                         "requires_approval"};
constexpr std::string_view kActivityTypes[] = {
    "action",   "artifact",  "evidence",         "approval",          "learning",
    "decision", "work_item", "human_acceptance", "execution_receipt", "verification_receipt"};

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

}  // namespace

bool is_activity_type(std::string_view node_type) { return one_of(node_type, kActivityTypes); }

LinkRule link_rule(std::string_view kind) {
  const bool both = one_of(kind, kBothWays);
  return {both || one_of(kind, kOutward), both};
}

std::vector<json> work_item_activity(std::string_view work_item_id, const std::vector<json>& nodes,
                                     const std::vector<json>& edges) {
  std::unordered_set<std::string_view> linked;
  for (const auto& e : edges) {
    const auto rule = link_rule(str_of(e, "kind"));
    if (!rule.outward) continue;
    const auto from = str_of(e, "from");
    const auto to = str_of(e, "to");
    if (from == work_item_id) linked.insert(to);
    if (rule.both_ways && to == work_item_id) linked.insert(from);
  }
  std::vector<json> out;
  if (linked.empty()) return out;
  for (const auto& n : nodes) {
    if (!linked.contains(str_of(n, "node_id"))) continue;
    if (!is_activity_type(str_of(n, "node_type"))) continue;
    out.push_back(n);
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return str_of(a, "created_at") > str_of(b, "created_at");
  });
  return out;
}

std::string derived_work_item_status(const json& work_item, const std::vector<const json*>& activity) {
  for (const json* p : activity) {
    const json& n = *p;
    if (str_of(n, "node_type") != "action") continue;
    auto it = n.find("work_item_status_after");
    if (it != n.end() && it->is_string()) return it->get<std::string>();
  }
  bool artifact = false, action = false;
  for (const json* p : activity) {
    const json& n = *p;
    const auto type = str_of(n, "node_type");
    if (type == "artifact") {
      artifact = true;
      auto it = n.find("artifact_type");
      if (it == n.end() || !it->is_string() || *it != "input_evidence") return "remembered";
    } else if (type == "action") {
      action = true;
    }
  }
  if (artifact) return "context_ready";
  if (action) return "in_progress";
  if (work_item.is_object()) {
    auto it = work_item.find("status");
    if (it != work_item.end() && it->is_string()) return it->get<std::string>();
  }
  return "new";
}

std::string derived_work_item_status(const json& work_item, const std::vector<json>& activity) {
  std::vector<const json*> ptrs;
  ptrs.reserve(activity.size());
  for (const auto& n : activity) ptrs.push_back(&n);
  return derived_work_item_status(work_item, ptrs);
}

}  // namespace work_items
