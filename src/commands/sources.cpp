// Command rows of external sources, proposals and replies.
#include "commands/dispatcher.hpp"

namespace commands {
namespace {

constexpr CommandRow kRows[] = {
    {"approve_proposal", Mode::Sync, not_implemented},
    {"billing_sync", Mode::SyncLong, not_implemented},
    {"calendar_auth_start", Mode::SyncLong, not_implemented},
    {"calendar_quick_add", Mode::Sync, not_implemented},
    {"connection_add", Mode::Sync, not_implemented},
    {"connection_remove", Mode::Sync, not_implemented},
    {"connections_list", Mode::Sync, not_implemented},
    {"connector_account", Mode::Sync, not_implemented},
    {"connector_sync", Mode::Sync, not_implemented},
    {"doc_connect", Mode::Sync, not_implemented},
    {"doc_list", Mode::Sync, not_implemented},
    {"doc_open", Mode::Sync, not_implemented},
    {"doc_read", Mode::Sync, not_implemented},
    {"doc_versions", Mode::Sync, not_implemented},
    {"github_ci_diagnosis", Mode::SyncLong, not_implemented},
    {"import_apply_proposals", Mode::SyncLong, not_implemented},
    {"import_git_log", Mode::SyncLong, not_implemented},
    {"import_github", Mode::SyncLong, not_implemented},
    {"import_scan_path", Mode::SyncLong, not_implemented},
    {"list_all_proposals", Mode::Sync, not_implemented},
    {"list_proposals", Mode::Sync, not_implemented},
    {"list_rules", Mode::Sync, not_implemented},
    {"list_scopes", Mode::Sync, not_implemented},
    {"propose_calendar_event", Mode::Sync, not_implemented},
    {"propose_send_reply", Mode::Sync, not_implemented},
    {"reject_proposal", Mode::Sync, not_implemented},
    {"remember_reply_approval", Mode::Sync, not_implemented},
    {"remember_reply_correction", Mode::Sync, not_implemented},
    {"remember_reply_draft", Mode::Sync, not_implemented},
    {"rule_delete", Mode::Sync, not_implemented},
    {"rule_set", Mode::Sync, not_implemented},
    {"send_reply", Mode::SyncLong, not_implemented},
    {"sheets_auth_start", Mode::SyncLong, not_implemented},
    {"sync_now", Mode::Sync, not_implemented},
    {"vault_delete", Mode::Sync, not_implemented},
    {"vault_manifest", Mode::Sync, not_implemented},
    {"vault_set", Mode::Sync, not_implemented},
};

}  // namespace

std::span<const CommandRow> sources_rows() { return kRows; }

}  // namespace commands
