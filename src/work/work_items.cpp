#include "work/work_items.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "graph/graph_commands.hpp"
#include "graph/graph_index.hpp"

namespace work_items {

using nlohmann::json;

std::string_view str_of(const json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::vector<json> work_item_activity(std::string_view work_item_id, const capture::RecordList& nodes,
                                     const capture::RecordList& edges) {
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
  // Collected newest-appended first: times are whole seconds, so within one second the record
  // written later is the newer one (a close right after a run must read "closed").
  for (auto n = nodes.rbegin(); n != nodes.rend(); ++n) {
    if (!linked.contains(str_of(*n, "node_id"))) continue;
    if (!is_activity_type(str_of(*n, "node_type"))) continue;
    out.push_back(*n);
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return str_of(a, "created_at") > str_of(b, "created_at");
  });
  return out;
}

std::vector<json> work_item_activity(std::string_view work_item_id, const graph_record::List& nodes,
                                     const graph_record::List& edges) {
  std::unordered_set<std::string_view> linked;
  for (const graph_record::Value e : edges) {
    const auto rule = link_rule(e["kind"].str());
    if (!rule.outward) continue;
    const auto from = e["from"].str();
    const auto to = e["to"].str();
    if (from == work_item_id) linked.insert(to);
    if (rule.both_ways && to == work_item_id) linked.insert(from);
  }
  std::vector<json> out;
  if (linked.empty()) return out;
  // Newest-appended first, as the form above collects them.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    const graph_record::Value n = nodes[i];
    if (!linked.contains(n["node_id"].str())) continue;
    if (!is_activity_type(n["node_type"].str())) continue;
    out.push_back(n.to_json());
  }
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return str_of(a, "created_at") > str_of(b, "created_at");
  });
  return out;
}

std::chrono::system_clock::time_point now_of(const Clock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string rfc3339(std::chrono::system_clock::time_point t) { return capture::rfc3339_utc(t); }

std::string millis(std::chrono::system_clock::time_point t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

namespace {

// One UTF-8 character at `i`: its code point (0xFFFFFFFF for a byte that starts none) and
// length.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFFFFFF, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

json string_or(const json& node, std::string_view key, json fallback) {
  if (node.is_object()) {
    auto it = node.find(key);
    if (it != node.end() && it->is_string()) return *it;
  }
  return fallback;
}

}  // namespace

std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
  const auto [cp, len] = char_at(s, i);
  return graph_index::is_unicode_space(cp) ? len : 0;
}

json activity_summary(const json& node) {
  const json null;
  json out = json::object();
  for (const char* key : {"action_kind", "agent_pane_id", "agent_role", "artifact_type",
                          "evidence_kind", "runner_bridge_executor", "runner_bridge_receipt_id",
                          "runner_bridge_runner", "runner_bridge_status", "transcript_path", "uri",
                          "work_item_status_after"})
    out[key] = string_or(node, key, null);
  for (const char* key : {"body", "created_at", "node_id", "node_type", "title"})
    out[key] = string_or(node, key, "");
  out["provenance"] = string_or(node, "provenance", "hypothesis");
  out["evidence"] = nullptr;
  out["exit_code"] = nullptr;
  out["runner_bridge_blocked_stages"] = json::array();
  out["runner_bridge_can_execute"] = nullptr;
  if (node.is_object()) {
    if (auto it = node.find("evidence"); it != node.end()) out["evidence"] = *it;
    if (auto it = node.find("exit_code"); it != node.end()) {
      if (it->is_number_integer() && !it->is_number_unsigned())
        out["exit_code"] = *it;
      else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out["exit_code"] = *it;
    }
    if (auto it = node.find("runner_bridge_blocked_stages"); it != node.end() && it->is_array())
      out["runner_bridge_blocked_stages"] = *it;
    if (auto it = node.find("runner_bridge_can_execute"); it != node.end() && it->is_boolean())
      out["runner_bridge_can_execute"] = *it;
  }
  return out;
}

std::string compact_slug(std::string_view text) {
  constexpr std::size_t kMax = 48;
  std::string slug;
  for (std::size_t i = 0; i < text.size() && slug.size() < kMax;) {
    const auto [cp, len] = char_at(text, i);
    i += len;
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))
      slug += static_cast<char>(cp);
    else if (cp >= 'A' && cp <= 'Z')
      slug += static_cast<char>(cp - 'A' + 'a');
    else if ((graph_index::is_unicode_space(cp) || cp == '-' || cp == '_') &&
             (slug.empty() || slug.back() != '-'))
      slug += '-';
  }
  const auto b = slug.find_first_not_of('-');
  if (b == std::string::npos) return "untitled";
  const auto e = slug.find_last_not_of('-');
  return slug.substr(b, e - b + 1);
}

std::string truncate_text(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) {
      std::string out(text.substr(0, i));
      out += kTruncatedSuffix;
      return out;
    }
    ++chars;
  }
  return std::string(text);
}

const json* find_work_item(const capture::RecordList& nodes, std::string_view startup_id,
                           std::string_view work_item_id) {
  // The id first: it tells nearly every node apart with one look-up.
  for (const auto& n : nodes) {
    if (str_of(n, "node_id") != work_item_id) continue;
    const auto sid = n.find("startup_id");
    if (sid == n.end() || !sid->is_string() || sid->get_ref<const std::string&>() != startup_id)
      continue;
    if (str_of(n, "node_type") != "work_item") continue;
    return &n;
  }
  return nullptr;
}

std::optional<graph_record::Value> find_work_item(const graph_record::List& nodes,
                                                  std::string_view startup_id,
                                                  std::string_view work_item_id) {
  for (const graph_record::Value n : nodes) {
    if (n["node_id"].str() != work_item_id) continue;
    const auto sid = n["startup_id"];
    if (!sid.is_string() || sid.str() != startup_id) continue;
    if (n["node_type"].str() != "work_item") continue;
    return n;
  }
  return std::nullopt;
}

json edge_at(const Clock& clock, std::string_view startup_id, std::string_view from,
             std::string_view kind, std::string_view to, std::string_view detail) {
  json edge = graph_commands::edge_value(startup_id, from, kind, to, detail);
  if (clock) edge["evidence"]["occurred_at"] = rfc3339(clock());
  return edge;
}

std::expected<json, std::string> workitem_timeline(capture::GraphStore& store,
                                                   const std::string& startup_id,
                                                   const std::string& work_item_id) {
  const auto nodes = store.records();
  const auto item = find_work_item(*nodes, startup_id, work_item_id);
  if (!item) return std::unexpected(std::string("work item not found"));
  const auto edges = store.edge_records();
  const auto activity = work_item_activity(work_item_id, *nodes, *edges);
  json summaries = json::array();
  for (const auto& n : activity) summaries.push_back(activity_summary(n));
  return json{{"activity", std::move(summaries)},
              {"status", derived_work_item_status(item->to_json(), activity)},
              {"work_item_id", work_item_id}};
}

}  // namespace work_items
