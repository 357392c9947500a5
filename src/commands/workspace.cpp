// Command rows of usage, activity pulse and workspace tools.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "graph/capture.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "tools/pulse.hpp"
#include "tools/usage.hpp"
#include "tools/usage_scan.hpp"
#include "tools/user_backup.hpp"
#include "tools/arch.hpp"
#include "tools/backup.hpp"
#include "tools/home_push.hpp"
#include "panes/pty.hpp"
#include "tools/installer.hpp"
#include "tools/owner_unlock.hpp"
#include "tools/preflight.hpp"
#include "tools/secret_guard.hpp"
// code drawer and workbench
#include "tools/code_ask.hpp"
#include "tools/code_files.hpp"
#include "tools/code_git.hpp"
#include "tools/run_buttons.hpp"
#include "tools/workbench_git.hpp"

namespace commands {
namespace {

// The handlers below that take arguments share this shape: read_args gives a tuple in the order of
// the arg<> list, or an error that is returned before any state is looked up or any tool is
// called. A single argument still arrives as a tuple of one, hence std::get<0>.
Reply user_backup_write(const Call& c) {
  auto a = read_args(c, arg<std::string>("payload"));
  if (!a) return std::unexpected(a.error());
  return to_reply(user_backup::write(std::get<0>(*a)));
}

Reply user_backup_latest(const Call&) { return to_reply(user_backup::latest()); }

// Never an error: a failed computation is the all-null overview, cached like any other.
Reply ai_usage(const Call&) {
  try {
    return usage::usage_cache().get();
  } catch (...) {
    return usage::all_null_overview();
  }
}

// Never an error: a failed computation answers null.
Reply claude_breakdown(const Call&) {
  try {
    // Computed afresh on each call, unlike ai_usage above, which goes through a cache.
    return usage::compute_claude_breakdown();
  } catch (...) {
    return nlohmann::json(nullptr);
  }
}

// Looks up the allowlist and the graph store, filters the store's records down to the commits that
// belong to a startup, and hands these to the pulse together with the allowlist snapshot. A
// missing state is returned as an error of its own, before the try block.
Reply usage_pulse(const Call& c) {
  logging::event(logging::Level::Info, "cmd", "usage_pulse");
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  try {
    const auto snapshot = (*allowlist)->snapshot();
    // The pulse reads only the commit nodes ("change", of a startup): those alone are made JSON
    // values, not the whole graph.
    capture::Records changes;
    // Filters on the record view and converts afterwards, so a node that is skipped costs no JSON
    // object.
    for (const graph_record::Value n : *(*store)->records()) {
      // Both fields are tested with is_string before str() is read. A node of type "change" with
      // startup "s1" is kept; the same node with an empty or non-string startup is left out, and
      // so is any other node type.
      const auto type = n["node_type"], startup = n["startup_id"];
      if (type.is_string() && type.str() == "change" && startup.is_string() && !startup.str().empty())
        changes.push_back(n.to_json());
    }
    return to_reply(pulse::usage_pulse(snapshot, capture::RecordList(std::move(changes))));
  } catch (const std::exception& e) {
    // An exception from the snapshot, the scan or the pulse becomes an ordinary error reply that
    // carries its message, instead of leaving the handler.
    return std::unexpected(fmt::format("usage_pulse worker failed: {}", e.what()));
  }
}

// --- graph backup, dependency check and installer, architecture model, secret guard ---------

Reply backup_graph_to_r2(const Call& c) {
  // The store is needed here just for its root, the folder that the backup works from; this
  // handler reads no records.
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto result = backup::run_backup((*store)->root());
  if (!result) return std::unexpected(std::move(result.error()));
  return nlohmann::json(*result);
}

Reply backup_missing_settings(const Call&) { return nlohmann::json(backup::missing_settings()); }

// The page's home push, made here because the page may only reach its own origin.
Reply home_push_cmd(const Call& c) {
  // The payload is read as a raw JSON value, because its type decides below which of two ways it
  // is sent.
  auto a = read_args(c, arg<std::string>("url"), arg<nlohmann::json>("payload"));
  if (!a) return std::unexpected(a.error());
  auto& [url, payload] = *a;
  // The page sends the JSON text, so the master receives the keys in the page's order; an
  // object is accepted too.
  if (payload.is_string()) return to_reply(home_push::home_push(url, payload.get<std::string>()));
  // An object was parsed into nlohmann::json, which keeps its keys sorted: {"b":1,"a":2} goes out
  // as {"a":2,"b":1}. Callers to whom key order matters send text. The replace handler turns
  // invalid UTF-8 into the replacement character, where the default handler would throw.
  return to_reply(home_push::home_push(url, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

Reply preflight_check(const Call&) {
  return nlohmann::json(preflight::to_json(preflight::preflight_check()));
}

Reply run_install(const Call& c) {
  auto a = read_args(c, arg<std::string>("key"));
  if (!a) return std::unexpected(a.error());
  return to_reply(installer::run_install(c.app, std::get<0>(*a)));
}

Reply install_in_pane(const Call& c) {
  auto a = read_args(c, arg<std::string>("key"), arg<std::string>("id"), arg<std::uint16_t>("cols"),
                     arg<std::uint16_t>("rows"));
  if (!a) return std::unexpected(a.error());
  auto panes = c.app.states.get<pty::PtyState>("state", c.name);
  if (!panes) return std::unexpected(panes.error());
  // The names bind by position and must follow the arg<> list above. Since key and id are both
  // strings, swapping them would still compile.
  auto& [key, id, cols, rows] = *a;
  return to_reply(installer::install_in_pane(**panes, c.app.emitter, key, id, cols, rows));
}

// Passes the path on together with the allowlist; the handler itself does not compare the two.
// Arguments are read first, so a malformed call is answered without touching the application's
// state.
Reply arch_model(const Call& c) {
  auto a = read_args(c, arg<std::string>("path"), arg<std::string>("label"),
                     arg<std::string>("scope"), arg<std::string>("meta"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto& [path, label, scope, meta] = *a;
  return to_reply(arch::arch_model(**allowlist, path, label, scope, meta));
}

Reply arch_setup_prompt(const Call& c) {
  auto a = read_args(c, arg<std::string>("path"), arg<std::string>("label"),
                     arg<std::string>("scope"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  // Three strings bound by position: a change in the order of the arg<> list has to be repeated
  // here, as the compiler cannot notice a swap.
  auto& [path, label, scope] = *a;
  return to_reply(arch::arch_setup_prompt(**allowlist, path, label, scope));
}

// Shared by the status and the install handler, so both answer with the same JSON shape and the
// page can treat an install's reply as a fresh status. Taken by value so the error text can be
// moved out.
Reply guard_reply(std::expected<secret_guard::SecretGuardStatus, std::string> status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return nlohmann::json(status->to_json());
}

Reply secret_guard_status(const Call&) { return guard_reply(secret_guard::secret_guard_status()); }
Reply secret_guard_install(const Call&) { return guard_reply(secret_guard::secret_guard_install()); }


// --- the owner's password on this machine (only its digest ever arrives here) --------------

Reply owner_digest_get(const Call&) {
  // Reads from the same folder that owner_digest_set writes to; the two calls must keep naming the
  // same one.
  auto digest = owner_unlock::digest_get(paths::app_dir());
  if (!digest) return std::unexpected(std::move(digest.error()));
  return nlohmann::json{{"digest", *digest}};
}

Reply owner_digest_set(const Call& c) {
  // currentDigest may be absent. This handler passes it on as it came and leaves the decision
  // whether the change is allowed to digest_set.
  auto a = read_args(c, arg<std::string>("digest"), arg<std::optional<std::string>>("currentDigest"));
  if (!a) return std::unexpected(a.error());
  auto& [digest, current] = *a;
  auto set = owner_unlock::digest_set(paths::app_dir(), digest, current);
  // Logged ahead of the failure return, so refused attempts leave a line too. The line holds just
  // the outcome, not either digest.
  logging::event(logging::Level::Info, "cmd", "owner_digest_set", {{"ok", set ? "true" : "false"}});
  if (!set) return std::unexpected(std::move(set.error()));
  // Success carries no data: the page gets null, and failure is told apart by the error side of
  // the reply.
  return nlohmann::json(nullptr);
}

// --- code drawer and workbench ---------------------------------------------------------------

using OptText = std::optional<std::string>;

// Turns a list of tool records into one JSON array; T needs a to_json method. An error replaces
// the whole list, so a partial list is not sent.
template <class T>
Reply records_reply(std::expected<std::vector<T>, std::string> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Starting from array() makes an empty list reply as [], where a default-made JSON value would
  // reply as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : *rows) out.push_back(nlohmann::json(r.to_json()));
  return out;
}

// The single-record counterpart of records_reply, with the same demand on T.
template <class T>
Reply record_reply(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return nlohmann::json(r->to_json());
}

// The pointer is borrowed from the application's state, not owned by the caller. In **allowlist
// the first star opens the expected, the second follows the pointer, so the error must be checked
// before either.
std::expected<paths::PathAllowlist*, std::string> allowlist_of(const Call& c) {
  return c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
}

Reply code_list_dir(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("relPath"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  return records_reply(code_panel::list_dir(**allowlist, std::get<0>(*a), std::get<1>(*a)));
}

Reply code_list_files(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  // This list goes through to_reply, not records_reply, which is for elements that have a to_json
  // method.
  return to_reply(code_panel::list_files(**allowlist, std::get<0>(*a)));
}

Reply code_read_file(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("relPath"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  return record_reply(code_panel::read_file_in(**allowlist, std::get<0>(*a), std::get<1>(*a)));
}

Reply code_write_file(const Call& c) {
  // baseHash is optional and reaches write_file as given, absent included, along with the new
  // text.
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("relPath"),
                     arg<std::string>("text"), arg<OptText>("baseHash"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  // startup, rel and text are all strings, so this order has to match the arg<> list by eye; a
  // swap would compile and write the wrong content or path.
  auto& [startup, rel, text, base] = *a;
  return to_reply(code_panel::write_file(**allowlist, startup, rel, text, base));
}

Reply code_git_status(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  return record_reply(code_panel::git_status(**allowlist, std::get<0>(*a)));
}

Reply code_git_diff(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("relPath"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  return record_reply(code_panel::git_diff(**allowlist, std::get<0>(*a), std::get<1>(*a)));
}

Reply code_commit_file_diff(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("hash"),
                     arg<std::string>("relPath"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  // The hash sits between the startup and the path, both here and in the call below.
  auto& [startup, hash, rel] = *a;
  return record_reply(code_panel::commit_file_diff(**allowlist, startup, hash, rel));
}

Reply code_detect_commands(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  return records_reply(code_panel::detect_commands(**allowlist, std::get<0>(*a)));
}

Reply code_ask(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("provider"),
                     arg<std::string>("question"), arg<OptText>("relPath"), arg<OptText>("model"),
                     arg<OptText>("effort"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup, provider, question, rel, model, effort] = *a;
  // Filled by position, so the order must equal the field order of AskRequest. The last three
  // share one type, and exchanging model and effort, say, would compile unnoticed.
  code_panel::AskRequest request{startup, provider, question, rel, model, effort};
  return to_reply(code_panel::code_ask(**allowlist, **store, request));
}

Reply workbench_git_snapshot(const Call& c) {
  // The one argument is optional: a call without a cwd is valid and reaches git_snapshot as an
  // empty optional.
  auto a = read_args(c, arg<OptText>("cwd"));
  if (!a) return std::unexpected(a.error());
  auto allowlist = allowlist_of(c);
  if (!allowlist) return std::unexpected(allowlist.error());
  return record_reply(workbench::git_snapshot(**allowlist, std::get<0>(*a)));
}

// The handlers above have internal linkage, so a row here is their way out to the dispatcher: a
// new handler without a row cannot be called. The first field is the command's name as callers
// spell it, and the rows are kept sorted by it. The third field need not match the name: home_push
// is served by home_push_cmd, since home_push is already the namespace of the tool.
constexpr CommandRow kWorkspaceRows[] = {
    {"ai_usage", Mode::Blocking, ai_usage},
    {"arch_model", Mode::SyncLong, arch_model},
    {"arch_setup_prompt", Mode::SyncLong, arch_setup_prompt},
    {"backup_graph_to_r2", Mode::SyncLong, backup_graph_to_r2},
    {"backup_missing_settings", Mode::SyncLong, backup_missing_settings},
    {"claude_breakdown", Mode::Blocking, claude_breakdown},
    {"code_ask", Mode::Async, code_ask},
    {"code_commit_file_diff", Mode::SyncLong, code_commit_file_diff},
    {"code_detect_commands", Mode::SyncLong, code_detect_commands},
    {"code_git_diff", Mode::SyncLong, code_git_diff},
    {"code_git_status", Mode::SyncLong, code_git_status},
    {"code_list_dir", Mode::SyncLong, code_list_dir},
    {"code_list_files", Mode::SyncLong, code_list_files},
    {"code_read_file", Mode::SyncLong, code_read_file},
    {"code_write_file", Mode::SyncLong, code_write_file},
    {"home_push", Mode::SyncLong, home_push_cmd},
    {"install_in_pane", Mode::SyncLong, install_in_pane},
    {"owner_digest_get", Mode::SyncLong, owner_digest_get},
    {"owner_digest_set", Mode::SyncLong, owner_digest_set},
    {"preflight_check", Mode::SyncLong, preflight_check},
    {"run_install", Mode::SyncLong, run_install},
    {"secret_guard_install", Mode::SyncLong, secret_guard_install},
    {"secret_guard_status", Mode::SyncLong, secret_guard_status},
    {"usage_pulse", Mode::Blocking, usage_pulse},
    {"user_backup_latest", Mode::SyncLong, user_backup_latest},
    {"user_backup_write", Mode::SyncLong, user_backup_write},
    {"workbench_git_snapshot", Mode::SyncLong, workbench_git_snapshot},
};

}  // namespace

// The span points at a constant array with static lifetime, so it stays valid for the whole run
// and nothing is copied.
std::span<const CommandRow> workspace_rows() { return kWorkspaceRows; }

}  // namespace commands
