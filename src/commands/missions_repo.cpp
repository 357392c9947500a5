// Command rows of parallel missions: repository operations.
#include "commands/dispatcher.hpp"

namespace commands {
namespace {

constexpr CommandRow kRows[] = {
    {"parallel_mission_physical_merge", Mode::SyncLong, not_implemented},
    {"parallel_mission_registry_read", Mode::Sync, not_implemented},
    {"parallel_mission_registry_refresh_from_scan", Mode::Sync, not_implemented},
    {"parallel_mission_registry_update_worker", Mode::Sync, not_implemented},
    {"parallel_mission_scan", Mode::Sync, not_implemented},
    {"parallel_mission_snapshot", Mode::Sync, not_implemented},
    {"parallel_mission_state_doctor", Mode::Sync, not_implemented},
    {"parallel_mission_verification_command_run", Mode::SyncLong, not_implemented},
    {"parallel_mission_worktree_create", Mode::SyncLong, not_implemented},
    {"parallel_mission_worktree_remove", Mode::SyncLong, not_implemented},
};

}  // namespace

std::span<const CommandRow> missions_repo_rows() { return kRows; }

}  // namespace commands
