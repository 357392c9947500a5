// Command rows of the graph store and memory recall.
#include "commands/dispatcher.hpp"

namespace commands {
namespace {

constexpr CommandRow kRows[] = {
    {"capture_now", Mode::Async, not_implemented},
    {"graph_edges", Mode::Sync, not_implemented},
    {"graph_list", Mode::Sync, not_implemented},
    {"memory_add_edge", Mode::Sync, not_implemented},
    {"memory_edges", Mode::Sync, not_implemented},
    {"memory_integrity_report", Mode::Sync, not_implemented},
    {"graph_cloud_sync_preview", Mode::Sync, not_implemented},
    {"graph_support_export_preview", Mode::Sync, not_implemented},
    {"memory_conflicts", Mode::Sync, not_implemented},
    {"memory_supersede", Mode::Sync, not_implemented},
    {"memory_query", Mode::Sync, not_implemented},
    {"memory_bundle", Mode::Sync, not_implemented},
    {"memory_semantic_search", Mode::Sync, not_implemented},
    {"memory_add_node", Mode::Sync, not_implemented},
    {"memory_file_history", Mode::Sync, not_implemented},
    {"graph_query", Mode::Sync, not_implemented},
    {"draft_reply", Mode::Async, not_implemented},
    {"memory_answer", Mode::Async, not_implemented},
    {"memory_judge_cluster", Mode::Async, not_implemented},
};

}  // namespace

std::span<const CommandRow> graph_rows() { return kRows; }

}  // namespace commands
