// Keystroke echo through the headless shell, as a page sees it: POST pty_write of one character
// to a pane running /bin/sh (in tmux, or in the session broker), until that character comes back
// on the event stream as "pty-output". Median and p99 over 2,000 keystrokes in five conditions:
// idle; while another client's graph append waits on a lock held by a live process (5 s per
// attempt, retried throughout); while 8 clients append to the graph at once; while 8 other panes
// print as fast as they can; while 8 other panes print about 130 KB/s each. Both roads run in one
// program, so their figures come from one run. A run is capped at 120 s, so a build where typing
// waits behind those still finishes (the "keystrokes" counter says how many were measured).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/env_support.hpp"
#include "tmux_server.hpp"
#include "support/locked_file.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kKeystrokes = 2000;
constexpr auto kRunCap = 120s;
constexpr int kAppenders = 8;
constexpr int kStreamingPanes = 8;

enum Condition { kIdle = 0, kLockWait = 1, kGraphAppends = 2, kStreaming = 3, kSteady = 4 };

// What each streaming pane runs: as fast as it can, or about 130 KB/s (40 lines of 100 bytes
// every 30 ms), the rate of an agent printing busily.
const char* const kFlatOut =
    "while :; do echo \"stream $$ ........................................\"; done\r";
const char* const kSteadyRate =
    "while :; do i=0; while [ $i -lt 40 ]; do echo \"stream $$ $i "
    "..........................................................................\"; "
    "i=$((i+1)); done; sleep 0.03; done\r";

json edge(const std::string& id) {
  return {{"schema_version", 1}, {"edge_id", id + "__relates_to__n0"},
          {"from", id},          {"to", "n0"},
          {"kind", "relates_to"}, {"provenance", "inferred"}};
}

// A child that lives until killed: the holder of a lock that is not stale.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

void BM_KeystrokeEcho(benchmark::State& state) {
  const auto condition = static_cast<Condition>(state.range(0));
  const bool broker = state.range(1) != 0;
  // A private tmux server; the pane runs /bin/sh, whose terminal echoes each key.
  test_support::TempDir sockets;
  test_support::ScopedEnv tmpdir{"TMUX_TMPDIR", sockets.path().string()};
  // KEYSTROKE_SHELL picks another shell for the panes (readline's echo path, say).
  test_support::ScopedEnv shell{
      "SHELL", std::getenv("KEYSTROKE_SHELL") ? std::getenv("KEYSTROKE_SHELL") : "/bin/sh"};
  test_support::ScopedEnv no_outer{"TMUX", std::nullopt};
  // Panes in tmux, or in the session broker (its program beside `plorin`, its socket in the
  // program's temp home).
  test_support::ScopedEnv use_broker{"PLORIN_USE_BROKER",
                                     broker ? std::optional<std::string>("1") : std::nullopt};
  bench_support::TmuxServerGuard kill_server;

  // KEYSTROKE_PLORIN: another build's program (with its broker beside it), to compare two
  // builds in one session.
  const char* binary = std::getenv("KEYSTROKE_PLORIN");
  test_support::PlorinProcess plorin(binary && *binary ? binary : PLORIN_BINARY);
  if (plorin.url().empty()) return state.SkipWithError("no PLORIN_URL line");
  const std::string pane = "bench-pane";
  // The streaming panes' chunks are counted, not kept: the reader must not be what falls behind.
  test_support::PaneEvents events(plorin.port(), plorin.token(), {pane});
  if (!events.connected()) return state.SkipWithError("no event stream");
  const int port = plorin.port();
  const std::string token = plorin.token();
  if (test_support::invoke_headless(port, token,
                                    {{"cmd", "pty_spawn"},
                                     {"args", {{"id", pane}, {"cols", 200}, {"rows", 50}}}}) !=
      json{{"ok", nullptr}})
    return state.SkipWithError("pty_spawn failed");
  {
    const auto from = events.mark(pane);
    test_support::invoke_headless(port, token,
                                  {{"cmd", "pty_write"},
                                   {"args", {{"id", pane}, {"input", "echo ready-$((1+1))\r"}}}});
    if (!events.wait_for(pane, "ready-2", 30s, from)) return state.SkipWithError("no prompt");
  }

  // The load beside the typing, until `stop`.
  std::atomic<bool> stop = false;
  std::atomic<long> appends = 0;
  std::vector<std::thread> load;
  std::optional<Sleeper> holder;
  if (condition == kLockWait) {
    holder.emplace();
    const auto target = plorin.home() / ".local/share/VeskelAI/graph/edges/locked.jsonl";
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    test_support::write_file(locked_file::lock_path_for(target),
                             locked_file::lock_content(holder->pid, now_ms, target.string()));
    load.emplace_back([&] {
      while (!stop)
        test_support::invoke_headless(port, token,
                                      {{"cmd", "memory_add_edge"},
                                       {"args", {{"startupId", "locked"}, {"edge", edge("w")}}}},
                                      30);
    });
  } else if (condition == kStreaming || condition == kSteady) {
    for (int p = 0; p < kStreamingPanes; ++p) {
      const std::string id = fmt::format("bench-stream-{}", p);
      if (test_support::invoke_headless(port, token,
                                        {{"cmd", "pty_spawn"},
                                         {"args", {{"id", id}, {"cols", 160}, {"rows", 40}}}}) !=
          json{{"ok", nullptr}})
        return state.SkipWithError("pty_spawn of a streaming pane failed");
      test_support::invoke_headless(
          port, token,
          {{"cmd", "pty_write"},
           {"args",
            {{"id", id},
             {"input", condition == kStreaming ? kFlatOut : kSteadyRate}}}});
    }
    std::this_thread::sleep_for(2s);  // every pane printing before the first key
  } else if (condition == kGraphAppends) {
    for (int c = 0; c < kAppenders; ++c)
      load.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_read_timeout(30);
        for (long k = 0; !stop; ++k) {
          const json body = {{"cmd", "memory_add_edge"},
                             {"args", {{"startupId", "busy"},
                                       {"edge", edge(fmt::format("c{}k{}", c, k))}}}};
          auto res = client.Post("/ipc/invoke", {{"X-Plorin-Token", token}}, body.dump(),
                                 "application/json");
          if (res && res->body == R"({"ok":null})") ++appends;
        }
      });
  }

  httplib::Client typist("127.0.0.1", port);
  typist.set_keep_alive(true);
  typist.set_tcp_nodelay(true);
  typist.set_read_timeout(30);
  const httplib::Headers headers{{"X-Plorin-Token", token}};
  std::vector<double> millis;
  millis.reserve(kKeystrokes);
  int lost = 0;
  const auto bytes_before = events.bytes_seen();
  const auto typing_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto run_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kKeystrokes && std::chrono::steady_clock::now() - run_start < kRunCap;
         ++i) {
      const std::string key(1, static_cast<char>('a' + i % 26));
      const json body = {{"cmd", "pty_write"},
                         {"args", {{"id", pane}, {"input", key}}},
                         {"page", "typist"},
                         {"seq", i + 1}};
      const auto from = events.mark(pane);
      const auto t0 = std::chrono::steady_clock::now();
      auto res = typist.Post("/ipc/invoke", headers, body.dump(), "application/json");
      if (!res || res->status != 200) {
        state.SkipWithError("pty_write failed");
        break;
      }
      const auto seen = events.wait_for(pane, key, 30s, from);
      if (!seen) {
        ++lost;
        continue;
      }
      millis.push_back(std::chrono::duration<double, std::milli>(*seen - t0).count());
    }
  }
  const double typing_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - typing_start).count();
  const double stream_mib_s =
      static_cast<double>(events.bytes_seen() - bytes_before) / (1024.0 * 1024.0) / typing_s;
  stop = true;
  for (auto& t : load) t.join();
  if (millis.empty()) return state.SkipWithError("no echo came back");
  std::sort(millis.begin(), millis.end());
  state.counters["keystrokes"] = static_cast<double>(millis.size());
  state.counters["lost"] = lost;
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  state.counters["max_ms"] = millis.back();
  if (condition == kStreaming || condition == kSteady) state.counters["stream_mib_s"] = stream_mib_s;
  if (condition == kGraphAppends) state.counters["appends"] = static_cast<double>(appends.load());
}
BENCHMARK(BM_KeystrokeEcho)
    // condition: 0 idle, 1 another client waits on a held lock, 2 eight appenders, 3 eight
    // panes printing as fast as they can, 4 eight panes printing ~130 KB/s each;
    // broker: 0 panes in tmux, 1 in the session broker
    ->ArgNames({"condition", "broker"})
    ->Args({kIdle, 0})
    ->Args({kLockWait, 0})
    ->Args({kGraphAppends, 0})
    ->Args({kStreaming, 0})
    ->Args({kSteady, 0})
    ->Args({kIdle, 1})
    ->Args({kStreaming, 1})
    ->Args({kSteady, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
