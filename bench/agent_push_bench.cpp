// The agent-push pass over a large set of pane transcripts (Claude-style JSON lines: prompts,
// big tool results, replies with a summary card and now and then a tagged block), against a
// bare read of the same files:
//   BareRead          reading every file in 16 MiB pieces, nothing else;
//   FirstPass         a pass with no saved offsets: every line of every transcript;
//   IncrementalPass   1 MiB appended across the transcripts, then a pass of the same program;
//   RestartPass       the same after a restart (offsets from the file, nothing in memory), which
//                     reads the lines already handled once to find the active work item;
//   IncrementalWithStored/N  the incremental pass with N nodes already stored for the startup.
//
// PLORIN_AGENT_PUSH_BENCH_MB sets the total size (default 1024), PLORIN_AGENT_PUSH_BENCH_FILES
// the number of transcripts (default 256); they are written once into a folder of the system
// temp folder (TMPDIR) and stay in the page cache for every run.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "agents/agent_push.hpp"
#include "graph/capture.hpp"
#include "agents/hooks.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

std::string assistant(const std::string& text) {
  return json{{"type", "assistant"},
              {"cwd", "/home/dev/repo"},
              {"sessionId", "3f2a"},
              {"message",
               {{"role", "assistant"},
                {"model", "claude-sonnet"},
                {"content", json::array({{{"type", "text"}, {"text", text}}})}}}}
             .dump() +
         "\n";
}

std::string user(const std::string& text) {
  return json{{"type", "user"},
              {"cwd", "/home/dev/repo"},
              {"sessionId", "3f2a"},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

std::string tool_result(const std::string& output) {
  return json{{"type", "user"},
              {"cwd", "/home/dev/repo"},
              {"sessionId", "3f2a"},
              {"message",
               {{"role", "user"},
                {"content", json::array({{{"type", "tool_result"},
                                          {"tool_use_id", "toolu_01"},
                                          {"content", output}}})}}}}
             .dump() +
         "\n";
}

// One turn of a session: a prompt, a few tool results, a reply with its summary card, and
// every 40th turn a durable fact.
std::string turn(std::mt19937& rng, std::size_t n) {
  static const std::string words =
      "the build passed after the retry logic was moved into the billing worker and the flaky "
      "integration test now waits for the queue to drain before it asserts on the invoice ";
  auto text = [&](std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += words.substr(rng() % 40, 60);
    return s;
  };
  std::string out = user("Please look at the failing invoice test " + std::to_string(n));
  for (int i = 0; i < 3; ++i) out += tool_result(text(1500 + rng() % 4000));
  std::string reply = text(600) + "\n";
  if (n % 40 == 0)
    reply += "<tv-node>" +
             json{{"node_type", "flow"},
                  {"title", fmt::format("Invoice retries are idempotent (turn {})", n)},
                  {"provenance", "inferred"},
                  {"domain", "revenue"}}
                 .dump() +
             "</tv-node>\n";
  reply += "<tv-summary>{\"kind\": \"recap\", \"headline\": \"Fixed the test\"}</tv-summary>";
  return out + assistant(reply);
}

struct Corpus {
  test_support::TempDir dir{};
  std::unique_ptr<test_support::ScopedEnv> home, data;
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  std::size_t turns = 0;

  Corpus() {
    home = std::make_unique<test_support::ScopedEnv>("HOME", dir.path().string());
    data = std::make_unique<test_support::ScopedEnv>("XDG_DATA_HOME", std::nullopt);
    const std::size_t total = env_number("PLORIN_AGENT_PUSH_BENCH_MB", 1024) << 20;
    const std::size_t count =
        std::max<std::size_t>(1, env_number("PLORIN_AGENT_PUSH_BENCH_FILES", 256));
    std::mt19937 rng(42);
    std::ofstream hooks_file(*hooks::events_path(), std::ios::binary);
    for (std::size_t f = 0; f < count; ++f) {
      const fs::path p =
          dir.path() / fmt::format("projects/-home-dev-repo/session-{:04}.jsonl", f);
      fs::create_directories(p.parent_path());
      std::ofstream out(p, std::ios::binary);
      std::size_t written = 0;
      while (written < total / count) {
        const auto t = turn(rng, turns++);
        out << t;
        written += t.size();
      }
      bytes += written;
      files.push_back(p);
      hooks_file << json{{"pane", fmt::format("pane-{}", f)}, {"ts", 1},
                         {"hook_event_name", "Stop"}, {"transcript_path", p.string()}}
                        .dump()
                 << "\n";
    }
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// The shared state of one run of the program.
struct Program {
  app_state::StateRegistry states;
  events::NullEmitter emitter;
  app_state::AppHandle app{states, emitter};
  explicit Program(const fs::path& graph_root) {
    auto startups = std::make_shared<agent_push::PaneStartups>();
    for (std::size_t f = 0; f < corpus().files.size(); ++f)
      startups->register_pane(fmt::format("pane-{}", f), "bench");
    states.manage(startups);
    states.manage(
        std::make_shared<agent_push::ScanOffsets>(graph_root / ".agent-push-offsets.json"));
    capture::GraphStoreOptions o;
    o.root = graph_root;
    states.manage(std::make_shared<capture::GraphStore>(o));
  }
};

// 1 MiB of new turns, spread over the first 16 transcripts.
void append_one_mib(std::mt19937& rng) {
  auto& c = corpus();
  const std::size_t per_file = (1u << 20) / 16;
  for (std::size_t f = 0; f < 16 && f < c.files.size(); ++f) {
    std::ofstream out(c.files[f], std::ios::binary | std::ios::app);
    std::size_t written = 0;
    while (written < per_file) {
      const auto t = turn(rng, c.turns++);
      out << t;
      written += t.size();
    }
  }
}

void BareRead(benchmark::State& state) {
  auto& c = corpus();
  std::string buffer(16 << 20, '\0');
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& p : c.files) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

// Every iteration of every repetition (the function runs once per repetition) starts from a
// graph folder no pass has touched: no saved offsets, no stored nodes.
void FirstPass(benchmark::State& state) {
  auto& c = corpus();
  static std::size_t runs = 0;  // across repetitions, which call this function afresh
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = c.dir.path() / fmt::format("graph-first-{}", runs++);
    fs::remove_all(root);
    auto program = std::make_unique<Program>(root);
    state.ResumeTiming();
    agent_push::poll_once(program->app);
    state.PauseTiming();
    // What the pass stored shows it read from the start: a reused folder would store nothing.
    const fs::path nodes_file = program->states.try_get<capture::GraphStore>()->node_file_for("bench");
    std::ifstream in(nodes_file, std::ios::binary);
    std::uint64_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    if (lines == 0) {
      state.SkipWithError("the first pass stored no node: not a first pass");
      break;
    }
    nodes = lines;
    program.reset();
    fs::remove_all(root);  // keeps the temp folder's size flat over repetitions
    state.ResumeTiming();
  }
  state.counters["nodes_stored"] = static_cast<double>(nodes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void Incremental(benchmark::State& state, bool restart) {
  auto& c = corpus();
  const fs::path root = c.dir.path() / (restart ? "graph-restart" : "graph-incremental");
  auto program = std::make_unique<Program>(root);
  agent_push::poll_once(program->app);  // the state a running program has reached
  std::mt19937 rng(7);
  for (auto _ : state) {
    state.PauseTiming();
    append_one_mib(rng);
    if (restart) program = std::make_unique<Program>(root);
    state.ResumeTiming();
    agent_push::poll_once(program->app);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() << 20));
}

// The incremental pass of a program whose graph already holds N nodes of the startup the
// panes report to: the cost should follow the new transcript lines, not the stored nodes.
void IncrementalWithStored(benchmark::State& state) {
  auto& c = corpus();
  const auto stored = static_cast<std::size_t>(state.range(0));
  const fs::path root = c.dir.path() / fmt::format("graph-stored-{}", stored);
  {
    capture::GraphStoreOptions o;
    o.root = root;
    capture::GraphStore store(o);
    fs::create_directories(root);
    std::ofstream out(store.node_file_for("bench"), std::ios::binary);
    for (std::size_t i = 0; i < stored; ++i)
      out << json{{"schema_version", 1},
                  {"node_id", fmt::format("bench/issue/stored-{}", i)},
                  {"startup_id", "bench"},
                  {"node_type", "issue"},
                  {"provenance", "inferred"},
                  {"created_at", "2026-01-01T00:00:00Z"},
                  {"title", fmt::format("stored note {}", i)},
                  {"body", "a remembered fact about the product"}}
                 .dump()
          << "\n";
  }
  auto program = std::make_unique<Program>(root);
  agent_push::poll_once(program->app);  // the state a running program has reached
  std::mt19937 rng(11);
  for (auto _ : state) {
    state.PauseTiming();
    append_one_mib(rng);
    state.ResumeTiming();
    agent_push::poll_once(program->app);
  }
  state.counters["stored_nodes"] = static_cast<double>(stored);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() << 20));
}

void IncrementalPass(benchmark::State& state) { Incremental(state, false); }
void RestartPass(benchmark::State& state) { Incremental(state, true); }

BENCHMARK(BareRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FirstPass)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(IncrementalPass)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(RestartPass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(IncrementalWithStored)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
