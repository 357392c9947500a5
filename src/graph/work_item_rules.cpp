#include "graph/work_item_rules.hpp"

#include <algorithm>
#include <iterator>

#include "support/hashing.hpp"

namespace work_item_rules {

using nlohmann::json;

namespace {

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

std::string_view str_of(const json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

bool is_activity_type(std::string_view node_type) { return one_of(node_type, kActivityTypes); }

LinkRule link_rule(std::string_view kind) {
  const bool both = one_of(kind, kBothWays);
  return {both || one_of(kind, kOutward), both};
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

std::string derived_work_item_status(graph_record::Value work_item,
                                     const std::vector<graph_record::Value>& activity) {
  for (const auto n : activity) {
    if (n["node_type"].str() != "action") continue;
    if (const auto after = n["work_item_status_after"]; after.is_string()) return std::string(after.str());
  }
  bool artifact = false, action = false;
  for (const auto n : activity) {
    const auto type = n["node_type"].str();
    if (type == "artifact") {
      artifact = true;
      const auto at = n["artifact_type"];
      if (!at.is_string() || at.str() != "input_evidence") return "remembered";
    } else if (type == "action") {
      action = true;
    }
  }
  if (artifact) return "context_ready";
  if (action) return "in_progress";
  if (const auto status = work_item["status"]; status.is_string()) return std::string(status.str());
  return "new";
}

std::string derived_work_item_status(const json& work_item, const std::vector<json>& activity) {
  std::vector<const json*> ptrs;
  ptrs.reserve(activity.size());
  for (const auto& n : activity) ptrs.push_back(&n);
  return derived_work_item_status(work_item, ptrs);
}

ActivityLinks activity_links(const graph_record::List& edges) {
  ActivityLinks out;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const graph_record::Value e = edges[k];
    const auto rule = link_rule(e["kind"].str());
    if (!rule.outward) continue;
    const auto from = hashing::fnv1a64(e["from"].str());
    const auto to = hashing::fnv1a64(e["to"].str());
    const auto edge = static_cast<std::uint32_t>(k);
    out.by_owner.push_back({from, edge, false});
    out.by_target.push_back({to, edge, false});
    if (rule.both_ways) {
      out.by_owner.push_back({to, edge, true});
      out.by_target.push_back({from, edge, true});
    }
  }
  std::stable_sort(out.by_owner.begin(), out.by_owner.end());
  std::stable_sort(out.by_target.begin(), out.by_target.end());
  return out;
}

}  // namespace work_item_rules
