// The shipped AI-brain service (ai-brain/server.py), run as its own process on a free loopback
// port, against what its callers read: few-shot labels ranked best first on 0..1, a ranking at
// least as good as the local keyword-and-recency order, and graph_query through it.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "graph/ai_brain.hpp"
#include "graph/graph_commands.hpp"
#include "support/env_support.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace ai_brain_contract_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The service, started directly (no service manager), stopped with the test.
class Service {
 public:
  Service() {
    auto s = ai_brain::settings();
    saved_ = s;
    s.port = test_support::unused_loopback_port();
    ai_brain::set_settings(s);
    token_ = ai_brain::ensure_token().value_or("");
    const fs::path server = fs::path(PLORIN_TEST_SOURCE_DIR) / ".." / "ai-brain" / "server.py";
    // Built before the fork: the child only execs.
    auto spec = env_support::child_spec({"python3", server.string()});
    spec.env["VESKEL_AI_BRAIN_PORT"] = std::to_string(s.port);
    spec.env["VESKEL_AI_BRAIN_TOKEN_FILE"] = ai_brain::token_path().string();
    std::vector<std::string> lines;
    for (const auto& [k, v] : spec.env) lines.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& l : lines) envp.push_back(l.data());
    envp.push_back(nullptr);
    for (auto& a : spec.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvpe("python3", argv.data(), envp.data());
      ::_exit(127);
    }
    for (int i = 0; i < 300 && !ai_brain::ai_brain_health(); ++i) std::this_thread::sleep_for(100ms);
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ai_brain::set_settings(saved_);
  }
  bool up() const { return token_.size() > 0 && ai_brain::ai_brain_health().has_value(); }

 private:
  ai_brain::Settings saved_;
  std::string token_;
  pid_t pid_ = -1;
};

class Contract : public ::testing::Test {
 protected:
  test_support::TempHome home;
  Service service;
};

json classes() {
  // The shape both screens send: [{label, examples}].
  return json::array({
      {{"label", "test_failure"},
       {"examples", {"the CI tests are failing on main", "the build is red, several tests failing"}}},
      {{"label", "decision"},
       {"examples", {"we decided to move billing to Stripe", "decision: ship the beta on Friday"}}},
      {{"label", "customer_request"},
       {"examples", {"a customer asked for CSV export", "the client wants a refund"}}},
      {{"label", "배포"}, {"examples", {"배포가 실패했어요", "오늘 배포 일정"}}},
  });
}

TEST_F(Contract, FewShotRanksLabelsBestFirstOnTheScreensScale) {
  ASSERT_TRUE(service.up());
  constexpr double kThreshold = 0.3;  // what the import and Sell screens accept
  struct Case {
    std::string text;
    std::string best;  // empty: nothing may reach the threshold
  };
  const Case cases[] = {
      {"CI tests failing on main since this morning", "test_failure"},
      {"Build red: the failing tests block the release", "test_failure"},
      {"We decided to ship the beta next Friday", "decision"},
      {"Customer asked whether CSV exports are possible", "customer_request"},
      {"어제 배포가 또 실패했어요", "배포"},
      {"lunch menu for the offsite", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto answer = ai_brain::ai_brain_classify_fewshot(c.text, classes());
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->contains("ranked")) << answer->dump();
    const json& ranked = (*answer)["ranked"];
    ASSERT_EQ(ranked.size(), 4u) << ranked.dump();
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      ASSERT_TRUE(ranked[i]["label"].is_string());
      const double score = ranked[i]["score"].get<double>();
      EXPECT_GE(score, 0.0);
      EXPECT_LE(score, 1.0);
      if (i) EXPECT_GE(ranked[i - 1]["score"].get<double>(), score) << ranked.dump();
    }
    if (c.best.empty()) {
      EXPECT_LT(ranked[0]["score"].get<double>(), kThreshold) << c.text << ": " << ranked.dump();
    } else {
      EXPECT_EQ(ranked[0]["label"], c.best) << c.text << ": " << ranked.dump();
      EXPECT_GE(ranked[0]["score"].get<double>(), kThreshold) << c.text << ": " << ranked.dump();
    }
  }
  // The object form of the classes answers the same way.
  auto object = ai_brain::ai_brain_classify_fewshot(
      "the tests are failing", json{{"test_failure", {"tests failing"}}, {"decision", {"we decided"}}});
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["ranked"][0]["label"], "test_failure");
}

TEST_F(Contract, RankHoldsEveryTermFirstAndKeepsTheSentOrderOnTies) {
  ASSERT_TRUE(service.up());
  struct Case {
    std::string query;
    std::vector<std::string> candidates;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      // Both terms before one; a term inside a longer word counts.
      {"billing retry", {"billing page copy", "retrying the billing run", "lunch"}, {1, 0}},
      {"deploy", {"deployment runbook", "deploys on friday", "bread"}, {0, 1}},
      // Equal scores keep the order sent (the caller's newest first).
      {"deploy", {"deploy b", "deploy a", "deploy c"}, {0, 1, 2}},
      // A rare term weighs more than a common one.
      {"stripe billing", {"billing one", "billing two", "stripe three"}, {2, 0, 1}},
  };
  for (const auto& c : cases) {
    auto ranked = ai_brain::brain_rank_scored(c.query, c.candidates,
                                              static_cast<std::uint32_t>(c.candidates.size()));
    ASSERT_TRUE(ranked) << c.query;
    std::vector<std::uint32_t> got;
    for (const auto& [i, score] : *ranked) {
      EXPECT_GE(score, 0.0);
      EXPECT_LE(score, 1.0);
      if (score > 0) got.push_back(i);
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
}

// Through the service, a text query comes back best match first and, among equal matches,
// newest first: not in the store's order.
TEST_F(Contract, GraphQueryThroughTheServiceIsNotInStoreOrder) {
  ASSERT_TRUE(service.up());
  capture::GraphStore store;
  auto add = [&](const std::string& id, const std::string& title, const std::string& created) {
    const json n = {{"schema_version", 1}, {"node_id", "acme/decision/" + id},
                    {"startup_id", "acme"}, {"node_type", "decision"},
                    {"provenance", "inferred"}, {"created_at", created}, {"title", title}};
    ASSERT_TRUE(store.append("acme", n));
  };
  add("a", "Deploy notes", "2026-01-01T00:00:00Z");
  add("b", "Billing retry deploy", "2026-01-02T00:00:00Z");
  add("c", "Deploy checklist", "2026-01-03T00:00:00Z");
  add("d", "Deployment window", "2026-01-04T00:00:00Z");
  graph_commands::BrainRanker ranker = [](const std::string& query, const std::vector<std::string>& cands,
                                          std::size_t wanted) -> std::optional<graph_commands::RankedIndices> {
    auto r = ai_brain::brain_rank_scored(query, cands, static_cast<std::uint32_t>(wanted));
    if (!r) return std::nullopt;
    return graph_commands::RankedIndices(r->begin(), r->end());
  };
  graph_commands::GraphQuery q;
  q.text = "deploy retry";
  auto ids = [](const std::vector<json>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n["node_id"]);
    return out;
  };
  const auto served = ids(graph_commands::graph_query(store, q, ranker));
  EXPECT_EQ(served, (std::vector<std::string>{"acme/decision/b", "acme/decision/d", "acme/decision/c",
                                              "acme/decision/a"}));
  EXPECT_EQ(served, ids(graph_commands::graph_query(store, q))) << "as good as the local order";
}

}  // namespace
}  // namespace ai_brain_contract_test
