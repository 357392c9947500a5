// Mail rules as policy nodes of a real graph store.
#include "sources/rules.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "graph/capture.hpp"
#include "support/hashing.hpp"
#include "support/temp_home.hpp"

namespace rules_test {
namespace {

using nlohmann::json;

class RulesTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  capture::GraphStore store;
};

TEST_F(RulesTest, SetTrimsHashesAndIsIdempotent) {
  auto set = rules::rule_set(store, "acme", "  Billing Team ", " finance\t");
  ASSERT_TRUE(set) << set.error();
  const std::string id = "acme/rule/" + hashing::fnv1a64_hex("auto_sort|Billing Team|finance");
  EXPECT_EQ(*set, (json{{"rule_id", id}, {"status", "active"}}));
  const auto nodes = *store.read_all();
  ASSERT_EQ(nodes.size(), 1u);
  const json& n = nodes[0];
  EXPECT_EQ(n["match_value"], "Billing Team");
  EXPECT_EQ(n["target_domain"], "finance");
  EXPECT_EQ(n["title"], "Sort mail from \"Billing Team\" → finance");
  EXPECT_EQ(n["body"], "When an incoming email's From contains \"Billing Team\", file it under finance.");
  EXPECT_EQ(n["evidence"], (json{{"occurred_at", n["created_at"]}, {"source", "user"}}));
  EXPECT_EQ(n["node_type"], "policy");

  EXPECT_EQ(rules::rule_set(store, "acme", "Billing Team", "finance").value()["rule_id"], id);
  EXPECT_EQ(store.read_all()->size(), 1u) << "the same rule twice appends nothing";
  EXPECT_NE(rules::rule_set(store, "acme", "billing team", "finance").value()["rule_id"], id)
      << "case makes another rule";

  for (auto [s, p, d] : {std::tuple{" ", "x", "y"}, {"a", "\t", "y"}, {"a", "x", ""}})
    EXPECT_EQ(rules::rule_set(store, s, p, d).error(),
              "startup_id, sender_pattern, target_domain are required");
  EXPECT_EQ(rules::rule_delete(store, "a", " ").error(), "startup_id and rule_id are required");
}

TEST_F(RulesTest, DeletedThenSetAgainIsActiveAgain) {
  const std::string id = rules::rule_set(store, "acme", "@vendor.example", "finance").value()["rule_id"];
  EXPECT_EQ(rules::rule_delete(store, "acme", id).value(), (json{{"disabled", true}}));
  EXPECT_TRUE(rules::active_rules(*store.read_all()).empty());
  EXPECT_EQ(rules::list_rules(store), json::array());

  auto again = rules::rule_set(store, "acme", "@vendor.example", "finance");
  ASSERT_TRUE(again);
  const std::string new_id = (*again)["rule_id"];
  EXPECT_NE(new_id, id);
  EXPECT_EQ(rules::active_rules(*store.read_all()).size(), 1u);
  EXPECT_EQ(rules::rule_set(store, "acme", "@vendor.example", "finance").value()["rule_id"], new_id)
      << "and setting it once more stays idempotent";
  ASSERT_EQ(rules::list_rules(store).size(), 1u);
  EXPECT_EQ(rules::list_rules(store)[0]["node_id"], new_id);

  // Deleting a rule that does not exist still records the disabling node.
  EXPECT_TRUE(rules::rule_delete(store, "acme", "acme/rule/none"));
}

TEST_F(RulesTest, ListingIsNewestFirstAcrossStartups) {
  auto put = [&](const std::string& startup, const std::string& id, const char* at) {
    ASSERT_TRUE(store.append(startup, {{"schema_version", 1}, {"node_id", startup + "/rule/" + id},
                                       {"startup_id", startup}, {"node_type", "policy"},
                                       {"rule_kind", "auto_sort"}, {"match_value", id},
                                       {"target_domain", "sales"}, {"provenance", "confirmed"},
                                       {"title", "t"}, {"created_at", at},
                                       {"evidence", {{"source", "user"}, {"occurred_at", at}}}}));
  };
  put("acme", "old", "2025-01-01T00:00:00Z");
  put("acme", "new", "2025-03-01T00:00:00Z");
  put("beta", "mid", "2025-02-01T00:00:00Z");
  put("beta", "mid2", "2025-02-01T00:00:00Z");
  std::vector<std::string> order;
  for (const auto& r : rules::list_rules(store)) order.push_back(r["match_value"]);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "mid", "mid2", "old"}));
}

TEST(RulesMatching, FirstMatchingRuleInOrderWins) {
  const std::vector<json> nodes = {
      {{"node_type", "policy"}, {"rule_kind", "auto_sort"}, {"node_id", "a/rule/1"},
       {"match_value", " ÉCOLE "}, {"target_domain", " edu "}},
      {{"node_type", "policy"}, {"rule_kind", "auto_sort"}, {"node_id", "a/rule/2"},
       {"match_value", "x"}, {"target_domain", "growth"}},
      {{"node_type", "policy"}, {"rule_kind", "auto_sort"}, {"node_id", "a/rule/3"},
       {"match_value", "example.com"}, {"target_domain", "sales"}},
      {{"node_type", "policy"}, {"rule_kind", "auto_sort"}, {"node_id", "a/rule/4"},
       {"match_value", "  "}, {"target_domain", "ignored"}},
      {{"node_type", "record"}, {"rule_kind", "auto_sort_disable"}, {"disables_rule_id", "a/rule/2"}},
      {{"node_type", "action"}, {"rule_kind", "auto_sort"}, {"node_id", "a/rule/5"},
       {"match_value", "a"}, {"target_domain", "nope"}},
  };
  const auto active = rules::active_rules(nodes);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].match_value, "école");
  EXPECT_EQ(active[0].target_domain, "edu");
  struct Case {
    const char* sender;
    std::optional<std::string> domain;
  } cases[] = {
      {"Principal <head@ÉCOLE.fr>", "edu"},
      {"Bob <bob@EXAMPLE.COM>", "sales"},
      {"x@x.example", std::nullopt},  // rule 2 is disabled
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::classify_sender(active, c.sender), c.domain) << c.sender;
  EXPECT_EQ(rules::classify_sender({}, "anything"), std::nullopt);
}

}  // namespace
}  // namespace rules_test
