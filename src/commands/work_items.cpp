// Command rows of work items. The graph commands fetch their state first (the store, then the
// allowlist) and then read their arguments; the report and the customer read their arguments
// first and fetch the store last.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "support/paths.hpp"
#include "work/action_executor.hpp"
#include "work/entity.hpp"
#include "work/work_context.hpp"
#include "work/work_item_records.hpp"
#include "work/work_items.hpp"
#include "work/work_packs.hpp"
#include "work/work_report.hpp"

namespace commands {
namespace {

using nlohmann::json;
using OptString = std::optional<std::string>;

// Gives a pointer wrapped in an expected, which is why callers write **store: the first star opens
// the expected, the second follows the pointer. The error must be tested before that. The
// command's name goes along with the look-up.
std::expected<capture::GraphStore*, std::string> graph_store(const Call& c) {
  return c.app.states.get<capture::GraphStore>("store", c.name);
}

Reply workitem_create(const Call& c) {
  // The store comes before the arguments, so a call that fails on both reports the store. Swapping
  // the two steps changes which error the page sees.
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("title"),
                     arg<OptString>("body"), arg<OptString>("domain"),
                     arg<OptString>("sourceKind"), arg<OptString>("risk"));
  if (!a) return std::unexpected(a.error());
  auto& [startup_id, title, body, domain, source_kind, risk] = *a;
  // The request is filled by position. Its last four fields are all optional strings, so the
  // reading order, the binding names and this list must be changed together; a swap of domain and
  // risk, say, would compile. The strings in `a` are moved out and must not be read afterwards.
  return to_reply(work_items::workitem_create(
      **store, {std::move(startup_id), std::move(title), std::move(body), std::move(domain),
                std::move(source_kind), std::move(risk)}));
}

// Same fields as workitem_create, with the parent's id in second place.
Reply workitem_create_followup(const Call& c) {
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("parentWorkItemId"),
                     arg<std::string>("title"), arg<OptString>("body"), arg<OptString>("domain"),
                     arg<OptString>("sourceKind"), arg<OptString>("risk"));
  if (!a) return std::unexpected(a.error());
  auto& [startup_id, parent, title, body, domain, source_kind, risk] = *a;
  // Startup id, parent and title are three plain strings in a row, so their order here decides
  // which item becomes the parent.
  return to_reply(work_items::workitem_create_followup(
      **store, {std::move(startup_id), std::move(parent), std::move(title), std::move(body),
                std::move(domain), std::move(source_kind), std::move(risk)}));
}

Reply workitem_close(const Call& c) {
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("workItemId"),
                     arg<OptString>("note"));
  if (!a) return std::unexpected(a.error());
  // Bound as const because the values are passed as they are and not moved into a request, as the
  // creating commands do.
  const auto& [startup_id, work_item_id, note] = *a;
  return to_reply(work_items::workitem_close(**store, startup_id, work_item_id, note));
}

// Needs no store, so only a bad argument can make it fail. The reply is null and says nothing
// about whether the work item exists.
Reply workitem_opened(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<OptString>("origin"));
  if (!a) return std::unexpected(a.error());
  const auto& [startup_id, origin] = *a;
  work_items::workitem_opened(startup_id, origin);
  return ok_null();
}

// The limit may be missing and is handed on as an empty optional, with no default chosen here.
Reply workitem_context(const Call& c) {
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("workItemId"),
                     arg<std::optional<std::uint64_t>>("limit"));
  if (!a) return std::unexpected(a.error());
  const auto& [startup_id, work_item_id, limit] = *a;
  // Starts out default-constructed and stays so when no brain is registered.
  graph_commands::BrainRanker ranker;
  // try_get gives a null pointer for a missing state where get gives an error. The brain is
  // therefore optional: without it the context is still built, with the default ranker, while a
  // failed store look-up ends the call.
  if (auto* brain = c.app.states.try_get<graph_commands::BrainRank>()) ranker = brain->rank;
  return to_reply(work_items::workitem_context(**store, startup_id, work_item_id, limit, ranker));
}

// Takes the same two ids as workitem_context but neither a limit nor a ranker.
Reply workitem_timeline(const Call& c) {
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("workItemId"));
  if (!a) return std::unexpected(a.error());
  const auto& [startup_id, work_item_id] = *a;
  return to_reply(work_items::workitem_timeline(**store, startup_id, work_item_id));
}

// Only the two ids are required. Title, body, uri and kind may all be missing, and the empty
// optionals are passed on for workitem_attach_evidence to deal with.
Reply workitem_attach_evidence(const Call& c) {
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("workItemId"),
                     arg<OptString>("title"), arg<OptString>("body"), arg<OptString>("uri"),
                     arg<OptString>("evidenceKind"));
  if (!a) return std::unexpected(a.error());
  auto& [startup_id, work_item_id, title, body, uri, kind] = *a;
  return to_reply(work_items::workitem_attach_evidence(
      **store, {std::move(startup_id), std::move(work_item_id), std::move(title), std::move(body),
                std::move(uri), std::move(kind)}));
}

// Only the first four arguments are required. The artifact, agent and runner bridge fields are
// optional, so an action without any of them can still be remembered.
Reply workitem_remember_action(const Call& c) {
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  auto a = read_args(
      c, arg<std::string>("startupId"), arg<std::string>("workItemId"),
      arg<std::string>("actionKind"), arg<std::string>("title"), arg<OptString>("body"),
      arg<OptString>("artifactTitle"), arg<OptString>("artifactBody"),
      arg<OptString>("artifactType"), arg<OptString>("agentRole"), arg<OptString>("agentPaneId"),
      arg<OptString>("transcriptPath"), arg<OptString>("runnerBridgeReceiptId"),
      arg<OptString>("runnerBridgeStatus"), arg<OptString>("runnerBridgeRunner"),
      arg<OptString>("runnerBridgeExecutor"), arg<std::optional<bool>>("runnerBridgeCanExecute"),
      arg<std::optional<std::vector<std::string>>>("runnerBridgeBlockedStages"));
  if (!a) return std::unexpected(a.error());
  // There must be as many names as arguments read, 17 at present, or the binding does not compile.
  // That catches a forgotten field but not a swapped one: eleven optional strings stand in a row,
  // from body to bridge_executor.
  auto& [startup_id, work_item_id, action_kind, title, body, artifact_title, artifact_body,
         artifact_type, agent_role, agent_pane_id, transcript_path, receipt_id, bridge_status,
         bridge_runner, bridge_executor, can_execute, blocked_stages] = *a;
  // Filled by position, so this list repeats the order of the names above. A new field needs its
  // place in the arguments, the names and this list. can_execute is copied because moving an
  // optional bool gains nothing.
  work_items::RememberedAction action{std::move(startup_id),     std::move(work_item_id),
                                      std::move(action_kind),    std::move(title),
                                      std::move(body),           std::move(artifact_title),
                                      std::move(artifact_body),  std::move(artifact_type),
                                      std::move(agent_role),     std::move(agent_pane_id),
                                      std::move(transcript_path), std::move(receipt_id),
                                      std::move(bridge_status),  std::move(bridge_runner),
                                      std::move(bridge_executor), can_execute,
                                      std::move(blocked_stages)};
  return to_reply(work_items::workitem_remember_action(**store, action));
}

// Takes two states, the store and then the path allowlist, and both must be found before any
// argument is read. Without an allowlist the call ends here and no command is started.
Reply workitem_execute_action(const Call& c) {
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("workItemId"),
                     arg<std::string>("actionKind"), arg<std::string>("title"),
                     arg<std::string>("command"), arg<OptString>("cwd"));
  if (!a) return std::unexpected(a.error());
  auto& [startup_id, work_item_id, action_kind, title, command, cwd] = *a;
  // The allowlist goes in beside the request that carries the command and its optional working
  // directory. This handler makes no path check of its own, so the allowlist must not be dropped
  // from the call.
  return to_reply(work_items::workitem_execute_action(
      **store, **allowlist,
      {std::move(startup_id), std::move(work_item_id), std::move(action_kind), std::move(title),
       std::move(command), std::move(cwd)}));
}

// The work pack commands work without the graph store, so a failed store look-up does not affect
// them.
Reply work_packs_list(const Call&) { return to_reply(work_packs::work_packs_list()); }

// The pack is read as raw JSON, so reading the arguments says nothing about its fields. Any check
// of its shape has to happen in work_pack_save.
Reply work_pack_save(const Call& c) {
  auto a = read_args(c, arg<json>("pack"));
  if (!a) return std::unexpected(a.error());
  return to_reply(work_packs::work_pack_save(std::get<0>(*a)));
}

Reply work_pack_delete(const Call& c) {
  auto a = read_args(c, arg<std::string>("id"));
  if (!a) return std::unexpected(a.error());
  return to_reply(work_packs::work_pack_delete(std::get<0>(*a)));
}

// Looked up by startup, not by pack: the argument is the startup whose bindings are wanted.
Reply work_pack_bindings_get(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"));
  if (!a) return std::unexpected(a.error());
  return to_reply(work_packs::work_pack_bindings_get(std::get<0>(*a)));
}

// The ids are read as one list, so a single entry that is not a string fails the whole call before
// any binding changes. An empty list is valid input here and is passed on.
Reply work_pack_bindings_set(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::vector<std::string>>("packIds"));
  if (!a) return std::unexpected(a.error());
  const auto& [startup_id, pack_ids] = *a;
  return to_reply(work_packs::work_pack_bindings_set(startup_id, pack_ids));
}

// `sinceDays` is signed, unlike the limits of other commands, so a negative number gets past the
// reading and reaches the report as it is. A missing one stays an empty optional.
Reply weekly_report(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::optional<std::int64_t>>("sinceDays"));
  if (!a) return std::unexpected(a.error());
  // Here the store comes after the arguments, so a bad argument is reported first, the reverse of
  // workitem_create.
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  const auto& [startup_id, since_days] = *a;
  // Returned without to_reply, so the report must convert to Reply by itself.
  return work_report::weekly_report(**store, startup_id, since_days);
}

// The customer is identified by the startup and the sender; no separate customer id is read.
Reply upsert_customer(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("sender"));
  if (!a) return std::unexpected(a.error());
  auto store = graph_store(c);
  if (!store) return std::unexpected(store.error());
  const auto& [startup_id, sender] = *a;
  return to_reply(entity::upsert_customer(**store, startup_id, sender));
}

// Synchronous for the page, all on the blocking pool: each takes a graph or pack file's lock
// and syncs, reads every graph file, or waits on the AI brain (workitem_context).
// workitem_opened only logs and goes with them, leaving the command thread to the few rows
// that need its delivery order.
// The executor waits on its child as a task of its own.
constexpr CommandRow kWorkItemsRows[] = {
    {"upsert_customer", Mode::SyncLong, upsert_customer},
    {"weekly_report", Mode::SyncLong, weekly_report},
    {"work_pack_bindings_get", Mode::SyncLong, work_pack_bindings_get},
    {"work_pack_bindings_set", Mode::SyncLong, work_pack_bindings_set},
    {"work_pack_delete", Mode::SyncLong, work_pack_delete},
    {"work_pack_save", Mode::SyncLong, work_pack_save},
    {"work_packs_list", Mode::SyncLong, work_packs_list},
    {"workitem_attach_evidence", Mode::SyncLong, workitem_attach_evidence},
    {"workitem_close", Mode::SyncLong, workitem_close},
    {"workitem_context", Mode::SyncLong, workitem_context},
    {"workitem_create", Mode::SyncLong, workitem_create},
    {"workitem_create_followup", Mode::SyncLong, workitem_create_followup},
    {"workitem_execute_action", Mode::Async, workitem_execute_action},
    {"workitem_opened", Mode::SyncLong, workitem_opened},
    {"workitem_remember_action", Mode::SyncLong, workitem_remember_action},
    {"workitem_timeline", Mode::SyncLong, workitem_timeline},
};

}  // namespace

// Makes the rows reachable from outside the unnamed namespace. The span refers to a static array,
// so it can be kept without copying the rows.
std::span<const CommandRow> work_items_rows() { return kWorkItemsRows; }

}  // namespace commands
