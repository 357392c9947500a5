#include "support/env_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace env_support_test {
namespace {

using env_support::RunOptions;
using env_support::RunResult;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TempHome;
using test_support::write_file;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

RunResult run_ok(std::vector<std::string> argv, const RunOptions& options = {}) {
  auto r = env_support::run(env_support::child_spec(std::move(argv)), options);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.has_value() ? *r : RunResult{};
}

void write_executable(const fs::path& p, const std::string& content) {
  write_file(p, content);
  fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

pid_t first_line_pid(const std::string& out) {
  const auto l = lines(out);
  return l.empty() ? 0 : static_cast<pid_t>(std::stol(l.front()));
}

// Members of process group `pgid`, found through /proc.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = test_support::read_file(fs::path("/proc") / e->d_name / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == pgid)
      out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
  }
  closedir(d);
  return out;
}

// True once no process of group `pgid` exists any more. The test process is made a subreaper
// (see GroupTest) and reaps the group's orphans itself, since the init of a sandbox may never
// do it; a member that is still alive is never reaped, so this stays false for it.
bool group_gone(pid_t pgid) {
  return test_support::eventually([pgid] {
    if (kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    for (pid_t p : group_members(pgid)) waitpid(p, nullptr, WNOHANG);
    return false;
  });
}

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  TempHome home_;
};

// --- search path and hygiene ------------------------------------------------------------------

struct PathCase {
  const char* name;
  std::optional<std::string> home;
  std::optional<std::string> path;
  std::string expected;
};

TEST(AugmentedPath, TableOfCases) {
  const std::string four_x =
      "/Users/x/.local/bin:/Users/x/.cargo/bin:/opt/homebrew/bin:/usr/local/bin";
  const std::vector<PathCase> cases = {
      {"home and path", "/Users/x", "/usr/bin:/bin", four_x + ":/usr/bin:/bin"},
      {"duplicates kept", "/Users/x", "/opt/homebrew/bin:/bin:/bin",
       four_x + ":/opt/homebrew/bin:/bin:/bin"},
      {"home unset", std::nullopt, "/usr/bin",
       "/.local/bin:/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
      {"home not utf-8 counts as empty", "/Users/\xff", "/usr/bin",
       "/.local/bin:/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
      {"path unset", "/Users/x", std::nullopt, four_x},
      {"path bytes replaced", "/Users/x", "/opt/\xff/bin", four_x + ":/opt/\xEF\xBF\xBD/bin"},
      {"home with colon", "/Users/a:b", "/usr/bin:/sbin", "/usr/bin:/sbin"},
      {"home with colon, path unset", "/Users/a:b", std::nullopt, "/usr/bin:/bin"},
      {"home with colon, path not utf-8", "/Users/a:b", "/opt/\xff", "/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(env_support::augmented_path(), c.expected) << c.name;
  }
}

TEST(NpmConfig, KeysAndHygieneTableOfCases) {
  struct NameCase {
    std::string name;
    bool removed;
  };
  const std::vector<NameCase> cases = {
      {"NPM_CONFIG_PREFIX", true}, {"npm_config_cache", true},  {"Npm_Config_x", true},
      {"npm_config_\xff", true},   {"npm_configx", false},      {"npm_config", false},
      {"XNPM_CONFIG_A", false},    {"PLORIN_TEST_KEEP", false},
  };
  TempHome home;
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& c : cases) set.push_back(std::make_unique<ScopedEnv>(c.name.c_str(), "v"));

  const auto keys = env_support::npm_config_keys();
  auto spec = env_support::child_spec({"true"});
  spec.env["npm_config_added_by_caller"] = "1";
  env_support::apply_hygiene(spec);
  for (const auto& c : cases) {
    const bool listed = std::find(keys.begin(), keys.end(), c.name) != keys.end();
    EXPECT_EQ(listed, c.removed) << c.name;
    EXPECT_EQ(spec.env.count(c.name) == 0, c.removed) << c.name;
  }
  // Environment order: the variables were set in this order.
  std::vector<std::string> ours;
  for (const auto& k : keys)
    if (std::any_of(cases.begin(), cases.end(), [&](const NameCase& c) { return c.name == k; }))
      ours.push_back(k);
  EXPECT_THAT(ours, ::testing::ElementsAre("NPM_CONFIG_PREFIX", "npm_config_cache", "Npm_Config_x",
                                           "npm_config_\xff"));
  EXPECT_EQ(spec.env["PATH"], env_support::augmented_path());
  EXPECT_EQ(spec.env.count("npm_config_added_by_caller"), 1u);
  EXPECT_EQ(spec.env["HOME"], home.path().string());
  // The application's own environment is untouched.
  EXPECT_STREQ(std::getenv("NPM_CONFIG_PREFIX"), "v");
}

TEST(ChildSpec, CopiesTheInheritedEnvironment) {
  ScopedEnv v("PLORIN_TEST_VALUE", "a=b c");
  const auto spec = env_support::child_spec({"prog", "arg"});
  EXPECT_THAT(spec.argv, ::testing::ElementsAre("prog", "arg"));
  EXPECT_EQ(spec.env.at("PLORIN_TEST_VALUE"), "a=b c");
  EXPECT_FALSE(spec.cwd);
}

TEST(Run, HygienicChildSeesNoNpmSettingsAndTheAugmentedPath) {
  TempHome home;
  ScopedEnv a("NPM_CONFIG_PREFIX", "/p"), b("npm_config_cache", "/c"), c("Npm_Config_x", "1"),
      d("npm_configx", "kept"), e("PLORIN_TEST_KEEP", "yes");
  const auto r = run_ok({"env"});
  ASSERT_TRUE(r.success()) << r.err;
  const auto env = lines(r.out);
  for (const auto& l : env) {
    std::string name = l.substr(0, l.find('='));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(name.starts_with("npm_config_")) << "leaked: " << l;
  }
  EXPECT_THAT(env, ::testing::Contains("PATH=" + env_support::augmented_path()));
  EXPECT_THAT(env, ::testing::Contains("npm_configx=kept"));
  EXPECT_THAT(env, ::testing::Contains("PLORIN_TEST_KEEP=yes"));

  RunOptions raw;
  raw.hygiene = false;
  EXPECT_THAT(lines(run_ok({"env"}, raw).out), ::testing::Contains("NPM_CONFIG_PREFIX=/p"));
}

// --- starting -----------------------------------------------------------------------------------

TEST(Run, FailsWithTheSystemsDescriptionWhenTheChildCannotStart) {
  TempDir dir;
  write_file(dir.path() / "plain", "not executable\n");
  struct Case {
    const char* name;
    env_support::ChildSpec spec;
    std::string error;
  };
  auto with_path = [&](std::vector<std::string> argv, std::string path) {
    auto s = env_support::child_spec(std::move(argv));
    s.env["PATH"] = std::move(path);
    return s;
  };
  auto in_cwd = [&](std::vector<std::string> argv, fs::path cwd) {
    auto s = env_support::child_spec(std::move(argv));
    s.cwd = std::move(cwd);
    return s;
  };
  std::vector<Case> cases;
  cases.push_back({"not on path", env_support::child_spec({"plorin-no-such-program"}),
                   "No such file or directory"});
  cases.push_back({"absolute missing", env_support::child_spec({"/nonexistent/prog"}),
                   "No such file or directory"});
  cases.push_back({"empty name", env_support::child_spec({""}), "No such file or directory"});
  cases.push_back(
      {"a folder", env_support::child_spec({dir.path().string()}), "Permission denied"});
  cases.push_back({"only a non-executable match", with_path({"plain"}, dir.path().string()),
                   "Permission denied"});
  cases.push_back({"missing working folder", in_cwd({"true"}, dir.path() / "missing"),
                   "No such file or directory"});
  cases.push_back({"no argv", env_support::child_spec({}), "Invalid argument"});
  for (auto& c : cases) {
    RunOptions o;
    o.hygiene = false;
    auto r = env_support::run(c.spec, o);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    auto d = env_support::spawn_detached(c.spec, false);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error(), c.error) << c.name;
  }
}

TEST(Run, LooksTheProgramUpOnTheChildsPathNotOurs) {
  TempHome home;
  TempDir first, second;
  write_file(first.path() / "plorin-probe", "#!/bin/sh\necho wrong\n");  // not executable: skipped
  write_executable(second.path() / "plorin-probe", "#!/bin/sh\necho found \"$@\"\n");

  auto spec = env_support::child_spec({"plorin-probe", "x y"});
  spec.env["PATH"] = first.path().string() + ":" + second.path().string() + ":/usr/bin:/bin";
  RunOptions raw;
  raw.hygiene = false;
  auto r = env_support::run(spec, raw);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "found x y\n");

  // With hygiene the augmented PATH decides: ~/.local/bin is searched though our PATH lacks it.
  write_executable(home.path() / ".local/bin" / "plorin-probe", "#!/bin/sh\necho home\n");
  EXPECT_EQ(run_ok({"plorin-probe"}).out, "home\n");
}

TEST(Run, UsesTheWorkingFolder) {
  TempDir dir;
  write_executable(dir.path() / "script", "#!/bin/sh\necho script\n");
  auto spec = env_support::child_spec({"pwd"});
  spec.cwd = dir.path();
  auto r = env_support::run(spec);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\n");

  // A relative program path is taken from the child's working folder.
  auto rel = env_support::child_spec({"./script"});
  rel.cwd = dir.path();
  auto s = env_support::run(rel);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->out, "script\n");
}

TEST(Run, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    const auto r = run_ok({"sh", "-c", c.script});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.success(), c.exit_code == 0) << c.script;
  }
}

TEST(Run, ChildGetsNoInheritedDescriptorsAndCleanSignalState) {
  // A descriptor opened without O_CLOEXEC, as careless code on another thread might.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ignore {
  }, old_hup{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old_hup);

  const auto fds =
      run_ok({"sh", "-c",
              "test -e /proc/$$/fd/" + std::to_string(leaky) + " && echo leaked || echo clean"});
  const auto status = run_ok({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaky);
  EXPECT_EQ(fds.out, "clean\n");
  // Standard signals only: glibc's spawn leaves its two internal real-time signals ignored,
  // and every glibc program installs its own handlers for them.
  const auto sig = lines(status.out);
  ASSERT_EQ(sig.size(), 2u) << status.out;
  for (const auto& l : sig)
    EXPECT_EQ(std::stoull(l.substr(l.find('\t') + 1), nullptr, 16) & 0x7fffffffULL, 0u) << l;
}

// --- pipes ----------------------------------------------------------------------------------

TEST(Run, StdinIsDevNullUnlessGiven) {
  const auto r = run_ok({"cat"});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "");
}

TEST(Run, StdinRoundTrips) {
  std::string big(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string in;
    std::string expected_out;
  };
  const std::vector<Case> cases = {
      {"small with NUL", {"cat"}, std::string("a\0b\n", 4), std::string("a\0b\n", 4)},
      {"empty", {"cat"}, "", ""},
      {"big", {"cat"}, big, big},
      // Writes 1 MiB before it reads anything: we must drain while we feed.
      {"writes before reading",
       {"sh", "-c", "head -c 1048576 /dev/zero; cat"},
       big,
       std::string(1024 * 1024, '\0') + big},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.stdin_data = c.in;
    const auto r = run_ok(c.argv, o);
    EXPECT_TRUE(r.success()) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.size(), c.expected_out.size()) << c.name;
    EXPECT_TRUE(r.out == c.expected_out) << c.name;
  }
}

TEST(Run, ChildThatStopsReadingStdinIsNotAnError) {
  RunOptions o;
  o.stdin_data = std::string(4 * 1024 * 1024, 'x');
  // Without SIGPIPE handling a write to the closed pipe would kill this test program. The
  // write only fails when the pipe has room as the reader goes, so each child reads a while,
  // and runs a few times.
  for (const char* script : {"head -c 10 >/dev/null; echo done", "exec head -c 300000 >/dev/null",
                             "exec dd bs=1M count=1 of=/dev/null 2>/dev/null"}) {
    for (int i = 0; i < 10; ++i) {
      const auto r = run_ok({"sh", "-c", script}, o);
      EXPECT_TRUE(r.success()) << script;
    }
  }
}

TEST(Run, DrainsLargeOutputOnBothStreams) {
  constexpr std::size_t kSize = 5 * 1024 * 1024;
  const std::string script =
      "head -c 5242880 /dev/zero | tr '\\0' o & head -c 5242880 /dev/zero | tr '\\0' e >&2; wait";
  const auto r = run_ok({"sh", "-c", script});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out.size(), kSize);
  EXPECT_EQ(r.err.size(), kSize);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
  EXPECT_FALSE(r.out_truncated);
  EXPECT_FALSE(r.err_truncated);
}

TEST(Run, CapsOutputAndKeepsReadingTheRest) {
  RunOptions o;
  o.output_cap = 1000;
  const auto r = run_ok({"sh", "-c", "head -c 5242880 /dev/zero | tr '\\0' o; echo short >&2"}, o);
  // Exit 0: the rest was read, so the child was neither blocked nor hit by SIGPIPE.
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, std::string(1000, 'o'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "short\n");
  EXPECT_FALSE(r.err_truncated);
}

TEST(Run, KeepTailKeepsTheLastBytesOfEachStream) {
  RunOptions o;
  o.output_cap = 1000;
  o.keep_tail = true;
  const auto r = run_ok({"sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' o; echo END; echo short >&2"}, o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, std::string(996, 'o') + "END\n");
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "short\n");
  EXPECT_FALSE(r.err_truncated);
}

TEST_F(GroupTest, ReturnsWhenTheChildExitsThoughAGrandchildHoldsThePipes) {
  const auto r = run_ok({"sh", "-c", "echo $$; sleep 300 & echo hi"});
  EXPECT_TRUE(r.success());
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[1], "hi");
  const pid_t pgid = first_line_pid(r.out);
  ASSERT_GT(pgid, 1);
  // The grandchild is still running with the pipe open: we did not wait for it.
  EXPECT_EQ(kill(-pgid, 0), 0);
  kill(-pgid, SIGKILL);
  EXPECT_TRUE(group_gone(pgid));
}

// --- time-outs --------------------------------------------------------------------------------

TEST_F(GroupTest, TimeOutLeavesNoProcessOfTheGroupBehind) {
  struct Case {
    const char* name;
    std::string script;
    int signal;
  };
  const std::vector<Case> cases = {
      {"ends on TERM", "echo $$; exec sleep 30", SIGTERM},
      {"ignores TERM, needs KILL", "trap '' TERM; echo $$; sleep 30; sleep 30", SIGKILL},
      {"grandchild ignores TERM", "echo $$; (trap '' TERM; exec sleep 30) & wait", SIGTERM},
      {"grandchild of a TERM-proof leader", "trap '' TERM; echo $$; sleep 30 & sleep 30 & wait",
       SIGKILL},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.timeout = 500ms;
    o.kill_grace = 200ms;
    const auto r = run_ok({"sh", "-c", c.script}, o);
    EXPECT_TRUE(r.timed_out) << c.name;
    EXPECT_FALSE(r.success()) << c.name;
    EXPECT_FALSE(r.exit_code) << c.name;
    EXPECT_EQ(r.signal, c.signal) << c.name;
    const pid_t pgid = first_line_pid(r.out);  // output before the time-out is kept
    ASSERT_GT(pgid, 1) << c.name;
    EXPECT_TRUE(group_gone(pgid)) << c.name;
  }
}

// A stop request (the application going away) ends the child as a time-out does, whenever it
// comes, and leaves nothing of its group; one made before the start starts nothing.
TEST_F(GroupTest, StopRequestEndsTheChildAndItsGroup) {
  struct Case {
    const char* name;
    std::string script;
    int signal;
  };
  const std::vector<Case> cases = {
      {"ends on TERM", "echo $$; : > started; exec sleep 30", SIGTERM},
      {"ignores TERM, needs KILL", "trap '' TERM; echo $$; : > started; sleep 30; sleep 30",
       SIGKILL},
      {"grandchild ignores TERM", "echo $$; (trap '' TERM; : > started; exec sleep 30) & wait",
       SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    std::stop_source stop;
    RunOptions o;
    o.kill_grace = 200ms;
    o.stop = stop.get_token();
    // The stop comes from another thread once the child is under way.
    std::jthread stopper([&] {
      while (!fs::exists(work.path() / "started")) std::this_thread::sleep_for(5ms);
      stop.request_stop();
    });
    auto spec = env_support::child_spec({"sh", "-c", c.script});
    spec.cwd = work.path();
    const auto r = env_support::run(std::move(spec), o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->signal, c.signal);
    const pid_t pgid = first_line_pid(r->out);
    ASSERT_GT(pgid, 1);
    EXPECT_TRUE(group_gone(pgid));
  }

  TempDir work;
  std::stop_source stop;
  stop.request_stop();
  RunOptions o;
  o.stop = stop.get_token();
  auto spec = env_support::child_spec({"sh", "-c", ": > started"});
  spec.cwd = work.path();
  const auto r = env_support::run(std::move(spec), o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stopped);
  EXPECT_FALSE(r->exit_code);
  EXPECT_FALSE(fs::exists(work.path() / "started"));

  // A token that is never stopped changes nothing.
  std::stop_source idle;
  RunOptions quiet;
  quiet.stop = idle.get_token();
  const auto ok = run_ok({"echo", "quick"}, quiet);
  EXPECT_TRUE(ok.success());
  EXPECT_FALSE(ok.stopped);
  EXPECT_EQ(ok.out, "quick\n");
}

TEST(Run, NoTimeOutWhenTheChildIsQuick) {
  RunOptions o;
  o.timeout = 60s;
  const auto r = run_ok({"echo", "quick"}, o);
  EXPECT_TRUE(r.success());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "quick\n");
}

// --- threads and detached children --------------------------------------------------------------

TEST(Run, ManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRuns = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string payload =
            std::string(200000, static_cast<char>('a' + t)) + std::to_string(i);
        RunOptions o;
        o.stdin_data = payload;
        auto r = env_support::run(env_support::child_spec({"cat"}), o);
        if (!r)
          failures[t] = r.error();
        else if (r->out != payload || !r->success())
          failures[t] = "wrong output";
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(SpawnDetached, StartsAndReapsTheChildWithoutWaiting) {
  TempDir dir;
  const auto marker = dir.path() / "pid";
  auto spec = env_support::child_spec({"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid"});
  spec.cwd = dir.path();
  ASSERT_TRUE(env_support::spawn_detached(spec).has_value());
  std::string pid_text;
  test_support::eventually([&] { return !(pid_text = test_support::read_file(marker)).empty(); });
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  // Reaped by the background reaper: an unreaped zombie would still answer kill(pid, 0).
  EXPECT_TRUE(test_support::eventually([pid] { return kill(pid, 0) != 0 && errno == ESRCH; }));
}

// --- why a failed child failed ------------------------------------------------------------------

namespace reason {

std::string redact(std::string_view s) {
  std::string out(s);
  for (auto at = out.find("hunter2secret"); at != std::string::npos; at = out.find("hunter2secret", at))
    out.replace(at, 13, "[REDACTED]");
  return out;
}

}  // namespace reason

TEST(FailureReason, StandardErrorElseTheLastLinesOfStandardOutput) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t max_chars;
    std::string expected;
  };
  const std::string long_err(5000, 'e');
  const std::vector<Case> cases = {
      {"stderr wins, as it stands", "printf 'out line\\n'; printf 'boom: disk full\\n' >&2; exit 1", 400,
       "boom: disk full\n"},
      {"stderr cut to its first characters", "printf 'ab\\303\\251defgh' >&2; exit 2", 4, "ab\u00e9d"},
      {"stderr without a limit", "head -c 5000 /dev/zero | tr '\\0' e >&2; exit 1", std::string::npos, long_err},
      {"white space on stderr: stdout says why",
       "printf ' \\n\\t' >&2; printf 'Not logged in \\302\\267 Please run /login\\n'; exit 1", 300,
       "Not logged in \u00b7 Please run /login"},
      {"the last five non-blank lines", "printf 'l1\\nl2\\n\\nl3\\r\\nl4\\nl5\\n  \\nl6\\nl7\\n\\n'; exit 1", 300,
       "l3\nl4\nl5\nl6\nl7"},
      {"an agent's JSON envelope: its result",
       "printf '{\"type\":\"result\",\"is_error\":true,\"result\":\"Invalid API key \\302\\267 Please run /login\"}'; exit 1",
       300, "Invalid API key \u00b7 Please run /login"},
      {"an envelope without a result to tell", "printf '{\"result\":\"  \"}\\n'; exit 1", 300, "{\"result\":\"  \"}"},
      {"neither stream says anything", "exit 1", 300, ""},
      {"stderr redacted before the cut", "printf 'xx hunter2secret yy' >&2; exit 1", 6, "xx [RE"},
      {"stdout redacted", "printf 'token hunter2secret\\n'; exit 1", 300, "token [REDACTED]"},
      {"a long last line keeps its end", "head -c 1000 /dev/zero | tr '\\0' z; exit 1", std::string::npos,
       std::string(env_support::kStdoutReasonChars, 'z')},
      {"and the caller's limit", "head -c 1000 /dev/zero | tr '\\0' z; exit 1", 50, std::string(50, 'z')},
      {"a flood of output: only its end is read, from a whole line",
       "head -c 40000 /dev/zero | tr '\\0' a; printf '\\nthe end\\n'; exit 1", 300, "the end"},
      {"bytes that are not UTF-8", "printf 'bad \\377 byte\\n'; exit 1", 300, "bad \ufffd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_ok({"sh", "-c", c.script});
    EXPECT_FALSE(r.success());
    EXPECT_EQ(env_support::failure_reason(r, c.max_chars, reason::redact), c.expected);
  }
}

}  // namespace
}  // namespace env_support_test
