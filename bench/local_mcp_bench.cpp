// graph.search through the local MCP server on a 100,000-node startup: one tools/call over the
// server's stdio, as an agent makes it (the server runs for the whole benchmark, as it runs for
// an agent's session, with its one serving graph helper). Reported with it: the server's and the
// helper's resident memory, a call right after a node was appended, and the server's start up to
// its first answer. Beside them, the yardsticks: one call of a one-shot helper (a process that
// reads the graph cold, as every call did before), the in-process graph_query of the same query
// on a warm and on a fresh store, one process start (/bin/true), and `grep -c` of one term over
// the file (its output read through a pipe: grep stops at the first match when it sees
// /dev/null). Targets: under 50 ms a call, the server under 40 MiB resident.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kNodes = 100000;
constexpr const char* kQuery = "retry billing";

struct Folder {
  Folder() {
    dir = bench_support::make_dir("plorin-mcp-bench");
    fs::create_directories(dir / "edges");
    std::ofstream n(dir / "acme.jsonl");
    for (std::size_t i = 0; i < kNodes; ++i)
      n << json{{"schema_version", 1},
                {"node_id", fmt::format("acme/action/{}", i)},
                {"startup_id", "acme"},
                {"node_type", "action"},
                {"provenance", "inferred"},
                {"created_at", fmt::format("2024-01-01T{:02}:{:02}:{:02}Z", i / 3600 % 24, i / 60 % 60, i % 60)},
                {"title", fmt::format("{} item {} for {}", i % 7 ? "deploy" : "retry", i, i % 5 ? "ops" : "billing")},
                {"body", "Some body text that is long enough to be realistic for a node."},
                {"domain", i % 3 ? "ops" : "sales"}}
               .dump()
        << '\n';
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

Folder& folder() {
  static Folder f;
  return f;
}

// Runs argv to its end with `input` on stdin and answers its stdout, or nothing when it cannot
// start or fails (grep -c's exit 1, no match, counts as an answer).
std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& input = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  // The inputs here are small enough for the pipe, so writing first cannot deadlock.
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return text;
}

// A process's resident memory now and at its peak, in MiB, from /proc.
struct Rss {
  double now = 0, peak = 0;
};
Rss rss_of(pid_t pid) {
  Rss r;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.now = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmHWM:")) r.peak = std::stod(line.substr(6)) / 1024.0;
  }
  return r;
}

// The first child process of `parent` (the server's graph helper), or 0.
pid_t child_of(pid_t parent) {
  std::ifstream children(fmt::format("/proc/{}/task/{}/children", parent, parent));
  pid_t pid = 0;
  children >> pid;
  return pid;
}

std::string helper_binary() {
  return (fs::path(PLORIN_MCP_ENTRY).parent_path() / "../../../../../bin/plorin-graph").lexically_normal().string();
}

std::string search_call(int id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "graph.search"}, {"arguments", {{"query", kQuery}, {"startupId", "acme"}}}}}}
      .dump();
}

// The server on pipes, initialised once.
class Server {
 public:
  Server() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text{"TOLVANE_LOCAL_MCP_MODE=jsonl",
                                      "TOLVANE_LOCAL_MCP_GRAPH_DIR=" + folder().dir.string()};
    if (const char* p = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + p);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string node = "node", entry = PLORIN_MCP_ENTRY;
    char* argv[] = {node.data(), entry.data(), nullptr};
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv, env.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~Server() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  pid_t pid() const { return pid_; }

  // Sends one request and reads lines until its answer.
  std::string request(const std::string& line) {
    send(line);
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

bool failed(benchmark::State& state, const std::string& answer) {
  if (answer.find("\"isError\":true") == std::string::npos) return false;
  state.SkipWithError(answer.c_str());
  return true;
}

// One warm call, as every call after the first in an agent's session.
void BM_McpGraphSearch(benchmark::State& state) {
  folder();
  Server server;
  int id = 1;
  if (failed(state, server.request(search_call(id++)))) return;
  for (auto _ : state) {
    const std::string answer = server.request(search_call(id++));
    if (failed(state, answer)) break;
    benchmark::DoNotOptimize(answer);
  }
  const Rss s = rss_of(server.pid());
  state.counters["server_rss_mib"] = s.now;
  state.counters["server_peak_mib"] = s.peak;
  if (const pid_t helper = child_of(server.pid())) {
    const Rss h = rss_of(helper);
    state.counters["helper_rss_mib"] = h.now;
    state.counters["helper_peak_mib"] = h.peak;
  }
}
BENCHMARK(BM_McpGraphSearch)->Unit(benchmark::kMillisecond)->Iterations(50);

// One call right after another writer appended a node: the helper reads only the new line.
void BM_McpGraphSearchAfterAppend(benchmark::State& state) {
  folder();
  Server server;
  capture::GraphStoreOptions options;
  options.root = folder().dir;
  capture::GraphStore store(options);
  int id = 1;
  if (failed(state, server.request(search_call(id++)))) return;
  for (auto _ : state) {
    state.PauseTiming();
    const bool ok = store
                        .append("acme", json{{"schema_version", 1},
                                             {"node_id", fmt::format("acme/action/appended-{}", id)},
                                             {"startup_id", "acme"},
                                             {"node_type", "action"},
                                             {"provenance", "inferred"},
                                             {"created_at", "2025-01-01T00:00:00Z"},
                                             {"title", "retry billing appended"}})
                        .has_value();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("append failed");
      break;
    }
    const std::string answer = server.request(search_call(id++));
    if (failed(state, answer)) break;
    if (answer.find(fmt::format("appended-{}", id - 1)) == std::string::npos) {
      state.SkipWithError("the appended node was not found");
      break;
    }
  }
}
BENCHMARK(BM_McpGraphSearchAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(10);

// From starting the server to its first answer: initialise, then one call as soon as the
// client may make it (the helper is still reading the graph).
void BM_McpStartToFirstAnswer(benchmark::State& state) {
  folder();
  for (auto _ : state) {
    auto server = std::make_unique<Server>();
    if (failed(state, server->request(search_call(1)))) break;
    state.PauseTiming();
    server.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_McpStartToFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(5);

// The yardstick: one call of a helper started for it, which reads the graph cold.
void BM_OneShotHelperCall(benchmark::State& state) {
  folder();
  const std::string input = json{{"query", kQuery}, {"startupId", "acme"}}.dump();
  for (auto _ : state) {
    const auto answer = run({helper_binary(), "--graph-dir", folder().dir.string(), "graph.search"}, input);
    if (!answer || !answer->starts_with("{\"ok\"")) {
      state.SkipWithError("the one-shot helper failed");
      break;
    }
  }
}
BENCHMARK(BM_OneShotHelperCall)->Unit(benchmark::kMillisecond)->Iterations(10);

graph_commands::GraphQuery bench_query() {
  graph_commands::GraphQuery q;
  q.text = kQuery;
  q.startup_id = "acme";
  q.limit = 10;
  return q;
}

void BM_InProcessGraphQueryWarm(benchmark::State& state) {
  folder();
  capture::GraphStoreOptions options;
  options.root = folder().dir;
  capture::GraphStore store(options);
  const auto q = bench_query();
  benchmark::DoNotOptimize(graph_commands::graph_query(store, q));
  for (auto _ : state) benchmark::DoNotOptimize(graph_commands::graph_query(store, q));
}
BENCHMARK(BM_InProcessGraphQueryWarm)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_InProcessGraphQueryCold(benchmark::State& state) {
  folder();
  const auto q = bench_query();
  for (auto _ : state) {
    capture::GraphStoreOptions options;
    options.root = folder().dir;
    capture::GraphStore store(options);
    benchmark::DoNotOptimize(graph_commands::graph_query(store, q));
  }
}
BENCHMARK(BM_InProcessGraphQueryCold)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ProcessStart(benchmark::State& state) {
  for (auto _ : state)
    if (!run({"/bin/true"})) state.SkipWithError("/bin/true failed");
}
BENCHMARK(BM_ProcessStart)->Unit(benchmark::kMillisecond);

// Every line holding the term, counted: the count is checked, so grep cannot stop early.
void BM_GrepCountOneTerm(benchmark::State& state) {
  const std::string file = (folder().dir / "acme.jsonl").string();
  std::size_t lines = 0;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines += line.find("retry") != std::string::npos;
  const std::string want = std::to_string(lines);
  for (auto _ : state) {
    const auto out = run({"/usr/bin/grep", "-c", "retry", file});
    if (!out || out->substr(0, out->find('\n')) != want) {
      state.SkipWithError(fmt::format("grep -c counted {}, not {}", out ? *out : "nothing", want).c_str());
      break;
    }
  }
}
BENCHMARK(BM_GrepCountOneTerm)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
