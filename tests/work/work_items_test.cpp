#include "work/work_items.hpp"

#include <gtest/gtest.h>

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
      node("same", "learning", "2024-01-02T00:00:00Z"),   // ties keep the node-list order
  };
  const std::vector<json> edges = {
      edge("w", "created_from", "a1"), edge("w", "fixed_by", "a2"),
      edge("w", "relates_to", "a2"),   edge("in", "produced", "w"),
      edge("back", "verifies", "w"),   edge("w", "produced", "chg"),
      edge("w", "mentions", "men"),    edge("old", "blocks", "w"),
      edge("w", "derived_from", "same"), json{{"kind", 5}, {"from", "w"}, {"to", "a1"}},
  };
  EXPECT_EQ(ids(work_item_activity("w", nodes, edges)),
            (std::vector<std::string>{"back", "a2", "a1", "same", "old"}));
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

}  // namespace
