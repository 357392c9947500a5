#include "sources/rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "graph/memory_recall.hpp"
#include "graph/record_access.hpp"
#include "support/hashing.hpp"

namespace rules {
namespace {

using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(graph_index::trim_unicode_space(s)); }

json evidence(const std::string& at) { return {{"occurred_at", at}, {"source", "user"}}; }

}  // namespace

namespace {

// One reading of the rule nodes for both record forms (the store's compact snapshot, or JSON
// values a caller holds).
template <class Nodes>
std::set<std::string> disabled_ids_in(const Nodes& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) {
    if (!graph_record::is_object(n)) continue;
    const auto kind = graph_record::str_at(n, "rule_kind");
    const auto id = graph_record::str_at(n, "disables_rule_id");
    if (kind && *kind == "auto_sort_disable" && id) out.emplace(*id);
  }
  return out;
}

template <class Record>
bool active_rule_node(const Record& node, const std::set<std::string>& disabled) {
  if (!graph_record::is_object(node)) return false;
  const auto type = graph_record::str_at(node, "node_type");
  const auto kind = graph_record::str_at(node, "rule_kind");
  const auto id = graph_record::str_at(node, "node_id");
  return type && *type == "policy" && kind && *kind == "auto_sort" && id &&
         !disabled.contains(std::string(*id));
}

template <class Nodes>
std::vector<Rule> active_rules_in(const Nodes& nodes) {
  const auto disabled = disabled_ids_in(nodes);
  std::vector<Rule> out;
  for (const auto& n : nodes) {
    if (!active_rule_node(n, disabled)) continue;
    const auto value = graph_record::str_at(n, "match_value");
    const auto domain = graph_record::str_at(n, "target_domain");
    if (!value || !domain) continue;
    Rule r{memory::unicode_lower(trimmed(*value)), trimmed(*domain)};
    if (r.match_value.empty() || r.target_domain.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::set<std::string> disabled_rule_ids(const capture::RecordList& nodes) { return disabled_ids_in(nodes); }
std::set<std::string> disabled_rule_ids(const graph_record::List& nodes) { return disabled_ids_in(nodes); }

bool is_active_rule(const json& node, const std::set<std::string>& disabled) {
  return active_rule_node(node, disabled);
}

std::vector<Rule> active_rules(const capture::RecordList& nodes) { return active_rules_in(nodes); }
std::vector<Rule> active_rules(const graph_record::List& nodes) { return active_rules_in(nodes); }

std::optional<std::string> classify_sender(const std::vector<Rule>& rules,
                                           std::string_view sender) {
  if (rules.empty()) return std::nullopt;
  const std::string lower = memory::unicode_lower(sender);
  for (const auto& r : rules)
    if (lower.find(r.match_value) != std::string::npos) return r.target_domain;
  return std::nullopt;
}

std::expected<json, std::string> rule_set(capture::GraphStore& store, const std::string& startup_id,
                                          const std::string& sender_pattern,
                                          const std::string& target_domain) {
  const std::string pattern = trimmed(sender_pattern);
  const std::string domain = trimmed(target_domain);
  if (trimmed(startup_id).empty() || pattern.empty() || domain.empty())
    return std::unexpected(std::string("startup_id, sender_pattern, target_domain are required"));
  const std::string at = capture::now_rfc3339();
  const std::string key = fmt::format("auto_sort|{}|{}", pattern, domain);
  std::string id = fmt::format("{}/rule/{}", startup_id, hashing::fnv1a64_hex(key));
  // A disabled id stays disabled for good; a rule set again after its deletion gets an id of
  // its own, or it would answer "active" and never match. Setting it twice within one second
  // lands on the same id, which is then active and so stays idempotent.
  const auto disabled = disabled_rule_ids(*store.records());
  for (unsigned n = 1; disabled.contains(id); ++n) {
    const std::string timed = n == 1 ? fmt::format("{}|{}", key, at) : fmt::format("{}|{}|{}", key, at, n);
    id = fmt::format("{}/rule/{}", startup_id, hashing::fnv1a64_hex(timed));
  }
  const json node = {
      {"body", fmt::format("When an incoming email's From contains \"{}\", file it under {}.",
                           pattern, domain)},
      {"created_at", at},
      {"domain", "settings"},
      {"evidence", evidence(at)},
      {"match_field", "from"},
      {"match_op", "contains"},
      {"match_value", pattern},
      {"node_id", id},
      {"node_type", "policy"},
      {"provenance", "confirmed"},
      {"rule_kind", "auto_sort"},
      {"schema_version", 1},
      {"startup_id", startup_id},
      {"status", "active"},
      {"target_domain", domain},
      {"title", fmt::format("Sort mail from \"{}\" → {}", pattern, domain)},
  };
  if (auto ok = store.append(startup_id, node); !ok) return std::unexpected(ok.error());
  return json{{"rule_id", id}, {"status", "active"}};
}

std::expected<json, std::string> rule_delete(capture::GraphStore& store,
                                             const std::string& startup_id,
                                             const std::string& rule_id) {
  if (trimmed(startup_id).empty() || trimmed(rule_id).empty())
    return std::unexpected(std::string("startup_id and rule_id are required"));
  const std::string at = capture::now_rfc3339();
  const std::string id = fmt::format("{}/rule_disabled/{}", startup_id,
                                     hashing::fnv1a64_hex(fmt::format("{}|{}", rule_id, at)));
  const json node = {
      {"body", ""},
      {"created_at", at},
      {"disables_rule_id", rule_id},
      {"domain", "settings"},
      {"evidence", evidence(at)},
      {"node_id", id},
      {"node_type", "policy"},
      {"provenance", "confirmed"},
      {"rule_kind", "auto_sort_disable"},
      {"schema_version", 1},
      {"startup_id", startup_id},
      {"status", "disabled"},
      {"title", fmt::format("Disabled rule {}", rule_id)},
  };
  if (auto ok = store.append(startup_id, node); !ok) return std::unexpected(ok.error());
  return json{{"disabled", true}};
}

json list_rules(capture::GraphStore& store) {
  const auto nodes = store.records();
  const auto disabled = disabled_rule_ids(*nodes);
  std::vector<graph_record::Value> active;
  for (const graph_record::Value n : *nodes)
    if (active_rule_node(n, disabled)) active.push_back(n);
  auto created = [](graph_record::Value n) { return n["created_at"].str(); };
  std::stable_sort(active.begin(), active.end(),
                   [&](graph_record::Value a, graph_record::Value b) { return created(a) > created(b); });
  json out = json::array();
  for (const graph_record::Value n : active) out.push_back(n.to_json());
  return out;
}

}  // namespace rules
