// Near-duplicate scans without the embedding model (shared words) and with it (the model's
// vectors only), and the mode the command's answer names.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "graph/ai_brain.hpp"
#include "graph/memory_recall.hpp"
#include "graph/onnx_model.hpp"
#include "support/events.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace memory_conflicts_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json memory_node(const std::string& startup, const std::string& suffix, const std::string& title,
                 const std::string& body = "") {
  json n = {{"schema_version", 1},
            {"node_id", startup + "/decision/" + suffix},
            {"startup_id", startup},
            {"node_type", "decision"},
            {"provenance", "confirmed"},
            {"created_at", "2026-03-0" + suffix + "T10:00:00Z"},
            {"title", title},
            {"evidence", {{"source", "agent"}}}};  // as a memory added by hand is stored
  if (!body.empty()) n["body"] = body;
  return n;
}

// A model whose vectors are its own: every text the same direction, or every text its own.
class FixedModel : public memory::LocalModel {
 public:
  explicit FixedModel(bool alike) : alike_(alike) {}
  std::expected<std::vector<memory::Vector>, std::string> embed(
      const std::vector<std::string>& texts) override {
    std::vector<memory::Vector> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      memory::Vector v(memory::kDimensions, 0.0f);
      v[alike_ ? 0 : (next_++ % memory::kDimensions)] = 1.0f;
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  bool alike_;
  std::size_t next_ = 0;
};

memory::ModelLoader fixed_loader(bool alike) {
  return [alike](const fs::path&) -> std::expected<std::unique_ptr<memory::LocalModel>, std::string> {
    return std::make_unique<FixedModel>(alike);
  };
}

struct Pair {
  const char* what;
  const char* title_a;
  const char* body_a;
  const char* title_b;
  const char* body_b;
  bool flagged;     // by shared words
  double similarity;  // of the pair, when flagged
};

// One startup per case, so each scan sees exactly its pair.
const Pair kPairs[] = {
    {"eight words, one swapped", "Ship the mobile app before our March fair", "",
     "Ship the mobile app before our April fair", "", true, 0.875},
    {"twelve words, one swapped", "We will launch the public beta in March with three pilot customers", "",
     "We will launch the public beta in April with three pilot customers", "", true, 0.917},
    // The swapped word named in the title and again in the body: the form the conflicts
    // screen's own add makes.
    {"twelve words with a title restating the swapped one", "Use Postgres",
     "We use Postgres for the main database of the billing service", "Use MySQL",
     "We use MySQL for the main database of the billing service", true, 0.9},
    {"thirty words, one swapped", "Release process",
     "Every build goes out on Friday afternoon after the full test run passes on main, once "
     "support has read our change notes for customers in Europe and Asia today",
     "Release process",
     "Every build goes out on Thursday afternoon after the full test run passes on main, once "
     "support has read our change notes for customers in Europe and Asia today",
     true, 0.967},
    {"Korean, eight words, one swapped", "우리는 삼월에 세 명의 파일럿 고객과 베타를 출시한다", "",
     "우리는 사월에 세 명의 파일럿 고객과 베타를 출시한다", "", true, 0.875},
    {"letter case and punctuation do not make words differ", "Deploy the API gateway behind the load balancer, Friday.", "",
     "deploy the api gateway behind the LOAD balancer - friday", "", true, 1.0},
    {"two unrelated memories", "We will launch the public beta in March with three pilot customers", "",
     "Banana bread needs forty minutes in a hot oven before it cools", "", false, 0},
    {"seven words, one swapped", "Ship the mobile app before March fair", "",
     "Ship the mobile app before April fair", "", false, 0},
    {"four words, one swapped", "Price is 49 dollars", "", "Price is 59 dollars", "", false, 0},
};

class Conflicts : public ::testing::Test {
 protected:
  Conflicts() {
    auto s = ai_brain::settings();
    saved_ = s;
    s.port = test_support::unused_loopback_port();  // no AI brain answers
    ai_brain::set_settings(s);
    for (std::size_t i = 0; i < std::size(kPairs); ++i) {
      const Pair& p = kPairs[i];
      add(memory_node(startup(i), "1", p.title_a, p.body_a));
      add(memory_node(startup(i), "2", p.title_b, p.body_b));
    }
  }
  ~Conflicts() override { ai_brain::set_settings(saved_); }

  static std::string startup(std::size_t i) { return "case" + std::to_string(i); }
  void add(const json& n) {
    auto appended = store.append(n["startup_id"], n);
    ASSERT_TRUE(appended) << n.dump() << ": " << appended.error();
  }
  fs::path cache(const char* name) const { return store.root() / name; }

  test_support::TempHome home;
  // The built-in loader would fetch the model from here: nothing listens.
  test_support::ScopedEnv hub{onnx_model::kModelUrlEnv,
                              "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port())};
  ai_brain::Settings saved_;
  capture::GraphStore store;
};

TEST_F(Conflicts, WithoutTheModelOneSwappedWordFlagsTextsOfEightWordsOrMore) {
  memory::EmbeddingEngine engine(cache("keyword.jsonl"), nullptr);  // built-in model, not on disk
  for (std::size_t i = 0; i < std::size(kPairs); ++i) {
    const Pair& p = kPairs[i];
    SCOPED_TRACE(p.what);
    bool keyword = false;
    auto clusters = memory::memory_conflicts(store, engine, startup(i), std::nullopt, keyword);
    ASSERT_TRUE(clusters) << clusters.error();
    EXPECT_TRUE(keyword);
    if (!p.flagged) {
      EXPECT_TRUE(clusters->empty()) << json((*clusters)[0].to_json()).dump();
      continue;
    }
    ASSERT_EQ(clusters->size(), 1u);
    const auto& c = (*clusters)[0];
    EXPECT_EQ(c.node_ids, (std::vector<std::string>{startup(i) + "/decision/1", startup(i) + "/decision/2"}));
    EXPECT_EQ(c.recall, "keyword");
    EXPECT_NEAR(c.max_similarity, p.similarity, 0.0005);
  }
  engine.arrival.wait_idle();
  // Nothing was embedded, and no word set stands in for a vector in the cache.
  EXPECT_TRUE((*engine.cache.lock())->empty());
  EXPECT_FALSE(fs::exists(cache("keyword.jsonl")));
}

// With the model the scan goes by its vectors alone: a model that finds every text alike flags
// every pair, the unrelated and the short ones too; one that finds none alike flags none.
TEST_F(Conflicts, WithTheModelOnlyItsVectorsDecide) {
  for (const bool alike : {true, false}) {
    SCOPED_TRACE(alike ? "alike" : "apart");
    memory::EmbeddingEngine engine(cache(alike ? "alike.jsonl" : "apart.jsonl"), fixed_loader(alike));
    for (std::size_t i = 0; i < std::size(kPairs); ++i) {
      SCOPED_TRACE(kPairs[i].what);
      bool keyword = true;
      auto clusters = memory::memory_conflicts(store, engine, startup(i), std::nullopt, keyword);
      ASSERT_TRUE(clusters) << clusters.error();
      EXPECT_FALSE(keyword);
      ASSERT_EQ(clusters->size(), alike ? 1u : 0u);
      if (alike) {
        EXPECT_EQ((*clusters)[0].recall, "");
        EXPECT_EQ((*clusters)[0].max_similarity, 1.0);
        EXPECT_FALSE(json((*clusters)[0].to_json()).contains("recall"));
      }
    }
  }
}

TEST(KeywordSets, DistinctWordsAndTheirCosine) {
  const json a = {{"title", "Use Postgres"}, {"body", "we use postgres, for billing"}};
  const auto words = memory::keyword_set(a);
  EXPECT_EQ(words.size(), 5u);  // use, postgres, we, for, billing: each once
  const json b = {{"title", "billing"}, {"body", "USE Postgres for WE"}};
  EXPECT_EQ(memory::keyword_set(b), words);
  EXPECT_EQ(memory::keyword_similarity(words, words), 1.0f);
  EXPECT_EQ(memory::keyword_similarity(words, {}), 0.0f);
  EXPECT_EQ(memory::keyword_similarity({}, {}), 0.0f);
  EXPECT_TRUE(memory::keyword_set(json{{"title", " -- ,, "}}).empty());
}

// The command as the page calls it, on one engine.
struct CommandOn {
  CommandOn(capture::GraphStore& store, memory::EmbeddingEngine& engine) {
    states.manage(std::shared_ptr<capture::GraphStore>(&store, [](auto*) {}));
    states.manage(std::shared_ptr<memory::EmbeddingEngine>(&engine, [](auto*) {}));
  }
  commands::Reply call(const json& args) {
    return table.find("memory_conflicts")->wrapper(commands::Call{"memory_conflicts", args, app});
  }
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  commands::CommandTable table;
};

// The answer stays the list of clusters unless the mode is asked for; then it names the mode,
// also when no cluster carries the mark (no pair, or fewer than two memories).
TEST_F(Conflicts, TheCommandNamesTheModeWhenAsked) {
  struct Case {
    bool model;
    json args;
    json want;  // the answer, each cluster reduced to its ids
  };
  const json pair = json::array({json::array({"case0/decision/1", "case0/decision/2"})});
  const Case cases[] = {
      {false, {{"startupId", "case0"}}, pair},
      {false, {{"startupId", "case0"}, {"withMode", false}}, pair},
      {false, {{"startupId", "case0"}, {"withMode", true}}, {{"clusters", pair}, {"mode", "keyword"}}},
      {false, {{"startupId", "case6"}, {"withMode", true}}, {{"clusters", json::array()}, {"mode", "keyword"}}},
      {false, {{"startupId", "nobody"}, {"withMode", true}}, {{"clusters", json::array()}, {"mode", "keyword"}}},
      {true, {{"startupId", "case0"}}, pair},
      {true, {{"startupId", "case0"}, {"withMode", true}}, {{"clusters", pair}, {"mode", "semantic"}}},
      {true, {{"startupId", "nobody"}, {"withMode", true}}, {{"clusters", json::array()}, {"mode", "semantic"}}},
  };
  memory::EmbeddingEngine keyword(cache("keyword.jsonl"), nullptr);
  memory::EmbeddingEngine model(cache("model.jsonl"), fixed_loader(true));
  CommandOn without(store, keyword), with(store, model);
  for (const auto& c : cases) {
    SCOPED_TRACE((c.model ? "model " : "no model ") + c.args.dump());
    auto r = (c.model ? with : without).call(c.args);
    ASSERT_TRUE(r) << r.error();
    json got = *r;
    json& clusters = got.is_object() ? got["clusters"] : got;
    for (auto& cl : clusters) cl = cl["node_ids"];
    EXPECT_EQ(got, c.want);
  }
  auto bad = without.call({{"withMode", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("withMode"), std::string::npos) << bad.error();
  keyword.arrival.wait_idle();
}

}  // namespace
}  // namespace memory_conflicts_test
