// graph.search through the local MCP server on a 100,000-node startup: one tools/call over the
// server's stdio, as an agent makes it (the server runs for the whole benchmark, as it runs for
// an agent's session; each call starts the graph helper, which reads the graph folder cold).
// Beside it, the yardsticks: the in-process graph_query of the same query on a fresh store (the
// cold read a helper pays), one process start (/bin/true), and `grep -c` of one term over the
// file. Target: under 1 s a call, within 3x of the in-process query plus one process start.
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
#include <filesystem>
#include <fstream>
#include <memory>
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

// Runs argv to its end with stdout discarded; false when it fails.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;  // grep -c answers 1 for no match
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

void BM_McpGraphSearch(benchmark::State& state) {
  folder();
  Server server;
  int id = 1;
  for (auto _ : state) {
    const std::string answer = server.request(
        json{{"jsonrpc", "2.0"},
             {"id", id++},
             {"method", "tools/call"},
             {"params", {{"name", "graph.search"}, {"arguments", {{"query", kQuery}, {"startupId", "acme"}}}}}}
            .dump());
    if (answer.find("\"isError\":true") != std::string::npos) {
      state.SkipWithError(answer.c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_McpGraphSearch)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_InProcessGraphQueryCold(benchmark::State& state) {
  folder();
  graph_commands::GraphQuery q;
  q.text = kQuery;
  q.startup_id = "acme";
  q.limit = 10;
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

void BM_GrepCountOneTerm(benchmark::State& state) {
  const std::string file = (folder().dir / "acme.jsonl").string();
  for (auto _ : state)
    if (!run({"/usr/bin/grep", "-c", "retry", file})) state.SkipWithError("grep failed");
}
BENCHMARK(BM_GrepCountOneTerm)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
