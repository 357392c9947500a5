// Command rows of usage, activity pulse and workspace tools.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "tools/user_backup.hpp"

namespace commands {
namespace {

Reply user_backup_write(const Call& c) {
  auto a = read_args(c, arg<std::string>("payload"));
  if (!a) return std::unexpected(a.error());
  return to_reply(user_backup::write(std::get<0>(*a)));
}

Reply user_backup_latest(const Call&) { return to_reply(user_backup::latest()); }

constexpr CommandRow kRows[] = {
    {"ai_usage", Mode::Blocking, not_implemented},
    {"arch_model", Mode::Sync, not_implemented},
    {"arch_setup_prompt", Mode::Sync, not_implemented},
    {"backup_graph_to_r2", Mode::Sync, not_implemented},
    {"claude_breakdown", Mode::Blocking, not_implemented},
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
    {"usage_pulse", Mode::Blocking, not_implemented},
    {"user_backup_latest", Mode::SyncLong, user_backup_latest},
    {"user_backup_write", Mode::SyncLong, user_backup_write},
    {"workbench_git_snapshot", Mode::Sync, not_implemented},
};

}  // namespace

std::span<const CommandRow> workspace_rows() { return kRows; }

}  // namespace commands
