// Command rows of agent integration.
#include "agent_push.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"

namespace commands {
namespace {

Reply pane_name(const Call& c) {
  auto a = read_args(c, arg<std::string>("paneId"));
  if (!a) return std::unexpected(a.error());
  return nlohmann::json(agent_push::session_name(std::get<0>(*a)));
}

constexpr CommandRow kRows[] = {
    {"agent_push_now", Mode::SyncLong, not_implemented},
    {"assistant_conversations", Mode::Sync, not_implemented},
    {"assistant_history", Mode::Sync, not_implemented},
    {"assistant_log_turn", Mode::Sync, not_implemented},
    {"assistant_run", Mode::SyncLong, not_implemented},
    {"correct_phrase", Mode::Async, not_implemented},
    {"pane_name", Mode::Sync, pane_name},
    {"read_antigravity_inline_summary", Mode::Async, not_implemented},
    {"read_antigravity_transcript", Mode::Sync, not_implemented},
    {"read_codex_inline_summary", Mode::Sync, not_implemented},
    {"read_codex_transcript", Mode::Sync, not_implemented},
    {"read_inline_summary", Mode::Sync, not_implemented},
    {"read_transcript", Mode::Sync, not_implemented},
    {"recover_sessions", Mode::Sync, not_implemented},
    {"session_usage", Mode::Sync, not_implemented},
    {"summarize_codex_last_response", Mode::Async, not_implemented},
    {"summarize_session", Mode::Async, not_implemented},
};

}  // namespace

std::span<const CommandRow> agents_rows() { return kRows; }

}  // namespace commands
