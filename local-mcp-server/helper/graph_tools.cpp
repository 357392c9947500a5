/*
 * Answers an agent's named tool calls over a graph of startup records: searches, digests of open
 * work and receipts, and proposals filed as pending nodes. respond looks the name up in the tool
 * table, refreshes the Source, runs the tool with its arguments wrapped in Args, and redacts what
 * the tool returns. Tools read through the Source interface, so the same tool code runs over
 * StoreSource, which works on the store's snapshots, and LeanSource, which walks an index and
 * loads records as it needs them. The refresh has to come before the tool, because StoreSource
 * keeps one view of the graph until it is refreshed.
 */
#include "graph_tools.hpp"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <unordered_set>

#include "agents/assistant_chat.hpp"
#include "graph/graph_index.hpp"
#include "graph/memory_internal.hpp"
#include "graph/memory_recall.hpp"
#include "graph/record_access.hpp"
#include "lean_graph.hpp"
#include "sources/documents.hpp"
#include "sources/proposals.hpp"
#include "support/paths.hpp"

namespace graph_tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Answer = std::expected<json, std::string>;

constexpr std::size_t kBodyChars = 600;
// Counted in bytes, since it is compared with std::string::size(): a document of exactly 1,048,576
// bytes still passes.
constexpr std::size_t kMaxDocument = 1024 * 1024;

// --- arguments ------------------------------------------------------------------------------

struct Args {
  // A reference, not a copy: the JSON must outlive the Args. In respond it is the caller's object,
  // which lives through both tries of a tool.
  const json& v;

  // An explicit null counts as absent, so the readers below treat it as "not given" and not as a
  // wrong type. The pointer leads into v.
  const json* at(const char* key) const {
    auto it = v.find(key);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  }
  // Keeps three outcomes apart: a wrong type is an error, an absent key is an empty optional, and
  // a given string comes back as it is, even when empty. propose_reply and propose_docedit need
  // the last two told apart.
  std::expected<std::optional<std::string>, std::string> opt_text(const char* key) const {
    const json* x = at(key);
    if (!x) return std::nullopt;
    if (!x->is_string()) return std::unexpected(fmt::format("{} must be a string", key));
    return x->get<std::string>();
  }
  std::expected<std::string, std::string> text(const char* key) const {
    auto t = opt_text(key);
    if (!t) return std::unexpected(t.error());
    // Trimming serves only this test. The caller gets the text with its outer spaces, so a value
    // of spaces alone is refused while " a " is returned unchanged.
    if (!*t || graph_index::trim_unicode_space(**t).empty())
      return std::unexpected(fmt::format("{} is required", key));
    return **t;
  }
  // With a default of 10 and a maximum of 50, an absent limit gives 10 and 50 passes, while 0, 51,
  // 10.0 and "10" are refused. An out-of-range value is an error and is not clamped; the default
  // itself is not checked against max.
  std::expected<std::uint64_t, std::string> limit(std::uint64_t def, std::uint64_t max) const {
    const json* x = at("limit");
    if (!x) return def;
    // An unsigned value too large for int64 comes out negative here, so the test against 1 refuses
    // it.
    if (!x->is_number_integer() || x->get<std::int64_t>() < 1 || x->get<std::int64_t>() > static_cast<std::int64_t>(max))
      return std::unexpected(fmt::format("limit must be an integer from 1 to {}", max));
    return x->get<std::uint64_t>();
  }
  // An empty array gives an empty list, which is not the same as the empty optional of an absent
  // key. One element that is not a string refuses the whole list.
  std::expected<std::optional<std::vector<std::string>>, std::string> text_list(const char* key) const {
    const json* x = at(key);
    if (!x) return std::nullopt;
    if (!x->is_array()) return std::unexpected(fmt::format("{} must be a list of strings", key));
    std::vector<std::string> out;
    for (const auto& e : *x) {
      if (!e.is_string()) return std::unexpected(fmt::format("{} must be a list of strings", key));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};

// Unwraps an expected into a new variable, or returns its error from the enclosing function. It
// expands to three statements and declares var and var_r in the current scope, so it cannot be the
// unbraced body of an if, and each name can be used once per scope.
#define TRY(var, expr)                                             \
  auto var##_r = (expr);                                           \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// --- answers --------------------------------------------------------------------------------

template <class Node>
std::string_view text_of(const Node& n, const char* key) {
  // A missing member reads as empty text, so callers can compare without a separate check. The
  // view may point into the node and must not outlive it.
  return graph_record::str_at(n, key).value_or(std::string_view());
}

constexpr const char* kAnswerKeys[] = {"node_id", "node_type",  "startup_id", "title",         "domain",
                                       "provenance", "status", "created_at", "last_action_at"};

// The shape every tool answers a node in: from a value graph_query made, or straight from a
// stored record (only the answered members become JSON).
json answer_node(const json& n) {
  // Null members are left out, so a reader of the answer sees an absent key and never a null one.
  json out = json::object();
  for (const char* key : kAnswerKeys)
    if (auto it = n.find(key); it != n.end() && !it->is_null()) out[key] = *it;
  if (auto it = n.find("body"); it != n.end() && it->is_string())
    out["body"] = std::string(memory::utf8_prefix(it->get_ref<const std::string&>(), kBodyChars));
  // Set only when true: a missing key means the node was not classed as external.
  if (memory::is_external_untrusted(n)) out["untrusted"] = true;
  return out;
}

// The same shape built from a stored record. A change to the answered members or the body cut
// belongs in both overloads, or the two sources would answer the same node differently.
json answer_node(graph_record::Value n) {
  json out = json::object();
  for (const char* key : kAnswerKeys)
    if (const auto v = n[key]; !v.is_null()) out[key] = v.to_json();
  if (const auto body = n["body"]; body.is_string())
    out["body"] = std::string(memory::utf8_prefix(body.str(), kBodyChars));
  if (memory::is_external_untrusted(n)) out["untrusted"] = true;
  return out;
}

template <class Nodes>
json answer_nodes(const Nodes& nodes) {
  json out = json::array();
  for (const auto& n : nodes) out.push_back(answer_node(n));
  return out;
}

// Some node types are receipts outright, while a change or an artifact needs a second member to
// tell. LeanSource::receipts lists the same four types in its prefilter, so a type added here must
// be added there too.
bool is_receipt(graph_record::Value n) {
  const std::string_view type = text_of(n, "node_type");
  if (type == "action_receipt" || type == "approval") return true;
  if (type == "change") return text_of(n, "action_kind") == "send_reply";
  if (type == "artifact") {
    const std::string_view kind = text_of(n, "artifact_type");
    return kind == "connector_action_result" || kind == "runner_bridge_receipt";
  }
  return false;
}

// --- the store's snapshots -----------------------------------------------------------------

// Which node ids supersession or an explicit `invalid_at` took out of the memory, for the
// snapshots they were computed from (weak pointers: the cache keeps no snapshot alive).
// The first `limit` answers of a query that are not superseded: asked for as many more as there
// are superseded ids, so the cut still fills the limit.
template <class Query>
std::vector<json> active_first(const std::unordered_set<std::string>& gone, std::uint64_t limit,
                               Query query, graph_commands::GraphQuery q) {
  // With a limit of 10 and 3 superseded ids the query is asked for 13, so dropping those 3 still
  // leaves 10. The sum is capped at kQueryMaxLimit. The answers keep the query's order.
  q.limit = std::min<std::uint64_t>(limit + gone.size(), graph_commands::kQueryMaxLimit);
  std::vector<json> out;
  for (auto& n : query(q)) {
    if (out.size() >= limit) break;
    if (!gone.contains(std::string(text_of(n, "node_id")))) out.push_back(std::move(n));
  }
  return out;
}

// The ids are good only while both snapshots are the ones they came from, since the marks depend
// on nodes and edges alike. An expired weak pointer locks to null, so a new snapshot that reuses
// an old address cannot pass for the old one. known is false until the first fill.
struct InactiveIds {
  std::weak_ptr<const graph_record::List> nodes, edges;
  std::unordered_set<std::string> ids;
  bool known = false;
};

// Every record held: the store's compact snapshots with the memory's supersession marks, read
// once a call (nothing copied), and graph_query's own index.
class StoreSource final : public Source {
 public:
  explicit StoreSource(capture::GraphStore& store) : store_(store) {}
  capture::GraphStore& store() override { return store_; }

  // Drops the view but keeps cache_: inactive() compares it with the next view's snapshots and
  // rebuilds the ids only if those changed. The force flag makes no difference here, as the view
  // is dropped either way.
  void refresh(bool) override {
    view_.reset();
    checked_ = false;
  }
  std::uint64_t reads() const override { return 0; }

  std::vector<json> query(graph_commands::GraphQuery q, std::uint64_t limit) override {
    const auto& gone = inactive();
    return active_first(gone, limit, [&](graph_commands::GraphQuery& wider) {
      return graph_commands::graph_query(store_, wider, {});
    }, std::move(q));
  }

  // A node's matching text (graph_commands::value_text) is the search index's, which
  // graph_query shares for the same snapshot; an active node carries no supersession mark, so
  // its stored record is what read_all_active would have copied.
  json receipts(const std::optional<std::string>& startup_id, const std::optional<std::string>& query,
                std::size_t limit) override {
    // A query that yields no terms filters nothing, just like an absent one, and the search index
    // is then not fetched at all.
    const auto terms = query ? graph_commands::query_terms(*query) : std::vector<std::string>{};
    const auto& v = view();
    const auto& nodes = *v.nodes;
    std::shared_ptr<const graph_search::SearchIndex> index;
    // Must come from the same snapshot as the rows: the loop uses one row number for the node, its
    // active mark and its index text.
    if (!terms.empty()) index = graph_commands::search_index(v.nodes);
    std::vector<graph_record::Value> kept;
    for (std::size_t row = 0; row < nodes.size(); ++row) {
      const graph_record::Value n = nodes[row];
      if (!is_receipt(n) || !v.active(row)) continue;
      if (startup_id && text_of(n, "startup_id") != *startup_id) continue;
      if (index) {
        const std::string_view text = index->text(row);
        // One matching term is enough; a node is skipped only when none of them occurs in its
        // text.
        if (std::none_of(terms.begin(), terms.end(),
                         [&](const std::string& t) { return text.find(t) != std::string_view::npos; }))
          continue;
      }
      kept.push_back(n);
    }
    // Times are compared as text, latest first, and a missing created_at sorts last. Stability
    // keeps equal times in list order, which the walk in LeanSource::receipts relies on to give
    // the same answers.
    std::stable_sort(kept.begin(), kept.end(), [](graph_record::Value a, graph_record::Value b) {
      return text_of(a, "created_at") > text_of(b, "created_at");
    });
    if (kept.size() > limit) kept.resize(limit);
    return answer_nodes(kept);
  }

  json pending(const std::string& startup_id) override {
    return proposals::list_proposals(store_, startup_id);
  }

  json recent(const std::string& startup_id, std::size_t limit) override {
    memory::MemoryQuery newest;
    newest.startup_id = startup_id;
    newest.limit = limit;
    return answer_nodes(memory::query_active_nodes(store_, newest));
  }

  bool is_connected(const std::string& path) override {
    return documents::is_connected(*store_.records(), path);
  }

 private:
  // Taken on first use after a refresh and then reused, so the parts of one tool call that go
  // through it see the same snapshots.
  const memory::detail::ActiveView& view() {
    if (!view_) view_ = memory::detail::active_view(store_);
    return *view_;
  }

  const std::unordered_set<std::string>& inactive() {
    // The snapshots are compared once per refresh. Later queries in the same call, such as the two
    // in workflow_prepare, reuse the set directly.
    if (checked_) return cache_.ids;
    const auto& v = view();
    if (!cache_.known || cache_.nodes.lock() != v.nodes || cache_.edges.lock() != v.edges) {
      cache_.ids.clear();
      const auto& nodes = *v.nodes;
      for (std::size_t row = 0; row < nodes.size(); ++row)
        if (!v.active(row)) cache_.ids.insert(std::string(text_of(nodes[row], "node_id")));
      cache_.nodes = v.nodes;
      cache_.edges = v.edges;
      cache_.known = true;
    }
    checked_ = true;
    return cache_.ids;
  }

  capture::GraphStore& store_;
  InactiveIds cache_;
  bool checked_ = false;
  std::optional<memory::detail::ActiveView> view_;
};

// --- the lean view -------------------------------------------------------------------------

class LeanSource final : public Source {
 public:
  explicit LeanSource(capture::GraphStore& store) : graph_(store) {}
  capture::GraphStore& store() override { return graph_.store(); }
  void refresh(bool force) override { graph_.refresh(force); }
  std::uint64_t reads() const override { return graph_.reads(); }

  std::vector<json> query(graph_commands::GraphQuery q, std::uint64_t limit) override {
    return active_first(graph_.gone(), limit, [&](graph_commands::GraphQuery& wider) {
      return graph_.query(wider);
    }, std::move(q));
  }

  // The index orders by created_at, latest first, equal times in list order: the walk meets
  // the receipts in the order the stable sort gives them, and stops at the limit.
  json receipts(const std::optional<std::string>& startup_id, const std::optional<std::string>& query,
                std::size_t limit) override {
    const auto terms = query ? graph_commands::query_terms(*query) : std::vector<std::string>{};
    const auto& index = graph_.index();
    // One flag per type code, so the walk tests a row's type by array lookup and not by comparing
    // strings. A type the index does not know has no code and is simply not flagged.
    std::vector<char> typed(index.node_types().code_count(), 0);
    for (const char* t : {"action_receipt", "approval", "change", "artifact"})
      if (const auto c = index.node_types().find(t)) typed[*c] = 1;
    std::optional<std::uint32_t> startup;
    if (startup_id) {
      startup = index.startup_ids().find(*startup_id);
      // A startup the index does not know has no rows, so the answer is empty. Going on with
      // startup unset would drop the filter and answer from every startup.
      if (!startup) return json::array();
    }
    json out = json::array();
    for (const auto row : index.newest_first()) {
      if (out.size() >= limit) break;
      if (!typed[index.node_types().code(row)] || !graph_.active(row)) continue;
      if (startup && index.startup_ids().code(row) != *startup) continue;
      if (!terms.empty()) {
        const std::string_view text = index.text(row);
        if (std::none_of(terms.begin(), terms.end(),
                         [&](const std::string& t) { return text.find(t) != std::string_view::npos; }))
          continue;
      }
      // The record is loaded only after the type, active, startup and text tests, which keeps
      // loads to likely receipts. The type flags alone do not settle it: a change or artifact
      // still has to pass is_receipt. The loaded list holds just this row, hence record[0].
      const auto record = graph_.load({row});
      if (is_receipt(record[0])) out.push_back(answer_node(record[0]));
    }
    return out;
  }

  // Only receipts and proposals take part in the pending list.
  json pending(const std::string& startup_id) override {
    const auto nodes = graph_.load(graph_.rows_of_types({"action_receipt", "proposed_action"}));
    return proposals::pending_proposals(nodes, &startup_id);
  }

  // Newest first as the index orders them; equal times then by provenance, as the memory
  // query sorts, so the walk goes on past the limit while the time stays the same.
  json recent(const std::string& startup_id, std::size_t limit) override {
    const auto& index = graph_.index();
    const auto startup = index.startup_ids().find(startup_id);
    // The zero limit has to leave here: in the loop below, kept.size() >= 0 would hold at once and
    // kept.back() would be called on an empty vector.
    if (!startup || limit == 0) return json::array();
    // created is a view into record's text, so the two are kept together for the sort.
    struct Kept {
      graph_record::List record;
      std::string_view created;
      int provenance;
    };
    auto rank = [](graph_record::Value n) {
      const auto p = n["provenance"];
      if (!p.is_string()) return 0;
      return p.str() == "confirmed" ? 2 : p.str() == "inferred" ? 1 : 0;
    };
    std::vector<Kept> kept;
    for (const auto row : index.newest_first()) {
      if (index.startup_ids().code(row) != *startup || !graph_.active(row)) continue;
      auto record = graph_.load({row});
      const std::string_view created = record[0]["created_at"].str();
      // With a limit of 2 and times 9, 8, 8, 7, the walk keeps 9 and 8, takes the second 8 because
      // it ties with the last one kept, and stops at 7. The sort then picks between the two 8s by
      // provenance before the cut to 2.
      if (kept.size() >= limit && created != kept.back().created) break;
      const int p = rank(record[0]);
      kept.push_back({std::move(record), {}, p});
      // Read again from the record in its place in kept, because the local record has been moved
      // from by now.
      kept.back().created = kept.back().record[0]["created_at"].str();
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      if (a.created != b.created) return a.created > b.created;
      return a.provenance > b.provenance;
    });
    if (kept.size() > limit) kept.resize(limit);
    json out = json::array();
    for (const auto& k : kept) out.push_back(answer_node(k.record[0]));
    return out;
  }

  bool is_connected(const std::string& path) override {
    return documents::is_connected(graph_.load(graph_.rows_of_types({"document"})), path);
  }

 private:
  lean_graph::LeanGraph graph_;
};

// --- tools ----------------------------------------------------------------------------------

template <class Node>
bool is_open_work_item(const Node& n) {
  // A work item without a status counts as open.
  const std::string_view s = text_of(n, "status");
  return s != "closed" && s != "done" && s != "cancelled";
}

template <class Node>
std::string activity_time(const Node& n) {
  // An item nobody has acted on is placed by its creation time, so a new one still ranks among
  // recent activity.
  const std::string_view last = text_of(n, "last_action_at");
  return std::string(last.empty() ? text_of(n, "created_at") : last);
}

// Open work items (derived status), newest activity first.
std::vector<json> open_work_items(Source& g, const std::string& startup_id,
                                  const std::optional<std::string>& text, std::size_t limit) {
  graph_commands::GraphQuery q;
  q.startup_id = startup_id;
  q.node_types = std::vector<std::string>{"work_item"};
  q.text = text;
  std::vector<json> items;
  // Asks for the maximum and not for limit, because closed items are dropped and the order by
  // activity is set only afterwards. Cutting first could lose an old item with recent activity.
  for (auto& n : g.query(q, graph_commands::kQueryMaxLimit))
    if (is_open_work_item(n)) items.push_back(std::move(n));
  std::stable_sort(items.begin(), items.end(),
                   [](const json& a, const json& b) { return activity_time(a) > activity_time(b); });
  if (items.size() > limit) items.resize(limit);
  return items;
}

json pending(Source& g, const std::string& startup_id, std::size_t limit) {
  json out = json::array();
  for (const auto& n : g.pending(startup_id)) {
    if (out.size() >= limit) break;
    out.push_back(answer_node(n));
  }
  return out;
}

json related(Source& g, const std::string& text, const std::optional<std::string>& startup_id,
             std::uint64_t limit) {
  graph_commands::GraphQuery q;
  q.text = text;
  q.startup_id = startup_id;
  const auto hits = g.query(q, limit);
  json bundle = memory::build_bundle(hits);
  // Set after the bundle is built, so "nodes" holds the answer shape, with bodies cut and external
  // nodes marked, whatever build_bundle put there.
  bundle["nodes"] = answer_nodes(hits);
  return bundle;
}

Answer graph_search(Source& g, const Args& a) {
  TRY(query, a.text("query"));
  TRY(startup_id, a.opt_text("startupId"));
  TRY(node_types, a.text_list("nodeTypes"));
  TRY(domain, a.opt_text("domain"));
  TRY(limit, a.limit(10, 50));
  graph_commands::GraphQuery q;
  q.text = query;
  q.startup_id = startup_id;
  q.node_types = node_types;
  q.domain = domain;
  const auto hits = g.query(q, limit);
  // count is the number of nodes returned, at most limit, and not the number of matches in the
  // graph.
  return json{{"count", hits.size()}, {"nodes", answer_nodes(hits)}};
}

Answer memory_related(Source& g, const Args& a) {
  TRY(text, a.text("text"));
  TRY(startup_id, a.opt_text("startupId"));
  TRY(limit, a.limit(6, 20));
  return related(g, text, startup_id, limit);
}

Answer plorin_next(Source& g, const Args& a) {
  TRY(startup_id, a.text("startupId"));
  return json{{"open_work_items", answer_nodes(open_work_items(g, startup_id, std::nullopt, 10))},
              {"pending_proposals", pending(g, startup_id, 5)},
              {"recent_nodes", g.recent(startup_id, 5)}};
}

Answer workflow_prepare(Source& g, const Args& a) {
  TRY(startup_id, a.text("startupId"));
  TRY(request, a.text("request"));
  // The request text narrows the related nodes, the receipts and the open work items; the pending
  // proposals are listed whatever the request says.
  return json{{"related", related(g, request, startup_id, 6)},
              {"receipts", g.receipts(startup_id, request, 5)},
              {"open_work_items", answer_nodes(open_work_items(g, startup_id, request, 10))},
              {"pending_proposals", pending(g, startup_id, 10)},
              {"note", "Nothing was run or proposed: propose the steps with the propose tools."}};
}

Answer receipt_search(Source& g, const Args& a) {
  TRY(startup_id, a.opt_text("startupId"));
  TRY(query, a.opt_text("query"));
  TRY(limit, a.limit(10, 50));
  auto hits = g.receipts(startup_id, query, limit);
  // Taken before hits is moved into the answer, as a moved-from array would no longer give the
  // count.
  const std::size_t count = hits.size();
  return json{{"count", count}, {"nodes", std::move(hits)}};
}

// A write goes only to a startup whose graph exists, so a mistyped id never starts a graph.
std::expected<std::string, std::string> known_startup(Source& g, const Args& a) {
  TRY(id, a.text("startupId"));
  std::error_code ec;
  // The segment test comes first so that an id unfit for a path is refused before a file name is
  // built from it. With the error code, a failed file check reads as "unknown startup" and does
  // not throw.
  if (!paths::is_safe_segment(id) || !fs::is_regular_file(g.store().node_file_for(id), ec))
    return std::unexpected(fmt::format("unknown startup: {}", id));
  return id;
}

Answer propose_reply(Source& g, const Args& a) {
  TRY(startup_id, known_startup(g, a));
  TRY(to, a.text("to"));
  TRY(subject, a.opt_text("subject"));
  TRY(body, a.opt_text("body"));
  TRY(in_reply_to, a.opt_text("inReplyTo"));
  TRY(cc, a.opt_text("cc"));
  // Only an absent or null subject or body is refused; an empty string is a valid value here,
  // unlike for the recipient, which text() requires to be non-blank.
  if (!subject || !body) return std::unexpected(std::string("subject and body are required"));
  return proposals::propose_send_reply(g.store(), startup_id, to, *subject, *body, in_reply_to, cc);
}

Answer propose_calendar(Source& g, const Args& a) {
  TRY(startup_id, known_startup(g, a));
  TRY(text, a.text("text"));
  return proposals::propose_calendar_event(g.store(), startup_id, text);
}

Answer propose_docedit(Source& g, const Args& a) {
  TRY(startup_id, known_startup(g, a));
  TRY(path, a.text("path"));
  TRY(new_content, a.opt_text("newContent"));
  // An empty string passes, so a proposal can ask for a document to be emptied.
  if (!new_content) return std::unexpected(std::string("newContent is required"));
  if (new_content->size() > kMaxDocument)
    return std::unexpected(std::string("newContent is larger than 1 MiB"));
  if (!g.is_connected(path))
    return std::unexpected(fmt::format("'{}' is not a connected document — connect it first", path));
  // The whole new content travels inside the proposal node, while its summary gives only the path
  // and size. This tool appends that node and does not touch the document itself.
  const json node = proposals::build_proposal_node(
      startup_id, "edit_document", "docs", fmt::format("Edit document: {}", path),
      fmt::format("Replace the content of {} ({} bytes).", path, new_content->size()),
      json{{"new_content", *new_content}, {"path", path}}, capture::now_rfc3339());
  if (auto ok = g.store().append(startup_id, node); !ok) return std::unexpected(ok.error());
  return json{{"proposal_id", node["node_id"]}, {"status", "pending"}};
}

// Files the change as a proposal: a mail read by the agent must not re-file future mail unseen.
Answer rule_set(Source& g, const Args& a) {
  TRY(startup_id, known_startup(g, a));
  TRY(pattern, a.text("senderPattern"));
  TRY(domain, a.text("targetDomain"));
  auto node = assistant::rule_set_proposal(startup_id, pattern, domain, capture::now_rfc3339());
  // A second check behind text(): rule_set_proposal can still turn down values that are not blank,
  // and then nothing is appended.
  if (!node) return std::unexpected(std::string("senderPattern and targetDomain are required"));
  if (auto ok = g.store().append(startup_id, *node); !ok) return std::unexpected(ok.error());
  return json{{"proposal_id", (*node)["node_id"]}, {"status", "pending"}};
}

using Tool = std::function<Answer(Source&, const Args&)>;

// Built once, on first use. The transparent std::less<> lets respond look up a string_view without
// making a std::string, and the map's order makes tool_names() return the names sorted.
const std::map<std::string, Tool, std::less<>>& tools() {
  static const std::map<std::string, Tool, std::less<>> table{
      {"graph.search", graph_search},         {"memory.related", memory_related},
      {"plorin.next", plorin_next},           {"workflow.prepare", workflow_prepare},
      {"receipt.search", receipt_search},     {"propose.reply", propose_reply},
      {"propose.calendar", propose_calendar}, {"propose.docedit", propose_docedit},
      {"rule.set", rule_set}};
  return table;
}

}  // namespace

std::unique_ptr<Source> store_source(capture::GraphStore& store) {
  return std::make_unique<StoreSource>(store);
}

std::unique_ptr<Source> lean_source(capture::GraphStore& store) {
  return std::make_unique<LeanSource>(store);
}

std::vector<std::string> tool_names() {
  std::vector<std::string> out;
  for (const auto& [name, tool] : tools()) out.push_back(name);
  return out;
}

json respond(Source& source, std::string_view name, const json& args) {
  const auto tool = tools().find(name);
  // An unknown name or arguments that are not an object are answered before the refresh, so such
  // calls cost no read of the graph.
  if (tool == tools().end()) return json{{"error", fmt::format("unknown tool: {}", name)}};
  if (!args.is_object()) return json{{"error", "the arguments must be one JSON object"}};
  try {
    Answer answer;
    try {
      source.refresh(false);
      answer = tool->second(source, Args{args});
    } catch (const lean_graph::Stale&) {
      // A file changed between the refresh and a read-back: read the folder afresh, once.
      // The writing tools read back (if at all) before they write, so none wrote yet.
      source.refresh(true);
      // The tool runs again from the start, so answers gathered before the change are discarded
      // and not mixed with fresh ones. This second run has no further retry.
      answer = tool->second(source, Args{args});
    }
    // Redaction happens here, once, on the finished answer or the tool's error, so the tools build
    // their results from the text as stored.
    if (!answer) return json{{"error", graph_index::redact_graph_text(answer.error())}};
    return json{{"ok", graph_index::redact_graph_value(*answer)}};
  } catch (const std::exception& e) {
    return json{{"error", fmt::format("graph helper failed: {}", e.what())}};
  }
}

}  // namespace graph_tools
