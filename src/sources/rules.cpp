#include "sources/rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "graph/memory_recall.hpp"
#include "support/hashing.hpp"

namespace rules {
namespace {

using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(graph_index::trim_unicode_space(s)); }

const std::string* text_of(const json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

json evidence(const std::string& at) { return {{"occurred_at", at}, {"source", "user"}}; }

}  // namespace

std::set<std::string> disabled_rule_ids(const capture::RecordList& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) {
    if (!n.is_object()) continue;
    const auto* kind = text_of(n, "rule_kind");
    const auto* id = text_of(n, "disables_rule_id");
    if (kind && *kind == "auto_sort_disable" && id) out.insert(*id);
  }
  return out;
}

bool is_active_rule(const json& node, const std::set<std::string>& disabled) {
  if (!node.is_object()) return false;
  const auto* type = text_of(node, "node_type");
  const auto* kind = text_of(node, "rule_kind");
  const auto* id = text_of(node, "node_id");
  return type && *type == "policy" && kind && *kind == "auto_sort" && id && !disabled.contains(*id);
}

std::vector<Rule> active_rules(const capture::RecordList& nodes) {
  const auto disabled = disabled_rule_ids(nodes);
  std::vector<Rule> out;
  for (const auto& n : nodes) {
    if (!is_active_rule(n, disabled)) continue;
    const auto* value = text_of(n, "match_value");
    const auto* domain = text_of(n, "target_domain");
    if (!value || !domain) continue;
    Rule r{memory::unicode_lower(trimmed(*value)), trimmed(*domain)};
    if (r.match_value.empty() || r.target_domain.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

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
  const auto disabled = disabled_rule_ids(*store.read_all());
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
  const auto nodes = store.read_all();
  const auto disabled = disabled_rule_ids(*nodes);
  std::vector<const json*> active;
  for (const auto& n : *nodes)
    if (is_active_rule(n, disabled)) active.push_back(&n);
  static const std::string kEmpty;
  auto created = [](const json* n) -> const std::string& {
    const auto* t = text_of(*n, "created_at");
    return t ? *t : kEmpty;
  };
  std::stable_sort(active.begin(), active.end(),
                   [&](const json* a, const json* b) { return created(a) > created(b); });
  json out = json::array();
  for (const auto* n : active) out.push_back(*n);
  return out;
}

}  // namespace rules
