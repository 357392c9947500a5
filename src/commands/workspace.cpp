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
#include "tools/installer.hpp"
#include "tools/preflight.hpp"
#include "tools/secret_guard.hpp"

namespace commands {
namespace {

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
    return usage::compute_claude_breakdown();
  } catch (...) {
    return nlohmann::json(nullptr);
  }
}

Reply usage_pulse(const Call& c) {
  logging::event(logging::Level::Info, "cmd", "usage_pulse");
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  try {
    const auto snapshot = (*allowlist)->snapshot();
    const auto nodes = (*store)->read_all();
    return to_reply(pulse::usage_pulse(snapshot, *nodes));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("usage_pulse worker failed: {}", e.what()));
  }
}

// --- graph backup, dependency check and installer, architecture model, secret guard ---------

Reply backup_graph_to_r2(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto result = backup::run_backup((*store)->root());
  if (!result) return std::unexpected(std::move(result.error()));
  return nlohmann::json(*result);
}

Reply preflight_check(const Call&) {
  return nlohmann::json(preflight::to_json(preflight::preflight_check()));
}

Reply run_install(const Call& c) {
  auto a = read_args(c, arg<std::string>("key"));
  if (!a) return std::unexpected(a.error());
  return to_reply(installer::run_install(c.app, std::get<0>(*a)));
}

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
  auto& [path, label, scope] = *a;
  return to_reply(arch::arch_setup_prompt(**allowlist, path, label, scope));
}

Reply guard_reply(std::expected<secret_guard::SecretGuardStatus, std::string> status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return nlohmann::json(status->to_json());
}

Reply secret_guard_status(const Call&) { return guard_reply(secret_guard::secret_guard_status()); }
Reply secret_guard_install(const Call&) { return guard_reply(secret_guard::secret_guard_install()); }

constexpr CommandRow kRows[] = {
    {"ai_usage", Mode::Blocking, ai_usage},
    {"arch_model", Mode::SyncLong, arch_model},
    {"arch_setup_prompt", Mode::SyncLong, arch_setup_prompt},
    {"backup_graph_to_r2", Mode::SyncLong, backup_graph_to_r2},
    {"claude_breakdown", Mode::Blocking, claude_breakdown},
    {"code_ask", Mode::Async, not_implemented},
    {"code_commit_file_diff", Mode::Sync, not_implemented},
    {"code_detect_commands", Mode::Sync, not_implemented},
    {"code_git_diff", Mode::Sync, not_implemented},
    {"code_git_status", Mode::Sync, not_implemented},
    {"code_list_dir", Mode::Sync, not_implemented},
    {"code_list_files", Mode::Sync, not_implemented},
    {"code_read_file", Mode::Sync, not_implemented},
    {"code_write_file", Mode::Sync, not_implemented},
    {"preflight_check", Mode::SyncLong, preflight_check},
    {"run_install", Mode::SyncLong, run_install},
    {"secret_guard_install", Mode::SyncLong, secret_guard_install},
    {"secret_guard_status", Mode::SyncLong, secret_guard_status},
    {"usage_pulse", Mode::Blocking, usage_pulse},
    {"user_backup_latest", Mode::SyncLong, user_backup_latest},
    {"user_backup_write", Mode::SyncLong, user_backup_write},
    {"workbench_git_snapshot", Mode::Sync, not_implemented},
};

}  // namespace

std::span<const CommandRow> workspace_rows() { return kRows; }

}  // namespace commands
