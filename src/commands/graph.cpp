// Command rows of the graph store and memory recall.
#include "capture.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "graph_commands.hpp"
#include "paths.hpp"

namespace commands {
namespace {

using nlohmann::json;

// The store's records as the page receives them: one list, exactly as stored.
Reply records_reply(const capture::RecordsSnapshot& records) {
  return json(*records);
}

Reply graph_list(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  return records_reply((*store)->read_all());
}

Reply graph_edges(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  return records_reply((*store)->read_edges_all());
}

Reply memory_add_edge(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<json>("edge"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup_id, edge] = *a;
  return to_reply((*store)->append_edge(startup_id, edge));
}

Reply memory_integrity_report(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  // The reply is a generic JSON value, whose keys are written in byte order.
  return json((*store)->integrity_report().to_json());
}

Reply graph_cloud_sync_preview(const Call& c) {
  auto a = read_args(c, arg<std::optional<std::string>>("startupId"),
                     arg<std::optional<std::uint64_t>>("limit"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup_id, limit] = *a;
  return json(graph_commands::graph_cloud_sync_preview(**store, startup_id, limit));
}

Reply graph_support_export_preview(const Call& c) {
  auto a = read_args(c, arg<std::optional<std::string>>("startupId"),
                     arg<std::optional<std::uint64_t>>("limit"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup_id, limit] = *a;
  return graph_commands::graph_support_export_preview(**store, startup_id, limit);
}

Reply graph_query(const Call& c) {
  auto a = read_args(c, arg<std::optional<std::string>>("startupId"),
                     arg<std::optional<std::vector<std::string>>>("nodeTypes"),
                     arg<std::optional<std::vector<std::string>>>("provenance"),
                     arg<std::optional<std::string>>("domain"),
                     arg<std::optional<std::string>>("text"),
                     arg<std::optional<std::uint64_t>>("limit"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup_id, node_types, provenance, domain, text, limit] = *a;
  graph_commands::GraphQuery q{std::move(startup_id), std::move(node_types),
                               std::move(provenance), std::move(domain),
                               std::move(text),       limit};
  // The AI-brain client plugs in through shared state; without it ranking is local.
  graph_commands::BrainRanker ranker;
  if (auto* brain = c.app.states.try_get<graph_commands::BrainRank>()) ranker = brain->rank;
  return json(graph_commands::graph_query(**store, q, ranker));
}

Reply capture_now(const Call& c) {
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  capture::capture_now(**allowlist, **store);
  return ok_null();
}

constexpr CommandRow kRows[] = {
    {"capture_now", Mode::Async, capture_now},
    {"graph_edges", Mode::Sync, graph_edges},
    {"graph_list", Mode::Sync, graph_list},
    {"memory_add_edge", Mode::Sync, memory_add_edge},
    {"memory_edges", Mode::Sync, graph_edges},
    {"memory_integrity_report", Mode::Sync, memory_integrity_report},
    {"graph_cloud_sync_preview", Mode::Sync, graph_cloud_sync_preview},
    {"graph_support_export_preview", Mode::Sync, graph_support_export_preview},
    {"memory_conflicts", Mode::Sync, not_implemented},
    {"memory_supersede", Mode::Sync, not_implemented},
    {"memory_query", Mode::Sync, not_implemented},
    {"memory_bundle", Mode::Sync, not_implemented},
    {"memory_semantic_search", Mode::Sync, not_implemented},
    {"memory_add_node", Mode::Sync, not_implemented},
    {"memory_file_history", Mode::Sync, not_implemented},
    {"graph_query", Mode::Sync, graph_query},
    {"draft_reply", Mode::Async, not_implemented},
    {"memory_answer", Mode::Async, not_implemented},
    {"memory_judge_cluster", Mode::Async, not_implemented},
};

}  // namespace

std::span<const CommandRow> graph_rows() { return kRows; }

}  // namespace commands
