// The embedding engine: text hash, cosine, the cache file, and batch embedding with the
// AI-brain service (a loopback stand-in) first and the in-process model second.
#include "graph/memory.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include "graph/ai_brain.hpp"
#include "support/paths.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace memory_test {
namespace {

using memory::Vector;
using nlohmann::json;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

TEST(TextHash, IsSipHash13OverTheTextAndAnFfByte) {
  EXPECT_EQ(memory::text_hash("abc"), 17224545590736200989ULL);
  EXPECT_EQ(memory::text_hash("abc"), 0xef09e0f4895a251dULL);
  EXPECT_NE(memory::text_hash(""), memory::text_hash(std::string_view("\0", 1)));
  EXPECT_NE(memory::text_hash("abc"), memory::text_hash("abd"));
}

TEST(Cosine, Cases) {
  struct Case {
    Vector a, b;
    float want;
  } cases[] = {
      {{1, 0}, {1, 0, 5}, 1.0f / std::sqrt(26.0f)},
      {{1, 2, 3}, {1, 2, 3}, 1.0f},
      {{1, 0}, {-1, 0}, -1.0f},
      {{}, {1, 2}, 0.0f},
      {{1, 2}, {}, 0.0f},
      {{0, 0}, {1, 2}, 0.0f},
      {{1, 2}, {0, 0, 0}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(memory::cosine(c.a, c.b), c.want);
}

TEST(CacheLine, HasFixedKeyOrderAndExactFloats) {
  const Vector v{0.1f, -3.4028235e38f, 1e-45f, 0.0f};
  const std::string line = memory::cache_line("s/k/1", 18446744073709551615ULL, v);
  EXPECT_TRUE(line.starts_with(
      R"({"hash":18446744073709551615,"model":"paraphrase-multilingual-MiniLM-L12-v2@384","node_id":"s/k/1","vec":[)"))
      << line;
  const auto j = json::parse(line);
  ASSERT_EQ(j["vec"].size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(j["vec"][i].get<float>(), v[i]);
}

class Engine : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.path() / "graph" / "embeddings.jsonl"; }
  TempHome home;
};

TEST_F(Engine, DefaultPathIsInTheGraphFolderAndTouchesNothing) {
  memory::EmbeddingEngine engine;
  EXPECT_EQ(engine.path, paths::app_dir() / "graph" / "embeddings.jsonl");
  EXPECT_FALSE(std::filesystem::exists(paths::app_dir()));
}

TEST_F(Engine, PersistedVectorsHydrateInANewEngine) {
  const Vector v{0.1f, 0.2f, 1.0f / 3.0f};
  {
    memory::EmbeddingEngine engine(file(), nullptr);
    engine.persist_one("a/b/1", 42, v);
    engine.persist_one("a/b/1", 43, {9.0f});  // a text change: the later line wins
    engine.persist_one("a/b/2", 7, v);
  }
  memory::EmbeddingEngine fresh(file(), nullptr);
  fresh.hydrate();
  auto cache = fresh.cache.lock();
  ASSERT_TRUE(cache);
  ASSERT_EQ((*cache)->size(), 2u);
  EXPECT_EQ((**cache)["a/b/1"].hash, 43u);
  EXPECT_EQ((**cache)["a/b/1"].vec, Vector{9.0f});
  EXPECT_EQ((**cache)["a/b/2"].vec, v);
}

TEST_F(Engine, HydrateSkipsBadLinesOneByOne) {
  const std::string key = memory::kModelKey;
  auto line = [&](std::string hash, std::string model, std::string id, std::string vec) {
    return fmt::format(R"({{"hash":{},"model":{},"node_id":{},"vec":{}}})", hash, model, id, vec);
  };
  std::string text;
  text += line("1", "\"" + key + "\"", "\"ok\"", "[1,2]") + "\r\n";
  text += "not json\n\n";
  text += line("2", "\"other@384\"", "\"other-model\"", "[1]") + "\n";
  text += line("-1", "\"" + key + "\"", "\"negative\"", "[1]") + "\n";
  text += line("1.5", "\"" + key + "\"", "\"fraction\"", "[1]") + "\n";
  text += line("18446744073709551616", "\"" + key + "\"", "\"too-big\"", "[1]") + "\n";
  text += line("3", "\"" + key + "\"", "\"not-array\"", "{}") + "\n";
  text += line("4", "\"" + key + "\"", "5", "[1]") + "\n";
  text += line("5", "\"" + key + "\"", "\"with-string\"", R"([1,"x",2])") + "\n";
  text += R"({"hash":6,"model":")" + key + R"(","node_id":"torn","vec":[1,)";  // torn last line
  write_file(file(), text);
  memory::EmbeddingEngine engine(file(), nullptr);
  engine.hydrate();
  auto cache = engine.cache.lock();
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)->size(), 2u);
  EXPECT_EQ((**cache)["ok"].vec, (Vector{1, 2}));
  EXPECT_EQ((**cache)["ok"].hash, 1u);
  EXPECT_EQ((**cache)["with-string"].vec, (Vector{1, 2}));
}

// The cache is read with simdjson; every line must come out as the nlohmann reading the
// file was written for gives it (the reference below is that reading, kept as it was).
TEST_F(Engine, HydrateReadsEveryLineAsTheReferenceReadingDoes) {
  const std::string key = memory::kModelKey;
  auto reference = [&](std::string_view line, std::map<std::string, memory::CachedEmbed>& out) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    const auto m = j.find("model"), id = j.find("node_id"), h = j.find("hash"), v = j.find("vec");
    if (m == j.end() || !m->is_string() || m->get<std::string>() != key) return;
    if (id == j.end() || !id->is_string()) return;
    if (h == j.end() ||
        !(h->is_number_unsigned() || (h->is_number_integer() && h->get<std::int64_t>() >= 0)))
      return;
    if (v == j.end() || !v->is_array()) return;
    memory::CachedEmbed e{h->get<std::uint64_t>(), {}};
    for (const auto& x : *v)
      if (x.is_number()) e.vec.push_back(x.get<float>());
    out[id->get<std::string>()] = std::move(e);
  };
  const std::string m = "\"model\":\"" + key + "\"";
  const std::vector<std::string> lines = {
      "{\"hash\":1," + m + ",\"node_id\":\"plain\",\"vec\":[0.1,-2.5e-3,1e38,3.4028235e38,7]}",
      "  {\"vec\":[1],\"node_id\":\"reordered\",\"hash\":0," + m + "}  ",
      "{\"hash\":2," + m + ",\"node_id\":\"dup\",\"node_id\":\"dup-last\",\"vec\":[1],\"vec\":[2,3]}",
      "{\"hash\":3," + m + ",\"hash\":-3,\"node_id\":\"dup-hash\",\"vec\":[1]}",
      "{\"hash\":4," + m + ",\"node_id\":\"mixed\",\"vec\":[null,true,1,\"2\",[3],{},-9223372036854775808,18446744073709551615,1e-50]}",
      "{\"hash\":9223372036854775808," + m + ",\"node_id\":\"big-hash\",\"vec\":[]}",
      "{\"hash\":5," + m + ",\"node_id\":\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00\",\"vec\":[1]}",
      "{\"hash\":6," + m + ",\"node_id\":\"bad-utf8-\xff\",\"vec\":[1]}",
      "{\"hash\":7," + m + ",\"node_id\":\"trailing\",\"vec\":[1]} x",
      "{\"hash\":8," + m + ",\"node_id\":\"two\",\"vec\":[1]}{\"hash\":9}",
      "{\"hash\":10,\"model\":null,\"node_id\":\"null-model\",\"vec\":[1]}",
      "{\"hash\":11," + m + ",\"node_id\":\"nested\",\"vec\":[1],\"extra\":{\"a\":[[[]]]}}",
      "[1,2,3]",
      "\"just a string\"",
      "{\"hash\":12," + m + ",\"node_id\":\"huge-component\",\"vec\":[1e400]}",
      "{\"hash\":13," + m + ",\"node_id\":\"plain\",\"vec\":[4]}",  // a later line wins
  };
  std::string text;
  std::map<std::string, memory::CachedEmbed> want;
  for (const auto& l : lines) {
    text += l + "\n";
    reference(l, want);
  }
  write_file(file(), text);
  memory::EmbeddingEngine engine(file(), nullptr);
  engine.hydrate();
  auto cache = engine.cache.lock();
  ASSERT_TRUE(cache);
  std::map<std::string, memory::CachedEmbed> got((*cache)->begin(), (*cache)->end());
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [id, e] : want) {
    ASSERT_TRUE(got.contains(id)) << id;
    EXPECT_EQ(got[id].hash, e.hash) << id;
    EXPECT_EQ(got[id].vec, e.vec) << id;
  }
}

TEST_F(Engine, HydrateReadsTheFileOncePerProcess) {
  memory::EmbeddingEngine engine(file(), nullptr);
  engine.hydrate();  // no file yet
  engine.persist_one("late", 1, {1});
  engine.hydrate();
  EXPECT_TRUE((*engine.cache.lock())->empty());
  EXPECT_TRUE(**engine.hydrated.lock());
}

TEST_F(Engine, PersistFailureIsLoggedNotFatal) {
  write_file(home.path() / "blocker", "a file, not a folder");
  memory::EmbeddingEngine engine(home.path() / "blocker" / "embeddings.jsonl", nullptr);
  engine.persist_one("x", 1, {1});  // must neither throw nor crash
  EXPECT_FALSE(std::filesystem::exists(home.path() / "blocker" / "embeddings.jsonl"));
}

// A service stand-in for /embed that counts requests and answers a set body.
class EmbedService {
 public:
  EmbedService() {
    server_.Post("/embed", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++requests_;
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto s = ai_brain::settings();
    s.port = static_cast<std::uint16_t>(port_);
    ai_brain::set_settings(s);
  }
  ~EmbedService() {
    server_.stop();
    thread_.join();
  }
  void answer(std::string body) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(body);
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string answer_ = R"({"vectors":[]})";
  int requests_ = 0;
};

// A deterministic model: component 0 is the text's length, the rest are 1.
class FakeModel : public memory::LocalModel {
 public:
  std::expected<std::vector<Vector>, std::string> embed(const std::vector<std::string>& texts) override {
    std::vector<Vector> out;
    for (const auto& t : texts) {
      Vector v(memory::kDimensions, 1.0f);
      v[0] = static_cast<float>(t.size());
      out.push_back(std::move(v));
    }
    return out;
  }
};

json vectors_of(std::size_t count, std::size_t dims, float value = 0.5f) {
  json vs = json::array();
  for (std::size_t i = 0; i < count; ++i) vs.push_back(std::vector<float>(dims, value));
  return {{"vectors", vs}};
}

class Batch : public Engine {
 protected:
  int loads = 0;
  memory::ModelSlot slot{nullptr, [this](const std::filesystem::path& dir)
                             -> std::expected<std::unique_ptr<memory::LocalModel>, std::string> {
                           ++loads;
                           EXPECT_EQ(dir, paths::app_dir() / "models");
                           return std::make_unique<FakeModel>();
                         }};
  EmbedService service;
};

TEST_F(Batch, EmptyListContactsNothing) {
  EXPECT_EQ(memory::embed_batch(slot, {}).value().size(), 0u);
  EXPECT_EQ(service.requests(), 0);
  EXPECT_EQ(loads, 0);
}

TEST_F(Batch, CompleteServiceAnswerIsUsedAsItComes) {
  service.answer(vectors_of(2, memory::kDimensions, 0.25f).dump());
  auto v = memory::embed_batch(slot, {"a", "bb"});
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[1][0], 0.25f);
  EXPECT_EQ(loads, 0);
}

TEST_F(Batch, UnusableServiceAnswersFallBackToTheLocalModel) {
  json bad_value = vectors_of(2, memory::kDimensions);
  bad_value["vectors"][1][5] = 1e300;  // not a finite float
  const std::string answers[] = {
      R"({"vectors":[]})",                                   // what the stand-in answers
      vectors_of(1, memory::kDimensions).dump(),             // fewer vectors than texts
      vectors_of(2, 3).dump(),                               // wrong dimension
      bad_value.dump(),
      "not json",
  };
  for (const auto& answer : answers) {
    service.answer(answer);
    auto v = memory::embed_batch(slot, {"a", "bbb"});
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0][0], 1.0f) << answer;
    EXPECT_EQ((*v)[1][0], 3.0f) << answer;
  }
  EXPECT_EQ(loads, 1);  // loaded once, then kept
}

TEST_F(Batch, LoadFailureLeavesTheSlotEmptyForALaterTry) {
  int attempts = 0;
  memory::ModelSlot failing{nullptr, [&](const std::filesystem::path&)
                                -> std::expected<std::unique_ptr<memory::LocalModel>, std::string> {
                              if (++attempts == 1) return std::unexpected(std::string("no files"));
                              return std::make_unique<FakeModel>();
                            }};
  auto first = memory::embed_batch(failing, {"a"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "embedding model load failed: no files");
  EXPECT_FALSE(failing.model);
  EXPECT_TRUE(memory::embed_batch(failing, {"a"}));
  EXPECT_EQ(attempts, 2);
}

TEST_F(Batch, TheBuiltInLoaderReportsAModelItCannotFetch) {
  // Nothing listens there: the built-in loader's download fails without leaving the machine.
  test_support::ScopedEnv hub("PLORIN_EMBEDDING_MODEL_URL",
                              "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()));
  // A caller never downloads: without the files the batch is "not ready" at once.
  memory::ModelSlot builtin;
  auto v = memory::embed_batch(builtin, {"a"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), memory::kModelNotReady);
  EXPECT_FALSE(builtin.model);
  // The arrival's attempt names the download that failed.
  memory::EmbeddingEngine engine(file(), nullptr);
  ASSERT_TRUE(engine.arrival.request(engine, nullptr));
  engine.arrival.wait_idle();
  const auto status = engine.arrival.status();
  EXPECT_EQ(status.state, "failed");
  EXPECT_TRUE(status.error.starts_with("embedding model load failed: cannot download http://127.0.0.1:"))
      << status.error;
  EXPECT_FALSE((*engine.model.lock())->model);
}

TEST_F(Batch, ModelErrorIsReported) {
  struct Broken : memory::LocalModel {
    std::expected<std::vector<Vector>, std::string> embed(const std::vector<std::string>&) override {
      return std::unexpected(std::string("tensor shape"));
    }
  };
  memory::ModelSlot broken{std::make_unique<Broken>(), nullptr};
  EXPECT_EQ(memory::embed_batch(broken, {"a"}).error(), "embed failed: tensor shape");
}

}  // namespace
}  // namespace memory_test
