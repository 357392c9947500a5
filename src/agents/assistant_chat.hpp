#pragma once
// The assistant chat: every turn is an "assistant_turn" node of the startup's graph, and a chat
// turn is one non-interactive `claude -p` run with the panes' directive and local MCP server.
//
// The run may use the read-only graph tools and the gated propose.* tools, never the tool that
// changes a mail rule at once: that one is refused outright, and a rule change the agent asks
// for (a `tv-rule` block in its reply) is filed as a pending "proposed_action" of kind
// "rule_set" for the founder to approve. Thread-safe through the graph store.
#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {
class GraphStore;
}

namespace assistant {

// The chat run's bound: a turn with tools can take minutes, but a hung agent must not hold a
// worker for ever.
inline constexpr std::chrono::milliseconds kRunTimeout{600000};

struct Options {
  std::function<std::string()> now;  // default: RFC 3339 UTC, whole seconds, "Z"
  std::chrono::milliseconds timeout = kRunTimeout;
  std::chrono::milliseconds kill_grace{2000};
  std::size_t arg_limit = 131071;  // a longer message goes on stdin
};

// The current UTC time, e.g. 2025-03-01T09:04:05Z.
std::string now_rfc3339();

// The turn node; `entity` is used only when not blank (trimmed).
nlohmann::json build_turn_node(std::string_view startup_id, std::string_view conversation_id,
                               std::string_view role, std::string_view content,
                               const std::optional<std::string>& entity,
                               std::string_view timestamp);

// The filter of both readers; an absent or empty filter does not restrict.
bool turn_matches(const nlohmann::json& node, const std::optional<std::string>& startup,
                  const std::optional<std::string>& conversation,
                  const std::optional<std::string>& day, const std::optional<std::string>& month,
                  const std::optional<std::string>& entity);

// The MCP tools a chat run may use, in the order they are passed.
const std::vector<std::string>& allowed_tools();
// The tool a chat run must never use.
inline constexpr std::string_view kRefusedTool = "mcp__veskel__rule.set";

// The pending "proposed_action" of kind "rule_set" (payload {sender_pattern, target_domain},
// both trimmed) that every writer of rule changes files; approving it sets the rule. Nothing
// when either text is blank.
std::optional<nlohmann::json> rule_set_proposal(std::string_view startup_id,
                                                std::string_view sender_pattern,
                                                std::string_view target_domain,
                                                std::string_view created_at);

// The pending rule-change proposals a reply asks for: one per `tv-rule` block holding an
// object with non-blank `senderPattern` and `targetDomain`, always for `startup_id`.
std::vector<nlohmann::json> rule_proposals(std::string_view startup_id, std::string_view reply,
                                           std::string_view created_at);

// Stores the user turn, runs the agent, files any rule proposals, stores the reply.
// {conversation_id, node_id, reply}. Errors: see the command table.
std::expected<nlohmann::json, std::string> assistant_run(
    capture::GraphStore& store, const std::string& startup_id, const std::string& conversation_id,
    const std::string& agent, const std::optional<std::string>& model, const std::string& message,
    const Options& options = {});

// {conversation_id, node_id}.
std::expected<nlohmann::json, std::string> assistant_log_turn(
    capture::GraphStore& store, const std::string& startup_id, const std::string& conversation_id,
    const std::string& role, const std::string& content, const std::optional<std::string>& entity,
    const Options& options = {});

// Matching turns of every startup, oldest first. Never fails.
nlohmann::json assistant_history(capture::GraphStore& store,
                                 const std::optional<std::string>& startup,
                                 const std::optional<std::string>& conversation,
                                 const std::optional<std::string>& day,
                                 const std::optional<std::string>& month,
                                 const std::optional<std::string>& entity);

// One summary per conversation of the matching turns, most recently active first.
nlohmann::json assistant_conversations(capture::GraphStore& store,
                                       const std::optional<std::string>& startup,
                                       const std::optional<std::string>& day,
                                       const std::optional<std::string>& month,
                                       const std::optional<std::string>& entity);

}  // namespace assistant
