// The in-process embedding model: ONNX Runtime loaded with dlopen, the SentencePiece tokenizer
// with XLM-R ids, pooling, and the model files downloaded once from a loopback stand-in.
#include "graph/onnx_model.hpp"

#include <cmath>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "graph/ai_brain.hpp"
#include "support/env_support.hpp"
#include "graph/memory.hpp"
#include "support/paths.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"
#include "support/tiny_model.hpp"

namespace onnx_model_test {
namespace {

namespace fs = std::filesystem;
using memory::Vector;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TempHome;
using test_support::write_file;

double norm(const Vector& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

std::string words(std::size_t n) {
  static const char* pool[] = {"graph", "store", "memory", "recall", "bread", "snow", "river"};
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? " " : "") + pool[i % 7];
  return s;
}

// One model generated per program; each test gets its own copy of the files.
class TinyModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = tiny_model::generate(dir.path());
    ASSERT_TRUE(made) << made.error();
  }
  std::unique_ptr<memory::LocalModel> load() {
    auto m = onnx_model::load(dir.path());
    EXPECT_TRUE(m) << m.error();
    return m ? std::move(*m) : nullptr;
  }
  TempDir dir;
};

// --- runtime -------------------------------------------------------------------------------

TEST(Runtime, CandidatesAreTheVariableAloneOrBesideTheProgram) {
  {
    ScopedEnv lib(onnx_model::kRuntimeLibEnv, "/opt/ort/libonnxruntime.so.1.30");
    EXPECT_EQ(onnx_model::runtime_candidates(), std::vector<fs::path>{"/opt/ort/libonnxruntime.so.1.30"});
  }
  ScopedEnv unset(onnx_model::kRuntimeLibEnv, std::nullopt);
  const auto c = onnx_model::runtime_candidates();
  ASSERT_FALSE(c.empty());
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(c.front(), exe.parent_path().parent_path() / "lib" / "plorin" / "libonnxruntime.so");
}

TEST(Runtime, LoadsTheFetchedLibraryAndServesOurApiVersion) {
  ASSERT_TRUE(onnx_model::load_runtime()) << onnx_model::load_runtime().error();
  EXPECT_TRUE(onnx_model::load_runtime());  // once loaded, kept
  // The build copy, whichever candidate load_runtime took.
  std::string version;
  for (const auto& c : onnx_model::runtime_candidates())
    if (fs::exists(c)) {
      auto v = onnx_model::probe_runtime(c);
      ASSERT_TRUE(v) << v.error();
      version = *v;
      break;
    }
  EXPECT_TRUE(version.starts_with("1.")) << version;
}

// In a fresh process (the runtime, once loaded, is kept): a library named by the variable is
// the only one tried, and its failure is the answer.
TEST(RuntimeDeathTest, ANamedLibraryIsTheOnlyOneTried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv(onnx_model::kRuntimeLibEnv, "/nonexistent/libonnxruntime.so", 1);
        auto r = onnx_model::load_runtime();
        std::fprintf(stderr, "%s\n", r ? "loaded" : r.error().c_str());
        std::_Exit(r ? 0 : 3);
      },
      ::testing::ExitedWithCode(3), "cannot load /nonexistent/libonnxruntime.so");
}

// Stand-ins for the library: a file that is no library, a library without the entry point,
// and an ONNX Runtime older than our headers (its GetApi answers null for our version).
TEST(Runtime, ProbeRefusesWhatIsNotAUsableRuntime) {
  TempDir dir;
  write_file(dir.path() / "garbage.so", "not an ELF file");
  write_file(dir.path() / "old.c", R"(
#include <stddef.h>
#include <stdint.h>
typedef struct { const void* (*get_api)(uint32_t); const char* (*version)(void); } Base;
static int api;
static const void* get_api(uint32_t v) { return v <= 10 ? (const void*)&api : NULL; }
static const char* version(void) { return "1.10.0"; }
static const Base base = {get_api, version};
const Base* OrtGetApiBase(void) { return &base; }
)");
  write_file(dir.path() / "other.c", "int not_onnxruntime(void) { return 1; }\n");
  for (const char* name : {"old", "other"}) {
    auto cc = env_support::run(env_support::child_spec(
        {"cc", "-shared", "-fPIC", "-o", (dir.path() / (std::string(name) + ".so")).string(),
         (dir.path() / (std::string(name) + ".c")).string()}));
    ASSERT_TRUE(cc && cc->success()) << (cc ? cc->err : cc.error());
  }
  struct Case {
    std::string file, want;
  } cases[] = {
      {"missing.so", "cannot load"},
      {"garbage.so", "cannot load"},
      {"other.so", "is not ONNX Runtime (no OrtGetApiBase)"},
      {"old.so", "ONNX Runtime 1.10.0 at " + (dir.path() / "old.so").string() +
                     " does not serve API version " + std::to_string(onnx_model::api_version())},
  };
  for (const auto& c : cases) {
    auto r = onnx_model::probe_runtime(dir.path() / c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
}

// --- tokenizer -----------------------------------------------------------------------------

class Tokens : public TinyModel {
 protected:
  void SetUp() override {
    TinyModel::SetUp();
    auto t = onnx_model::Tokenizer::load(dir.path() / onnx_model::kTokenizerFile);
    ASSERT_TRUE(t) << t.error();
    tok.emplace(std::move(*t));
  }
  // SentencePiece's own ids for `text`, from its command-line encoder.
  std::vector<int> spm_ids(const std::string& text) {
    env_support::RunOptions options;
    options.stdin_data = text + "\n";
    auto run = env_support::run(
        env_support::child_spec({"spm_encode",
                                 "--model=" + (dir.path() / onnx_model::kTokenizerFile).string(),
                                 "--output_format=id"}),
        options);
    EXPECT_TRUE(run && run->success());
    std::vector<int> ids;
    std::istringstream in(run ? run->out : "");
    for (int id; in >> id;) ids.push_back(id);
    return ids;
  }
  std::optional<onnx_model::Tokenizer> tok;
};

TEST_F(Tokens, FollowXlmRobertaIdsAroundSentencePiece) {
  EXPECT_EQ(tok->encode(""), (std::vector<std::int64_t>{0, 2}));
  for (const std::string text : {"the graph store keeps every node", "zebra 漢字 banana", "a  b"}) {
    const auto spm = spm_ids(text);
    ASSERT_FALSE(spm.empty());
    std::vector<std::int64_t> want{0};
    for (int id : spm) want.push_back(id == 0 ? 3 : id + 1);  // SentencePiece's <unk> is 0
    want.push_back(2);
    EXPECT_EQ(tok->encode(text), want) << text;
  }
  // Letters the corpus never had are unknown.
  const auto unknown = tok->encode("漢");
  EXPECT_NE(std::find(unknown.begin(), unknown.end(), onnx_model::kUnkId), unknown.end());
}

TEST_F(Tokens, LongTextsAreCutAt512WithTheEndMarkerKept) {
  const auto ids = tok->encode(words(2000));
  ASSERT_EQ(ids.size(), onnx_model::kMaxTokens);
  EXPECT_EQ(ids.front(), onnx_model::kBosId);
  EXPECT_EQ(ids.back(), onnx_model::kEosId);
  EXPECT_EQ(tok->encode(words(2000) + " more"), ids);
}

TEST_F(Tokens, InvalidUtf8IsReplacedNotRejected) {
  EXPECT_EQ(tok->encode("graph \xff store"), tok->encode("graph \xEF\xBF\xBD store"));
}

// --- model ---------------------------------------------------------------------------------

TEST_F(TinyModel, VectorsHave384UnitLengthComponents) {
  auto model = load();
  ASSERT_TRUE(model);
  auto v = model->embed({"", "graph", words(40), words(3000), "漢字"});
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 5u);
  for (const auto& x : *v) {
    ASSERT_EQ(x.size(), memory::kDimensions);
    EXPECT_NEAR(norm(x), 1.0, 1e-5);
  }
}

TEST_F(TinyModel, SameTextSameVector) {
  auto model = load();
  ASSERT_TRUE(model);
  auto a = model->embed({"memory recall compares texts", "other", "memory recall compares texts"});
  auto b = model->embed({"memory recall compares texts"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0], (*a)[2]);
  EXPECT_EQ((*a)[0], (*b)[0]);
}

// Texts of every length in one call (more than one inference run, each padded to its longest)
// against each text alone: the padding must not reach a vector, and each answer its own text.
TEST_F(TinyModel, APaddedBatchEqualsSingleTexts) {
  auto model = load();
  ASSERT_TRUE(model);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < onnx_model::kRunBatch * 2 + 5; ++i) texts.push_back(words((i * 7) % 60));
  texts.push_back(words(900));  // cut at 512 tokens
  auto together = model->embed(texts);
  ASSERT_TRUE(together) << together.error();
  ASSERT_EQ(together->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto alone = model->embed({texts[i]});
    ASSERT_TRUE(alone);
    for (std::size_t d = 0; d < memory::kDimensions; ++d)
      ASSERT_NEAR((*together)[i][d], (*alone)[0][d], 1e-6) << "text " << i << " component " << d;
  }
}

TEST_F(TinyModel, SharedWordsScoreAboveUnrelatedTexts) {
  auto model = load();
  ASSERT_TRUE(model);
  auto v = model->embed({"the graph store keeps nodes", "graph store nodes",
                         "bake the banana bread", "snow covers the valleys"});
  ASSERT_TRUE(v);
  const float related = memory::cosine((*v)[0], (*v)[1]);
  const float unrelated = memory::cosine((*v)[1], (*v)[2]);
  EXPECT_GT(related, 0.5f);
  EXPECT_LT(unrelated, 0.3f);
  EXPECT_LT(memory::cosine((*v)[2], (*v)[3]), 0.5f);  // only "the" in common
}

// Feeding an input the graph does not declare is an error in ONNX Runtime: a model without
// token_type_ids must still embed, and give the same vectors (type 0 adds nothing).
TEST_F(TinyModel, TokenTypeIdsAreFedOnlyWhenDeclared) {
  TempDir plain;
  ASSERT_TRUE(tiny_model::generate(plain.path(), {.token_type_ids = false}));
  auto without = onnx_model::load(plain.path());
  ASSERT_TRUE(without) << without.error();
  auto with = load();
  ASSERT_TRUE(with);
  auto a = (*without)->embed({"graph store", "snow"});
  auto b = with->embed({"graph store", "snow"});
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
}

TEST_F(TinyModel, BrokenFilesAreNamedInTheError) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> spoil;
    std::string want;
  } cases[] = {
      {"no model", [](const fs::path& d) { fs::remove(d / onnx_model::kModelFile); },
       "model.onnx is missing"},
      {"no tokenizer", [](const fs::path& d) { fs::remove(d / onnx_model::kTokenizerFile); },
       "sentencepiece.bpe.model is missing"},
      {"corrupt model",
       [](const fs::path& d) { write_file(d / onnx_model::kModelFile, "\x08\x07garbage, not protobuf"); },
       "cannot load model " + (dir.path() / onnx_model::kModelFile).string()},
      {"truncated model",
       [](const fs::path& d) {
         const auto bytes = read_file(d / onnx_model::kModelFile);
         write_file(d / onnx_model::kModelFile, bytes.substr(0, bytes.size() / 2));
       },
       "cannot load model "},
      {"corrupt tokenizer",
       [](const fs::path& d) { write_file(d / onnx_model::kTokenizerFile, "not a sentencepiece model"); },
       "cannot read tokenizer "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tiny_model::generate(dir.path()));
    c.spoil(dir.path());
    auto m = onnx_model::load(dir.path());
    ASSERT_FALSE(m) << c.label;
    EXPECT_NE(m.error().find(c.want), std::string::npos) << c.label << ": " << m.error();
  }
}

// --- download and the built-in loader --------------------------------------------------------

// The model hub's stand-in: serves the tiny model's files under their remote paths, counts
// requests, and can refuse, cut a transfer short or serve junk for the model.
class Hub {
 public:
  enum class Mode { Serve, NotFound, CutShort, Junk };

  explicit Hub(const fs::path& files) {
    for (const auto& f : onnx_model::kRemoteFiles)
      bodies_["/" + std::string(f.remote)] = read_file(files / f.local);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      paths_.push_back(req.path);
      auto it = bodies_.find(req.path);
      if (it == bodies_.end() || mode_ == Mode::NotFound) {
        res.status = 404;
        return;
      }
      if (mode_ == Mode::Junk && req.path == "/onnx/model.onnx") {
        res.set_content("<html>not a model</html>", "text/html");
        return;
      }
      if (mode_ == Mode::CutShort) {
        // Announces the whole length, sends half, then drops the connection.
        const std::string half = it->second.substr(0, it->second.size() / 2);
        res.set_content_provider(it->second.size(), "application/octet-stream",
                                 [half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= half.size()) return false;
                                   sink.write(half.data() + offset, half.size() - offset);
                                   return true;
                                 });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Hub() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void mode(Mode m) {
    std::lock_guard lock(mutex_);
    mode_ = m;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  const std::string& body(const std::string& path) { return bodies_.at(path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  Mode mode_ = Mode::Serve;
  std::vector<std::string> paths_;
};

// The files the hub serves, generated before the hub starts.
fs::path served_files() {
  static TempDir dir;
  static const bool made = tiny_model::generate(dir.path()).has_value();
  EXPECT_TRUE(made);
  return dir.path();
}

class Download : public ::testing::Test {
 protected:
  Download() : hub(served_files()), url(onnx_model::kModelUrlEnv, hub.url() + "/") {
    // No AI-brain service answers, so every batch goes to the in-process model.
    auto s = ai_brain::settings();
    s.port = test_support::unused_loopback_port();
    ai_brain::set_settings(s);
  }
  fs::path folder() const { return memory::model_folder(paths::app_dir() / "models"); }
  // Files in the model folder other than the model's own (temporary files left behind).
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) {
      const auto name = e.path().filename().string();
      if (name != onnx_model::kModelFile && name != onnx_model::kTokenizerFile) out.push_back(name);
    }
    return out;
  }
  TempHome home;
  Hub hub;
  ScopedEnv url;
};

// A first use as it runs now: the batch answers "not ready" without touching the hub, the
// engine's arrival fetches and loads the model on its own thread, and the model it installed
// embeds the batch.
std::expected<std::vector<Vector>, std::string> arrive_and_embed(memory::ModelSlot& slot,
                                                                 const std::vector<std::string>& texts) {
  auto v = memory::embed_batch(slot, texts);
  if (v || v.error() != memory::kModelNotReady) return v;
  TempDir cache;
  memory::EmbeddingEngine engine(cache.path() / "embeddings.jsonl", nullptr);
  engine.arrival.request(engine, nullptr);
  engine.arrival.wait_idle();
  const auto status = engine.arrival.status();
  if (status.state != "ready") return std::unexpected(status.error);
  auto installed = engine.model.lock();
  slot.model = std::move((*installed)->model);
  return memory::embed_batch(slot, texts);
}

TEST_F(Download, FirstUseDownloadsTheFilesOnceIntoTheModelsFolder) {
  memory::ModelSlot slot;
  auto v = arrive_and_embed(slot, {"graph store", "snow"});
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].size(), memory::kDimensions);
  EXPECT_EQ(folder(), paths::app_dir() / "models" / memory::kModelName);
  for (const auto& f : onnx_model::kRemoteFiles)
    EXPECT_EQ(read_file(folder() / f.local), hub.body("/" + std::string(f.remote))) << f.local;
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(hub.requests(), (std::vector<std::string>{"/onnx/model.onnx", "/sentencepiece.bpe.model"}));

  // Another process start (a fresh slot) finds the files and fetches nothing.
  memory::ModelSlot again;
  auto w = arrive_and_embed(again, {"graph store"});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)[0], (*v)[0]);
  EXPECT_EQ(hub.requests().size(), 2u);
}

TEST_F(Download, AFailedDownloadLeavesNothingAndTheNextCallTriesAgain) {
  struct Case {
    Hub::Mode mode;
    std::string want;
  } cases[] = {
      {Hub::Mode::NotFound, "embedding model load failed: cannot download " + hub.url() +
                                "/onnx/model.onnx: HTTP status 404"},
      {Hub::Mode::CutShort, "embedding model load failed: cannot download " + hub.url() +
                                "/onnx/model.onnx: "},
  };
  for (const auto& c : cases) {
    hub.mode(c.mode);
    memory::ModelSlot slot;
    auto v = arrive_and_embed(slot, {"graph"});
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().starts_with(c.want)) << v.error();
    EXPECT_FALSE(slot.model);
    EXPECT_FALSE(fs::exists(folder() / onnx_model::kModelFile));
    EXPECT_TRUE(strays().empty());

    hub.mode(Hub::Mode::Serve);
    auto retry = arrive_and_embed(slot, {"graph"});
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_TRUE(slot.model);
    fs::remove_all(folder());
  }
}

TEST_F(Download, JunkFromTheHubIsReportedAsACorruptModel) {
  hub.mode(Hub::Mode::Junk);
  memory::ModelSlot slot;
  auto v = arrive_and_embed(slot, {"graph"});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("embedding model load failed: cannot load model " +
                                    (folder() / onnx_model::kModelFile).string()))
      << v.error();
  EXPECT_FALSE(slot.model);
}

TEST_F(Download, OnlyHttpsOrLoopbackIsFetched) {
  for (const std::string base : {"http://example.invalid/models", "ftp://127.0.0.1/models",
                                 "http://127.0.0.1.example.invalid/models"}) {
    ScopedEnv other(onnx_model::kModelUrlEnv, base);
    memory::ModelSlot slot;
    auto v = arrive_and_embed(slot, {"graph"});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "embedding model load failed: refusing to download " + base +
                             "/onnx/model.onnx: only https (or http to 127.0.0.1) is allowed");
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Download, FilesAlreadyThereAreKept) {
  ASSERT_TRUE(tiny_model::install());
  memory::ModelSlot slot;
  auto v = arrive_and_embed(slot, {"graph"});
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(hub.requests().empty());

  // A missing tokenizer alone is fetched alone.
  fs::remove(folder() / onnx_model::kTokenizerFile);
  memory::ModelSlot second;
  ASSERT_TRUE(arrive_and_embed(second, {"graph"}));
  EXPECT_EQ(hub.requests(), std::vector<std::string>{"/sentencepiece.bpe.model"});
}

// A download killed midway leaves its temporary file; the next download of that file removes
// it once it is older than any transfer could be, and leaves a younger one (another process's
// transfer) alone.
TEST_F(Download, LeftoversOfKilledDownloadsAreRemovedWhenOld) {
  const fs::path stale = folder() / ".model.onnx.AbC123.tmp", young = folder() / ".model.onnx.XyZ789.tmp";
  write_file(stale, "half a model");
  write_file(young, "a transfer in progress");
  fs::last_write_time(stale, fs::file_time_type::clock::now() -
                                 onnx_model::download_settings().file_timeout - std::chrono::hours(1));
  memory::ModelSlot slot;
  ASSERT_TRUE(arrive_and_embed(slot, {"graph"}));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));
}

TEST(DownloadSettings, TheVariableOverridesTheBaseUrl) {
  {
    ScopedEnv unset(onnx_model::kModelUrlEnv, std::nullopt);
    EXPECT_EQ(onnx_model::download_settings().base_url,
              "https://huggingface.co/sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2/resolve/main");
  }
  ScopedEnv set(onnx_model::kModelUrlEnv, "http://127.0.0.1:1/m");
  EXPECT_EQ(onnx_model::download_settings().base_url, "http://127.0.0.1:1/m");
}

}  // namespace
}  // namespace onnx_model_test
