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
// The server is started as the agents' configuration starts it (agent_inline::local_mcp_args).
// BM_McpServerMemory starts it with each set of node options in turn and reports its memory after
// start, after 100 calls and at rest (the two last after V8's memory reducer has run); BM_NodeFloor
// is node itself, idle, with the same option sets, and BM_NodeStandInServer the least a node
// server can be.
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
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_inline.hpp"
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

// A process's memory in MiB: resident now and at its peak, resident by kind (/proc/<pid>/status),
// and its proportional share (/proc/<pid>/smaps_rollup: pages shared with other processes, such
// as the node binary's, count divided among them).
struct Rss {
  double now = 0, peak = 0, anon = 0, file = 0, shmem = 0, pss = 0;
};
double kib_field(const std::string& line, std::string_view key) {
  return line.starts_with(key) ? std::stod(line.substr(key.size())) / 1024.0 : -1;
}
Rss rss_of(pid_t pid) {
  Rss r;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    for (auto [key, field] : {std::pair{"VmRSS:", &r.now}, {"VmHWM:", &r.peak}, {"RssAnon:", &r.anon},
                              {"RssFile:", &r.file}, {"RssShmem:", &r.shmem}})
      if (const double v = kib_field(line, key); v >= 0) *field = v;
  }
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(rollup, line);)
    if (const double v = kib_field(line, "Pss:"); v >= 0) r.pss = v;
  return r;
}

void report(benchmark::State& state, const std::string& prefix, const Rss& r) {
  state.counters[prefix + "rss_mib"] = r.now;
  state.counters[prefix + "anon_mib"] = r.anon;
  state.counters[prefix + "file_mib"] = r.file;
  state.counters[prefix + "pss_mib"] = r.pss;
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

// The node options of the agents' configuration (the arguments before the script).
std::vector<std::string> configured_options() {
  auto args = agent_inline::local_mcp_args(PLORIN_MCP_ENTRY);
  args.pop_back();
  return args;
}

// The server on pipes, initialised once; node is started with `options`, then `script` (the
// entry, or "-e" and a program).
class Server {
 public:
  explicit Server(std::vector<std::string> options = configured_options(),
                  std::vector<std::string> script = {PLORIN_MCP_ENTRY}) {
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
    std::vector<std::string> args{"node"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), script.begin(), script.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), env.data()) != 0) std::abort();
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

// The node option sets the rows compare: as configured, none, and each option alone.
const std::vector<std::pair<std::string, std::vector<std::string>>>& option_sets() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> sets{
      {"configured", configured_options()},
      {"none", {}},
      {"lite_mode", {"--lite-mode", "--no-expose-wasm"}},
      {"jitless", {"--jitless", "--no-expose-wasm"}},
      {"semi_space_1", {"--max-semi-space-size=1"}},
  };
  return sets;
}

// One warm call, as every call after the first in an agent's session; the argument picks the
// node options (0: as configured, 1: none).
void BM_McpGraphSearch(benchmark::State& state) {
  folder();
  const auto& [name, options] = option_sets().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(name);
  Server server(options);
  int id = 1;
  if (failed(state, server.request(search_call(id++)))) return;
  for (auto _ : state) {
    const std::string answer = server.request(search_call(id++));
    if (failed(state, answer)) break;
    benchmark::DoNotOptimize(answer);
  }
  const Rss s = rss_of(server.pid());
  report(state, "server_", s);
  state.counters["server_peak_mib"] = s.peak;
  if (const pid_t helper = child_of(server.pid())) {
    const Rss h = rss_of(helper);
    state.counters["helper_rss_mib"] = h.now;
    state.counters["helper_peak_mib"] = h.peak;
  }
}
BENCHMARK(BM_McpGraphSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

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

// V8 gives back what start-up or a burst of calls left behind once its memory reducer runs,
// some seconds after the process went quiet; resting figures are read after this.
constexpr auto kSettle = std::chrono::seconds(12);

// The server's memory with one option set (the argument): after initialize and tools/list,
// after 100 graph.search calls, and at rest after them. The time is the 100 calls.
void BM_McpServerMemory(benchmark::State& state) {
  folder();
  const auto& [name, options] = option_sets().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(name);
  for (auto _ : state) {
    state.PauseTiming();
    Server server(options);
    server.request(R"({"jsonrpc":"2.0","id":-1,"method":"tools/list"})");
    std::this_thread::sleep_for(kSettle);
    report(state, "start_", rss_of(server.pid()));
    state.ResumeTiming();
    int id = 1;
    for (int i = 0; i < 100; ++i)
      if (failed(state, server.request(search_call(id++)))) return;
    state.PauseTiming();
    const Rss after = rss_of(server.pid());
    report(state, "calls_", after);
    state.counters["peak_mib"] = after.peak;
    std::this_thread::sleep_for(kSettle);
    report(state, "rest_", rss_of(server.pid()));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_McpServerMemory)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);

// Node itself with the same option sets, idle: the floor under any script.
void BM_NodeFloor(benchmark::State& state) {
  const auto& [name, options] = option_sets().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(name);
  for (auto _ : state) {
    std::vector<std::string> args{"node"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-e", "setTimeout(() => {}, 60000)"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    report(state, "", rss_of(pid));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_NodeFloor)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);

// The least a node server can be: JSON lines in, one child process kept, an answer line out for
// every request; no SDK, no schemas. Its resting memory is what any node server starts from.
constexpr const char* kStandInServer = R"js(
const child = require('node:child_process').spawn('/bin/cat', [], { stdio: ['pipe', 'pipe', 'pipe'] });
child.stdout.on('data', () => {});
let buffer = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  for (let nl; (nl = buffer.indexOf('\n')) >= 0; ) {
    const message = JSON.parse(buffer.slice(0, nl));
    buffer = buffer.slice(nl + 1);
    if (message.id !== undefined)
      process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: message.id, result: {} }) + '\n');
  }
});
process.stdin.on('end', () => process.exit(0));
)js";

// That stand-in at rest after its first answer and after 100 requests shaped as graph.search
// calls, with the configured options (0) and none (1).
void BM_NodeStandInServer(benchmark::State& state) {
  const auto& [name, options] = option_sets().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(name);
  for (auto _ : state) {
    Server server(options, {"-e", kStandInServer});
    std::this_thread::sleep_for(kSettle);
    report(state, "start_", rss_of(server.pid()));
    for (int id = 1; id <= 100; ++id) server.request(search_call(id));
    std::this_thread::sleep_for(kSettle);
    report(state, "rest_", rss_of(server.pid()));
  }
}
BENCHMARK(BM_NodeStandInServer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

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
