// Command rows of terminal panes, folder grants and the remote terminal.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "paths.hpp"

namespace commands {
namespace {

Reply grant_project_path(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("requestedPath"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto& [startup_id, requested] = *a;
  return to_reply((*allowlist)->grant(startup_id, requested));
}

Reply revoke_project_path(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  (*allowlist)->revoke(std::get<0>(*a));
  return ok_null();
}

constexpr CommandRow kRows[] = {
    {"close_pane_session", Mode::Sync, not_implemented},
    {"gc_orphan_sessions", Mode::Sync, not_implemented},
    {"grant_project_path", Mode::Sync, grant_project_path},
    {"list_pane_sessions", Mode::Sync, not_implemented},
    {"open_source_location", Mode::Sync, not_implemented},
    {"open_terminal_source_location", Mode::Sync, not_implemented},
    {"pane_agent_provider", Mode::Sync, not_implemented},
    {"pane_capture_text", Mode::Sync, not_implemented},
    {"pane_codex_rollout_path", Mode::Sync, not_implemented},
    {"pty_kill", Mode::Sync, not_implemented},
    {"pty_resize", Mode::Sync, not_implemented},
    {"pty_spawn", Mode::Sync, not_implemented},
    {"pty_write", Mode::Sync, not_implemented},
    {"register_pane_startup", Mode::Sync, not_implemented},
    {"remote_start", Mode::Sync, not_implemented},
    {"remote_status", Mode::Sync, not_implemented},
    {"remote_stop", Mode::Sync, not_implemented},
    {"revoke_project_path", Mode::Sync, revoke_project_path},
    {"run_remote_task", Mode::Async, not_implemented},
    {"scroll_mode", Mode::Sync, not_implemented},
    {"system_pulse", Mode::Blocking, not_implemented},
};

}  // namespace

std::span<const CommandRow> panes_rows() { return kRows; }

}  // namespace commands
