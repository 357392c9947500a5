// Claude token counting against ccusage 20 (npm, pinned in bench/ccusage), side by side in one run,
// on synthetic ~/.claude/projects folders shaped like Claude Code's transcripts: many projects
// and models, a unique message id and request id on every line, all dated within six days.
//
//   bench/ccusage/run.sh [benchmark args]   installs ccusage (from its lock file) and runs this program
//
// - Budget set (~36 MiB, under the 40 MiB read budget, so both read every line): our scan and
//   ccusage's whole offline run; BM_TotalsMatch fails unless our 7-day total and per-model
//   totals (input + output + cache creation) equal those of ccusage's daily JSON report.
// - 1 GiB set, the budget lifted: both again.
// - Repeated ids: one message written over three lines, as the agent does. ccusage counts it
//   once, we count every line: the difference is reported.
// - usage_pulse over the 1 GiB set named by an event log, against a bare read of its files.
// - Bare reads of both sets, and our scan with one reader, for the ratios printed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <cstdio>
#include <random>

#include "support/env_support.hpp"
#include "support/temp_home.hpp"
#include "tools/pulse.hpp"
#include "tools/usage_scan.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kModels[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001",
                               "claude-sonnet-4-20250514", "claude-opus-4-20250514"};

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string iso(std::int64_t t, int ms) {
  const std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms);
}

// A HOME holding .claude/projects/<project>/<session>.jsonl files.
struct Corpus {
  test_support::TempDir dir;
  fs::path home = dir.path();
  fs::path projects = home / ".claude/projects";
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
  std::uint64_t usage_lines = 0;

  // `repeat`: each assistant message is written over that many lines with one id and usage.
  Corpus(std::uint64_t target, int repeat, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    const std::int64_t now = now_s();
    std::string code;
    for (int i = 0; i < 12; ++i)
      code += "  const total = items.reduce((sum, item) => sum + item.price * item.qty, 0); // \\ud55c\\uae00 \\\"q\\\"\\n";
    std::uint64_t uniq = 0;
    for (int session = 0; bytes < target; ++session) {
      const int project = static_cast<int>(rng() % 24);
      const std::string proj = fmt::format("svc{:02}", project);
      const fs::path folder = projects / fmt::format("-home-dev-{}", proj);
      fs::create_directories(folder);
      const std::string sid = fmt::format("{:08x}-1111-4a2b-9c3d-{:012x}", session, rng() % 0xffffffffffffULL);
      const fs::path path = folder / (sid + ".jsonl");
      std::string out;
      // Sessions start within the last six days, an hour's margin kept.
      std::int64_t t = now - 3600 - static_cast<std::int64_t>(rng() % (6 * 86400 - 7200));
      const std::string base = fmt::format(
          R"("isSidechain":false,"userType":"external","cwd":"/home/dev/{}","sessionId":"{}","version":"1.0.88","gitBranch":"main")",
          proj, sid);
      const std::size_t session_target = 256 * 1024 + rng() % (1024 * 1024);
      for (int turn = 0; out.size() < session_target; ++turn) {
        out += fmt::format(R"({{"parentUuid":null,{},"type":"user","message":{{"role":"user","content":"Please fix issue {} in the cart."}},"uuid":"u-{}-{}","timestamp":"{}"}})"
                           "\n",
                           base, turn, session, turn, iso(t++, 0));
        const int steps = 2 + static_cast<int>(rng() % 4);
        for (int s = 0; s < steps; ++s) {
          const char* model = kModels[rng() % std::size(kModels)];
          const std::uint64_t id = ++uniq;
          const int input = 3 + static_cast<int>(rng() % 40), creation = static_cast<int>(rng() % 3000);
          const int read = 10000 + static_cast<int>(rng() % 30000), output = 1 + static_cast<int>(rng() % 900);
          for (int r = 0; r < repeat; ++r) {
            out += fmt::format(
                R"({{"parentUuid":"u-{}-{}",{},"message":{{"id":"msg_{:016x}","type":"message","role":"assistant","model":"{}","content":[{{"type":"text","text":"Let me look at the file first."}},{{"type":"tool_use","id":"toolu_{:016x}","name":"{}","input":{{"file_path":"/home/dev/{}/src/cart.ts"}}}}],"stop_reason":"tool_use","usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{},"service_tier":"standard"}}}},"requestId":"req_{:016x}","type":"assistant","uuid":"a-{}-{}","timestamp":"{}"}})"
                "\n",
                session, turn, base, id, model, id, s % 2 ? "Read" : "Edit", proj, input, creation, read, output, id,
                id, r, iso(t, r));
            ++usage_lines;
          }
          ++t;
          const std::size_t lines = 1 + rng() % 6;
          std::string contents;
          for (std::size_t l = 0; l < lines; ++l) contents += code;
          out += fmt::format(
              R"({{"parentUuid":"a-{}",{},"type":"user","message":{{"role":"user","content":[{{"tool_use_id":"toolu_{:016x}","type":"tool_result","content":"{}"}}]}},"uuid":"r-{}","timestamp":"{}"}})"
              "\n",
              id, base, id, contents, id, iso(t++, 0));
        }
      }
      std::ofstream(path, std::ios::binary) << out;
      files.push_back(path);
      bytes += out.size();
    }
  }

  // Points HOME (and Claude Code's folder) here, for the readers that look them up.
  void use() const {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (home / ".claude").c_str(), 1);
  }
};

Corpus& budget_set() {
  static Corpus c(36u << 20, 1, 1);
  return c;
}
Corpus& gib_set() {
  static Corpus c(1ull << 30, 1, 2);
  return c;
}
Corpus& repeated_set() {
  static Corpus c(12u << 20, 3, 3);
  return c;
}

// The package's own command (its "bin"), which starts the native build for this platform.
// Milliseconds per run of each measure, for the side-by-side summary printed at the end.
std::map<std::string, double> g_ms;

void note_ms(benchmark::State& state, const std::string& name, double total_seconds) {
  if (state.iterations() > 0) g_ms[name] = total_seconds * 1000.0 / static_cast<double>(state.iterations());
}

fs::path ccusage_entry() {
  return fs::path(PLORIN_TEST_SOURCE_DIR).parent_path() / "bench/ccusage/node_modules/ccusage/src/cli.js";
}

// User and system time of the waited-for children so far: ccusage's own threads included.
double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}
double g_ccusage_cpu = 0;  // of the last run

// ccusage's daily report of the corpus, run offline; its wall time in `seconds`.
std::optional<json> run_ccusage(const Corpus& c, double& seconds, std::string& error) {
  auto spec = env_support::child_spec({"node", ccusage_entry().string(), "daily", "--json", "--offline"});
  spec.env["HOME"] = c.home.string();
  spec.env["CLAUDE_CONFIG_DIR"] = (c.home / ".claude").string();
  spec.env["TZ"] = "UTC";
  env_support::RunOptions options;
  options.timeout = std::chrono::minutes(20);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_before = children_cpu_seconds();
  auto r = env_support::run(std::move(spec), options);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_ccusage_cpu = children_cpu_seconds() - cpu_before;
  if (!r) {
    error = r.error();
    return std::nullopt;
  }
  if (!r->success()) {
    error = "ccusage failed: " + r->err.substr(0, 400);
    return std::nullopt;
  }
  auto parsed = json::parse(r->out, nullptr, false);
  if (parsed.is_discarded()) {
    error = "ccusage printed no JSON";
    return std::nullopt;
  }
  return parsed;
}

struct Totals {
  std::int64_t week = 0;
  std::map<std::string, std::int64_t> models;
};

Totals ours(const Corpus& c, usage::ScanOptions options) {
  const std::int64_t now = now_s();
  auto scan = usage::scan_week(c.projects, now, options);
  Totals t;
  if (!scan) return t;
  if (auto e = usage::estimate(scan->events, now)) t.week = e->week;
  const json b = usage::breakdown_of(*scan, now);
  if (b.is_object())
    for (const auto& m : b["models"]) t.models[m["name"]] = m["tokens"];
  return t;
}

Totals theirs(const json& report) {
  Totals t;
  for (const auto& day : report["daily"])
    for (const auto& m : day["modelBreakdowns"]) {
      const std::int64_t n = m["inputTokens"].get<std::int64_t>() + m["outputTokens"].get<std::int64_t>() +
                             m["cacheCreationTokens"].get<std::int64_t>();
      t.models[usage::model_name(m["modelName"].get<std::string>())] += n;
      t.week += n;
    }
  return t;
}

bool have_ccusage(benchmark::State& state) {
  if (fs::exists(ccusage_entry())) return true;
  state.SkipWithError("ccusage is not installed: run bench/ccusage/run.sh");
  return false;
}

void corpus_counters(benchmark::State& state, const Corpus& c) {
  state.counters["MiB"] = static_cast<double>(c.bytes) / (1 << 20);
  state.counters["files"] = static_cast<double>(c.files.size());
  state.counters["usage_lines"] = static_cast<double>(c.usage_lines);
}

void scan_bench(benchmark::State& state, const Corpus& c, usage::ScanOptions options, const std::string& name) {
  c.use();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t now = now_s();
    auto scan = usage::scan_week(c.projects, now, options);
    benchmark::DoNotOptimize(usage::estimate(scan->events, now));
    benchmark::DoNotOptimize(usage::breakdown_of(*scan, now));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  note_ms(state, name, total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  corpus_counters(state, c);
}

void ccusage_bench(benchmark::State& state, const Corpus& c, const std::string& name) {
  if (!have_ccusage(state)) return;
  double total = 0;
  for (auto _ : state) {
    double seconds = 0;
    std::string error;
    if (!run_ccusage(c, seconds, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    // Wall time is what is compared; its processor time shows how many cores it kept busy.
    state.counters["ccusage_cpu_ms"] = g_ccusage_cpu * 1000.0;
  }
  note_ms(state, name, total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  corpus_counters(state, c);
}

void BM_OurScan_Budget(benchmark::State& state) { scan_bench(state, budget_set(), {}, "scan_budget"); }
void BM_OurScan_Budget_OneReader(benchmark::State& state) {
  scan_bench(state, budget_set(), {.threads = 1}, "scan_budget_one_reader");
}
void BM_Ccusage_Budget(benchmark::State& state) { ccusage_bench(state, budget_set(), "ccusage_budget"); }

// Our totals against ccusage's on the budget set: equal, or the benchmark fails.
void BM_TotalsMatch(benchmark::State& state) {
  if (!have_ccusage(state)) return;
  const Corpus& c = budget_set();
  c.use();
  for (auto _ : state) {
    double seconds = 0;
    std::string error;
    auto report = run_ccusage(c, seconds, error);
    if (!report) {
      state.SkipWithError(error.c_str());
      return;
    }
    const Totals a = ours(c, {}), b = theirs(*report);
    state.counters["ours_week"] = static_cast<double>(a.week);
    state.counters["ccusage_week"] = static_cast<double>(b.week);
    state.counters["models"] = static_cast<double>(b.models.size());
    if (a.week != b.week || a.models != b.models) {
      std::string diff = fmt::format("totals differ: ours {} ccusage {};", a.week, b.week);
      for (const auto& [m, n] : b.models) diff += fmt::format(" {} {}/{}", m, a.models.count(m) ? a.models.at(m) : -1, n);
      state.SkipWithError(diff.c_str());
      return;
    }
  }
}

void BM_OurScan_1GiB(benchmark::State& state) { scan_bench(state, gib_set(), {.budget = UINT64_MAX}, "scan_gib"); }
void BM_OurScan_1GiB_OneReader(benchmark::State& state) {
  scan_bench(state, gib_set(), {.budget = UINT64_MAX, .threads = 1}, "scan_gib_one_reader");
}
void BM_Ccusage_1GiB(benchmark::State& state) { ccusage_bench(state, gib_set(), "ccusage_gib"); }

// One message over three lines: ccusage counts it once (by message and request id), every
// line counts here.
void BM_RepeatedIds(benchmark::State& state) {
  if (!have_ccusage(state)) return;
  const Corpus& c = repeated_set();
  c.use();
  for (auto _ : state) {
    double seconds = 0;
    std::string error;
    auto report = run_ccusage(c, seconds, error);
    if (!report) {
      state.SkipWithError(error.c_str());
      return;
    }
    const Totals a = ours(c, {.budget = UINT64_MAX}), b = theirs(*report);
    state.counters["ours_week"] = static_cast<double>(a.week);
    state.counters["ccusage_week"] = static_cast<double>(b.week);
    state.counters["ours_over_ccusage"] = b.week ? static_cast<double>(a.week) / static_cast<double>(b.week) : 0;
  }
  corpus_counters(state, c);
}

// The 1 GiB set named by a hook-event log, one event per transcript.
struct PulseWorld {
  fs::path log;
  pulse::Snapshot snapshot;
  PulseWorld() {
    const Corpus& c = gib_set();
    log = c.home / "session-events.jsonl";
    std::ofstream out(log, std::ios::binary);
    const std::int64_t now = now_s();
    for (const auto& f : c.files) {
      const std::string project = f.parent_path().filename().string().substr(std::string("-home-dev-").size());
      out << json{{"pane", "p"}, {"event", "Stop"}, {"cwd", "/home/dev/" + project}, {"tpath", f.string()}, {"ts", now - 60}}
                 .dump()
          << "\n";
    }
    for (int p = 0; p < 24; ++p) snapshot.emplace_back(fmt::format("s{:02}", p), fmt::format("/home/dev/svc{:02}", p));
  }
};

void BM_Pulse_1GiB(benchmark::State& state) {
  static PulseWorld world;
  const Corpus& c = gib_set();
  c.use();
  pulse::Options options;
  options.events_path = world.log;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = pulse::usage_pulse(world.snapshot, {}, options);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || (*r)["startups"].size() != 24) {
      state.SkipWithError("the pulse did not list every startup");
      return;
    }
  }
  note_ms(state, "pulse_gib", total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  corpus_counters(state, c);
}

// Every byte of the set read once, in 1 MiB reads, nothing else: the disk-speed yardstick.
void bare_read(benchmark::State& state, const Corpus& c, const std::string& name) {
  std::string buf(1 << 20, '\0');
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    for (const auto& f : c.files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::uint64_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  note_ms(state, name, seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
  corpus_counters(state, c);
}
void BM_BareRead_Budget(benchmark::State& state) { bare_read(state, budget_set(), "bare_budget"); }
void BM_BareRead_1GiB(benchmark::State& state) { bare_read(state, gib_set(), "bare_gib"); }

}  // namespace

BENCHMARK(BM_BareRead_Budget)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_OurScan_Budget)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OurScan_Budget_OneReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Ccusage_Budget)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_TotalsMatch)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RepeatedIds)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurScan_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OurScan_1GiB_OneReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ccusage_1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Pulse_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareRead_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratios the targets are stated in, from this one run.
  auto ratio = [](const char* what, const char* a, const char* b) {
    if (g_ms.count(a) && g_ms.count(b) && g_ms[b] > 0)
      std::printf("%-44s %9.1f ms / %9.1f ms = %6.2f\n", what, g_ms[a], g_ms[b], g_ms[a] / g_ms[b]);
  };
  ratio("ccusage / claude_breakdown scan, budget set", "ccusage_budget", "scan_budget");
  ratio("claude_breakdown scan / bare read, budget set", "scan_budget", "bare_budget");
  ratio("one reader / bare read, budget set", "scan_budget_one_reader", "bare_budget");
  ratio("ccusage / claude_breakdown scan, 1 GiB", "ccusage_gib", "scan_gib");
  ratio("claude_breakdown scan / bare read, 1 GiB", "scan_gib", "bare_gib");
  ratio("one reader / bare read, 1 GiB", "scan_gib_one_reader", "bare_gib");
  ratio("usage_pulse / bare read, 1 GiB", "pulse_gib", "bare_gib");
  return 0;
}
