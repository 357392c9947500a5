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

constexpr CommandRow kRows[] = {
    {"ai_usage", Mode::Blocking, ai_usage},
    {"arch_model", Mode::Sync, not_implemented},
    {"arch_setup_prompt", Mode::Sync, not_implemented},
    {"backup_graph_to_r2", Mode::Sync, not_implemented},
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
    {"preflight_check", Mode::Sync, not_implemented},
    {"run_install", Mode::Sync, not_implemented},
    {"secret_guard_install", Mode::Sync, not_implemented},
    {"secret_guard_status", Mode::Sync, not_implemented},
    {"usage_pulse", Mode::Blocking, usage_pulse},
    {"user_backup_latest", Mode::SyncLong, user_backup_latest},
    {"user_backup_write", Mode::SyncLong, user_backup_write},
    {"workbench_git_snapshot", Mode::Sync, not_implemented},
};

}  // namespace

std::span<const CommandRow> workspace_rows() { return kRows; }

}  // namespace commands
