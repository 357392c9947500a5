// Recall without the embedding model: keyword answers while it is missing, its fetch on the
// engine's own thread with back-off, no engine lock held while a download runs, and the fill
// of missing vectors (with the write-time conflict check) once it is there.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "graph/ai_brain.hpp"
#include "graph/memory_answer.hpp"
#include "graph/memory_recall.hpp"
#include "graph/onnx_model.hpp"
#include "support/net.hpp"
#include "support/stalling_hub.hpp"
#include "support/temp_home.hpp"
#include "support/token_model.hpp"

namespace memory_fallback_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json node(const std::string& startup, const std::string& suffix, const std::string& title,
          const std::string& body, const std::string& created, const std::string& type = "decision") {
  json n = {{"schema_version", 1},
            {"node_id", startup + "/" + type + "/" + suffix},
            {"startup_id", startup},
            {"node_type", type},
            {"provenance", "inferred"},
            {"created_at", created},
            {"title", title}};
  if (!body.empty()) n["body"] = body;
  return n;
}

std::vector<std::string> ids(const capture::Records& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.value("node_id", ""));
  return out;
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

class Fallback : public ::testing::Test {
 protected:
  Fallback() {
    auto s = ai_brain::settings();
    saved_ = s;
    s.port = test_support::unused_loopback_port();  // no AI brain answers
    ai_brain::set_settings(s);
  }
  ~Fallback() override { ai_brain::set_settings(saved_); }

  void add(const json& n) { ASSERT_TRUE(store.append(n["startup_id"], n)) << n.dump(); }
  void add_edge(const std::string& startup, const json& e) {
    auto appended = store.append_edge(startup, e);
    ASSERT_TRUE(appended) << e.dump() << ": " << appended.error();
  }
  void seed() {
    add(node("acme", "old-deploy", "Deploy checklist", "run the deploy script by hand", "2026-01-01T00:00:00Z"));
    add(node("acme", "new-deploy", "Deployment runbook", "the deployment goes through CI", "2026-03-01T00:00:00Z"));
    add(node("acme", "billing", "Retry billing run", "billing retries nightly", "2026-02-01T00:00:00Z"));
    add(node("acme", "bread", "Banana bread", "bake forty minutes", "2026-04-01T00:00:00Z"));
    add(node("beta", "deploy", "Deploy beta", "beta deploys on Fridays", "2026-05-01T00:00:00Z"));
  }
  fs::path engine_path() const { return store.root() / "embeddings.jsonl"; }

  test_support::TempHome home;
  // The built-in loader would fetch from here: nothing listens.
  test_support::ScopedEnv hub{onnx_model::kModelUrlEnv,
                              "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port())};
  ai_brain::Settings saved_;
  capture::GraphStore store;
};

// Each command that recalls, with the model missing (built-in loader, dead hub): keyword
// results, marked so, never the download's error.
TEST_F(Fallback, RecallAnswersFromKeywordsWhileTheModelIsMissing) {
  seed();
  // The older deploy node is retired by the newer one.
  add_edge("acme", {{"schema_version", 1},
                    {"edge_id", "acme/supersedes/acme/decision/new-deploy__acme/decision/old-deploy"},
                    {"startup_id", "acme"},
                    {"from", "acme/decision/new-deploy"},
                    {"to", "acme/decision/old-deploy"},
                    {"kind", "supersedes"},
                    {"provenance", "inferred"},
                    {"created_at", "2026-03-02T00:00:00Z"}});
  memory::EmbeddingEngine engine(engine_path(), nullptr);

  struct Case {
    memory::SemanticQuery query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // "deploy" inside "Deployment"; the retired node and the other startup are left out.
      {{.text = "deploy", .startup_id = "acme"}, {"acme/decision/new-deploy"}},
      // Every startup: equal scores, the newer first.
      {{.text = "deploy"}, {"beta/decision/deploy", "acme/decision/new-deploy"}},
      // A node holding both terms in its title before one holding a single term.
      {{.text = "Billing Retry", .startup_id = "acme"}, {"acme/decision/billing"}},
      {{.text = "bread deploy", .startup_id = "acme", .k = 1}, {"acme/decision/bread"}},
      {{.text = "nothing matches this", .startup_id = "acme"}, {}},
      {{.text = "deploy", .startup_id = "acme", .k = 0}, {}},
  };
  for (const auto& c : cases) {
    auto got = memory::semantic_rank(store, engine, c.query);
    ASSERT_TRUE(got) << c.query.text << ": " << got.error();
    EXPECT_EQ(ids(*got), c.want) << c.query.text;
    for (const auto& n : *got) {
      EXPECT_EQ(n.value("_recall", ""), "keyword") << n.dump();
      const double score = n["_score"].get<double>();
      EXPECT_GT(score, 0.0);
      EXPECT_LE(score, 1.0);
    }
  }

  // The answer's recall says where its hits came from.
  auto recall = memory::answer_recall(store, engine, {.text = "deploy", .startup_id = "acme"});
  ASSERT_TRUE(recall) << recall.error();
  EXPECT_TRUE(recall->keyword);
  ASSERT_FALSE(recall->nodes.empty());
  EXPECT_EQ(recall->nodes[0]["node_id"], "acme/decision/new-deploy");

  // The bundle never needed the model.
  const json bundle = memory::memory_bundle(store, {.startup_id = "acme", .text = "deploy"});
  EXPECT_EQ(bundle["cited_node_ids"], json::array({"acme/decision/new-deploy"})) << bundle.dump();
  engine.arrival.wait_idle();
  EXPECT_EQ(engine.arrival.status().state, "failed");
  EXPECT_FALSE((*engine.model.lock())->model);
}

TEST_F(Fallback, NearDuplicatesAreFoundByTheirWordsWithoutTheModel) {
  add(node("acme", "a", "Price is 20 dollars", "the monthly plan costs 20 dollars per seat", "2026-01-01T00:00:00Z"));
  add(node("acme", "b", "Price is 20 dollars", "The monthly plan costs 20 dollars per seat.", "2026-02-01T00:00:00Z"));
  add(node("acme", "c", "Hiring plan", "two engineers in spring", "2026-02-02T00:00:00Z"));
  add(node("acme", "w", "Price is 20 dollars", "the monthly plan costs 20 dollars per seat",
           "2026-02-03T00:00:00Z", "work_item"));
  memory::EmbeddingEngine engine(engine_path(), nullptr);
  auto clusters = memory::memory_conflicts(store, engine, std::string("acme"), std::nullopt);
  ASSERT_TRUE(clusters) << clusters.error();
  ASSERT_EQ(clusters->size(), 1u);
  const json c = json((*clusters)[0].to_json());
  EXPECT_EQ(c["node_ids"], json::array({"acme/decision/a", "acme/decision/b"})) << c.dump();
  EXPECT_EQ(c["recall"], "keyword");
  EXPECT_GE(c["max_similarity"].get<double>(), 0.86);

  // Superseding the older one removes the pair, as it does with the model.
  ASSERT_TRUE(memory::memory_supersede(store, "acme", "acme/decision/a", "acme/decision/b", std::nullopt));
  auto after = memory::memory_conflicts(store, engine, std::string("acme"), std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// A failed fetch is retried only after its back-off period, which doubles, whatever the number
// of calls in between; the user's own request skips the wait.
TEST_F(Fallback, AFailedFetchIsRetriedOncePerBackOffPeriod) {
  seed();
  auto attempts = std::make_shared<std::atomic<int>>(0);
  memory::EmbeddingEngine engine(engine_path(), [attempts](const fs::path&)
                                     -> std::expected<std::unique_ptr<memory::LocalModel>, std::string> {
    ++*attempts;
    return std::unexpected(std::string("cannot download: offline"));
  });
  (*engine.model.lock())->background = true;
  ManualClock clock;
  engine.arrival.set_settings({.first_backoff = 30s, .max_backoff = 90s, .clock = clock.fn()});

  auto calls = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto r = memory::semantic_rank(store, engine, {.text = "deploy", .startup_id = "acme"});
      ASSERT_TRUE(r) << r.error();
      ASSERT_FALSE(r->empty());
      EXPECT_EQ((*r)[0].value("_recall", ""), "keyword");
      ASSERT_TRUE(memory::memory_add_node(store, engine, {"acme", "issue", fmt::format("note {}", i)}));
      engine.arrival.wait_idle();
    }
  };
  struct Step {
    std::chrono::milliseconds advance;
    int want_attempts;
  };
  const Step steps[] = {
      {0ms, 1},      // the first need starts one attempt
      {29'999ms, 1}, // inside the 30 s period: none
      {1ms, 2},      // the period is over: one more, the next period 60 s
      {59'000ms, 2},
      {1'000ms, 3},  // then 90 s, the cap
      {89'000ms, 3},
      {1'000ms, 4},
      {90'000ms, 5},  // still 90 s
  };
  for (const auto& s : steps) {
    clock.advance(s.advance);
    calls(5);
    EXPECT_EQ(attempts->load(), s.want_attempts) << "after +" << s.advance.count() << " ms";
  }
  const auto status = engine.arrival.status();
  EXPECT_EQ(status.state, "failed");
  EXPECT_EQ(status.attempts, 5u);
  EXPECT_EQ(status.retry_in_ms, 90'000);
  EXPECT_EQ(status.error, "embedding model load failed: cannot download: offline");

  EXPECT_FALSE(engine.arrival.request(engine, &store));
  EXPECT_TRUE(engine.arrival.request(engine, &store, true));
  engine.arrival.wait_idle();
  EXPECT_EQ(attempts->load(), 6);
}

// Polls `done` for up to a minute.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST_F(Fallback, NoCommandWaitsOnADownloadNorFindsTheModelLockHeld) {
  seed();
  test_support::StallingHub stalling;
  test_support::ScopedEnv to_stall(onnx_model::kModelUrlEnv, stalling.url());
  auto engine = std::make_unique<memory::EmbeddingEngine>(engine_path(), nullptr);

  // The first need starts the fetch; the answer does not wait for it.
  auto first = memory::semantic_rank(store, *engine, {.text = "deploy", .startup_id = "acme"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(eventually([&] {
    const auto s = engine->arrival.status();
    return s.state == "fetching" && s.received_bytes >= test_support::StallingHub::kSent;
  })) << engine->arrival.status().to_json().dump();
  const auto status = engine->arrival.status();
  EXPECT_EQ(status.file, onnx_model::kModelFile);
  EXPECT_EQ(status.total_bytes, test_support::StallingHub::kAnnounced);

  // Everything that needs the model answers while the transfer hangs. Run off this thread so a
  // lock held by the download shows as a failed wait instead of a hung test.
  auto work = std::async(std::launch::async, [&]() -> std::string {
    std::string problems;
    if (!engine->model.lock()) problems += "model lock poisoned; ";
    auto hits = memory::semantic_rank(store, *engine, {.text = "billing", .startup_id = "acme"});
    if (!hits || hits->empty() || (*hits)[0].value("_recall", "") != "keyword")
      problems += "search did not answer from keywords; ";
    auto added = memory::memory_add_node(store, *engine, {"acme", "decision", "Deploy checklist"});
    if (!added || added->find("conflict") != std::string::npos) problems += "add node: " + added.value_or(added.error()) + "; ";
    auto conflicts = memory::memory_conflicts(store, *engine, std::string("acme"), std::nullopt);
    if (!conflicts) problems += "conflicts: " + conflicts.error() + "; ";
    return problems;
  });
  ASSERT_EQ(work.wait_for(60s), std::future_status::ready) << "a command waited on the download";
  EXPECT_EQ(work.get(), "");
  EXPECT_EQ(engine->arrival.status().state, "fetching");
  EXPECT_EQ(engine->arrival.status().attempts, 1u);

  // Going away ends the transfer instead of waiting for it.
  auto gone = std::async(std::launch::async, [&] { engine.reset(); });
  EXPECT_EQ(gone.wait_for(60s), std::future_status::ready);
}

// Once the model is there, the stored nodes' vectors are computed on the arrival's thread,
// recall becomes semantic again and the write-time check finds the restatement.
TEST_F(Fallback, TheArrivedModelFillsInVectorsAndTheWriteTimeCheckResumes) {
  seed();
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto embedded = std::make_shared<std::atomic<std::size_t>>(0);
  auto token = test_support::token_loader(embedded);
  memory::EmbeddingEngine engine(engine_path(), [gate, token](const fs::path& dir)
                                     -> std::expected<std::unique_ptr<memory::LocalModel>, std::string> {
    if (!gate->load()) return std::unexpected(std::string("offline"));
    return token(dir);
  });
  (*engine.model.lock())->background = true;
  engine.arrival.set_settings({.first_backoff = 0ms, .backfill_chunk = 2});

  // Offline: the restatement is stored without a check.
  auto offline = memory::memory_add_node(store, engine, {"acme", "decision", "Banana bread", std::string("bake forty minutes")});
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->find("conflict"), std::string::npos) << *offline;
  engine.arrival.wait_idle();
  EXPECT_EQ(engine.arrival.status().state, "failed");
  EXPECT_EQ(embedded->load(), 0u);

  gate->store(true);
  auto still = memory::semantic_rank(store, engine, {.text = "bread", .startup_id = "acme"});
  ASSERT_TRUE(still);
  ASSERT_FALSE(still->empty());
  EXPECT_EQ((*still)[0].value("_recall", ""), "keyword");  // this call started the arrival
  engine.arrival.wait_idle();
  const auto status = engine.arrival.status();
  EXPECT_EQ(status.state, "ready");
  // Every active stored node, the offline restatement among them, has its vector now.
  const auto active = memory::read_all_active(store);
  EXPECT_EQ(status.backfilled, active.size());
  {
    auto cache = engine.cache.lock();
    for (const auto& n : active) EXPECT_TRUE((*cache)->contains(n["node_id"].get<std::string>())) << n.dump();
  }
  const std::size_t after_fill = embedded->load();

  auto semantic = memory::semantic_rank(store, engine, {.text = "banana bread", .startup_id = "acme"});
  ASSERT_TRUE(semantic) << semantic.error();
  ASSERT_FALSE(semantic->empty());
  EXPECT_FALSE(semantic->front().contains("_recall"));
  EXPECT_EQ(embedded->load(), after_fill + 1) << "only the query is embedded";

  auto again = memory::memory_add_node(store, engine, {"acme", "decision", "Banana bread", std::string("bake forty minutes")});
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("write-time conflict"), std::string::npos) << *again;
  // The fill is done: asking again starts nothing.
  EXPECT_FALSE(engine.arrival.request(engine, &store));
}

// The user is told once what semantic recall needs; the answer says it is a keyword one.
TEST_F(Fallback, TheMemoryQuestionSaysItsRecallAndTellsWhatIsNeededOnce) {
  seed();
  const fs::path agent = home.path() / "claude-stand-in";
  test_support::write_file(agent,
                           "#!/bin/sh\ncat >/dev/null\nprintf '%s' '{\"result\":\"It goes through CI.\"}'\n");
  fs::permissions(agent, fs::perms::owner_all);
  memory::EmbeddingEngine engine(engine_path(), nullptr);
  memory::AgentOptions options{.program = agent.string()};
  std::vector<json> answers;
  for (int i = 0; i < 2; ++i) {
    auto a = memory::memory_answer(store, engine, {.text = "how do we deploy", .startup_id = "acme"}, options);
    ASSERT_TRUE(a) << a.error();
    answers.push_back(*a);
  }
  EXPECT_EQ(answers[0]["recall"], "keyword");
  EXPECT_EQ(answers[0]["answer"], "It goes through CI.");
  EXPECT_EQ(answers[0]["notice"], memory::kSemanticRecallNeeds);
  EXPECT_EQ(answers[1]["recall"], "keyword");
  EXPECT_FALSE(answers[1].contains("notice"));
  EXPECT_NE(std::find(answers[0]["cited_node_ids"].begin(), answers[0]["cited_node_ids"].end(),
                      json("acme/decision/new-deploy")),
            answers[0]["cited_node_ids"].end())
      << answers[0].dump();
}

}  // namespace
}  // namespace memory_fallback_test
