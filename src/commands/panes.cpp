// Command rows of terminal panes, folder grants and the remote terminal.
#include <exception>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "agents/codex_transcript.hpp"
#include "support/logging.hpp"
#include "panes/pane_identity.hpp"
#include "panes/pane_inspect.hpp"
#include "support/paths.hpp"
#include "panes/pty.hpp"
#include "panes/remote.hpp"
#include "panes/system_pulse.hpp"

namespace commands {
namespace {

Reply grant_project_path(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("requestedPath"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto& [startup_id, requested] = *a;
  // Logged before the grant is tried, so the line also appears for a grant that fails. It names
  // the startup id and leaves out the requested path.
  logging::event(logging::Level::Info, "grant", "grant_project_path", {{"startup_id", startup_id}});
  return to_reply((*allowlist)->grant(startup_id, requested));
}

// `revoke` is called for its effect and its outcome is not passed on, so the reply is null once
// the arguments and the allowlist are there. Its row has the same mode as the grant's, which keeps
// the two in order.
Reply revoke_project_path(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  logging::event(logging::Level::Info, "grant", "revoke_project_path",
                 {{"startup_id", std::get<0>(*a)}});
  (*allowlist)->revoke(std::get<0>(*a));
  return ok_null();
}

// The terminal size is decoded as 16-bit numbers, and the folder is optional and passed on
// undecided. This is the one pty command here that hands over the emitter; writes, resizes and
// kills find their pane through the shared PtyState by its id.
Reply pty_spawn(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"), arg<std::uint16_t>("cols"),
                     arg<std::uint16_t>("rows"), arg<std::optional<std::string>>("cwd"));
  if (!a) return std::unexpected(a.error());
  auto state = c.app.states.get<pty::PtyState>("state", c.name);
  if (!state) return std::unexpected(state.error());
  auto& [id, cols, rows, cwd] = *a;
  return to_reply(pty::pty_spawn(**state, c.app.emitter, id, cols, rows, cwd));
}

Reply pty_write(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"), arg<std::string>("input"));
  if (!a) return std::unexpected(a.error());
  auto state = c.app.states.get<pty::PtyState>("state", c.name);
  if (!state) return std::unexpected(state.error());
  // Both values are strings, so swapping the two names, or the two `arg` entries above, would
  // still compile and would send the id as input to a pane named by the text.
  auto& [id, input] = *a;
  return to_reply(pty::pty_write(**state, id, input));
}

Reply pty_resize(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"), arg<std::uint16_t>("cols"),
                     arg<std::uint16_t>("rows"));
  if (!a) return std::unexpected(a.error());
  auto state = c.app.states.get<pty::PtyState>("state", c.name);
  if (!state) return std::unexpected(state.error());
  // Columns come before rows in the argument list, the binding and the call. Both have the same
  // type, so the compiler would not notice them changing places.
  auto& [id, cols, rows] = *a;
  return to_reply(pty::pty_resize(**state, id, cols, rows));
}

// Works on the PtyState entry for the id. close_pane_session below takes no such state and runs on
// the pool, so the two are separate commands and neither handler calls the other.
Reply pty_kill(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"));
  if (!a) return std::unexpected(a.error());
  auto state = c.app.states.get<pty::PtyState>("state", c.name);
  if (!state) return std::unexpected(state.error());
  return to_reply(pty::pty_kill(**state, std::get<0>(*a)));
}

// Stores which startup a pane belongs to. list_pane_sessions and open_terminal_source_location are
// handed the same PaneStartups, so a pane has to be registered before they can draw on its startup
// id.
Reply register_pane_startup(const Call& c) {
  auto a = read_args(c, arg<std::string>("paneId"), arg<std::string>("startupId"));
  if (!a) return std::unexpected(a.error());
  auto startups = c.app.states.get<pane_identity::PaneStartups>("startups", c.name);
  if (!startups) return std::unexpected(startups.error());
  auto& [pane_id, startup_id] = *a;
  pty::register_pane_startup(**startups, pane_id, startup_id);
  return ok_null();
}

// Needs no PtyState: the pane id is enough for the called function. The row still uses the same
// mode as spawn and kill.
Reply scroll_mode(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"));
  if (!a) return std::unexpected(a.error());
  return to_reply(pty::scroll_mode(std::get<0>(*a)));
}

// The number of lines stays optional up to the called function, so the amount captured when none
// is given is decided there.
Reply pane_capture_text(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"), arg<std::optional<std::uint32_t>>("lines"));
  if (!a) return std::unexpected(a.error());
  auto& [id, lines] = *a;
  return to_reply(pty::pane_capture_text(id, lines));
}

Reply close_pane_session(const Call& c) {
  auto a = read_args(c, arg<std::string>("paneId"));
  if (!a) return std::unexpected(a.error());
  return to_reply(pty::close_pane_session(std::get<0>(*a)));
}

// The caller names the sessions to keep, not the ones to end, so the list has to be complete: an
// id that is left out is open to being treated as an orphan.
Reply gc_orphan_sessions(const Call& c) {
  auto a = read_args(c, arg<std::vector<std::string>>("liveIds"));
  if (!a) return std::unexpected(a.error());
  return to_reply(pty::gc_orphan_sessions(std::get<0>(*a)));
}

// For callers that know the startup id. The allowlist goes along so that the path can be judged
// against what that startup was granted; the column and the editor may be absent.
Reply open_source_location(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("path"),
                     arg<std::uint32_t>("line"), arg<std::optional<std::uint32_t>>("column"),
                     arg<std::optional<std::string>>("editor"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto& [startup_id, path, line, column, editor] = *a;
  return to_reply(pty::open_source_location(**allowlist, startup_id, path, line, column, editor));
}

// The variant for a location found in a terminal, where the caller knows just the pane. The id is
// a pane id and not a startup id, so PaneStartups is passed as well to lead from one to the other
// before the allowlist can be applied.
Reply open_terminal_source_location(const Call& c) {
  auto a = read_args(c, arg<std::string>("paneId"), arg<std::string>("path"),
                     arg<std::uint32_t>("line"), arg<std::optional<std::uint32_t>>("column"),
                     arg<std::optional<std::string>>("editor"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto startups = c.app.states.get<pane_identity::PaneStartups>("startups", c.name);
  if (!startups) return std::unexpected(startups.error());
  auto& [pane_id, path, line, column, editor] = *a;
  return to_reply(pty::open_terminal_source_location(**allowlist, **startups, pane_id, path, line,
                                                     column, editor));
}

Reply list_pane_sessions(const Call& c) {
  auto startups = c.app.states.get<pane_identity::PaneStartups>("startups", c.name);
  if (!startups) return std::unexpected(startups.error());
  auto rows = pane_inspect::list_pane_sessions(**startups);
  if (!rows) return std::unexpected(rows.error());
  // Begins as an array so that an empty result is sent as [] and not as null, which a default json
  // would give.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : *rows) list.push_back(nlohmann::json(row.to_json()));
  return list;
}

Reply pane_agent_provider(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"));
  if (!a) return std::unexpected(a.error());
  auto provider = pane_inspect::pane_agent_provider(std::get<0>(*a));
  // No provider is a normal answer and is sent as null. An error from this command therefore means
  // that the arguments were wrong, not that the pane runs no agent.
  return provider ? nlohmann::json(*provider) : nlohmann::json(nullptr);
}

Reply pane_codex_rollout_path(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"));
  if (!a) return std::unexpected(a.error());
  // The pane's open rollout, judged as the Codex reader judges the path it is handed.
  auto path = pane_inspect::pane_codex_rollout_path(std::get<0>(*a), codex::canonical_rollout_path);
  // As with the provider, a pane without a usable rollout gives null and not an error.
  return path ? nlohmann::json(*path) : nlohmann::json(nullptr);
}

Reply system_pulse(const Call&) {
  // The pulse itself never fails; only the worker can (out of memory, a fault below).
  try {
    // A throw from the reading or from building the JSON becomes an ordinary error reply; without
    // the catch it would leave the handler as an exception.
    return nlohmann::json(syspulse::pulse().to_json());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("system_pulse worker failed: {}", e.what()));
  }
}

Reply remote_start(const Call& c) {
  // The pty handlers use the name "state" too, but for a PtyState; the type given to `get` tells
  // the two apart, so it has to match the state that the called function expects.
  auto state = c.app.states.get<remote::RemoteState>("state", c.name);
  if (!state) return std::unexpected(state.error());
  auto status = remote::remote_start(**state);
  if (!status) return std::unexpected(status.error());
  return nlohmann::json(status->to_json());
}

// Stopping returns its status directly and not in an expected, so this command can report an error
// just for the lookup. Starting has a second way to fail, which is why remote_start tests its
// result.
Reply remote_stop(const Call& c) {
  auto state = c.app.states.get<remote::RemoteState>("state", c.name);
  if (!state) return std::unexpected(state.error());
  return nlohmann::json(remote::remote_stop(**state).to_json());
}

Reply remote_status(const Call& c) {
  auto state = c.app.states.get<remote::RemoteState>("state", c.name);
  if (!state) return std::unexpected(state.error());
  return nlohmann::json(remote::remote_status(**state).to_json());
}

Reply run_remote_task(const Call& c) {
  auto a = read_args(c, arg<std::string>("repoPath"), arg<std::string>("prompt"),
                     arg<std::string>("taskId"));
  if (!a) return std::unexpected(a.error());
  // The repository must lie in a granted folder.
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto& [repo_path, prompt, task_id] = *a;
  // Returned as it comes, without `to_reply`. This row is the one in the table with the Async
  // mode, so a change to the function's return type has to be checked against that mode as well.
  return remote_task::run_remote_task(**allowlist, repo_path, prompt, task_id);
}

// Keystrokes, resizes, kills and scroll mode take the pane lane; opening a pane starts tmux, and
// every other row that runs tmux or another child may wait, so both go to the pool. Grants
// only canonicalise a path and fill a map, and stay in order with their revokes.
constexpr CommandRow kPanesRows[] = {
    {"close_pane_session", Mode::SyncLong, close_pane_session},
    {"gc_orphan_sessions", Mode::SyncLong, gc_orphan_sessions},
    {"grant_project_path", Mode::Sync, grant_project_path},
    {"list_pane_sessions", Mode::SyncLong, list_pane_sessions},
    {"open_source_location", Mode::SyncLong, open_source_location},
    {"open_terminal_source_location", Mode::SyncLong, open_terminal_source_location},
    {"pane_agent_provider", Mode::SyncLong, pane_agent_provider},
    {"pane_capture_text", Mode::SyncLong, pane_capture_text},
    {"pane_codex_rollout_path", Mode::SyncLong, pane_codex_rollout_path},
    {"pty_kill", Mode::PaneControl, pty_kill},
    {"pty_resize", Mode::PaneInput, pty_resize},
    {"pty_spawn", Mode::PaneControl, pty_spawn},
    {"pty_write", Mode::PaneInput, pty_write},
    {"register_pane_startup", Mode::Sync, register_pane_startup},
    {"remote_start", Mode::SyncLong, remote_start},
    {"remote_status", Mode::SyncLong, remote_status},
    {"remote_stop", Mode::SyncLong, remote_stop},
    {"revoke_project_path", Mode::Sync, revoke_project_path},
    {"run_remote_task", Mode::Async, run_remote_task},
    {"scroll_mode", Mode::PaneControl, scroll_mode},
    {"system_pulse", Mode::Blocking, system_pulse},
};

}  // namespace

// The span refers to a constant array with static storage and can be kept by the caller. When
// adding a row, choose its mode by what the handler may wait for, since the mode is set here and
// the handler itself shows no sign of it.
std::span<const CommandRow> panes_rows() { return kPanesRows; }

}  // namespace commands
