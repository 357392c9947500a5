// graph_query's ranking through a stand-in AI brain on 127.0.0.1 (real HTTP, the real client):
// only the best of the local order are sent, the rest follow locally, and a service that is
// down costs no candidate texts and changes nothing in the answer.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/ai_brain.hpp"
#include "graph/graph_commands.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace graph_query_rank_test {
namespace {

using nlohmann::json;
using graph_commands::BrainRanker;
using graph_commands::GraphQuery;
using graph_commands::RankedIndices;

// How the stand-in orders what it is sent.
enum class Mode {
  LocalOrder,  // by each candidate's place in an order the test hands it (the local one)
  Reversed,    // the candidates it was sent, last first
};

// The rank endpoint in the service's format: {"ranked": [{"index", "score"}, …]}.
class StandInBrain {
 public:
  StandInBrain() {
    server_.Post("/rank", [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body);
      const auto& cands = body["candidates"];
      std::lock_guard lock(mutex_);
      ++requests_;
      largest_ = std::max(largest_, cands.size());
      std::vector<std::pair<double, std::size_t>> scored;
      for (std::size_t i = 0; i < cands.size(); ++i) {
        const std::string text = cands[i];
        const auto id = text.substr(0, text.find(' '));
        double score = 0;
        if (mode_ == Mode::LocalOrder) {
          const auto at = place_.find(id);
          score = at == place_.end() ? 0 : 1.0 - static_cast<double>(at->second) / (place_.size() + 1);
        } else {
          score = static_cast<double>(i + 1) / (cands.size() + 1);
        }
        scored.emplace_back(score, i);
      }
      std::stable_sort(scored.begin(), scored.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      json ranked = json::array();
      for (const auto& [score, i] : scored) ranked.push_back({{"index", i}, {"score", score}});
      res.set_content(json{{"ranked", ranked}}.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StandInBrain() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  void rank_as(Mode mode, const std::vector<json>& order = {}) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    place_.clear();
    for (std::size_t i = 0; i < order.size(); ++i) place_.emplace(order[i]["node_id"], i);
  }
  // Requests since the last call, and the most candidates one of them carried.
  std::pair<std::size_t, std::size_t> take_counts() {
    std::lock_guard lock(mutex_);
    auto out = std::pair{requests_, largest_};
    requests_ = largest_ = 0;
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Mode mode_ = Mode::LocalOrder;
  std::unordered_map<std::string, std::size_t> place_;
  std::size_t requests_ = 0;
  std::size_t largest_ = 0;
};

// The client pointed at `port`, restored afterwards.
class BrainAt {
 public:
  explicit BrainAt(std::uint16_t port) : saved_(ai_brain::settings()) {
    auto s = saved_;
    s.port = port;
    s.down_recheck = std::chrono::milliseconds(0);
    ai_brain::set_settings(s);
  }
  ~BrainAt() { ai_brain::set_settings(saved_); }

 private:
  ai_brain::Settings saved_;
};

// The set-up hook's ranker: the real client, asked first whether the service answers.
BrainRanker service_ranker() {
  return BrainRanker(
      [](const std::string& query, const std::vector<std::string>& cands,
         std::size_t wanted) -> std::optional<RankedIndices> {
        auto r = ai_brain::brain_rank_scored(query, cands, static_cast<std::uint32_t>(wanted));
        if (!r) return std::nullopt;
        return RankedIndices(r->begin(), r->end());
      },
      ai_brain::brain_rank_ready);
}

std::vector<std::string> ids(const std::vector<json>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n["node_id"]);
  return out;
}

// A graph where the common terms match well over the cut-off: two startups, terms in ids,
// titles, bodies, domains and kinds, repeated times, work items with linked actions (so their
// derived status shows in the texts the service gets), and long bodies past 400 characters.
class GraphQueryRank : public ::testing::Test {
 protected:
  void SetUp() override {
    static constexpr const char* kTypes[] = {"work_item", "action", "issue", "decision", "artifact"};
    static constexpr const char* kWords[] = {"billing", "retry", "deploy", "sales", "login"};
    std::uint64_t seed = 42;
    auto next = [&seed] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::size_t>(seed >> 33);
    };
    for (std::size_t i = 0; i < kNodes; ++i) {
      const std::string startup = i % 4 == 3 ? "beta" : "acme";
      const std::string type = kTypes[next() % 5];
      const std::string id = fmt::format("{}/{}/{}{}", startup, type, i % 9 == 0 ? "retry-" : "", i);
      std::string title = fmt::format("{} note {}", kWords[next() % 5], i);
      if (next() % 3 == 0) title += std::string(" ") + kWords[next() % 5];
      json n = {{"schema_version", 1},
                {"node_id", id},
                {"startup_id", startup},
                {"node_type", type},
                {"provenance", next() % 2 ? "inferred" : "confirmed"},
                {"created_at", fmt::format("2025-0{}-1{}T00:00:00Z", 1 + next() % 3, next() % 4)},
                {"title", title},
                {"body", next() % 5 == 0 ? std::string(420, 'x') + " billing" : "plain text body"},
                {"domain", next() % 3 == 0 ? "billing" : next() % 2 ? "Sales" : "ops"}};
      if (type == "action") n["action_kind"] = next() % 2 ? "retry_run" : "deploy";
      if (type == "work_item") n["status"] = "open";
      if (n["provenance"] == "confirmed") n["evidence"] = {{"source", "git"}};
      ASSERT_TRUE(store.append(startup, n)) << n.dump();
      if (type == "work_item") work_items.push_back(id);
      if (type == "action" && !work_items.empty())
        ASSERT_TRUE(store.append_edge(startup, graph_commands::edge_value(
                                                   startup, work_items[next() % work_items.size()],
                                                   "produced", id, "t")));
    }
  }

  static constexpr std::size_t kNodes = 1500;
  test_support::TempHome home;
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path() / "graph"}};
  std::vector<std::string> work_items;
};

struct Case {
  std::string text;
  std::optional<std::string> startup;
  std::optional<std::uint64_t> limit;
};

const std::vector<Case> kCases = {
    {"billing", std::nullopt, std::nullopt}, {"billing", std::nullopt, 1},
    {"retry deploy", std::nullopt, 150},     {"sales login", "acme", std::nullopt},
    {"open", std::nullopt, 500},             {"billing retry billing", "beta", 20},
    {"x", std::nullopt, 40},                 {"note", std::nullopt, 120},
};

GraphQuery query_of(const Case& c) {
  GraphQuery q;
  q.text = c.text;
  q.startup_id = c.startup;
  q.limit = c.limit;
  return q;
}

// A service that agrees with the local order: sending only the best few hundred gives the
// answer of sending every match, and that answer is the local order.
TEST_F(GraphQueryRank, CutOffGivesTheWholeListRankingWhenTheServiceAgrees) {
  StandInBrain brain;
  BrainAt at(brain.port());
  const auto ranker = service_ranker();
  for (const auto& c : kCases) {
    const auto q = query_of(c);
    GraphQuery every = q;
    every.limit = graph_commands::kQueryMaxLimit;
    brain.rank_as(Mode::LocalOrder, graph_commands::graph_query(store, every));

    const auto whole = graph_commands::graph_query_scan(store, q, ranker);
    const auto [whole_requests, whole_sent] = brain.take_counts();
    const auto cut = graph_commands::graph_query(store, q, ranker);
    const auto [cut_requests, cut_sent] = brain.take_counts();
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut, whole);
    EXPECT_EQ(ids(cut), ids(graph_commands::graph_query(store, q)));
    EXPECT_EQ(cut_requests, whole_requests);
    EXPECT_LE(cut_sent, graph_commands::rank_cutoff(q.limit.value_or(80)));
    if (whole_sent > graph_commands::rank_cutoff(q.limit.value_or(80)))
      EXPECT_LT(cut_sent, whole_sent) << "the case must reach past the cut-off";
  }
}

// A service that disagrees: its order rules among the candidates it was sent (the first
// rank_cutoff(limit) of the local order), and the local order continues after them.
TEST_F(GraphQueryRank, ServiceOrdersTheSentFewAndTheLocalOrderFollows) {
  StandInBrain brain;
  BrainAt at(brain.port());
  brain.rank_as(Mode::Reversed);
  const auto ranker = service_ranker();
  for (const auto& c : kCases) {
    auto q = query_of(c);
    const auto limit = q.limit.value_or(80);
    GraphQuery every = q;
    every.limit = graph_commands::kQueryMaxLimit;
    const auto local = ids(graph_commands::graph_query(store, every));
    const auto sent = std::min(local.size(), graph_commands::rank_cutoff(limit));
    std::vector<std::string> expected(local.rbegin() + static_cast<std::ptrdiff_t>(local.size() - sent),
                                      local.rend());
    expected.insert(expected.end(), local.begin() + static_cast<std::ptrdiff_t>(sent), local.end());
    if (local.size() < 2) expected = local;
    expected.resize(std::min<std::size_t>(expected.size(), limit));
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ids(graph_commands::graph_query(store, q, ranker)), expected);
  }
  // A limit above the cut-off: more are sent, and everything past them is local.
  GraphQuery q;
  q.text = "billing";
  q.limit = 2000;
  const auto out = ids(graph_commands::graph_query(store, q, ranker));
  EXPECT_EQ(brain.take_counts().second, std::min(out.size(), graph_commands::rank_cutoff(2000)));
}

// Down (nothing listens on the port): the answer is the local one, record for record, and no
// candidate text is built once the first check has seen the outage.
TEST_F(GraphQueryRank, DownServiceChangesNothingAndIsNotAskedAgain) {
  BrainAt at(test_support::unused_loopback_port());
  std::atomic<int> asked{0};
  const BrainRanker counting(
      [&](const std::string&, const std::vector<std::string>&, std::size_t) {
        ++asked;
        return std::optional<RankedIndices>();
      },
      ai_brain::brain_rank_ready);
  for (const auto& c : kCases) {
    const auto q = query_of(c);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(graph_commands::graph_query(store, q, counting), graph_commands::graph_query_scan(store, q));
    EXPECT_EQ(graph_commands::graph_query(store, q, service_ranker()),
              graph_commands::graph_query(store, q));
  }
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(ai_brain::brain_reachable());

  // Within the recheck time a down service is not even probed; a ranker without a check is
  // asked as before and its empty answer falls back to the same order.
  auto s = ai_brain::settings();
  s.down_recheck = std::chrono::hours(1);
  ai_brain::set_settings(s);
  EXPECT_FALSE(ai_brain::brain_rank_ready());
  const BrainRanker unchecked = [&](const std::string&, const std::vector<std::string>&, std::size_t) {
    ++asked;
    return std::optional(RankedIndices{});
  };
  const auto q = query_of(kCases.front());
  EXPECT_EQ(graph_commands::graph_query(store, q, unchecked), graph_commands::graph_query(store, q));
  EXPECT_EQ(asked.load(), 1);
}

// Back up after an outage: the next check connects, and the service ranks again.
TEST_F(GraphQueryRank, ServiceThatReturnsIsAskedAgain) {
  StandInBrain brain;
  BrainAt at(brain.port());
  ai_brain::note_brain_down("rank", "test outage");
  ASSERT_FALSE(ai_brain::brain_reachable());
  brain.rank_as(Mode::Reversed);
  const auto q = query_of(kCases.front());
  EXPECT_NE(ids(graph_commands::graph_query(store, q, service_ranker())),
            ids(graph_commands::graph_query(store, q)));
  EXPECT_EQ(brain.take_counts().first, 1u);
  EXPECT_TRUE(ai_brain::brain_reachable());
}

}  // namespace
}  // namespace graph_query_rank_test
