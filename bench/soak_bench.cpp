// The soak: `plorin --headless` under a mixed load for 10 minutes (PLORIN_SOAK_SECONDS to
// change it), as a long working session would load it:
//   - 8 panes (tmux, /bin/sh) printing without pause;
//   - agent-push passes (the program's own, every 10 s) over 4 transcripts that grow by a few
//     tagged replies every 10 s;
//   - mission record creates from 4 clients at once;
//   - mail sync (connector_sync) against a real IMAP server (dovecot on loopback) that gets a
//     new message every 20 s;
//   - keystrokes typed into a ninth pane, 10 a second, each timed until its echo comes back.
// At the end: every record created, pushed or synced is stored exactly once; resident memory
// after warm-up (the first fifth, at most 2 minutes) compared with the end; open descriptors
// and child processes at warm-up and at the end; keystroke echo p50/p99 over the whole run and
// the worst p99 of any one minute. Not run in CI: build `soak_bench` and run it (README, "Soak").
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/hooks.hpp"
#include "support/env_support.hpp"
#include "tmux_server.hpp"
#include "support/mail/peers.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Panes are named soak-0 to soak-8: the ids below this count print, and the id equal to it is the
// pane that is typed into, so nine are spawned in all.
constexpr int kStreamingPanes = 8;
// Transcript i belongs to pane soak-i, so a count above the number of spawned panes would name
// panes that do not exist.
constexpr int kTranscripts = 4;
constexpr int kRecordClients = 4;

// PLORIN_SOAK_LOADS: the loads to run beside the typing, a comma-separated subset of
// "panes,push,records,mail" (default: all), to find which one a figure comes from.
bool load_on(std::string_view name) {
  // Unset and empty both mean every load. Otherwise commas are put around both the list and the
  // name, so only a whole entry matches: "panes,mail" becomes ",panes,mail,", which holds
  // ",mail,". Spaces are not trimmed, so "panes, mail" does not turn mail on.
  const char* s = std::getenv("PLORIN_SOAK_LOADS");
  if (!s || !*s) return true;
  const std::string list = "," + std::string(s) + ",";
  return list.find("," + std::string(name) + ",") != std::string::npos;
}

// Text that atol cannot read as a number gives 0 seconds; the typing loop then ends before its
// first key and takes no sample.
std::chrono::seconds soak_length() {
  if (const char* s = std::getenv("PLORIN_SOAK_SECONDS"); s && *s) return std::chrono::seconds(std::atol(s));
  return 600s;
}

// The number goes into the sender, the subject and the Message-ID, so two messages differ exactly
// when their numbers do; the date is the same for all.
std::string mail(int n) {
  return fmt::format(
      "From: Customer {0} <c{0}@customer.example>\r\nTo: me@x.example\r\nSubject: Question {0}\r\n"
      "Message-ID: <soak-{0}@customer.example>\r\nDate: Thu, 17 Jun 2026 10:00:00 +0000\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nHello, question number {0}.\r\n",
      n);
}

// Gives one complete transcript line. The newline is part of the result, so callers can append
// several in a row and each stays a JSON document of its own.
std::string assistant(const std::string& text) {
  return json{{"type", "assistant"},
              {"cwd", "/repo"},
              {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}}
             .dump() +
         "\n";
}

// What /proc says about the program.
struct Sample {
  double rss_kib = 0;
  int fds = 0;
  // Direct children only, summed over the program's threads; a child's own children are not
  // counted.
  int children = 0;
};
// Whatever cannot be read stays 0, so a program that has already exited gives a sample of zeros,
// not an error.
Sample sample(pid_t pid) {
  Sample s;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  // The line looks like "VmRSS:   51200 kB". Skipping the 6 characters of the label leaves atof
  // the padding, which it passes over, and the number, after which it stops: 51200.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) s.rss_kib = std::atof(line.c_str() + 6);
  if (DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++s.fds;
    ::closedir(d);
  }
  // The kernel lists children under the thread that started them, so reading the main thread alone
  // would miss those started by other threads.
  if (DIR* d = ::opendir(fmt::format("/proc/{}/task", pid).c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream kids(fmt::format("/proc/{}/task/{}/children", pid, e->d_name));
      for (std::string k; kids >> k;) ++s.children;
    }
    ::closedir(d);
  }
  return s;
}

// Takes its own copy, so the caller's values keep their order. The index is size times p, rounded
// down and held to the last element: 4 values at 0.5 give index 2, the upper of the middle two,
// and 50 values at 0.99 give index 49, the largest. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

void BM_Soak(benchmark::State& state) {
  const auto length = soak_length();
  // A run of 300 s warms up for 60 s; from 600 s on, the cap of 120 s holds.
  const auto warmup = std::min<std::chrono::seconds>(length / 5, 120s);

  test_support::TempDir work;
  test_support::ScopedEnv tmpdir{"TMUX_TMPDIR", work.path().string()};
  test_support::ScopedEnv shell{"SHELL", "/bin/sh"};
  test_support::ScopedEnv no_outer{"TMUX", std::nullopt};
  test_support::ScopedEnv no_broker{"PLORIN_USE_BROKER", std::nullopt};
  // Order of declaration matters here. Destructors run in reverse, so the program goes first, then
  // this guard ends the tmux server while TMUX_TMPDIR still names the folder with its socket, and
  // the folder itself goes last.
  bench_support::TmuxServerGuard kill_server;

  // Held in an optional so that it can be built inside the try block and still live until the
  // function returns.
  std::optional<test_support::mail::Dovecot> imap;
  try {
    imap.emplace("me@x.example", "abcdefghijklmnop");
  } catch (const std::exception& e) {
    return state.SkipWithError(fmt::format("dovecot did not start: {}", e.what()).c_str());
  }
  // Started after dovecot, because its environment needs the port and the CA file of that server.
  // The D-Bus address names a socket in the work folder that nothing here creates, which keeps the
  // run off the desktop's session bus.
  test_support::PlorinProcess plorin{
      PLORIN_BINARY, {},
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string()},
       {"GMAIL_ADDRESS", "me@x.example"},
       {"GMAIL_APP_PASSWORD", "abcd efgh ijkl mnop"},
       {"IMAP_HOST", "127.0.0.1"},
       {"PLORIN_IMAP_PORT", std::to_string(imap->port())},
       {"PLORIN_IMAP_CA_FILE", imap->ca_file().string()}}};
  if (plorin.url().empty()) return state.SkipWithError("no PLORIN_URL line");
  const int port = plorin.port();
  const std::string token = plorin.token();
  // Used by this thread and by the mail thread at the same time; it only reads the port and token,
  // which do not change after this point.
  const auto invoke = [&](const std::string& cmd, const json& args, int timeout_s = 60) {
    return test_support::invoke_headless(port, token, {{"cmd", cmd}, {"args", args}}, timeout_s);
  };
  const pid_t pid = [&] {
    // The program is the child of this process that listens on its port: the newest plorin.
    pid_t found = -1;
    if (DIR* d = ::opendir("/proc")) {
      while (const dirent* e = ::readdir(d)) {
        // Names that are not numbers, such as "self", turn into 0 and are skipped.
        const pid_t p = std::atoi(e->d_name);
        if (p <= 0) continue;
        std::ifstream stat(fmt::format("/proc/{}/stat", p));
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are read from after the last one: "4242 (plorin) S 4100 ..." gives state S and
        // parent 4100. A process that ended since the folder was listed gives an empty line and is
        // skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char st = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &st, &ppid) == 2 && ppid == ::getpid() &&
            line.find("(plorin)") != std::string::npos)
          found = std::max(found, p);
      }
      ::closedir(d);
    }
    return found;
  }();
  if (pid <= 0) return state.SkipWithError("the program's pid was not found");

  // Opened before any pane is spawned, so that the panes' output is seen from their start.
  test_support::PaneEvents events(port, token);
  if (!events.connected()) return state.SkipWithError("no event stream");
  const fs::path home = plorin.home();
  const fs::path repo = home / "repo";
  fs::create_directories(repo);
  std::ofstream(repo / "README.md") << "soak\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q", "-b", "main"}, {"add", "README.md"},
        {"-c", "user.name=Soak", "-c", "user.email=soak@example.invalid", "commit", "-q", "-m", "init"}}) {
    // The identity is passed with -c on the commit, so the run does not depend on a git
    // configuration for the user.
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env_support::RunOptions o;
    o.timeout = 30s;
    auto r = env_support::run(env_support::child_spec(argv), o);
    if (!r || !r->success()) return state.SkipWithError("git could not make the repository");
  }
  if (!invoke("grant_project_path", {{"startupId", "soak"}, {"requestedPath", repo.string()}}).contains("ok"))
    return state.SkipWithError("grant_project_path failed");

  // Panes: eight that print, one that is typed into.
  for (int i = 0; i <= kStreamingPanes; ++i) {
    const std::string id = fmt::format("soak-{}", i);
    if (invoke("pty_spawn", {{"id", id}, {"cols", 160}, {"rows", 40}}) != json{{"ok", nullptr}})
      return state.SkipWithError("pty_spawn failed");
  }
  // With this load off the panes are still spawned and stay idle, so pane ids and the typist's
  // place do not change.
  for (int i = 0; i < kStreamingPanes && load_on("panes"); ++i)
    invoke("pty_write", {{"id", fmt::format("soak-{}", i)},
                         {"input", "while :; do echo \"stream $(date +%s%N) ................................\"; done\r"}});
  const std::string typist_pane = fmt::format("soak-{}", kStreamingPanes);
  {
    const auto from = events.mark(typist_pane);
    // The shell first echoes the typed text, which holds "$((1+1))" and not "ready-2". Only the
    // output of the executed command can match, which proves that the shell is running and reading
    // its input.
    invoke("pty_write", {{"id", typist_pane}, {"input", "echo ready-$((1+1))\r"}});
    if (!events.wait_for(typist_pane, "ready-2", 30s, from)) return state.SkipWithError("no prompt in the typist pane");
  }

  // Transcripts of four agent panes, announced in the hook events file as the hook would.
  const fs::path hook_file = home / ".local/share/VeskelAI" / std::string(hooks::kFileName);
  std::vector<fs::path> transcripts;
  for (int i = 0; i < kTranscripts; ++i) {
    const std::string pane = fmt::format("soak-{}", i);
    invoke("register_pane_startup", {{"paneId", pane}, {"startupId", "soak"}});
    transcripts.push_back(home / fmt::format("projects/session-{}.jsonl", i));
    fs::create_directories(transcripts.back().parent_path());
    std::ofstream(transcripts.back(), std::ios::app) << assistant("starting");
  }

  // Each load thread polls this flag; the typing loop's end sets it.
  std::atomic<bool> stop = false;
  std::mutex mutex;
  // From the first thread on there must be no early return before the joins below: destroying a
  // thread that is still joinable ends the process, and the threads use locals of this function by
  // reference.
  std::vector<std::thread> load;
  std::map<std::string, int> created;  // record title -> acknowledged creates
  std::atomic<long> record_errors = 0;
  for (int c = 0; c < kRecordClients && load_on("records"); ++c)
    load.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(60);
      for (long k = 0; !stop; ++k) {
        // Client and run number make each title unique, so a title found twice in the store was
        // stored twice.
        const std::string title = fmt::format("soak client {} run {}", c, k);
        const json body = {{"cmd", "parallel_mission_completion_run_create"},
                           {"args", {{"repoRoot", repo.string()}, {"draft", {{"title", title}, {"outcome", "soak"}}}}}};
        auto res = client.Post("/ipc/invoke", {{"X-Plorin-Token", token}}, body.dump(), "application/json");
        // Only acknowledged creates are recorded. A create that failed or timed out counts as an
        // error and is left out of the check for lost and doubled records, since its outcome is
        // unknown.
        if (res && res->status == 200 && json::parse(res->body).contains("ok")) {
          std::lock_guard lock(mutex);
          ++created[title];
        } else {
          ++record_errors;
        }
        std::this_thread::sleep_for(250ms);
      }
    });

  std::atomic<int> pushed_nodes = 0;
  if (load_on("push"))
    load.emplace_back([&] {
      for (int round = 0; !stop; ++round) {
        for (int i = 0; i < kTranscripts; ++i) {
          std::ofstream out(transcripts[i], std::ios::app);
          for (int j = 0; j < 3; ++j) {
            const json node = {{"node_type", "flow"}, {"title", fmt::format("soak node {} {} {}", i, round, j)},
                               {"provenance", "inferred"}};
            out << assistant("<tv-node>" + node.dump() + "</tv-node>");
            // Three nodes for each of 4 transcripts make 12 a round, each with a title of its own;
            // this total is what the stored titles are held against at the end.
            ++pushed_nodes;
          }
          out << assistant(std::string(2000, 'x'));  // bulk the pass reads past
          std::ofstream(hook_file, std::ios::app)
                << json{{"pane", fmt::format("soak-{}", i)}, {"ts", round + 1}, {"hook_event_name", "Stop"},
                        {"transcript_path", transcripts[i].string()}}
                       .dump()
                << "\n";
        }
        // Ten seconds in slices of 100 ms, so that the join at the end does not wait out a whole
        // pause.
        for (int t = 0; t < 100 && !stop; ++t) std::this_thread::sleep_for(100ms);
      }
    });

  std::atomic<int> mails_added = 0, mails_synced = 0, sync_errors = 0;
  if (load_on("mail"))
    load.emplace_back([&] {
      for (int n = 1; !stop; ++n) {
        imap->add(n, mail(n));
        ++mails_added;
        const json r = invoke("connector_sync", {{"startupId", "soak"}, {"source", "imap"}}, 120);
        if (r.contains("ok") && r["ok"].contains("added")) mails_synced += r["ok"]["added"].get<int>();
        else ++sync_errors;
        for (int t = 0; t < 200 && !stop; ++t) std::this_thread::sleep_for(100ms);
      }
    });

  // The typist, and the samples of /proc.
  httplib::Client typist("127.0.0.1", port);
  typist.set_keep_alive(true);
  // Without this, small requests could be held back by the socket's send buffering, and that delay
  // would be counted as echo time.
  typist.set_tcp_nodelay(true);
  typist.set_read_timeout(30);
  const httplib::Headers headers{{"X-Plorin-Token", token}};
  std::vector<double> all_ms;
  std::vector<std::vector<double>> per_minute;
  int lost_keys = 0;
  std::vector<std::pair<double, Sample>> samples;
  std::optional<Sample> warm;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto next_sample = start;
    for (int i = 0; Clock::now() - start < length; ++i) {
      const auto now = Clock::now();
      if (now >= next_sample) {
        samples.emplace_back(std::chrono::duration<double>(now - start).count(), sample(pid));
        if (!warm && now - start >= warmup) warm = samples.back().second;
        // Steps from the planned time and not from now, so a slow key does not shift the later
        // samples.
        next_sample += 5s;
      }
      const std::string key(1, static_cast<char>('a' + i % 26));
      const json body = {{"cmd", "pty_write"}, {"args", {{"id", typist_pane}, {"input", key}}}, {"page", "typist"},
                         {"seq", i + 1}};
      // Marked before the key is sent, because the echo can arrive before the reply to the request
      // does.
      const auto from = events.mark(typist_pane);
      const auto t0 = Clock::now();
      auto res = typist.Post("/ipc/invoke", headers, body.dump(), "application/json");
      if (!res || res->status != 200) {
        ++lost_keys;
        continue;
      }
      const auto seen = events.wait_for(typist_pane, key, 30s, from);
      if (!seen) {
        ++lost_keys;
        continue;
      }
      const double ms = std::chrono::duration<double, std::milli>(*seen - t0).count();
      // Minutes count from the start of the run: a key sent at 59.9 s falls in minute 0, one at 60
      // s in minute 1. A minute without any echo stays an empty list, for which the percentile is
      // 0.
      const auto minute = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::minutes>(t0 - start).count());
      if (per_minute.size() <= minute) per_minute.resize(minute + 1);
      per_minute[minute].push_back(ms);
      all_ms.push_back(ms);
      // A line now and then, so the shell's line does not grow without end.
      if (i % 64 == 63) invoke("pty_write", {{"id", typist_pane}, {"input", "\x15"}});
      // Measured from the moment of sending, so the echo time is part of the 100 ms and the pace
      // stays at ten keys a second; after a slower echo the next key follows at once.
      std::this_thread::sleep_until(t0 + 100ms);
    }
  }
  stop = true;
  for (auto& t : load) t.join();
  // The program's own pass every 10 s: give the last transcripts two passes.
  std::this_thread::sleep_for(25s);
  const Sample end = sample(pid);
  // A very short run can end before a sample past the warm-up is taken; the first sample then
  // serves as the baseline, or the final one when there are none.
  if (!warm) warm = samples.empty() ? end : samples.front().second;

  // Stored exactly once?
  std::map<std::string, int> runs;
  const json read = invoke("parallel_mission_completion_runs_read", {{"repoRoot", repo.string()}});
  for (const auto& r : read.value("ok", json::object()).value("runs", json::array())) ++runs[r["title"].get<std::string>()];
  long runs_lost = 0, runs_doubled = 0;
  for (const auto& [title, n] : created) {
    // With one acknowledged create, 0 stored copies count as 1 lost and 3 stored copies as 2
    // doubled. If the read itself failed, the list is empty and every created record counts as
    // lost.
    const int stored = runs.contains(title) ? runs[title] : 0;
    if (stored < n) runs_lost += n - stored;
    if (stored > 1) runs_doubled += stored - 1;
  }
  std::map<std::string, int> nodes;
  const json listed = invoke("graph_list", json::object());
  for (const auto& n : listed.value("ok", json::array()))
    if (n.value("startup_id", "") == "soak" && n.value("title", "").starts_with("soak node")) ++nodes[n["title"]];
  long nodes_doubled = 0;
  for (const auto& [title, n] : nodes)
    if (n > 1) nodes_doubled += n - 1;
  // The mail thread has ended, so no new message arrives before this sync. If the earlier syncs
  // took in everything, it should add 0; more means that a message was missed before or is stored
  // again.
  const json again = invoke("connector_sync", {{"startupId", "soak"}, {"source", "imap"}}, 120);

  double worst_minute = 0;
  // Shows a bad spell that the whole run hides. At 600 keys a minute for 10 minutes, 30 slow keys
  // in one minute are 0.5% of all keys and stay above the overall p99, but are 5% of that minute
  // and set its p99.
  for (const auto& m : per_minute) worst_minute = std::max(worst_minute, percentile(m, 0.99));
  state.counters["seconds"] = static_cast<double>(length.count());
  state.counters["keystrokes"] = static_cast<double>(all_ms.size());
  state.counters["keys_lost"] = lost_keys;
  state.counters["echo_p50_ms"] = percentile(all_ms, 0.5);
  state.counters["echo_p99_ms"] = percentile(all_ms, 0.99);
  state.counters["echo_worst_minute_p99_ms"] = worst_minute;
  state.counters["rss_warm_mib"] = warm->rss_kib / 1024;
  state.counters["rss_end_mib"] = end.rss_kib / 1024;
  // Growth from 200 to 210 MiB gives 5; a negative figure means that memory shrank. The test
  // avoids dividing by zero when the warm sample could not be read.
  state.counters["rss_growth_pct"] = warm->rss_kib > 0 ? 100 * (end.rss_kib - warm->rss_kib) / warm->rss_kib : 0;
  state.counters["fds_warm"] = warm->fds;
  state.counters["fds_end"] = end.fds;
  state.counters["children_warm"] = warm->children;
  state.counters["children_end"] = end.children;
  state.counters["runs_created"] = static_cast<double>(created.size());
  state.counters["runs_lost"] = static_cast<double>(runs_lost);
  state.counters["runs_doubled"] = static_cast<double>(runs_doubled);
  state.counters["run_errors"] = static_cast<double>(record_errors.load());
  state.counters["nodes_written"] = pushed_nodes.load();
  // Counts distinct titles, so copies do not make up for missing nodes: the gap to nodes_written
  // is the number that never arrived.
  state.counters["nodes_stored"] = static_cast<double>(nodes.size());
  state.counters["nodes_doubled"] = static_cast<double>(nodes_doubled);
  state.counters["mails_added"] = mails_added.load();
  state.counters["mails_synced"] = mails_synced.load();
  // -1 marks a sync that failed or gave no count, to keep it apart from a real 0.
  state.counters["mail_resync_added"] = again.contains("ok") ? again["ok"].value("added", -1) : -1;
  state.counters["sync_errors"] = sync_errors.load();
  // The resident memory curve, for a look at its shape.
  for (const auto& [at, s] : samples)
    std::fprintf(stderr, "soak t=%.0fs rss=%.1fMiB fds=%d children=%d\n", at, s.rss_kib / 1024, s.fds, s.children);
}
// One iteration is the whole soak; left to itself the library would pick the number of iterations.
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
