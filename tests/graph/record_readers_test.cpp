// The readers of work items, rules, documents, proposals, memory bundles and the list replies
// answer from the compact snapshots byte for byte what the nlohmann records give, on a graph of
// varied records: unicode and escapes, big and negative numbers, doubles, duplicate keys,
// unsorted hand-written lines, a torn last line and lines that are not records.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "graph/memory_recall.hpp"
#include "graph/reply_body.hpp"
#include "platform/reply_encoding.hpp"
#include "sources/documents.hpp"
#include "sources/proposals.hpp"
#include "sources/rules.hpp"
#include "support/temp_home.hpp"
#include "work/work_items.hpp"

namespace record_readers_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void append_bytes(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

json base_node(const std::string& s, const std::string& type, int i) {
  const char* words[] = {"deploy", "Billing", "café", "日本語", "latency", "refund"};
  json n = {{"schema_version", 1},
            {"node_id", fmt::format("{}/{}/{}", s, type, i)},
            {"startup_id", s},
            {"node_type", type},
            {"provenance", i % 3 == 0 ? "confirmed" : i % 3 == 1 ? "inferred" : "hypothesis"},
            // Repeated times, so the stable orders of equal keys are compared too.
            {"created_at", fmt::format("2026-0{}-{:02}T10:00:00Z", 1 + i % 4, 1 + i % 5)},
            {"title", fmt::format("{} \"q\" \\ item {} 😀", words[i % 6], i)},
            {"body", fmt::format("line\nbreak\ttab {}", words[(i / 6) % 6])},
            {"big", 18446744073709551615ULL - static_cast<unsigned>(i)},
            {"neg", -i - 1},
            {"ratio", 0.1 * i + 1e-9},
            {"nested", {{"list", {1, "two", nullptr, true, json::object()}}}}};
  if (i % 3 == 0) n["evidence"] = {{"source", i % 2 ? "agent" : "gmail"}, {"occurred_at", n["created_at"]}};
  return n;
}

// Two startups of work items with activity, rules, documents, proposals with receipts.
struct ReaderGraph {
  test_support::TempDir dir;
  fs::path root = dir.path() / "graph";
  std::unique_ptr<capture::GraphStore> store;
  std::vector<std::pair<std::string, std::string>> work_items;  // (startup, id)
  std::vector<std::pair<std::string, std::string>> proposals;

  ReaderGraph() {
    fs::create_directories(root / "edges");
    std::map<std::string, std::string> lines, edge_lines;
    const char* activity[] = {"action", "artifact", "learning", "decision", "evidence"};
    for (int i = 0; i < 120; ++i) {
      const std::string s = i % 2 ? "acme" : "beta";
      std::string type;
      json n;
      switch (i % 6) {
        case 0:
          n = base_node(s, "work_item", i);
          n["status"] = i % 4 ? "open" : "done";
          n["domain"] = i % 5 ? "ops" : "sales";
          work_items.emplace_back(s, n["node_id"].get<std::string>());
          break;
        case 1:
        case 2: {
          n = base_node(s, activity[i % 5], i);
          if (n["node_type"] == "action" && i % 4 == 1) n["work_item_status_after"] = "blocked";
          if (n["node_type"] == "artifact") n["artifact_type"] = i % 4 ? "input_evidence" : "report";
          if (i % 7 == 0) n["exit_code"] = -3;
          // Linked to the last work item of the startup (both directions of the kinds).
          for (auto it = work_items.rbegin(); it != work_items.rend(); ++it)
            if (it->first == s) {
              edge_lines[s] += graph_commands::edge_value(s, it->second, i % 4 == 1 ? "produced" : "created_from",
                                                          n["node_id"].get<std::string>(), "test")
                                   .dump() +
                               "\n";
              break;
            }
          break;
        }
        case 3:
          n = base_node(s, "policy", i);
          n["rule_kind"] = "auto_sort";
          n["match_value"] = fmt::format("  Sender{}@Example.COM ", i);
          n["target_domain"] = i % 4 == 3 ? " sales " : "";
          if (i % 9 == 0) {
            json d = base_node(s, "policy", i + 1000);
            d["rule_kind"] = "auto_sort_disable";
            d["disables_rule_id"] = n["node_id"];
            lines[s] += d.dump() + "\n";
          }
          break;
        case 4:
          n = base_node(s, "document", i);
          n["path"] = fmt::format("/tmp/docs/{}/./file-{}.md{}", s, i % 3, i % 2 ? "/" : "");
          break;
        default: {
          n = base_node(s, "proposed_action", i);
          n["action_kind"] = "send_reply";
          n["payload"] = {{"to", "a@b.c"}, {"body", "hi ✓"}};
          n["status"] = "pending";
          proposals.emplace_back(s, n["node_id"].get<std::string>());
          if (i % 4 == 1) {
            json r = base_node(s, "action_receipt", i + 2000);
            r["evidence"] = {{"occurred_at", r["created_at"]}, {"proposal_id", n["node_id"]}, {"source", "user"}};
            lines[s] += r.dump() + "\n";
          }
        }
      }
      lines[s] += n.dump() + "\n";
    }
    // Hand-written lines: unsorted and duplicate keys, escapes kept as text, numbers in other
    // spellings; then a line that is no record and one that is not JSON.
    lines["acme"] +=
        R"({"title":"hand \u00e9crit \/ \u0001","schema_version":1,"startup_id":"acme","node_id":"acme/document/h1","node_type":"document","path":"/tmp/docs/acme/file-0.md","path":"/tmp/docs/acme/hand.md","provenance":"inferred","created_at":"2026-01-01T10:00:00Z","x":1e2,"y":-0,"z":1.5e-7})"
        "\n"
        R"({"node_type":"work_item","title":"W \ud83d\ude00","schema_version":1,"startup_id":"acme","node_id":"acme/work_item/hand","provenance":"hypothesis","created_at":"2026-02-02T10:00:00Z","status":"open","status":"blocked"})"
        "\n{\"schema_version\":1}\nnot json\n";
    work_items.emplace_back("acme", "acme/work_item/hand");
    edge_lines["acme"] += graph_commands::edge_value("acme", "acme/work_item/hand", "produced", "acme/action/1", "t").dump() + "\n";
    append_bytes(root / "acme.jsonl", lines["acme"]);
    append_bytes(root / "beta.jsonl", lines["beta"] + R"({"schema_version":1,"node_id":"beta/x/torn")");
    for (const auto& [s, text] : edge_lines) append_bytes(root / "edges" / (s + ".jsonl"), text);
    capture::GraphStoreOptions o;
    o.root = root;
    store = std::make_unique<capture::GraphStore>(o);
  }
};

TEST(CompactReaders, WorkItemTimelinesAnswerAsFromTheTreeRecords) {
  ReaderGraph g;
  const auto nodes = g.store->read_all();
  const auto edges = g.store->read_edges_all();
  std::size_t with_activity = 0;
  for (const auto& [s, id] : g.work_items) {
    SCOPED_TRACE(id);
    const json* item = work_items::find_work_item(*nodes, s, id);
    ASSERT_NE(item, nullptr);
    const auto activity = work_items::work_item_activity(id, *nodes, *edges);
    with_activity += !activity.empty();
    json summaries = json::array();
    for (const auto& n : activity) summaries.push_back(work_items::activity_summary(n));
    const json expect = {{"activity", summaries},
                         {"status", work_items::derived_work_item_status(*item, activity)},
                         {"work_item_id", id}};
    auto got = work_items::workitem_timeline(*g.store, s, id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), expect.dump());
    const auto compact = work_items::find_work_item(*g.store->records(), s, id);
    ASSERT_TRUE(compact);
    EXPECT_EQ(compact->dump(), item->dump());
  }
  EXPECT_GT(with_activity, 5u);
  // Only a work item of that startup counts.
  for (const auto& [s, id] : {std::pair<std::string, std::string>{"beta", "acme/work_item/hand"},
                              {"acme", "acme/action/1"}, {"acme", ""}}) {
    EXPECT_EQ(work_items::find_work_item(*nodes, s, id), nullptr);
    EXPECT_FALSE(work_items::find_work_item(*g.store->records(), s, id));
    EXPECT_EQ(work_items::workitem_timeline(*g.store, s, id).error(), "work item not found");
  }
}

TEST(CompactReaders, RulesDocumentsAndProposalsAnswerAsFromTheTreeRecords) {
  ReaderGraph g;
  const auto tree = g.store->read_all();
  const auto compact = g.store->records();

  EXPECT_EQ(rules::disabled_rule_ids(*compact), rules::disabled_rule_ids(*tree));
  EXPECT_FALSE(rules::disabled_rule_ids(*tree).empty());
  const auto tree_rules = rules::active_rules(*tree);
  const auto compact_rules = rules::active_rules(*compact);
  ASSERT_EQ(compact_rules.size(), tree_rules.size());
  ASSERT_FALSE(tree_rules.empty());
  for (std::size_t i = 0; i < tree_rules.size(); ++i) {
    EXPECT_EQ(compact_rules[i].match_value, tree_rules[i].match_value);
    EXPECT_EQ(compact_rules[i].target_domain, tree_rules[i].target_domain);
  }
  // The listed rules: the active ones whole, newest first, equal times in store order.
  const auto disabled = rules::disabled_rule_ids(*tree);
  std::vector<json> listed;
  for (const auto& n : *tree)
    if (rules::is_active_rule(n, disabled)) listed.push_back(n);
  std::stable_sort(listed.begin(), listed.end(), [](const json& a, const json& b) {
    return a.value("created_at", "") > b.value("created_at", "");
  });
  EXPECT_EQ(rules::list_rules(*g.store).dump(), json(listed).dump());

  for (const std::string path : {"/tmp/docs/acme/file-0.md", "/tmp/docs/acme/hand.md", " /tmp/docs/beta//file-2.md ",
                                 "/tmp/docs/acme/file-9.md", "/tmp/docs"})
    EXPECT_EQ(documents::is_connected(*compact, path), documents::is_connected(*tree, path)) << path;
  EXPECT_TRUE(documents::is_connected(*compact, "/tmp/docs/acme/hand.md"));
  std::vector<json> docs;
  for (const auto& n : *tree)
    if (n.value("node_type", "") == "document") docs.push_back(n);
  std::stable_sort(docs.begin(), docs.end(), [](const json& a, const json& b) {
    return a.value("created_at", "") > b.value("created_at", "");
  });
  EXPECT_EQ(documents::doc_list(*g.store).dump(), json(docs).dump());

  const std::string acme = "acme";
  EXPECT_EQ(proposals::pending_proposals(*compact, nullptr).dump(), proposals::pending_proposals(*tree, nullptr).dump());
  EXPECT_EQ(proposals::pending_proposals(*compact, &acme).dump(), proposals::pending_proposals(*tree, &acme).dump());
  std::size_t resolved = 0;
  for (const auto& [s, id] : g.proposals) {
    for (const std::string startup : {s, std::string("beta")}) {
      const auto a = proposals::find_pending(*compact, startup, id);
      const auto b = proposals::find_pending(*tree, startup, id);
      ASSERT_EQ(a.has_value(), b.has_value()) << id;
      if (a) EXPECT_EQ(a->dump(), b->dump());
      resolved += startup == s && !b;
    }
  }
  EXPECT_GT(resolved, 0u);
}

TEST(CompactReaders, MemoryBundlesAnswerAsTheActiveCopies) {
  ReaderGraph g;
  std::vector<memory::MemoryQuery> queries(5);
  queries[1].startup_id = "acme";
  queries[2].text = "CAFÉ";
  queries[3].node_types = std::vector<std::string>{"decision", "learning", "work_item"};
  queries[3].limit = 200;
  queries[4].text = "no such text";
  for (std::size_t k = 0; k < queries.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(memory::memory_bundle(*g.store, queries[k]).dump(),
              memory::build_bundle(memory::query_nodes(memory::read_all_active(*g.store), queries[k])).dump());
  }
  // Outside sources are marked in a bundle; the graph holds some.
  EXPECT_NE(memory::memory_bundle(*g.store, queries[3])["markdown"].get<std::string>().find("EXTERNAL"),
            std::string::npos);
}

TEST(CompactReaders, NodeTextHelpersReadBothFormsAlike) {
  ReaderGraph g;
  const auto tree = g.store->read_all();
  const auto compact = g.store->records();
  ASSERT_EQ(tree->size(), compact->size());
  for (std::size_t i = 0; i < tree->size(); ++i) {
    const json& t = (*tree)[i];
    const graph_record::Value c = (*compact)[i];
    EXPECT_EQ(memory::node_text(c), memory::node_text(t));
    EXPECT_EQ(memory::embedding_text(c), memory::embedding_text(t));
    EXPECT_EQ(memory::event_time(c), memory::event_time(t));
    EXPECT_EQ(memory::is_external_untrusted(c), memory::is_external_untrusted(t));
    EXPECT_EQ(memory::is_active(c), memory::is_active(t));
    EXPECT_EQ(memory::is_conflict_candidate_node(c), memory::is_conflict_candidate_node(t));
    EXPECT_EQ(memory::keyword_set(c), memory::keyword_set(t));
  }
}

TEST(CompactReaders, ListRepliesAreTheEncodedTreeLists) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    ReaderGraph g;
    if (empty) {
      fs::remove_all(g.root);
      fs::create_directories(g.root / "edges");
    }
    for (const bool edges : {false, true}) {
      const auto tree = edges ? g.store->read_edges_all() : g.store->read_all();
      const auto compact = edges ? g.store->edge_records() : g.store->records();
      const std::string before = platform::encode_reply(json(tree->to_records()));
      const std::string text = reply_body::records_reply(compact);
      EXPECT_EQ(text, before);
      EXPECT_EQ(text, (json{{"ok", tree->to_records()}}.dump()));
      json reply = reply_body::pass_through(text);
      EXPECT_EQ(reply_body::value_of(reply), json(tree->to_records()));
      EXPECT_EQ(platform::encode_reply(std::move(reply)), before);
      // The store's list, encoded whole (the window shell) and written in small pieces (the
      // headless shell's stream), is the same text.
      const json listed = reply_body::store_list(*g.store, edges);
      EXPECT_EQ(reply_body::value_of(listed), json(tree->to_records()));
      EXPECT_EQ(platform::encode_reply(listed), before);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{700}, std::size_t{1} << 20}) {
        reply_body::ListWriter w(reply_body::store_list_of(listed)->snapshot());
        std::string streamed, one;
        std::size_t pieces = 0;
        while (w.next(one, piece)) {
          streamed += one;
          one.clear();
          ++pieces;
        }
        EXPECT_EQ(streamed, before) << piece;
        EXPECT_FALSE(w.next(one, piece));
        if (piece == 1) EXPECT_EQ(pieces, compact->size() + 2) << "the opening, one piece a record, the close";
      }
    }
  }
}

TEST(CompactReaders, OnlyAPassThroughReplyIsHandedOnAsText) {
  // Replies that look like one, built from parsed or plain values, are encoded as values.
  for (const json& reply : {json::parse(R"({"ok":"[1]"})"), json::parse(R"({"\u00ff":"]}"})"), json("{\"ok\":1}"),
                            json::parse(R"({"\u00ff":[1,true]})"), json::object(), json{{"a", "b"}, {"c", "d"}}}) {
    json copy = reply;
    EXPECT_EQ(reply_body::encoded_text(copy), nullptr) << reply.dump();
    EXPECT_FALSE(reply_body::store_list_of(reply)) << reply.dump();
    EXPECT_EQ(platform::encode_reply(reply), (json{{"ok", reply}}.dump()));
    EXPECT_EQ(reply_body::value_of(reply), reply);
  }
  // An error stays an error.
  EXPECT_EQ(platform::encode_reply(std::unexpected(std::string("nope"))), R"({"err":"nope"})");
}

}  // namespace
}  // namespace record_readers_test
