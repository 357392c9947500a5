// Command rows of work items.
#include "commands/dispatcher.hpp"

namespace commands {
namespace {

constexpr CommandRow kRows[] = {
    {"upsert_customer", Mode::Sync, not_implemented},
    {"weekly_report", Mode::Sync, not_implemented},
    {"work_pack_bindings_get", Mode::Sync, not_implemented},
    {"work_pack_bindings_set", Mode::Sync, not_implemented},
    {"work_pack_delete", Mode::Sync, not_implemented},
    {"work_pack_save", Mode::Sync, not_implemented},
    {"work_packs_list", Mode::Sync, not_implemented},
    {"workitem_attach_evidence", Mode::Sync, not_implemented},
    {"workitem_close", Mode::Sync, not_implemented},
    {"workitem_context", Mode::Sync, not_implemented},
    {"workitem_create", Mode::Sync, not_implemented},
    {"workitem_create_followup", Mode::Sync, not_implemented},
    {"workitem_execute_action", Mode::Async, not_implemented},
    {"workitem_opened", Mode::Sync, not_implemented},
    {"workitem_remember_action", Mode::Sync, not_implemented},
    {"workitem_timeline", Mode::Sync, not_implemented},
};

}  // namespace

std::span<const CommandRow> work_items_rows() { return kRows; }

}  // namespace commands
