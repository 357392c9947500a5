// plorin-graph: the back end's graph code behind the local MCP server's tools.
//
//   plorin-graph --graph-dir DIR TOOL   (the tool's JSON arguments on stdin)
//
//   plorin-graph --graph-dir DIR --serve  (one request a line on stdin, one answer a line out)
//
//   plorin-graph --help | --version
//
// A call prints exactly one JSON line on stdout: {"ok": <answer>} or {"error": "<text>"}, and
// exits 0; a usage fault exits 2. The local MCP server keeps one serving helper for its life. Every record is read and written through capture::GraphStore on DIR,
// so validation, quarantine, de-duplication, fsync and the writer lock are those the running
// application uses. Nothing here opens a socket or logs: no logger is installed, so stdout
// carries only the answer and no argument (bodies may hold secrets) reaches any output.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agents/assistant_chat.hpp"
#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "graph/graph_index.hpp"
#include "graph/memory_internal.hpp"
#include "graph/memory_recall.hpp"
#include "graph/record_access.hpp"
#include "sources/documents.hpp"
#include "sources/proposals.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Answer = std::expected<json, std::string>;

constexpr std::size_t kBodyChars = 600;
constexpr std::size_t kMaxDocument = 1024 * 1024;

// --- arguments ------------------------------------------------------------------------------

struct Args {
  const json& v;

  const json* at(const char* key) const {
    auto it = v.find(key);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  }
  std::expected<std::optional<std::string>, std::string> opt_text(const char* key) const {
    const json* x = at(key);
    if (!x) return std::nullopt;
    if (!x->is_string()) return std::unexpected(fmt::format("{} must be a string", key));
    return x->get<std::string>();
  }
  std::expected<std::string, std::string> text(const char* key) const {
    auto t = opt_text(key);
    if (!t) return std::unexpected(t.error());
    if (!*t || graph_index::trim_unicode_space(**t).empty())
      return std::unexpected(fmt::format("{} is required", key));
    return **t;
  }
  std::expected<std::uint64_t, std::string> limit(std::uint64_t def, std::uint64_t max) const {
    const json* x = at("limit");
    if (!x) return def;
    if (!x->is_number_integer() || x->get<std::int64_t>() < 1 || x->get<std::int64_t>() > static_cast<std::int64_t>(max))
      return std::unexpected(fmt::format("limit must be an integer from 1 to {}", max));
    return x->get<std::uint64_t>();
  }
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

#define TRY(var, expr)                                             \
  auto var##_r = (expr);                                           \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// --- answers --------------------------------------------------------------------------------

template <class Node>
std::string_view text_of(const Node& n, const char* key) {
  return graph_record::str_at(n, key).value_or(std::string_view());
}

constexpr const char* kAnswerKeys[] = {"node_id", "node_type",  "startup_id", "title",         "domain",
                                       "provenance", "status", "created_at", "last_action_at"};

// The shape every tool answers a node in: from a value graph_query made, or straight from a
// record of the store's snapshot (only the answered members become JSON).
json answer_node(const json& n) {
  json out = json::object();
  for (const char* key : kAnswerKeys)
    if (auto it = n.find(key); it != n.end() && !it->is_null()) out[key] = *it;
  if (auto it = n.find("body"); it != n.end() && it->is_string())
    out["body"] = std::string(memory::utf8_prefix(it->get_ref<const std::string&>(), kBodyChars));
  if (memory::is_external_untrusted(n)) out["untrusted"] = true;
  return out;
}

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

// --- reading --------------------------------------------------------------------------------

capture::GraphStoreOptions options(const fs::path& dir) {
  capture::GraphStoreOptions o;
  o.root = dir;
  return o;
}

// Which node ids supersession or an explicit `invalid_at` took out of the memory, for the
// snapshots they were computed from (weak pointers: the cache keeps no snapshot alive).
struct InactiveIds {
  std::weak_ptr<const graph_record::List> nodes, edges;
  std::unordered_set<std::string> ids;
  bool known = false;
};

// One call's view of the folder: the store, its compact snapshots with the memory's
// supersession marks (read once a call, nothing copied), and the ids that left the memory
// (from `cache` when the snapshots are those it was computed from).
class Graph {
 public:
  Graph(capture::GraphStore& store, InactiveIds& cache) : store_(store), cache_(cache) {}
  capture::GraphStore& store() { return store_; }

  // The nodes as memory::read_all_active sees them, without its copies.
  const memory::detail::ActiveView& view() {
    if (!view_) view_ = memory::detail::active_view(store_);
    return *view_;
  }

  // graph_query's answer in its local order (no ranker), without the nodes that left the memory.
  std::vector<json> query(graph_commands::GraphQuery q, std::uint64_t limit) {
    const auto& gone = inactive();
    q.limit = std::min<std::uint64_t>(limit + gone.size(), graph_commands::kQueryMaxLimit);
    std::vector<json> out;
    for (auto& n : graph_commands::graph_query(store_, q, {})) {
      if (out.size() >= limit) break;
      if (!gone.contains(std::string(text_of(n, "node_id")))) out.push_back(std::move(n));
    }
    return out;
  }

 private:
  const std::unordered_set<std::string>& inactive() {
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
  InactiveIds& cache_;
  bool checked_ = false;
  std::optional<memory::detail::ActiveView> view_;
};

template <class Node>
bool is_open_work_item(const Node& n) {
  const std::string_view s = text_of(n, "status");
  return s != "closed" && s != "done" && s != "cancelled";
}

template <class Node>
std::string activity_time(const Node& n) {
  const std::string_view last = text_of(n, "last_action_at");
  return std::string(last.empty() ? text_of(n, "created_at") : last);
}

// Open work items (derived status), newest activity first.
std::vector<json> open_work_items(Graph& g, const std::string& startup_id,
                                  const std::optional<std::string>& text, std::size_t limit) {
  graph_commands::GraphQuery q;
  q.startup_id = startup_id;
  q.node_types = std::vector<std::string>{"work_item"};
  q.text = text;
  std::vector<json> items;
  for (auto& n : g.query(q, graph_commands::kQueryMaxLimit))
    if (is_open_work_item(n)) items.push_back(std::move(n));
  std::stable_sort(items.begin(), items.end(),
                   [](const json& a, const json& b) { return activity_time(a) > activity_time(b); });
  if (items.size() > limit) items.resize(limit);
  return items;
}

std::vector<json> pending(Graph& g, const std::string& startup_id, std::size_t limit) {
  std::vector<json> out;
  for (const auto& n : proposals::list_proposals(g.store(), startup_id)) {
    if (out.size() >= limit) break;
    out.push_back(n);
  }
  return out;
}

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

// Active receipts, newest first. A node's matching text (graph_commands::value_text) is the
// search index's, which graph_query shares for the same snapshot; an active node carries no
// supersession mark, so its stored record is what read_all_active would have copied.
std::vector<graph_record::Value> receipts(Graph& g, const std::optional<std::string>& startup_id,
                                          const std::optional<std::string>& query, std::size_t limit) {
  const auto terms = query ? graph_commands::query_terms(*query) : std::vector<std::string>{};
  const auto& view = g.view();
  const auto& nodes = *view.nodes;
  std::shared_ptr<const graph_search::SearchIndex> index;
  if (!terms.empty()) index = graph_commands::search_index(view.nodes);
  std::vector<graph_record::Value> kept;
  for (std::size_t row = 0; row < nodes.size(); ++row) {
    const graph_record::Value n = nodes[row];
    if (!is_receipt(n) || !view.active(row)) continue;
    if (startup_id && text_of(n, "startup_id") != *startup_id) continue;
    if (index) {
      const std::string_view text = index->text(row);
      if (std::none_of(terms.begin(), terms.end(),
                       [&](const std::string& t) { return text.find(t) != std::string_view::npos; }))
        continue;
    }
    kept.push_back(n);
  }
  std::stable_sort(kept.begin(), kept.end(), [](graph_record::Value a, graph_record::Value b) {
    return text_of(a, "created_at") > text_of(b, "created_at");
  });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

json related(Graph& g, const std::string& text, const std::optional<std::string>& startup_id,
             std::uint64_t limit) {
  graph_commands::GraphQuery q;
  q.text = text;
  q.startup_id = startup_id;
  const auto hits = g.query(q, limit);
  json bundle = memory::build_bundle(hits);
  bundle["nodes"] = answer_nodes(hits);
  return bundle;
}

// --- tools ----------------------------------------------------------------------------------

Answer graph_search(Graph& g, const Args& a) {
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
  return json{{"count", hits.size()}, {"nodes", answer_nodes(hits)}};
}

Answer memory_related(Graph& g, const Args& a) {
  TRY(text, a.text("text"));
  TRY(startup_id, a.opt_text("startupId"));
  TRY(limit, a.limit(6, 20));
  return related(g, text, startup_id, limit);
}

Answer plorin_next(Graph& g, const Args& a) {
  TRY(startup_id, a.text("startupId"));
  memory::MemoryQuery newest;
  newest.startup_id = startup_id;
  newest.limit = 5;
  return json{{"open_work_items", answer_nodes(open_work_items(g, startup_id, std::nullopt, 10))},
              {"pending_proposals", answer_nodes(pending(g, startup_id, 5))},
              {"recent_nodes", answer_nodes(memory::query_active_nodes(g.store(), newest))}};
}

Answer workflow_prepare(Graph& g, const Args& a) {
  TRY(startup_id, a.text("startupId"));
  TRY(request, a.text("request"));
  return json{{"related", related(g, request, startup_id, 6)},
              {"receipts", answer_nodes(receipts(g, startup_id, request, 5))},
              {"open_work_items", answer_nodes(open_work_items(g, startup_id, request, 10))},
              {"pending_proposals", answer_nodes(pending(g, startup_id, 10))},
              {"note", "Nothing was run or proposed: propose the steps with the propose tools."}};
}

Answer receipt_search(Graph& g, const Args& a) {
  TRY(startup_id, a.opt_text("startupId"));
  TRY(query, a.opt_text("query"));
  TRY(limit, a.limit(10, 50));
  const auto hits = receipts(g, startup_id, query, limit);
  return json{{"count", hits.size()}, {"nodes", answer_nodes(hits)}};
}

// A write goes only to a startup whose graph exists, so a mistyped id never starts a graph.
std::expected<std::string, std::string> known_startup(Graph& g, const Args& a) {
  TRY(id, a.text("startupId"));
  std::error_code ec;
  if (!paths::is_safe_segment(id) || !fs::is_regular_file(g.store().node_file_for(id), ec))
    return std::unexpected(fmt::format("unknown startup: {}", id));
  return id;
}

Answer propose_reply(Graph& g, const Args& a) {
  TRY(startup_id, known_startup(g, a));
  TRY(to, a.text("to"));
  TRY(subject, a.opt_text("subject"));
  TRY(body, a.opt_text("body"));
  TRY(in_reply_to, a.opt_text("inReplyTo"));
  TRY(cc, a.opt_text("cc"));
  if (!subject || !body) return std::unexpected(std::string("subject and body are required"));
  return proposals::propose_send_reply(g.store(), startup_id, to, *subject, *body, in_reply_to, cc);
}

Answer propose_calendar(Graph& g, const Args& a) {
  TRY(startup_id, known_startup(g, a));
  TRY(text, a.text("text"));
  return proposals::propose_calendar_event(g.store(), startup_id, text);
}

Answer propose_docedit(Graph& g, const Args& a) {
  TRY(startup_id, known_startup(g, a));
  TRY(path, a.text("path"));
  TRY(new_content, a.opt_text("newContent"));
  if (!new_content) return std::unexpected(std::string("newContent is required"));
  if (new_content->size() > kMaxDocument)
    return std::unexpected(std::string("newContent is larger than 1 MiB"));
  if (!documents::is_connected(*g.store().records(), path))
    return std::unexpected(fmt::format("'{}' is not a connected document — connect it first", path));
  const json node = proposals::build_proposal_node(
      startup_id, "edit_document", "docs", fmt::format("Edit document: {}", path),
      fmt::format("Replace the content of {} ({} bytes).", path, new_content->size()),
      json{{"new_content", *new_content}, {"path", path}}, capture::now_rfc3339());
  if (auto ok = g.store().append(startup_id, node); !ok) return std::unexpected(ok.error());
  return json{{"proposal_id", node["node_id"]}, {"status", "pending"}};
}

// Files the change as a proposal: a mail read by the agent must not re-file future mail unseen.
Answer rule_set(Graph& g, const Args& a) {
  TRY(startup_id, known_startup(g, a));
  TRY(pattern, a.text("senderPattern"));
  TRY(domain, a.text("targetDomain"));
  auto node = assistant::rule_set_proposal(startup_id, pattern, domain, capture::now_rfc3339());
  if (!node) return std::unexpected(std::string("senderPattern and targetDomain are required"));
  if (auto ok = g.store().append(startup_id, *node); !ok) return std::unexpected(ok.error());
  return json{{"proposal_id", (*node)["node_id"]}, {"status", "pending"}};
}

using Tool = std::function<Answer(Graph&, const Args&)>;

const std::map<std::string, Tool, std::less<>>& tools() {
  static const std::map<std::string, Tool, std::less<>> table{
      {"graph.search", graph_search},         {"memory.related", memory_related},
      {"plorin.next", plorin_next},           {"workflow.prepare", workflow_prepare},
      {"receipt.search", receipt_search},     {"propose.reply", propose_reply},
      {"propose.calendar", propose_calendar}, {"propose.docedit", propose_docedit},
      {"rule.set", rule_set}};
  return table;
}

void print(const json& line) {
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

// One call's answer: {"ok": <answer>} or {"error": "<text>"}, redacted either way.
json respond(capture::GraphStore& store, InactiveIds& inactive, std::string_view name,
             const json& args) {
  const auto tool = tools().find(name);
  if (tool == tools().end()) return json{{"error", fmt::format("unknown tool: {}", name)}};
  if (!args.is_object()) return json{{"error", "the arguments must be one JSON object"}};
  try {
    Graph graph(store, inactive);
    auto answer = tool->second(graph, Args{args});
    if (!answer) return json{{"error", graph_index::redact_graph_text(answer.error())}};
    return json{{"ok", graph_index::redact_graph_value(*answer)}};
  } catch (const std::exception& e) {
    return json{{"error", fmt::format("graph helper failed: {}", e.what())}};
  }
}

// Serving: one request a line on stdin, {"id": <number or string>, "tool": "<name>", "args":
// {...}}, one answer a line on stdout with the same id. The store stays open between calls, so
// a call reads only what was appended since the last one and the search index is kept. A line
// that is no such request is answered with an error (id null when it has none) and the helper
// goes on; it ends when its input ends, so it never outlives the server that started it.
int serve(const fs::path& dir) {
  capture::GraphStore store(options(dir));
  InactiveIds inactive;
  // Read and index the folder before the first request arrives, so that call finds it warm.
  {
    graph_commands::GraphQuery warm;
    warm.limit = 1;
    (void)graph_commands::graph_query(store, warm, {});
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (graph_index::trim_unicode_space(line).empty()) continue;
    const json request = json::parse(line, nullptr, false);
    json id = nullptr;
    if (request.is_object()) {
      if (auto it = request.find("id"); it != request.end() && (it->is_number_integer() || it->is_string())) id = *it;
    }
    json answer;
    if (!request.is_object() || id.is_null())
      answer = json{{"error", "a request must be one JSON object with an id, a tool and its arguments"}};
    else if (auto tool = request.find("tool"); tool == request.end() || !tool->is_string())
      answer = json{{"error", "the request names no tool"}};
    else if (auto args = request.find("args"); args == request.end())
      answer = respond(store, inactive, tool->get_ref<const std::string&>(), json::object());
    else
      answer = respond(store, inactive, tool->get_ref<const std::string&>(), *args);
    answer["id"] = std::move(id);
    print(answer);
  }
  return 0;
}

constexpr const char* kUsage =
    "usage: plorin-graph --graph-dir DIR TOOL (JSON arguments on stdin)\n"
    "       plorin-graph --graph-dir DIR --serve (one JSON request a line on stdin)\n";

// What --help prints after the usage; packaging/man/plorin-graph.1.in says the same.
void print_help() {
  std::cout << kUsage
            << "\n"
               "Runs the local MCP server's graph tools on the graph folder DIR (an existing absolute\n"
               "folder) through the store the application uses. A call reads the tool's JSON\n"
               "arguments on stdin and prints one line, {\"ok\": ...} or {\"error\": \"...\"}.\n"
               "\n"
               "  --graph-dir DIR  the graph folder\n"
               "  TOOL             one of";
  std::size_t column = 80;  // the names are wrapped below the option's text
  for (const auto& [name, tool] : tools()) {
    if (column + name.size() > 78) {
      std::cout << "\n                  ";
      column = 18;
    }
    std::cout << ' ' << name;
    column += name.size() + 1;
  }
  std::cout << "\n"
               "  --serve          answer one JSON request a line, {\"id\": ..., \"tool\": ...,\n"
               "                   \"args\": {...}}, with one line each, until stdin ends\n"
               "  --help           show this help and exit\n"
               "  --version        show the version and exit\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--help") {
    print_help();
    return 0;
  }
  if (!args.empty() && args[0] == "--version") {
    std::cout << "plorin-graph " << PLORIN_APP_VERSION << '\n';
    return 0;
  }
  if (args.size() != 3 || args[0] != "--graph-dir") {
    if (!args.empty() && args[0].starts_with("-") && args[0] != "--graph-dir")
      std::cerr << "plorin-graph: unknown option: " << args[0] << '\n';
    std::cerr << kUsage;
    return 2;
  }
  const fs::path dir(args[1]);
  std::error_code ec;
  if (!dir.is_absolute() || !fs::is_directory(dir, ec)) {
    std::cerr << "plorin-graph: the graph folder must be an existing absolute folder\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  if (args[2] == "--serve") return serve(dir);
  if (!tools().contains(args[2])) {
    print(json{{"error", fmt::format("unknown tool: {}", args[2])}});
    return 0;
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const json parsed = json::parse(input, nullptr, false);
  capture::GraphStore store(options(dir));
  InactiveIds inactive;
  print(respond(store, inactive, args[2], parsed.is_discarded() ? json() : parsed));
  return 0;
}
