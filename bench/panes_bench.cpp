// Terminal panes under load, each against its limit in the same run:
//  - output throughput: 200 MiB through `cat` in a pane (tmux in between), timed until a
//    sentinel printed after it arrives as "pty-output", against a bare loop reading the same
//    `cat` through a plain pty;
//  - keystroke echo: one character written with `pty_write` until its echo arrives as
//    "pty-output", through the dispatcher and through the headless shell (HTTP + SSE).
// Everything runs against a private tmux server in a temp TMUX_TMPDIR with a temp HOME; the
// server is killed at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_push.hpp"
#include "commands/dispatcher.hpp"
#include "support/env_support.hpp"
#include "tmux_server.hpp"
#include "support/paths.hpp"
#include "platform/event_hub.hpp"
#include "platform/headless_shell.hpp"
#include "panes/pty.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kFileBytes = 200u * 1024 * 1024;
// Makes 76 full rounds of a..z (1976 keys) and a last round that stops after 24 letters, at x.
constexpr int kKeystrokes = 2000;

// The sandbox: temp HOME, temp tmux socket folder, /bin/sh as the sessions' shell.
struct Sandbox {
  // Must stay the first member: the initialisers below call root.path(), and members are built in
  // declaration order.
  test_support::TempDir root;
  test_support::ScopedEnv home{"HOME", (root.path() / "home").string()};
  test_support::ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
  test_support::ScopedEnv tmpdir{"TMUX_TMPDIR", root.path().string()};
  test_support::ScopedEnv shell{"SHELL", "/bin/sh"};
  // tmux refuses to start a session inside another one while TMUX is set, as it would be when the
  // benchmark is run from a tmux pane.
  test_support::ScopedEnv outer{"TMUX", std::nullopt};
  fs::path file = root.path() / "200MiB.txt";

  Sandbox() {
    fs::create_directories(root.path() / "home");
    // Lines of 100 bytes with the newline. 209,715,200 bytes divide into exactly 2,097,152 of
    // them, so the file is kFileBytes long and the rates can use that constant.
    std::string line(99, 'x');
    line += '\n';
    std::ofstream out(file, std::ios::binary);
    for (std::size_t n = 0; n < kFileBytes; n += line.size()) out << line;
  }
  // The destructor's body runs before the members are destroyed, so TMUX_TMPDIR still points at
  // the private socket folder when the server is killed.
  ~Sandbox() {
    bench_support::kill_tmux_server();
  }
};
// Set by main before the benchmarks run, which use it without a check.
Sandbox* g_sandbox = nullptr;

// Notes when a pane's output contains an awaited text, stamped at the emit.
class Watcher final : public events::Emitter {
 public:
  // Arms the watcher for a new text and forgets the last match. Call it before sending the input
  // that causes the output, or a quick answer is missed. An empty needle turns matching off while
  // bytes are still counted.
  void expect(std::string needle) {
    std::lock_guard lock(mutex_);
    needle_ = std::move(needle);
    tail_.clear();
    seen_.reset();
  }
  void emit(std::string_view name, const json& payload) override {
    if (name != "pty-output") return;
    const auto& data = payload.at("data").get_ref<const std::string&>();
    std::lock_guard lock(mutex_);
    bytes_ += data.size();
    // After the first match later output is only counted, so the time kept is that of the first
    // arrival.
    if (needle_.empty() || seen_) return;
    tail_ += data;
    if (tail_.find(needle_) != std::string::npos) {
      // Taken here and not in wait(), so the time the waiting thread needs to wake up is not
      // measured.
      seen_ = Clock::now();
      cv_.notify_all();
    } else if (tail_.size() > needle_.size()) {
      // Keeps as many trailing bytes as the needle has, so a text split over two events is still
      // found: "SENTI" at the end of one and "NEL-2" at the start of the next match together.
      tail_.erase(0, tail_.size() - needle_.size());
    }
  }
  // Returns at once if the match came before the call, and returns nullopt when `bound` passes
  // without one.
  std::optional<Clock::time_point> wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, bound, [&] { return seen_.has_value(); });
    return seen_;
  }
  // A running total that expect() does not reset. Callers subtract an earlier reading.
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string needle_, tail_;
  std::optional<Clock::time_point> seen_;
  std::size_t bytes_ = 0;
};

struct World {
  explicit World(events::Emitter& emitter) : app{states, emitter} {
    states.manage(std::make_shared<pty::PtyState>());
    states.manage(std::make_shared<agent_push::PaneStartups>());
  }
  // Runs the command's wrapper directly on the calling thread. `name` must be in the table, since
  // the lookup result is dereferenced.
  commands::Reply call(std::string_view name, const json& args) {
    return table.find(name)->wrapper(commands::Call{name, args, app});
  }
  // Declared before `app`, whose initialiser uses it.
  commands::StateRegistry states;
  commands::AppHandle app;
  commands::CommandTable table;
};

// Spawns a pane and returns true once its shell has run a command. False means that the spawn
// failed or that no answer came within 15 seconds.
bool open_ready_pane(World& w, Watcher& watch, const std::string& id, int cols, int rows) {
  if (!w.call("pty_spawn", {{"id", id}, {"cols", cols}, {"rows", rows}})) return false;
  watch.expect("ready-42");
  // The terminal echoes the typed line too. Because that line holds `$((40+2))`, "ready-42" can
  // only come from the shell having evaluated it. The `\r` acts as Enter.
  w.call("pty_write", {{"id", id}, {"input", "echo ready-$((40+2))\r"}});
  if (!watch.wait(15s)) return false;
  std::this_thread::sleep_for(200ms);  // let the prompt settle
  return true;
}

// Seconds of the pane run and the bare pty run, for the ratio main prints. Zero means that the
// benchmark did not finish, for instance because a filter left it out.
double g_pane_seconds = 0, g_bare_seconds = 0;

void BM_OutputThroughput_Pane(benchmark::State& state) {
  Watcher watch;
  World w(watch);
  if (!open_ready_pane(w, watch, "bench-out", 200, 50)) return state.SkipWithError("no pane");
  // The sum hides the sentinel from the echo of the command, as in open_ready_pane; otherwise the
  // clock would stop before `cat` began.
  const std::string cmd = "cat '" + g_sandbox->file.string() + "'; echo SENTINEL-$((1+1))\r";
  for (auto _ : state) {
    watch.expect("SENTINEL-2");
    const std::size_t before = watch.bytes();
    const auto t0 = Clock::now();
    w.call("pty_write", {{"id", "bench-out"}, {"input", cmd}});
    auto seen = watch.wait(600s);
    if (!seen) return state.SkipWithError("sentinel never arrived");
    const double s = std::chrono::duration<double>(*seen - t0).count();
    state.SetIterationTime(s);
    g_pane_seconds = s;
    state.counters["MiB_per_s"] = kFileBytes / 1048576.0 / s;
    // What the events really carried. The rate above uses the file's size instead, as tmux sends
    // screen updates and need not pass each line on.
    state.counters["event_MiB"] = (watch.bytes() - before) / 1048576.0;
  }
  w.call("pty_kill", {{"id", "bench-out"}});
}
BENCHMARK(BM_OutputThroughput_Pane)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The limit: the same `cat` on a plain pty, read as fast as the kernel hands it over.
void BM_OutputThroughput_BarePty(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    winsize ws{};
    // The same 200 by 50 as the pane in BM_OutputThroughput_Pane, so both runs wrap lines alike.
    ws.ws_col = 200;
    ws.ws_row = 50;
    int master = -1;
    const std::string file = g_sandbox->file.string();
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    // The child has the pty as its terminal and becomes the shell. If exec fails, `_exit` leaves
    // without running the parent's exit handlers or flushing its copied buffers.
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", ("cat '" + file + "'; echo SENTINEL-$((1+1))").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::vector<char> buf(65536);
    std::size_t total = 0;
    std::string tail;
    bool seen = false;
    while (!seen) {
      const ssize_t n = ::read(master, buf.data(), buf.size());
      // On Linux the read fails once the child's side is closed, so a child that ends early leaves
      // `seen` false and the run is reported as an error.
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      tail.append(buf.data(), static_cast<std::size_t>(n));
      if (tail.find("SENTINEL-2") != std::string::npos) seen = true;
      // Sixteen bytes are enough to complete the ten-byte sentinel when it is split between two
      // reads.
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    }
    // Taken before the teardown, which is therefore not timed. The master is closed before
    // waitpid, so a child still writing gets a hangup and the wait does not block on it.
    const auto t1 = Clock::now();
    ::close(master);
    int status;
    ::waitpid(pid, &status, 0);
    if (!seen) return state.SkipWithError("sentinel never arrived");
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    g_bare_seconds = s;
    state.counters["MiB_per_s"] = kFileBytes / 1048576.0 / s;
    // Comes to about 202 for the 200 MiB file: the terminal turns each newline into CR LF, making
    // 101 bytes of each 100-byte line.
    state.counters["read_MiB"] = total / 1048576.0;
  }
}
BENCHMARK(BM_OutputThroughput_BarePty)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// For reference: a bare loop reading a plain tmux client that runs the same `cat`, i.e. what
// tmux alone costs, without any of our code.
void BM_OutputThroughput_BareTmuxClient(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    int master = -1;
    // The final sleep keeps the session open. If the command ended right after the echo, tmux
    // could close the session before its client had drawn the sentinel.
    const std::string script =
        "cat '" + g_sandbox->file.string() + "'; echo SENTINEL-$((1+1)); exec sleep 60";
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      ::execlp("tmux", "tmux", "-L", "veskel", "new-session", "-s", "veskel-bare-client",
               script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::vector<char> buf(65536);
    std::string tail;
    bool seen = false;
    while (!seen) {
      const ssize_t n = ::read(master, buf.data(), buf.size());
      if (n <= 0) break;
      tail.append(buf.data(), static_cast<std::size_t>(n));
      if (tail.find("SENTINEL-2") != std::string::npos) seen = true;
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    }
    const auto t1 = Clock::now();
    // The session lives in the tmux server and would outlast the client. Killing it ends the sleep
    // and lets the client exit, so that waitpid returns.
    env_support::RunOptions o;
    o.timeout = 10s;
    (void)env_support::run(
        env_support::child_spec({"tmux", "-L", "veskel", "kill-session", "-t", "veskel-bare-client"}), o);
    ::close(master);
    int status;
    ::waitpid(pid, &status, 0);
    if (!seen) return state.SkipWithError("sentinel never arrived");
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    // Not stored in a global, as this run has no part in the ratio main prints.
    state.counters["MiB_per_s"] = kFileBytes / 1048576.0 / s;
  }
}
BENCHMARK(BM_OutputThroughput_BareTmuxClient)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Sorts the samples in place and picks by index: of 2000 samples, p50 is element 1000 and p99
// element 1980. The vector must not be empty.
void report_latencies(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}

// Types a..z, then clears the line (Ctrl-U), so a letter is awaited only while no earlier copy
// of it is on the line that tmux might redraw.
template <class Send>
bool keystrokes(Watcher& watch, Send send, std::vector<double>& micros) {
  micros.clear();
  while (static_cast<int>(micros.size()) < kKeystrokes) {
    for (char c = 'a'; c <= 'z' && static_cast<int>(micros.size()) < kKeystrokes; ++c) {
      watch.expect(std::string(1, c));
      // Started before the send, so the cost of handing the key over is part of the latency. That
      // send may return after the echo does no harm, because the end time was stamped on arrival.
      const auto t0 = Clock::now();
      send(std::string(1, c));
      auto seen = watch.wait(10s);
      // Leaves `micros` incomplete, so callers report an error and no percentiles.
      if (!seen) return false;
      micros.push_back(std::chrono::duration<double, std::micro>(*seen - t0).count());
    }
    // Matching is off while the line is cleared, and the pause lets the redraw pass before "a" is
    // awaited again. A late redraw could otherwise be taken for the next echo.
    watch.expect("");
    send("\x15");
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

void BM_KeystrokeEcho_Dispatcher(benchmark::State& state) {
  Watcher watch;
  World w(watch);
  runtime::Runtime rt{2, 2};
  // Declared after the world and the runtime it is built on, so it is destroyed before them.
  commands::Dispatcher d{w.table, w.app, rt};
  if (!open_ready_pane(w, watch, "bench-keys", 120, 40)) return state.SkipWithError("no pane");
  std::vector<double> micros;
  for (auto _ : state) {
    const bool ok = keystrokes(
        watch,
        [&](const std::string& k) {
          d.dispatch("pty_write", json{{"id", "bench-keys"}, {"input", k}}, [](commands::Reply) {});
        },
        micros);
    if (!ok) return state.SkipWithError("an echo never arrived");
  }
  report_latencies(state, micros);
  w.call("pty_kill", {{"id", "bench-keys"}});
}
// The benchmark's own time covers the whole typing run, including 77 pauses of 30 ms, about 2.3 s.
// The latencies are in the counters.
BENCHMARK(BM_KeystrokeEcho_Dispatcher)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same, as a page does it: POST /ipc/invoke, the echo read from GET /ipc/events.
class SseWatcher {
 public:
  SseWatcher(platform::EventHub& hub, std::uint16_t port, const std::string& token, Watcher& sink)
      : hub_(hub), thread_([this, port, token, &sink] {
          httplib::Client c("127.0.0.1", port);
          // Long enough that a quiet spell does not end the event stream.
          c.set_read_timeout(600);
          c.set_tcp_nodelay(true);
          std::string buffer;
          c.Get(("/ipc/events?token=" + token).c_str(), [&](const char* data, size_t n) {
            connected_ = true;
            // A network chunk may hold part of an event or several at once, so data is gathered
            // and cut at the blank line that ends each event.
            buffer.append(data, n);
            for (auto end = buffer.find("\n\n"); end != std::string::npos;
                 end = buffer.find("\n\n")) {
              const std::string block = buffer.substr(0, end);
              buffer.erase(0, end + 2);
              // The JSON starts six characters further on, after "data: ". It is parsed before the
              // sink stamps the time, so the parsing counts as latency, as it would for a page.
              const auto d = block.find("data: ");
              if (block.starts_with("event: pty-output") && d != std::string::npos)
                sink.emit("pty-output", json::parse(block.substr(d + 6)));
            }
            // Returning false ends the request, but this is reached only when data arrives. A
            // silent stream has to be ended by closing the hub.
            return !stop_.load();
          });
        }) {}
  ~SseWatcher() {
    // Set before the hub is closed, so a chunk that still arrives also ends the reader. The join
    // then ensures that the thread no longer uses `sink`, which must outlive this object.
    stop_ = true;
    hub_.close();  // ends the stream, so the reader returns
    thread_.join();
  }
  std::atomic<bool> connected_{false};

 private:
  platform::EventHub& hub_;
  std::atomic<bool> stop_{false};
  // Must stay the last member: the thread starts during construction and uses the flags above,
  // which have to be initialised by then.
  std::thread thread_;
};

void BM_KeystrokeEcho_HeadlessShell(benchmark::State& state) {
  platform::EventHub hub;
  // Output goes to the hub here, and reaches the watcher only through the HTTP stream.
  World w(hub);
  runtime::Runtime rt{2, 2};
  commands::Dispatcher d{w.table, w.app, rt};
  platform::assets::Table no_files{};
  platform::HeadlessShell shell{d, hub, no_files};
  if (!shell.start()) return state.SkipWithError("shell did not start");
  Watcher watch;
  {
    // Lives in an inner scope so that the hub is closed and the reader joined before the shell is
    // stopped.
    SseWatcher sse(hub, shell.port(), shell.token(), watch);
    // Waits up to 5 seconds (500 times 10 ms) for the stream to subscribe, so the pane's first
    // output has a listener.
    for (int i = 0; i < 500 && hub.subscriber_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    if (!open_ready_pane(w, watch, "bench-http", 120, 40)) return state.SkipWithError("no pane");
    httplib::Client client("127.0.0.1", shell.port());
    // One connection serves all keys, so they do not each pay for a TCP connect. Without
    // TCP_NODELAY the small requests could be held back and the delay counted as latency.
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const httplib::Headers headers{{"X-Plorin-Token", shell.token()}};
    std::vector<double> micros;
    int seq = 0;
    for (auto _ : state) {
      const bool ok = keystrokes(
          watch,
          [&](const std::string& k) {
            const json body = {{"cmd", "pty_write"},
                               {"args", {{"id", "bench-http"}, {"input", k}}},
                               {"page", "bench"},
                               {"seq", ++seq}};
            client.Post("/ipc/invoke", headers, body.dump(), "application/json");
          },
          micros);
      if (!ok) return state.SkipWithError("an echo never arrived");
    }
    report_latencies(state, micros);
    w.call("pty_kill", {{"id", "bench-http"}});
  }
  shell.stop();
}
BENCHMARK(BM_KeystrokeEcho_HeadlessShell)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Built before the benchmarks, so whatever they start inherits the temp HOME and tmux folder,
  // and destroyed when main returns, after the last of them.
  Sandbox sandbox;
  g_sandbox = &sandbox;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both runs move the same file, so the ratio of the rates is the inverse ratio of the times: 2 s
  // bare and 4 s in the pane give 0.50. Nothing is printed unless both have run.
  if (g_pane_seconds > 0 && g_bare_seconds > 0)
    std::printf("pane throughput / bare pty throughput = %.2f (target >= 0.5)\n",
                g_bare_seconds / g_pane_seconds);
  return 0;
}
