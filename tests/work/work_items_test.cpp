#include "work/work_items.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace work_items_test {
namespace {

using nlohmann::json;
using work_items::derived_work_item_status;
using work_items::work_item_activity;

json node(const std::string& id, const std::string& type, const std::string& created,
          json extra = json::object()) {
  json n = {{"node_id", id}, {"node_type", type}, {"created_at", created}};
  n.update(extra);
  return n;
}

json edge(const std::string& from, const std::string& kind, const std::string& to) {
  return {{"from", from}, {"kind", kind}, {"to", to}};
}

std::vector<std::string> ids(const std::vector<json>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n["node_id"]);
  return out;
}

TEST(WorkItemActivity, FollowsTheLinkRuleAndOrdersNewestFirst) {
  const std::vector<json> nodes = {
      node("w", "work_item", "2024-01-01T00:00:00Z"),
      node("a1", "action", "2024-01-02T00:00:00Z"),
      node("a2", "action", "2024-01-03T00:00:00Z"),
      node("in", "artifact", "2024-01-04T00:00:00Z"),     // "produced" pointing at the item
      node("back", "evidence", "2024-01-05T00:00:00Z"),   // "verifies" pointing at the item
      node("chg", "change", "2024-01-06T00:00:00Z"),      // not an activity type
      node("men", "action", "2024-01-07T00:00:00Z"),      // "mentions" never links
      json{{"node_id", "old"}, {"node_type", "decision"}},  // no created_at: last
      node("same", "learning", "2024-01-02T00:00:00Z"),   // a tie: the later-appended first
  };
  const std::vector<json> edges = {
      edge("w", "created_from", "a1"), edge("w", "fixed_by", "a2"),
      edge("w", "relates_to", "a2"),   edge("in", "produced", "w"),
      edge("back", "verifies", "w"),   edge("w", "produced", "chg"),
      edge("w", "mentions", "men"),    edge("old", "blocks", "w"),
      edge("w", "derived_from", "same"), json{{"kind", 5}, {"from", "w"}, {"to", "a1"}},
  };
  EXPECT_EQ(ids(work_item_activity("w", nodes, edges)),
            (std::vector<std::string>{"back", "a2", "same", "a1", "old"}));
  EXPECT_TRUE(work_item_activity("nobody", nodes, edges).empty());
}

TEST(DerivedWorkItemStatus, FirstRuleThatAppliesDecides) {
  const json item = {{"node_id", "w"}, {"node_type", "work_item"}, {"status", "open"}};
  const json plain = {{"node_id", "w"}, {"node_type", "work_item"}};
  auto action = [](json after) {
    json a = {{"node_type", "action"}};
    if (!after.is_null()) a["work_item_status_after"] = after;
    return a;
  };
  auto artifact = [](json type) {
    json a = {{"node_type", "artifact"}};
    if (!type.is_null()) a["artifact_type"] = type;
    return a;
  };
  struct Case {
    std::vector<json> activity;
    json item;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{}, item, "open"},
      {{}, plain, "new"},
      {{action("closed"), action("needs_user")}, item, "closed"},
      {{action(""), artifact("report")}, item, ""},
      {{action(3)}, item, "in_progress"},
      {{artifact("input_evidence"), action(nullptr)}, item, "context_ready"},
      {{artifact("input_evidence"), artifact(nullptr)}, item, "remembered"},
      {{artifact(7)}, item, "remembered"},
      {{json{{"node_type", "approval"}}}, item, "open"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(derived_work_item_status(cases[i].item, cases[i].activity), cases[i].status) << i;
}

TEST(CompactSlug, TableOfTitles) {
  const std::string hundred(100, 'a');
  const std::string dash_at_48 = std::string(47, 'b') + " tail";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Fix Login Page  ", "fix-login-page"},
      {"Login API 2: rate-limit__retry", "login-api-2-rate-limit-retry"},
      {"\xed\x95\x9c\xea\xb8\x80 \xec\xa0\x9c\xeb\xaa\xa9", "untitled"},  // Hangul words
      {"!!!", "untitled"},
      {"", "untitled"},
      {"\xc3\x9c" "ber \xc3\x84rger", "ber-rger"},
      {hundred, std::string(48, 'a')},
      {dash_at_48, std::string(47, 'b')},  // the 48th character is the "-", trimmed
      {" " + std::string(48, 'c'), std::string(47, 'c')},  // the lone "-" counts toward 48
      {"a\t\xe3\x80\x80-_b", "a-b"},  // tab, ideographic space, "-", "_": one "-"
      {"acme/work_item/manual-1765769434123-fix-login-page",
       "acmework-itemmanual-1765769434123-fix-login-page"},
      {"a\xff" "b", "ab"},  // a stray byte is dropped like other characters
  };
  for (const auto& [title, slug] : cases) EXPECT_EQ(work_items::compact_slug(title), slug) << title;
}

TEST(TruncateText, CutsByCharactersWithTheSuffix) {
  using work_items::truncate_text;
  EXPECT_EQ(truncate_text("abcdef", 3), "abc\u2026\n[truncated]");
  EXPECT_EQ(truncate_text("abc", 3), "abc");
  EXPECT_EQ(truncate_text("", 0), "");
  EXPECT_EQ(truncate_text("a", 0), "\u2026\n[truncated]");
  // Multi-byte characters count once and are never split.
  EXPECT_EQ(truncate_text("\xea\xb0\x80\xeb\x82\x98\xeb\x8b\xa4", 2), "\xea\xb0\x80\xeb\x82\x98\u2026\n[truncated]");
  EXPECT_EQ(truncate_text("\xea\xb0\x80\xeb\x82\x98", 2), "\xea\xb0\x80\xeb\x82\x98");
}

TEST(ActivitySummary, TwentyTwoKeysWithTheirDefaults) {
  const json empty = work_items::activity_summary(json{{"node_id", 5}});
  EXPECT_EQ(empty.size(), 22u);
  EXPECT_EQ(empty, (json{{"action_kind", nullptr}, {"agent_pane_id", nullptr},
                         {"agent_role", nullptr}, {"artifact_type", nullptr}, {"body", ""},
                         {"created_at", ""}, {"evidence", nullptr}, {"evidence_kind", nullptr},
                         {"exit_code", nullptr}, {"node_id", ""}, {"node_type", ""},
                         {"provenance", "hypothesis"}, {"runner_bridge_blocked_stages", json::array()},
                         {"runner_bridge_can_execute", nullptr}, {"runner_bridge_executor", nullptr},
                         {"runner_bridge_receipt_id", nullptr}, {"runner_bridge_runner", nullptr},
                         {"runner_bridge_status", nullptr}, {"title", ""},
                         {"transcript_path", nullptr}, {"uri", nullptr},
                         {"work_item_status_after", nullptr}}));
  struct Case {
    json exit_code;
    json shown;
  };
  for (const auto& [in, out] : std::vector<Case>{{0, 0},
                                                 {-1, -1},
                                                 {1.5, nullptr},
                                                 {2.0, nullptr},
                                                 {json(std::uint64_t{1} << 63), nullptr},
                                                 {json(std::uint64_t{7}), 7},
                                                 {"1", nullptr}})
    EXPECT_EQ(work_items::activity_summary(json{{"exit_code", in}})["exit_code"], out) << in;
  const json full = work_items::activity_summary(json{{"evidence", "text"},
                                                      {"runner_bridge_blocked_stages", "review"},
                                                      {"runner_bridge_can_execute", false},
                                                      {"body", ""},
                                                      {"extra", 1},
                                                      {"uri", 3}});
  EXPECT_EQ(full["evidence"], "text");
  EXPECT_EQ(full["runner_bridge_blocked_stages"], json::array());
  EXPECT_EQ(full["runner_bridge_can_execute"], false);
  EXPECT_EQ(full["uri"], nullptr);
  EXPECT_FALSE(full.contains("extra"));
}

class Timeline : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path()}};

  void add(const json& node) { ASSERT_TRUE(store.append(node["startup_id"], node)) << node.dump(); }
  void link(const std::string& sid, const std::string& from, const std::string& kind,
            const std::string& to) {
    ASSERT_TRUE(store.append_edge(sid, json{{"schema_version", 1},
                                            {"edge_id", from + "__" + kind + "__" + to},
                                            {"from", from}, {"to", to}, {"kind", kind},
                                            {"provenance", "inferred"}}));
  }
  static json rec(const std::string& sid, const std::string& id, const std::string& type,
                  const std::string& at, json extra = json::object()) {
    json n = {{"schema_version", 1}, {"node_id", id},  {"startup_id", sid},
              {"node_type", type},   {"title", id},    {"provenance", "inferred"},
              {"created_at", at}};
    n.update(extra);
    return n;
  }
};

TEST_F(Timeline, FindsTheItemOfTheStartupAndSumsUpItsActivity) {
  add(rec("acme", "acme/work_item/w", "work_item", "2026-01-01T00:00:00Z", {{"status", "triage"}}));
  add(rec("acme", "acme/action/a", "action", "2026-01-02T00:00:00Z",
          {{"work_item_status_after", "needs_user"}, {"exit_code", 1}}));
  add(rec("acme", "acme/action/b", "action", "2026-01-03T00:00:00Z",
          {{"work_item_status_after", "closed"}}));
  add(rec("acme", "acme/action/c", "action", "2026-01-04T00:00:00Z"));
  add(rec("acme", "acme/proposed_action/p", "proposed_action", "2026-01-05T00:00:00Z"));
  add(rec("beta", "beta/work_item/w", "work_item", "2026-01-01T00:00:00Z"));
  link("acme", "acme/action/a", "created_from", "acme/work_item/w");
  link("acme", "acme/action/b", "created_from", "acme/work_item/w");
  link("acme", "acme/work_item/w", "fixed_by", "acme/action/c");
  link("acme", "acme/work_item/w", "requires_approval", "acme/proposed_action/p");
  // An edge stored in another startup's file links too: the timeline reads the whole graph.
  link("beta", "acme/work_item/w", "relates_to", "acme/action/a");

  auto t = work_items::workitem_timeline(store, "acme", "acme/work_item/w");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)["work_item_id"], "acme/work_item/w");
  EXPECT_EQ((*t)["status"], "closed");  // c is newer but carries no status
  std::vector<std::string> order;
  for (const auto& a : (*t)["activity"]) order.push_back(a["node_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"acme/action/c", "acme/action/b", "acme/action/a"}));
  EXPECT_EQ((*t)["activity"][2]["exit_code"], 1);
  EXPECT_EQ((*t)["activity"][2].size(), 22u);

  auto empty = work_items::workitem_timeline(store, "beta", "beta/work_item/w");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (json{{"activity", json::array()}, {"status", "new"}, {"work_item_id", "beta/work_item/w"}}));

  for (const auto& [sid, id] : std::vector<std::pair<std::string, std::string>>{
           {"beta", "acme/work_item/w"},  // another startup's item
           {"acme", "acme/action/a"},     // not a work item
           {"acme", "acme/work_item/none"}})
    EXPECT_EQ(work_items::workitem_timeline(store, sid, id), std::unexpected(std::string("work item not found")))
        << id;
}

}  // namespace
}  // namespace work_items_test
