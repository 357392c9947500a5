// The window under Xvfb: time from exec to the first paint of the front end, and resident memory
// once it has started (no panes), for the program alone and with its web-view processes; and
// the resident memory of a window with 20 live panes.
//
// One X server (xvfb-run) serves every run; each run is a fresh exec of the program with the
// window self-check on, timed from just before exec to its "painted" report.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A child whose stdout we read line by line.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  static Child start(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      setpgid(0, 0);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    c.out = fds[0];
    return c;
  }

  // The next line containing `needle`, or nothing after `wait`.
  std::optional<std::string> line_with(const std::string& needle, std::chrono::seconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void stop(int sig = SIGTERM) {
    if (pid <= 0) return;
    kill(-pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    pid = -1;
  }
};

long status_kib(const std::string& file, const std::string& field) {
  std::ifstream status(file);
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == field) {
      status >> value;
      return value;
    }
    std::getline(status, key);
  }
  return 0;
}

long rss_kib(pid_t pid) { return status_kib("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }
// Proportional set size: shared pages split between their users, so sums do not double-count.
long pss_kib(pid_t pid) {
  return status_kib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
}

std::string read_text(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> all;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      pid_t c;
      while (children >> c) {
        all.push_back(c);
        todo.push_back(c);
      }
    }
  }
  return all;
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

void BM_WindowFirstPaint(benchmark::State& state) {
  if (!have("xvfb-run")) {
    state.SkipWithError("xvfb-run is not installed");
    return;
  }
  // The X server (and a session bus) for every run; its display is the first line it prints.
  std::vector<std::string> server = {"xvfb-run", "-a", "-s", "-screen 0 1920x1200x24"};
  if (have("dbus-run-session")) server.push_back("dbus-run-session");
  server.insert(server.end(), {"sh", "-c", "echo \"X $DISPLAY $XAUTHORITY ${DBUS_SESSION_BUS_ADDRESS:-}\"; exec sleep 3600"});
  Child x = Child::start(server, {});
  auto ready = x.line_with("X ", std::chrono::seconds(30));
  if (!ready) {
    state.SkipWithError("the X server did not start");
    x.stop();
    return;
  }
  std::istringstream words(ready->substr(2));
  std::string display, xauthority, bus;
  words >> display >> xauthority >> bus;

  test_support::TempDir home;
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.path().string()},
      {"DISPLAY", display},
      {"XAUTHORITY", xauthority},
      {"PLORIN_WINDOW_SELFTEST", "1"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
      // The update check the page makes must stay on this machine.
      {"https_proxy", "http://127.0.0.1:9"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
  };
  if (!bus.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("WAYLAND_DISPLAY");

  // PLORIN_BENCH_BASELINE names another build (say, one from before a change): each iteration
  // runs it too, right before this build, and its mean is reported as "baseline_ms", so the two
  // are measured under the same machine load.
  const char* baseline_env = std::getenv("PLORIN_BENCH_BASELINE");
  const std::string baseline = baseline_env ? baseline_env : "";
  test_support::TempDir baseline_home;  // each build keeps its own home, as in real use
  auto baseline_env_vars = env;
  baseline_env_vars[0].second = baseline_home.path().string();
  double baseline_total_ms = 0;
  int baseline_runs = 0;
  double own_mib = 0, total_mib = 0;
  for (auto _ : state) {
    if (!baseline.empty()) {
      const auto b0 = Clock::now();
      Child other = Child::start({baseline}, baseline_env_vars);
      if (other.line_with("PLORIN_SELFTEST painted", std::chrono::seconds(60))) {
        baseline_total_ms += std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
        ++baseline_runs;
      }
      other.stop();
    }
    const auto t0 = Clock::now();
    Child plorin = Child::start({PLORIN_BINARY}, env);
    auto painted = plorin.line_with("PLORIN_SELFTEST painted", std::chrono::seconds(60));
    const auto t1 = Clock::now();
    if (!painted) {
      plorin.stop(SIGKILL);
      state.SkipWithError("no first paint within 60 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Settled: the page's first calls answered, nothing else running.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long own = rss_kib(plorin.pid);
    long total = own;
    for (pid_t c : descendants(plorin.pid)) total += rss_kib(c);
    own_mib = own / 1024.0;
    total_mib = total / 1024.0;
    plorin.stop();
  }
  if (baseline_runs > 0) state.counters["baseline_ms"] = baseline_total_ms / baseline_runs;
  state.counters["rss_program_MiB"] = own_mib;
  state.counters["rss_with_webview_MiB"] = total_mib;
  x.stop();
}
BENCHMARK(BM_WindowFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The window with 20 live panes (the self-test stores a page of 20, reloads and opens the
// workspace): resident memory of the program, of WebKit's processes, of the panes' own
// processes (tmux clients and shells) and of the private tmux server, as RSS and as PSS.
void BM_WindowWith20Panes(benchmark::State& state) {
  constexpr int kPanes = 20;
  if (!have("xvfb-run") || !have("tmux")) {
    state.SkipWithError("xvfb-run or tmux is not installed");
    return;
  }
  std::vector<std::string> server = {"xvfb-run", "-a", "-s", "-screen 0 1920x1200x24"};
  if (have("dbus-run-session")) server.push_back("dbus-run-session");
  server.insert(server.end(), {"sh", "-c", "echo \"X $DISPLAY $XAUTHORITY ${DBUS_SESSION_BUS_ADDRESS:-}\"; exec sleep 3600"});
  Child x = Child::start(server, {});
  auto ready = x.line_with("X ", std::chrono::seconds(30));
  if (!ready) {
    state.SkipWithError("the X server did not start");
    x.stop();
    return;
  }
  std::istringstream words(ready->substr(2));
  std::string display, xauthority, bus;
  words >> display >> xauthority >> bus;
  test_support::TempDir home;
  const auto tmux_dir = home.path() / "tmux";  // a tmux server of this run's own
  std::filesystem::create_directories(tmux_dir);
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.path().string()},
      {"DISPLAY", display},
      {"XAUTHORITY", xauthority},
      {"PLORIN_WINDOW_SELFTEST", "1"},
      {"PLORIN_WINDOW_SELFTEST_PANES", std::to_string(kPanes)},
      {"TMUX_TMPDIR", tmux_dir.string()},
      {"ASAN_OPTIONS", "detect_leaks=0"},
      {"https_proxy", "http://127.0.0.1:9"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
  };
  if (!bus.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("TMUX");
  struct Sums {
    long rss = 0, pss = 0;
    void add(pid_t p) {
      rss += rss_kib(p);
      pss += pss_kib(p);
    }
  };
  Sums program, webkit, panes, tmux_server;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Child plorin = Child::start({PLORIN_BINARY}, env);
    auto up = plorin.line_with("PLORIN_SELFTEST panes", std::chrono::seconds(120));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!up || up->find("timeout") != std::string::npos) {
      plorin.stop(SIGKILL);
      state.SkipWithError("the panes did not come up");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // prompts drawn, nothing running
    program.add(plorin.pid);
    for (pid_t c : descendants(plorin.pid)) {
      const std::string comm = read_text("/proc/" + std::to_string(c) + "/comm");
      (comm.starts_with("WebKit") ? webkit : panes).add(c);
    }
    // The server forked itself away from the program; it is the tmux whose environment names
    // this run's folder.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (!read_text(e.path() / "comm").starts_with("tmux")) continue;
      const std::string environ = read_text(e.path() / "environ");
      if (environ.find("TMUX_TMPDIR=" + tmux_dir.string() + std::string(1, '\0')) ==
          std::string::npos)
        continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      bool ours = false;
      for (pid_t c : descendants(plorin.pid)) ours |= c == pid;
      if (!ours) tmux_server.add(pid);
    }
    plorin.stop();
  }
  std::system(("TMUX_TMPDIR='" + tmux_dir.string() + "' tmux -L veskel kill-server 2>/dev/null").c_str());
  x.stop();
  const auto mib = [](long kib) { return kib / 1024.0; };
  state.counters["panes"] = kPanes;
  state.counters["rss_program_MiB"] = mib(program.rss);
  state.counters["rss_webkit_MiB"] = mib(webkit.rss);
  state.counters["rss_pane_procs_MiB"] = mib(panes.rss);
  state.counters["rss_tmux_server_MiB"] = mib(tmux_server.rss);
  state.counters["pss_program_MiB"] = mib(program.pss);
  state.counters["pss_webkit_MiB"] = mib(webkit.pss);
  state.counters["pss_pane_procs_MiB"] = mib(panes.pss);
  state.counters["pss_tmux_server_MiB"] = mib(tmux_server.pss);
}
BENCHMARK(BM_WindowWith20Panes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
