// Resident memory of the running program (`plorin --headless`) against the size of its graph:
// a generated graph of N nodes (and N/2 edges) in the application folder, then 100 queries of
// every graph command kind through the headless protocol, with the program's RSS read from
// /proc after the first read and after every tenth query. Memory should follow the file and
// stay flat from query to query.
//
// Counters: file_mib (node and edge files together), rss_first_mib, rss_<kind>_<q>_mib after
// q queries of that kind (kinds run one after another, in the order printed), rss_max_mib,
// rss_peak_after_<kind>_mib (the peak resident size so far, VmHWM, taken after each kind), and
// <kind>_median_ms (the round trip through the program), budget_mib = 2 x file + 200. PLORIN_BENCH_BASELINE adds another build's run (see main).
// PLORIN_BENCH_QUERIES sets the queries of each kind (100). The folder is PLORIN_BENCH_DIR when set, else the temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "support/plorin_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTypes[] = {"work_item", "action", "change", "decision", "learning",
                                  "event", "record", "document"};
constexpr const char* kProvenance[] = {"confirmed", "inferred", "hypothesis"};
constexpr const char* kDomains[] = {"build", "sales", "ops", "design"};
constexpr const char* kWords[] = {"deploy", "billing", "onboarding", "latency", "refund",
                                  "invoice", "search", "cache", "signup", "dashboard"};

// The application folder (XDG_DATA_HOME) holding "VeskelAI/graph" with two startups.
struct GeneratedGraph {
  fs::path data_home;
  std::uint64_t bytes = 0;
};

GeneratedGraph generate(std::size_t n) {
  GeneratedGraph g;
  g.data_home = bench_support::make_dir(fmt::format("plorin-graph-memory-{}", n));
  const fs::path root = g.data_home / "VeskelAI" / "graph";
  fs::create_directories(root / "edges");
  for (const std::string s : {"acme", "beta"}) {
    std::ofstream nodes(root / (s + ".jsonl"), std::ios::binary);
    std::ofstream edges(root / "edges" / (s + ".jsonl"), std::ios::binary);
    const std::size_t half = n / 2;
    for (std::size_t i = 0; i < half; ++i) {
      const std::string type = kTypes[i % std::size(kTypes)];
      json r{{"schema_version", 1},
             {"node_id", fmt::format("{}/{}/{}", s, type, i)},
             {"startup_id", s},
             {"node_type", type},
             {"provenance", kProvenance[i % 3]},
             {"created_at", fmt::format("2026-{:02}-{:02}T10:{:02}:00Z", 1 + i % 12, 1 + i % 28, i % 60)},
             {"domain", kDomains[i % std::size(kDomains)]},
             {"title", fmt::format("{} {} item {}", kWords[i % 10], kWords[(i / 10) % 10], i)},
             {"body", fmt::format("Notes about the {} work on {}, with a sentence of ordinary "
                                  "length so the line looks like a real one. Step {}.",
                                  kWords[(i / 3) % 10], kWords[(i / 7) % 10], i)}};
      if (i % 3 == 0)
        r["evidence"] = {{"source", "agent"}, {"occurred_at", r["created_at"]}};
      if (type == "work_item") r["status"] = i % 2 ? "open" : "done";
      nodes << r.dump() << '\n';
      if (i % 2 == 1) {
        const std::string from = fmt::format("{}/action/{}", s, i);
        const std::string to = fmt::format("{}/work_item/{}", s, i - i % std::size(kTypes));
        json e{{"schema_version", 1}, {"edge_id", from + "__produced__" + to},
               {"from", from},        {"to", to},
               {"kind", "produced"},  {"provenance", "inferred"},
               {"created_at", r["created_at"]}};
        edges << e.dump() << '\n';
      }
    }
  }
  for (const auto& f : fs::recursive_directory_iterator(root))
    if (f.is_regular_file()) g.bytes += f.file_size();
  return g;
}

// The pid of the program started with HOME at `home` (found through /proc, which the harness
// does not hand out), or -1.
pid_t find_pid(const std::string& binary, const fs::path& home) {
  const std::string want = "HOME=" + home.string();
  for (const auto& d : fs::directory_iterator("/proc")) {
    const std::string name = d.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream cmd(d.path() / "cmdline", std::ios::binary);
    std::string arg0;
    std::getline(cmd, arg0, '\0');
    if (fs::path(arg0).filename() != fs::path(binary).filename()) continue;
    std::ifstream env(d.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(env, var, '\0');)
      if (var == want) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// A "Vm…:" figure of the program's /proc status in MiB: VmRSS now, VmHWM the peak so far
// (which also catches what a command holds only while it runs).
double status_mib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return -1;
}

double rss_mib(pid_t pid) { return status_mib(pid, "VmRSS:"); }

struct Kind {
  std::string name;
  json body;
};

std::vector<Kind> kinds() {
  auto q = [](json args) { return json{{"cmd", "graph_query"}, {"args", std::move(args)}}; };
  return {
      {"query_text", q({{"text", "deploy billing"}, {"limit", 50}})},
      {"query_text_startup", q({{"startupId", "acme"}, {"text", "latency"}})},
      {"query_filters", q({{"startupId", "beta"}, {"nodeTypes", {"work_item", "action"}},
                           {"provenance", {"inferred"}}, {"domain", "Build"}, {"limit", 100}})},
      {"query_bare", q(json::object())},
      {"list", {{"cmd", "graph_list"}, {"args", json::object()}}},
      {"edges", {{"cmd", "graph_edges"}, {"args", json::object()}}},
      {"cloud_preview", {{"cmd", "graph_cloud_sync_preview"}, {"args", {{"limit", 200}}}}},
      {"support_preview",
       {{"cmd", "graph_support_export_preview"}, {"args", {{"startupId", "acme"}, {"limit", 200}}}}},
      {"memory_query",
       {{"cmd", "memory_query"}, {"args", {{"query", {{"startup_id", "acme"}, {"limit", 50}}}}}}},
  };
}

void BM_GraphMemory(benchmark::State& state, const std::string& binary) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto graph = generate(n);
  // PLORIN_BENCH_QUERIES shortens a run (say, 20 for a quick look); 100 by default.
  int queries = 100;
  if (const char* q = std::getenv("PLORIN_BENCH_QUERIES"); q && std::atoi(q) > 0) queries = std::atoi(q);
  for (auto _ : state) {
    test_support::PlorinProcess p(binary, {}, {{"XDG_DATA_HOME", graph.data_home.string()}});
    const pid_t pid = find_pid(binary, p.home());
    if (p.url().empty() || pid < 0) {
      state.SkipWithError("program did not start");
      break;
    }
    auto invoke = [&](const json& body) {
      const json r = test_support::invoke_headless(p.port(), p.token(), body, 600);
      return r.is_object() && r.contains("ok");
    };
    if (!invoke({{"cmd", "graph_list"}, {"args", json::object()}})) {
      state.SkipWithError("first read failed");
      break;
    }
    const double first = rss_mib(pid);
    double max = first;
    state.counters["rss_first_mib"] = first;
    std::cout << fmt::format("{} nodes, files {:.1f} MiB: RSS {:.1f} MiB after the first read\n",
                             n, graph.bytes / 1048576.0, first);
    // PLORIN_BENCH_KINDS, a comma-separated list of kind names, runs only those.
    const char* only = std::getenv("PLORIN_BENCH_KINDS");
    for (const auto& kind : kinds()) {
      if (only && *only && ("," + std::string(only) + ",").find("," + kind.name + ",") == std::string::npos)
        continue;
      std::string line = fmt::format("  {:<18}", kind.name);
      std::vector<double> ms;
      for (int i = 1; i <= queries; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = invoke(kind.body);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!ok) {
          state.SkipWithError(("query failed: " + kind.name).c_str());
          return;
        }
        if (i % 10 == 0) {
          const double rss = rss_mib(pid);
          max = std::max(max, rss);
          line += fmt::format(" {:7.1f}", rss);
          state.counters[fmt::format("rss_{}_{}_mib", kind.name, i)] = rss;
        }
      }
      std::sort(ms.begin(), ms.end());
      const double peak = status_mib(pid, "VmHWM:");
      line += fmt::format("   median {:.1f} ms, peak so far {:.1f}", ms[ms.size() / 2], peak);
      state.counters[fmt::format("rss_peak_after_{}_mib", kind.name)] = peak;
      state.counters[fmt::format("{}_median_ms", kind.name)] = ms[ms.size() / 2];
      std::cout << line << '\n' << std::flush;
    }
    state.counters["rss_max_mib"] = max;
  }
  state.counters["file_mib"] = graph.bytes / 1048576.0;
  state.counters["budget_mib"] = 2 * graph.bytes / 1048576.0 + 200;
  std::error_code ec;
  fs::remove_all(graph.data_home, ec);
}

}  // namespace

// PLORIN_BENCH_BASELINE names another build of the program (say, one from before a change): it
// runs on the same generated graph right after this build's, at each size.
int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> programs = {{"", PLORIN_BINARY}};
  if (const char* other = std::getenv("PLORIN_BENCH_BASELINE"); other && *other)
    programs.emplace_back("/baseline", other);
  for (const int n : {100000, 1000000})
    for (const auto& [suffix, binary] : programs)
      benchmark::RegisterBenchmark(("BM_GraphMemory" + suffix).c_str(), BM_GraphMemory, binary)
          ->Arg(n)
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
