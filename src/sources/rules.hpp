// Mail rules: "mail whose sender line contains X goes to area Y", kept as policy nodes in the
// graph. Deleting a rule appends a node that disables it; nothing is changed or removed.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graph/capture.hpp"

namespace capture {
class GraphStore;
}

namespace rules {

// An active rule as matching uses it: the match value trimmed and lower-cased, the target
// domain trimmed.
struct Rule {
  std::string match_value;
  std::string target_domain;
};

// The `disables_rule_id` texts of every node whose `rule_kind` is "auto_sort_disable".
std::set<std::string> disabled_rule_ids(const capture::RecordList& nodes);
std::set<std::string> disabled_rule_ids(const graph_record::List& nodes);

// A "policy" node of `rule_kind` "auto_sort" whose text `node_id` no disabling node names.
bool is_active_rule(const nlohmann::json& node, const std::set<std::string>& disabled);

// The usable active rules among `nodes`, in their order.
std::vector<Rule> active_rules(const capture::RecordList& nodes);
std::vector<Rule> active_rules(const graph_record::List& nodes);

// The target domain of the first rule whose match value occurs in the lower-cased sender.
std::optional<std::string> classify_sender(const std::vector<Rule>& rules,
                                           std::string_view sender);

// Appends the rule node and answers {rule_id, status "active"}. Setting an active rule again
// appends nothing and answers its id. When the rule's id was disabled, the new node's id is
// derived from the key text and the time, so the rule is active again. Errors: "startup_id,
// sender_pattern, target_domain are required", the store's text.
std::expected<nlohmann::json, std::string> rule_set(capture::GraphStore& store,
                                                    const std::string& startup_id,
                                                    const std::string& sender_pattern,
                                                    const std::string& target_domain);

// Appends a node disabling `rule_id`; {disabled: true}. Errors: "startup_id and rule_id are
// required", the store's text.
std::expected<nlohmann::json, std::string> rule_delete(capture::GraphStore& store,
                                                       const std::string& startup_id,
                                                       const std::string& rule_id);

// The active rule nodes of every startup, whole, newest `created_at` first (stable).
nlohmann::json list_rules(capture::GraphStore& store);

}  // namespace rules
