// Command rows of the graph store and memory recall.
#include "graph/capture.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "graph/graph_commands.hpp"
#include "graph/memory_answer.hpp"
#include "graph/memory_recall.hpp"
#include "graph/reply_body.hpp"
#include "support/paths.hpp"

namespace commands {

// The object arguments of the memory commands, read field by field with snake_case keys.
namespace {

// Error text for a required key that is absent, so "title" gives "missing field `title`". A key
// that is present but null does not come here; req_field passes the null on to the type's own
// conversion.
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Reads an optional key with three outcomes: an absent or null key succeeds with an empty
// optional, a convertible value succeeds with that value, and anything else fails with the
// converter's message. The outer expected therefore says whether reading worked, and the inner
// optional whether the key was given; callers must test the first before looking at the second.
template <class T>
std::expected<std::optional<T>, std::string> opt_field(const nlohmann::json& object,
                                                        std::string_view key) {
  const auto it = object.find(key);
  // The end test has to come first, since the iterator may be dereferenced only when the key was
  // found.
  if (it == object.end() || it->is_null()) return std::optional<T>();
  auto value = ArgType<T>::from(*it);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// Unlike opt_field, a null is not taken as absent here: it goes to ArgType<T>::from, which decides
// whether T accepts it. Only a key that is not there at all gives the missing-field error.
template <class T>
std::expected<T, std::string> req_field(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(missing_field(key));
  return ArgType<T>::from(*it);
}

// Same absent-or-null rule as opt_field, but the value may be any JSON number and is narrowed to
// float: 1 reads as 1.0f, while the string "0.5" is refused with a type error.
std::expected<std::optional<float>, std::string> opt_f32(const nlohmann::json& object,
                                                         std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<float>();
  if (!it->is_number()) return std::unexpected(type_error(*it, "f32"));
  return std::optional<float>(it->get<float>());
}

}  // namespace

// The ArgType specializations sit between the two unnamed namespaces because a specialization must
// be declared in the namespace of its template. They also have to come before the wrappers below,
// whose arg<...>("query") and arg<...>("node") calls name these types.
template <>
struct ArgType<memory::MemoryQuery> {
  static std::expected<memory::MemoryQuery, std::string> from(const nlohmann::json& v) {
    // Without this test an array or a string would pass as a query with no filters, since find on
    // a non-object finds nothing and every field here is optional.
    if (!v.is_object()) return std::unexpected(type_error(v, "struct MemoryQuery"));
    memory::MemoryQuery q;
    // Each field is checked before the next is read, so one error is reported, the first in this
    // order: if both domains and limit are wrong, the caller hears about domains.
    auto startup_id = opt_field<std::string>(v, "startup_id");
    if (!startup_id) return std::unexpected(startup_id.error());
    auto node_types = opt_field<std::vector<std::string>>(v, "node_types");
    if (!node_types) return std::unexpected(node_types.error());
    auto domains = opt_field<std::vector<std::string>>(v, "domains");
    if (!domains) return std::unexpected(domains.error());
    auto text = opt_field<std::string>(v, "text");
    if (!text) return std::unexpected(text.error());
    auto limit = opt_field<std::uint64_t>(v, "limit");
    if (!limit) return std::unexpected(limit.error());
    auto include = opt_field<bool>(v, "include_invalidated");
    if (!include) return std::unexpected(include.error());
    // One dereference strips the expected and leaves the optional, so an absent field reaches the
    // query as empty. The values go by position: startup_id and text share a type, as do
    // node_types and domains, so swapping either pair would still compile.
    return memory::MemoryQuery{std::move(*startup_id), std::move(*node_types), std::move(*domains),
                               std::move(*text),       *limit,                 *include};
  }
};

// Only text is required; {"text": "x"} gives a query whose other three fields are empty, leaving
// semantic_rank to deal with their absence.
template <>
struct ArgType<memory::SemanticQuery> {
  static std::expected<memory::SemanticQuery, std::string> from(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(type_error(v, "struct SemanticQuery"));
    auto text = req_field<std::string>(v, "text");
    if (!text) return std::unexpected(text.error());
    auto startup_id = opt_field<std::string>(v, "startup_id");
    if (!startup_id) return std::unexpected(startup_id.error());
    auto k = opt_field<std::uint64_t>(v, "k");
    if (!k) return std::unexpected(k.error());
    auto min_score = opt_f32(v, "min_score");
    if (!min_score) return std::unexpected(min_score.error());
    return memory::SemanticQuery{std::move(*text), std::move(*startup_id), *k, *min_score};
  }
};

// Differs from SemanticQuery in its last field, an expand flag in place of a score threshold. The
// flag stays optional, so the callee can tell an explicit false from no answer.
template <>
struct ArgType<memory::AnswerQuery> {
  static std::expected<memory::AnswerQuery, std::string> from(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(type_error(v, "struct AnswerQuery"));
    auto text = req_field<std::string>(v, "text");
    if (!text) return std::unexpected(text.error());
    auto startup_id = opt_field<std::string>(v, "startup_id");
    if (!startup_id) return std::unexpected(startup_id.error());
    auto k = opt_field<std::uint64_t>(v, "k");
    if (!k) return std::unexpected(k.error());
    auto expand = opt_field<bool>(v, "expand");
    if (!expand) return std::unexpected(expand.error());
    return memory::AnswerQuery{std::move(*text), std::move(*startup_id), *k, *expand};
  }
};

// The three required fields are read before the optional ones, so {"startup_id": "s1", "body": 5}
// fails on the missing node_type, not on the body.
template <>
struct ArgType<memory::NewNode> {
  static std::expected<memory::NewNode, std::string> from(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(type_error(v, "struct NewNode"));
    auto startup_id = req_field<std::string>(v, "startup_id");
    if (!startup_id) return std::unexpected(startup_id.error());
    auto node_type = req_field<std::string>(v, "node_type");
    if (!node_type) return std::unexpected(node_type.error());
    auto title = req_field<std::string>(v, "title");
    if (!title) return std::unexpected(title.error());
    auto body = opt_field<std::string>(v, "body");
    if (!body) return std::unexpected(body.error());
    auto provenance = opt_field<std::string>(v, "provenance");
    if (!provenance) return std::unexpected(provenance.error());
    auto domain = opt_field<std::string>(v, "domain");
    if (!domain) return std::unexpected(domain.error());
    // Positional again: the first three are plain strings and the last three optional strings, so
    // a swap within either group compiles and stores text under the wrong field.
    return memory::NewNode{std::move(*startup_id), std::move(*node_type), std::move(*title),
                           std::move(*body),       std::move(*provenance), std::move(*domain)};
  }
};

namespace {

using nlohmann::json;

// The store's records as the page receives them: one list, exactly as stored, written from the
// compact records while the reply is sent (no tree, nor text, of the whole list is held).
Reply graph_list(const Call& c) {
  // The pattern all the wrappers follow: a state that cannot be had ends the call with the
  // registry's error. After the check, `**store` goes through the expected and then the handle to
  // reach the store itself.
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  // The flag picks the list: false here, true for the edges in graph_edges.
  return reply_body::store_list(**store, false);
}

// Serves two rows, graph_edges and memory_edges. c.name holds whichever name the page called, so
// the registry is given that name.
Reply graph_edges(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  return reply_body::store_list(**store, true);
}

// The edge is taken as raw JSON and handed to append_edge as it came; no field of it is checked in
// this wrapper. Arguments are read before the store is fetched, so a bad call is reported as such
// even when the store is unavailable.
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

// Both arguments may be left out. They are passed on as empty optionals, with no default filled in
// here.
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
  // Returned without the json wrapper used in graph_cloud_sync_preview, because this result
  // converts to a Reply by itself.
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
  // The names bind by position to the read_args list above, and by reference, so the moves below
  // empty the tuple in `a`. Adding an argument means changing both lists and the GraphQuery
  // initializer in step.
  auto& [startup_id, node_types, provenance, domain, text, limit] = *a;
  graph_commands::GraphQuery q{std::move(startup_id), std::move(node_types),
                               std::move(provenance), std::move(domain),
                               std::move(text),       limit};
  // The AI-brain client plugs in through shared state; without it ranking is local.
  graph_commands::BrainRanker ranker;
  // try_get is used because get would turn a missing client into an error reply. On null the
  // ranker stays default-constructed and is passed on that way.
  if (auto* brain = c.app.states.try_get<graph_commands::BrainRank>()) ranker = brain->rank;
  return json(graph_commands::graph_query(**store, q, ranker));
}

// Both states are fetched before any work starts, so if either is unavailable nothing is captured.
// The reply carries no data; an exception from the capture becomes the call's error in the
// dispatcher's call_row.
Reply capture_now(const Call& c) {
  auto allowlist = c.app.states.get<paths::PathAllowlist>("allowlist", c.name);
  if (!allowlist) return std::unexpected(allowlist.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  capture::capture_now(**allowlist, **store);
  return ok_null();
}

// The list of clusters; with `withMode` true, {clusters, mode} where mode is "keyword" when the
// scan compared words (no embedding model) and "semantic" otherwise, so a screen can say so even
// when there is no cluster to carry the mark.
Reply memory_conflicts(const Call& c) {
  auto a = read_args(c, arg<std::optional<std::string>>("startupId"),
                     arg<std::optional<double>>("minSimilarity"),
                     arg<std::optional<bool>>("withMode"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto engine = c.app.states.get<memory::EmbeddingEngine>("engine", c.name);
  if (!engine) return std::unexpected(engine.error());
  auto& [startup_id, min_similarity, with_mode] = *a;
  // Filled in by memory_conflicts through a reference, so it is read only after the call has
  // succeeded. It starts false, which reports "semantic" unless the scan sets it.
  bool keyword = false;
  auto clusters = memory::memory_conflicts(**store, **engine, startup_id, min_similarity, keyword);
  if (!clusters) return std::unexpected(std::move(clusters.error()));
  // The explicit array matters when there are no clusters: a default json would be sent as null
  // instead of [].
  json out = json::array();
  for (const auto& cluster : *clusters) out.push_back(json(cluster.to_json()));
  // Absent and false both give the bare list. With no clusters, the reply is [] in that case, and
  // {"clusters": [], "mode": ...} when withMode is true.
  if (!with_mode.value_or(false)) return out;
  return json{{"clusters", std::move(out)}, {"mode", keyword ? "keyword" : "semantic"}};
}

// The old node comes before the new one in the argument list, the binding and the call. Both are
// plain strings, so a mix-up in any of the three would compile and reverse which node is replaced.
Reply memory_supersede(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("oldNodeId"),
                     arg<std::string>("newNodeId"), arg<std::optional<std::string>>("reason"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup_id, old_id, new_id, reason] = *a;
  return to_reply(memory::memory_supersede(**store, startup_id, old_id, new_id, reason));
}

// The outer key follows the page's argument names while the fields inside use snake_case:
// {"query": {"startup_id": "s1", "limit": 5}}. A "startupId" inside the query is not looked up, so
// the query would run with no startup given.
Reply memory_query(const Call& c) {
  auto a = read_args(c, arg<memory::MemoryQuery>("query"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  // read_args yields a tuple even for one argument, hence std::get<0>.
  return json(memory::query_active_nodes(**store, std::get<0>(*a)));
}

// Takes the same query object as memory_query, so a change to ArgType<MemoryQuery> affects both
// commands.
Reply memory_bundle(const Call& c) {
  auto a = read_args(c, arg<memory::MemoryQuery>("query"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  return memory::memory_bundle(**store, std::get<0>(*a));
}

// Needs the embedding engine as well as the store. Failures surface in the order arguments, store,
// engine, all before any ranking is done.
Reply memory_semantic_search(const Call& c) {
  auto a = read_args(c, arg<memory::SemanticQuery>("query"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto engine = c.app.states.get<memory::EmbeddingEngine>("engine", c.name);
  if (!engine) return std::unexpected(engine.error());
  return to_reply(memory::semantic_rank(**store, **engine, std::get<0>(*a)));
}

// A node lacking a required field is refused while the arguments are read, before the store or the
// engine is fetched, so nothing is written for it.
Reply memory_add_node(const Call& c) {
  auto a = read_args(c, arg<memory::NewNode>("node"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto engine = c.app.states.get<memory::EmbeddingEngine>("engine", c.name);
  if (!engine) return std::unexpected(engine.error());
  return to_reply(memory::memory_add_node(**store, **engine, std::get<0>(*a)));
}

// The startup and the path are both required; an absent limit is passed on as empty for
// memory_file_history to interpret.
Reply memory_file_history(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("relPath"),
                     arg<std::optional<std::uint64_t>>("limit"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup_id, rel_path, limit] = *a;
  return json(memory::memory_file_history(**store, startup_id, rel_path, limit));
}

// Here the text comes first and the startup is optional and last, unlike most wrappers above; the
// binding and the call below keep that order.
Reply draft_reply(const Call& c) {
  auto a = read_args(c, arg<std::string>("original"), arg<std::optional<std::string>>("startupId"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto engine = c.app.states.get<memory::EmbeddingEngine>("engine", c.name);
  if (!engine) return std::unexpected(engine.error());
  auto& [original, startup_id] = *a;
  return to_reply(memory::draft_reply(**store, **engine, original, startup_id));
}

Reply memory_answer(const Call& c) {
  auto a = read_args(c, arg<memory::AnswerQuery>("query"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto engine = c.app.states.get<memory::EmbeddingEngine>("engine", c.name);
  if (!engine) return std::unexpected(engine.error());
  return memory::memory_answer(**store, **engine, std::get<0>(*a));
}

// Judging takes the store but no embedding engine, so it can run when the engine state is
// unavailable. nodeIds is required, while the startup may be omitted.
Reply memory_judge_cluster(const Call& c) {
  auto a = read_args(c, arg<std::optional<std::string>>("startupId"),
                     arg<std::vector<std::string>>("nodeIds"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup_id, node_ids] = *a;
  return memory::memory_judge_cluster(**store, startup_id, node_ids);
}

// Every row reads the store's files, appends under a lock file with fsync, or asks the
// embedding model or the AI brain: none belongs on the command thread.
constexpr CommandRow kGraphRows[] = {
    {"capture_now", Mode::Async, capture_now},
    {"graph_edges", Mode::SyncLong, graph_edges},
    {"graph_list", Mode::SyncLong, graph_list},
    {"memory_add_edge", Mode::SyncLong, memory_add_edge},
    {"memory_edges", Mode::SyncLong, graph_edges},
    {"memory_integrity_report", Mode::SyncLong, memory_integrity_report},
    {"graph_cloud_sync_preview", Mode::SyncLong, graph_cloud_sync_preview},
    {"graph_support_export_preview", Mode::SyncLong, graph_support_export_preview},
    {"memory_conflicts", Mode::SyncLong, memory_conflicts},
    {"memory_supersede", Mode::SyncLong, memory_supersede},
    {"memory_query", Mode::SyncLong, memory_query},
    {"memory_bundle", Mode::SyncLong, memory_bundle},
    {"memory_semantic_search", Mode::SyncLong, memory_semantic_search},
    {"memory_add_node", Mode::SyncLong, memory_add_node},
    {"memory_file_history", Mode::SyncLong, memory_file_history},
    {"graph_query", Mode::SyncLong, graph_query},
    {"draft_reply", Mode::Async, draft_reply},
    {"memory_answer", Mode::Async, memory_answer},
    {"memory_judge_cluster", Mode::Async, memory_judge_cluster},
};

}  // namespace

// The one name this file exports; the wrappers and the table stay internal. CommandTable keeps
// pointers into these rows, which works because the array has static storage. A new row's name
// must be 8 to 48 characters or find cannot reach it; the present ones run from 10 (graph_list) to
// 28 (graph_support_export_preview).
std::span<const CommandRow> graph_rows() { return kGraphRows; }

}  // namespace commands
