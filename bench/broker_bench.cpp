// The two pane roads side by side, in one run: the tmux road (a local pty running a tmux client
// of the pane's session) and the broker road (the pane's shell in a pty of
// plorin-session-broker, its output sent back as JSON lines over a Unix socket). For each:
//  - output throughput: 200 MiB through `cat` in the pane, timed from the pty_write until a
//    sentinel printed after it arrives as "pty-output";
//  - keystroke echo: one character written with pty_write until its echo arrives as
//    "pty-output" (2000 keystrokes; p50, p99, max).
// A bare pty read loop running the same `cat` gives the throughput limit, and the codec
// benchmark the cost of one "output" line written by the broker and read by the client.
// Everything runs with a temp HOME, a private tmux socket folder and /bin/sh as the shell; the
// broker and the tmux server are ended at the end.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "panes/broker_client.hpp"
#include "support/broker_stop.hpp"
#include "support/env_support.hpp"
#include "tmux_server.hpp"
#include "panes/pty.hpp"
#include "session_broker/protocol.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = session_broker::protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kFileBytes = 200u * 1024 * 1024;
constexpr int kKeystrokes = 2000;

struct Sandbox {
  test_support::TempDir root;
  test_support::ScopedEnv home{"HOME", (root.path() / "home").string()};
  test_support::ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
  test_support::ScopedEnv tmpdir{"TMUX_TMPDIR", root.path().string()};
  test_support::ScopedEnv shell{"SHELL", "/bin/sh"};
  test_support::ScopedEnv outer{"TMUX", std::nullopt};
  test_support::ScopedEnv broker{
      broker_client::kBrokerBinaryVariable,
      (fs::path(PLORIN_BINARY).parent_path() / broker_client::kBrokerProgram).string()};
  fs::path file = root.path() / "200MiB.txt";

  Sandbox() {
    fs::create_directories(root.path() / "home");
    std::string line(99, 'x');
    line += '\n';
    std::ofstream out(file, std::ios::binary);
    for (std::size_t n = 0; n < kFileBytes; n += line.size()) out << line;
  }
  ~Sandbox() {
    bench_support::kill_tmux_server();
    stop_broker();
  }
  // TERM ends the broker and its sessions.
  static void stop_broker() { test_support::stop_broker(broker_client::socket_path()); }

};
Sandbox* g_sandbox = nullptr;

// What the broker holds: the sessions it lists (alive or not) and its resident memory (KiB),
// or nothing when no broker answers.
struct BrokerState {
  std::size_t sessions = 0, alive = 0;
  std::size_t rss_kib = 0;
};
std::optional<BrokerState> broker_state() {
  auto fd = broker_client::connect(broker_client::socket_path());
  if (!fd) return std::nullopt;
  if (!broker_client::send(fd->get(), proto::HelloRequest{}) || !broker_client::send(fd->get(), proto::ListRequest{}))
    return std::nullopt;
  BrokerState out;
  bool listed = false, greeted = false;
  proto::LineSplitter lines;
  char buf[65536];
  for (int i = 0; i < 50 && !(listed && greeted); ++i) {
    pollfd p{fd->get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    while (auto line = lines.next()) {
      auto r = proto::decode_response(line->text);
      if (!r) continue;
      if (auto* list = std::get_if<proto::List>(&*r)) {
        listed = true;
        out.sessions = list->sessions.size();
        for (const auto& s : list->sessions) out.alive += s.alive ? 1 : 0;
      } else if (auto* hello = std::get_if<proto::Hello>(&*r)) {
        greeted = true;
        std::ifstream status(fmt::format("/proc/{}/status", hello->pid));
        for (std::string l; std::getline(status, l);)
          if (l.starts_with("VmRSS:")) out.rss_kib = std::strtoull(l.c_str() + 6, nullptr, 10);
      }
    }
  }
  if (!listed) return std::nullopt;
  return out;
}

// Until the broker lists no live session (a killed pane's shell takes a moment to go), at most
// `bound`.
void wait_broker_idle(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    auto b = broker_state();
    if (!b || b->alive == 0) return;
    std::this_thread::sleep_for(50ms);
  }
}

// Notes when a pane's output contains an awaited text, stamped at the emit.
class Watcher final : public events::Emitter {
 public:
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
    ++events_;
    if (needle_.empty() || seen_) return;
    tail_ += data;
    if (tail_.find(needle_) != std::string::npos) {
      seen_ = Clock::now();
      cv_.notify_all();
    } else if (tail_.size() > needle_.size()) {
      tail_.erase(0, tail_.size() - needle_.size());
    }
  }
  std::optional<Clock::time_point> wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, bound, [&] { return seen_.has_value(); });
    return seen_;
  }
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string needle_, tail_;
  std::optional<Clock::time_point> seen_;
  std::size_t bytes_ = 0, events_ = 0;
};

enum Road : int { kTmux = 0, kBroker = 1 };

// A pane of the chosen road, ready for input once its shell has answered.
struct Pane {
  Pane(Watcher& watch, Road road, std::string id) : watch(watch), id(std::move(id)) {
    test_support::ScopedEnv switch_road{"PLORIN_USE_BROKER",
                                        road == kBroker ? std::optional<std::string>("1")
                                                        : std::nullopt};
    if (!pty::pty_spawn(state, watch, this->id, 200, 50, std::nullopt)) return;
    watch.expect("ready-42");
    (void)pty::pty_write(state, this->id, "echo ready-$((40+2))\r");
    ok = watch.wait(15s).has_value();
    std::this_thread::sleep_for(200ms);  // let the prompt settle
  }
  ~Pane() { (void)pty::pty_kill(state, id); }
  void write(std::string_view s) { (void)pty::pty_write(state, id, s); }

  Watcher& watch;
  std::string id;
  pty::PtyState state;
  bool ok = false;
};

const char* road_name(Road r) { return r == kBroker ? "broker" : "tmux"; }

double g_throughput[2] = {0, 0};
double g_p50[2] = {0, 0};

// Each repetition (a fresh call of this function) opens a pane of its own id, once the panes
// before it are gone, and reports what the broker holds when it starts, so state that grows
// from one repetition to the next shows beside the throughput.
void BM_OutputThroughput(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(0));
  state.SetLabel(road_name(road));
  static int repetition = 0;
  if (road == kBroker) {
    wait_broker_idle(10s);
    if (auto b = broker_state()) {
      state.counters["broker_sessions"] = static_cast<double>(b->sessions);
      state.counters["broker_rss_MiB"] = static_cast<double>(b->rss_kib) / 1024.0;
    }
  }
  Watcher watch;
  Pane pane(watch, road, fmt::format("bench-out-{}-{}", road_name(road), repetition++));
  if (!pane.ok) return state.SkipWithError("no pane");
  const std::string cmd = "cat '" + g_sandbox->file.string() + "'; echo SENTINEL-$((1+1))\r";
  for (auto _ : state) {
    watch.expect("SENTINEL-2");
    const std::size_t bytes = watch.bytes(), events = watch.events();
    const auto t0 = Clock::now();
    pane.write(cmd);
    auto seen = watch.wait(600s);
    if (!seen) return state.SkipWithError("sentinel never arrived");
    const double s = std::chrono::duration<double>(*seen - t0).count();
    state.SetIterationTime(s);
    g_throughput[road] = kFileBytes / 1048576.0 / s;
    state.counters["MiB_per_s"] = g_throughput[road];
    state.counters["event_MiB"] = (watch.bytes() - bytes) / 1048576.0;
    state.counters["events"] = static_cast<double>(watch.events() - events);
  }
}
BENCHMARK(BM_OutputThroughput)
    ->Arg(kTmux)
    ->Arg(kBroker)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The limit both roads are measured against: the same `cat` on a plain pty, read as fast as the
// kernel hands it over, with nothing in between.
void BM_OutputThroughput_BarePty(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    int master = -1;
    const std::string script = "cat '" + g_sandbox->file.string() + "'; echo SENTINEL-$((1+1))";
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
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
    ::close(master);
    int status;
    ::waitpid(pid, &status, 0);
    if (!seen) return state.SkipWithError("sentinel never arrived");
    const double s = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(s);
    state.counters["MiB_per_s"] = kFileBytes / 1048576.0 / s;
  }
}
BENCHMARK(BM_OutputThroughput_BarePty)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Types a..z, then clears the line (Ctrl-U), so a letter is awaited only while no earlier copy
// of it is on the line that could be redrawn.
void BM_KeystrokeEcho(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(0));
  state.SetLabel(road_name(road));
  Watcher watch;
  Pane pane(watch, road, fmt::format("bench-keys-{}", road_name(road)));
  if (!pane.ok) return state.SkipWithError("no pane");
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    while (static_cast<int>(micros.size()) < kKeystrokes) {
      for (char c = 'a'; c <= 'z' && static_cast<int>(micros.size()) < kKeystrokes; ++c) {
        watch.expect(std::string(1, c));
        const auto t0 = Clock::now();
        pane.write(std::string(1, c));
        auto seen = watch.wait(10s);
        if (!seen) return state.SkipWithError("an echo never arrived");
        micros.push_back(std::chrono::duration<double, std::micro>(*seen - t0).count());
      }
      watch.expect("");
      pane.write("\x15");
      std::this_thread::sleep_for(30ms);
    }
  }
  std::sort(micros.begin(), micros.end());
  g_p50[road] = micros[micros.size() / 2];
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_KeystrokeEcho)->Arg(kTmux)->Arg(kBroker)->Iterations(1)->Unit(benchmark::kMillisecond);

// The protocol's own ceiling: one "output" line of 16 KiB of terminal text (ASCII with escape
// sequences, which the JSON writer must escape) written by the broker and read by the client.
void BM_OutputLineCodec(benchmark::State& state) {
  std::string text;
  while (text.size() < 16 * 1024) text += "\x1b[32mline\x1b[0m of output, with \"quotes\"\tand tabs\r\n";
  for (auto _ : state) {
    auto line = proto::encode_line(proto::Output{"pane-1", text});
    auto back = proto::decode_response(std::string_view(*line).substr(0, line->size() - 1));
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OutputLineCodec);

}  // namespace

int main(int argc, char** argv) {
  Sandbox sandbox;
  g_sandbox = &sandbox;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_throughput[kTmux] > 0 && g_throughput[kBroker] > 0)
    std::printf("output throughput: broker %.0f MiB/s, tmux %.0f MiB/s (broker / tmux = %.2f)\n",
                g_throughput[kBroker], g_throughput[kTmux],
                g_throughput[kBroker] / g_throughput[kTmux]);
  if (g_p50[kTmux] > 0 && g_p50[kBroker] > 0)
    std::printf("keystroke echo p50: broker %.0f us, tmux %.0f us\n", g_p50[kBroker], g_p50[kTmux]);
  return 0;
}
