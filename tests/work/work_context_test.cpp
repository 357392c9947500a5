// The context pack, ranked by a stand-in AI brain on 127.0.0.1 (answering, down, huge and
// out-of-range answers) and by the keyword-and-link score.
#include "work/work_context.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "graph/ai_brain.hpp"
#include "support/temp_home.hpp"

namespace work_context_test {
namespace {

using nlohmann::json;

class StandInBrain {
 public:
  StandInBrain() {
    server_.Post("/rank", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(json::parse(req.body));
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StandInBrain() {
    server_.stop();
    thread_.join();
  }
  void answer(std::string body) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(body);
  }
  std::vector<json> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string answer_ = "{}";
  std::vector<json> bodies_;
};

// The ranker as the application plugs it in: the brain client on the configured port.
graph_commands::BrainRanker brain_ranker() {
  return [](const std::string& query, const std::vector<std::string>& candidates,
            std::size_t wanted) -> std::optional<graph_commands::RankedIndices> {
    auto ranked = ai_brain::brain_rank_scored(query, candidates, static_cast<std::uint32_t>(wanted));
    if (!ranked) return std::nullopt;
    return graph_commands::RankedIndices(ranked->begin(), ranked->end());
  };
}

void use_port(int port) {
  auto s = ai_brain::settings();
  s.port = static_cast<std::uint16_t>(port);
  s.connect_timeout = std::chrono::milliseconds(1000);
  s.request_timeout = std::chrono::milliseconds(3000);
  ai_brain::set_settings(s);
}

class Context : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path()}};
  StandInBrain brain;

  void SetUp() override {
    use_port(brain.port());
    add({{"node_id", "acme/work_item/w"}, {"node_type", "work_item"}, {"title", "Billing retry failure"},
         {"body", "   "}, {"domain", "billing"}, {"created_at", "2026-01-01T00:00:00Z"}});
    // Candidates, in the store's order: c0 shares the domain, c1 is linked by "mentions",
    // c2 shares keywords, c3 shares nothing.
    add({{"node_id", "acme/decision/c0"}, {"node_type", "decision"}, {"title", "Quarterly plan"},
         {"domain", "billing"}, {"created_at", "2026-01-02T00:00:00Z"}});
    add({{"node_id", "acme/issue/c1"}, {"node_type", "issue"}, {"title", "Unrelated"},
         {"domain", "ops"}, {"created_at", "2026-01-03T00:00:00Z"}});
    add({{"node_id", "acme/issue/c2"}, {"node_type", "issue"}, {"title", "billing retry loop"},
         {"domain", "ops"}, {"created_at", "2026-01-04T00:00:00Z"}});
    add({{"node_id", "acme/issue/c3"}, {"node_type", "issue"}, {"title", "Nothing shared"},
         {"domain", "ops"}, {"created_at", "2026-01-05T00:00:00Z"}});
    add({{"node_id", "beta/issue/x"}, {"startup_id", "beta"}, {"node_type", "issue"}, {"title", "billing retry"}});
    ASSERT_TRUE(store.append_edge("acme", json{{"schema_version", 1},
                                               {"edge_id", "acme/work_item/w__mentions__acme/issue/c1"},
                                               {"from", "acme/work_item/w"},
                                               {"to", "acme/issue/c1"},
                                               {"kind", "mentions"},
                                               {"provenance", "inferred"}}));
  }
  void add(json n) {
    if (!n.contains("startup_id")) n["startup_id"] = "acme";
    if (!n.contains("created_at")) n["created_at"] = "2025-06-01T00:00:00Z";
    n["schema_version"] = 1;
    n["provenance"] = "inferred";
    ASSERT_TRUE(store.append(n["startup_id"], n)) << n.dump();
  }
  std::vector<std::string> facts(const json& pack) {
    std::vector<std::string> out;
    for (const auto& f : pack["facts"]) out.push_back(f["node_id"]);
    return out;
  }
  json pack(std::optional<std::uint64_t> limit = std::nullopt,
            graph_commands::BrainRanker ranker = brain_ranker()) {
    auto p = work_items::workitem_context(store, "acme", "acme/work_item/w", limit, ranker);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : json();
  }
};

TEST_F(Context, TheBrainRanksWhenItAnswers) {
  // c3 best by the brain; c1 only by its link; 0.004 of c0 is 0 points (+10 for the domain).
  brain.answer(R"({"ranked":[{"index":3,"score":0.9},{"index":0,"score":0.004},{"index":2,"score":0.001}]})");
  const json p = pack();
  EXPECT_EQ(facts(p), (std::vector<std::string>{"acme/issue/c3", "acme/issue/c1", "acme/decision/c0"}));
  const auto sent = brain.bodies().back();
  EXPECT_EQ(sent["query"], "acme/work_item/w billing retry failure     billing work_item    ");
  EXPECT_EQ(sent["candidates"].size(), 4u);  // the startup's other nodes only
  EXPECT_EQ(sent["top_k"], 4);
  EXPECT_EQ(p["facts"][0], (json{{"claim", "Nothing shared"}, {"created_at", "2026-01-05T00:00:00Z"},
                                 {"evidence", nullptr}, {"node_id", "acme/issue/c3"},
                                 {"node_type", "issue"}, {"provenance", "inferred"}}));
}

TEST_F(Context, HugeNonFiniteAndOutOfRangeScoresAreHandled) {
  // 1e308 × 100 does not fit any integer: clamped, it still ranks first. Indexes past the list
  // are ignored; a later pair for an index overwrites an earlier one.
  brain.answer(R"({"ranked":[{"index":2,"score":1e308},{"index":9,"score":5},{"index":-1,"score":5},{"index":"0","score":5},)"
               R"({"index":1,"score":-1e308},)"
               R"({"index":3,"score":0.5},{"index":3,"score":0.2}]})");
  EXPECT_EQ(facts(pack()), (std::vector<std::string>{"acme/issue/c2", "acme/issue/c3", "acme/decision/c0"}));
  // Non-finite scores say nothing about the candidate.
  graph_commands::BrainRanker odd = [](auto&, auto&, auto) {
    return std::optional(graph_commands::RankedIndices{{0, std::nan("")},
                                                       {1, INFINITY},
                                                       {2, -INFINITY},
                                                       {3, 0.5}});
  };
  EXPECT_EQ(facts(pack(std::nullopt, odd)),
            (std::vector<std::string>{"acme/issue/c1", "acme/issue/c3", "acme/decision/c0"}));
}

TEST_F(Context, KeywordsAndLinksWhenTheBrainIsDownOrAnswersBadly) {
  // By keywords and links: c1 80+20; c0 20+18 and "billing" twice among the item's keywords
  // (+12); c2 20 with "billing" twice and "retry" (+18); c3 20 for the startup alone.
  for (const std::string& answer : {std::string("not json"), std::string(R"({"ranked":"x"})")}) {
    brain.answer(answer);
    const json p = pack(30);
    EXPECT_EQ(facts(p), (std::vector<std::string>{"acme/issue/c1", "acme/decision/c0",
                                                   "acme/issue/c2", "acme/issue/c3"}))
        << answer;
  }
  use_port(9);  // nothing listens there
  const json down = pack();
  EXPECT_EQ(facts(down).size(), 4u);
  EXPECT_EQ(facts(pack(std::nullopt, {})), facts(down));  // no brain registered at all
}

TEST_F(Context, LimitsAndTheFixedParts) {
  for (int i = 0; i < 40; ++i)
    add({{"node_id", "acme/issue/n" + std::to_string(i)}, {"node_type", "issue"}, {"title", "n"}});
  use_port(9);
  EXPECT_EQ(pack()["facts"].size(), 8u);
  EXPECT_EQ(pack(100)["facts"].size(), 30u);
  const json none = pack(0);
  EXPECT_EQ(none["facts"], json::array());
  EXPECT_EQ(none["status"], "new");
  EXPECT_EQ(none["work_item_id"], "acme/work_item/w");
  EXPECT_EQ(none["scope"], (json{{"domain", "billing"}, {"startup_id", "acme"}}));
  EXPECT_EQ(none["open_questions"],
            json::parse(R"([{"question":"Approve the proposed response/action before it leaves Veskel.","risk":"medium"}])"));
  EXPECT_EQ(none["suggested_actions"], json::parse(R"([
    {"body":"Billing retry failure","id":"acme/work_item/w/action/draft","kind":"draft","provenance":"inferred",
     "requires_approval":false,"risk":"low","title":"Draft response","work_item_id":"acme/work_item/w"},
    {"id":"acme/work_item/w/action/copy","kind":"copy","provenance":"confirmed","requires_approval":true,
     "risk":"medium","title":"Copy approved response","work_item_id":"acme/work_item/w"}])"));
  EXPECT_EQ(work_items::workitem_context(store, "beta", "acme/work_item/w", std::nullopt, {}),
            std::unexpected(std::string("work item not found")));
  EXPECT_EQ(work_items::workitem_context(store, "acme", "acme/issue/c1", std::nullopt, {}),
            std::unexpected(std::string("work item not found")));
}

}  // namespace
}  // namespace work_context_test
