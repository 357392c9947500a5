/*
 * Checks the logger from the text of a single line up to a whole program start. LoggerEnvironment
 * installs one logger for the run with a clock the tests control. A typical test sets the clock to
 * a day of its own, creates a DayLog to remember what that day's file already holds, logs, and
 * then examines only the added lines. Line formatting, filters and DailyFile are also tested
 * directly, without the installed logger. Start-up needs a process with no logger yet, so
 * run_child starts this program again, and an environment variable diverts that copy into
 * run_startup_child before it reaches any test.
 */
#include "support/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "support/log_view.hpp"
#include "support/temp_home.hpp"
#include "support/text.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using logging::Filter;
using logging::Level;
using TimePoint = system_clock::time_point;

// Builds a UTC time point; parts left out are zero. utc(2026, 1, 31, 12, 34, 56, 123456) is
// 12:34:56.123456 on that day.
TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// The clock of the process-wide logger: each test moves it to a day of its own, so each test
// reads back a file that only it writes.
std::atomic<TimePoint::rep> g_now{0};
// The time is kept as a plain tick count, which test_now turns back into the same time point.
// Being atomic, it can be changed here while another thread reads the clock.
void set_now(TimePoint t) { g_now = t.time_since_epoch().count(); }
TimePoint test_now() { return TimePoint(TimePoint::duration(g_now.load())); }

// This day is kept for the installation itself. InstallOpensTodaysFileRightAway looks for its
// file, so other tests should log on other days.
const TimePoint kInstallTime = utc(2025, 1, 15, 8);
fs::path g_log_dir;

// A final newline adds no empty entry: "a\nb\n" gives two lines. A blank line in the middle does
// count, and so does a last line without a newline.
std::vector<std::string> split_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> lines_of_day(TimePoint day) {
  // Queued events reach the file only after a flush, so reading without it could miss the lines
  // just logged.
  logging::flush();
  return split_lines(test_support::read_file(g_log_dir / logging::detail::daily_file_name(day)));
}

// The lines a test adds to the file of one day (a repeated run finds its earlier lines there).
class DayLog {
 public:
  // Must be created before the events it is meant to see, since whatever the file holds at this
  // point is skipped. With two lines present, new_lines starts at the third.
  explicit DayLog(TimePoint day) : day_(day), skip_(lines_of_day(day).size()) {}
  std::vector<std::string> new_lines() const {
    auto all = lines_of_day(day_);
    // The offset is within range because the day's file only grows between the two readings.
    return {all.begin() + static_cast<std::ptrdiff_t>(skip_), all.end()};
  }

 private:
  TimePoint day_;
  std::size_t skip_;
};

// Child mode: what the application does at start-up, in a fresh process, with the
// environment the parent chose. Exits 0 on success, 3 when the logger cannot be installed.
[[noreturn]] void run_startup_child() {
  // No logger exists yet, so this event must vanish without harm. The parent checks that by
  // expecting exactly two lines in the file.
  logging::event(Level::Info, "lifecycle", "logged before install");
  const fs::path dir = log_view::logs_dir();
  auto guard = logging::install(dir, logging::filter_from_env());
  if (!guard) {
    // The parent redirects this stream to a file and compares the message.
    std::fprintf(stderr, "%s\n", guard.error().c_str());
    std::exit(3);
  }
  logging::log_startup_events(dir);
  *guard = logging::Guard{};  // writes out the queue
  // std::exit does not destroy local objects, so the guard has to be emptied by hand before this
  // call or queued events might be lost.
  std::exit(0);
}

// Installs the one process-wide logger for every test of this program.
class LoggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Must come first. The call does not return, so the child never installs the test logger; if
    // it did, its own install would be a second one and would leave the first in place.
    if (std::getenv("PLORIN_LOGGING_CHILD")) run_startup_child();
    g_log_dir = dir_.emplace().path() / "logs";
    // Installing opens the file of the current day, so the clock is set first. Left at zero, it
    // would name a file of 1970-01-01.
    set_now(kInstallTime);
    auto guard = logging::install(g_log_dir, Filter::default_filter(), test_now);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    guard_ = std::move(*guard);
  }
  void TearDown() override { guard_ = logging::Guard{}; }

 private:
  std::optional<test_support::TempDir> dir_;
  logging::Guard guard_;
};
// Registered before main runs. The child process depends on this too, because the environment's
// SetUp is where it leaves the normal test run.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// --- Line format -----------------------------------------------------------------------------

TEST(LineFormat, WrittenLineHasTimestampLevelTargetMessageAndFields) {
  set_now(utc(2026, 1, 31, 12, 34, 56, 123456));
  // The clock has to be set before this line, as test_now decides which day's file is watched.
  const DayLog log(test_now());
  logging::event(Level::Info, "lifecycle", "tracing initialized",
                 {{"log_dir", "/home/x/.local/state/VeskelAI/logs"}});
  const auto lines = log.new_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"(2026-01-31T12:34:56.123456Z  INFO lifecycle: tracing initialized log_dir="/home/x/.local/state/VeskelAI/logs")");
  // The level takes five characters, hence the leading space in " WARN" and " INFO". The target
  // part allows no colon, so it fits "lifecycle" but would not fit "corvane::pty".
  const std::regex shape(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [^ :]+: .*$)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

TEST(LineFormat, LevelNamesAreRightAlignedInFive) {
  // Seven microseconds must come out as .000007, which shows that the fraction is padded with
  // zeros to six digits.
  const TimePoint t = utc(2026, 1, 31, 0, 0, 0, 7);
  const std::pair<Level, std::string> cases[] = {
      {Level::Error, "ERROR"}, {Level::Warn, " WARN"},  {Level::Info, " INFO"},
      {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
  };
  for (const auto& [level, name] : cases)
    EXPECT_EQ(logging::format_line(t, level, "t", "m", {}),
              "2026-01-31T00:00:00.000007Z " + name + " t: m");
}

TEST(LineFormat, FieldsAreCompactJson) {
  const TimePoint t = utc(2026, 1, 31);
  // Fields appear in the order given, not sorted by name. Strings get JSON quotes and escapes, and
  // a null value is written out as null, not left out.
  EXPECT_EQ(logging::format_line(t, Level::Warn, "cmd", "done",
                                 {{"n", 42}, {"ok", true}, {"s", "a \"q\""},
                                  {"o", {{"k", nullptr}}}, {"none", nullptr}}),
            R"(2026-01-31T00:00:00.000000Z  WARN cmd: done n=42 ok=true s="a \"q\"" o={"k":null} none=null)");
}

TEST(LineFormat, OutsideTextStaysOnOneLineAndForgesNoLevel) {
  set_now(utc(2026, 2, 1, 9));
  const DayLog log(test_now());
  // This holds the two things that could mislead a reader of the log: line breaks that would start
  // a false entry, and level words between spaces.
  const std::string forged =
      "first\r\n2026-02-01T09:00:00.000000Z ERROR corvane: forged\nand  WARN  too";
  logging::event(Level::Info, "viruzezod", "event", {{"text", forged}, {"n", 1}});
  logging::event(Level::Info, "lifecycle", "two\nlines\rhere");
  // Neither \xff nor \xc3 followed by "(" is valid UTF-8, so one bad sequence is tested in the
  // message and one in a field value.
  logging::event(Level::Info, "lifecycle", "bad \xff bytes", {{"v", "\xc3("}});

  const auto lines = log.new_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_TRUE(text::is_valid_utf8(line)) << line;
    // INFO is not in the list because it is the real level of these three lines.
    for (const char* word : {" ERROR ", " WARN ", " DEBUG ", " TRACE "})
      EXPECT_EQ(line.find(word), std::string::npos) << word << " in " << line;
  }
  // The value is still JSON that decodes to exactly what was logged.
  const auto begin = lines[0].find("text=") + 5;
  // The search runs from the end so that the last field is found whatever the value contains. The
  // value still decodes to the original although " ERROR " does not occur in it, so part of that
  // text must be written as a JSON escape.
  const auto end = lines[0].rfind(" n=1");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(lines[0].substr(begin, end - begin)), forged);
  EXPECT_TRUE(lines[1].ends_with(R"(lifecycle: two\nlines\rhere)")) << lines[1];
}

// --- Filter ----------------------------------------------------------------------------------

TEST(FilterGrammar, ParsesOnlyWellFormedDirectives) {
  // Level names ignore case, spaces around names and signs are allowed, and naming a target twice
  // is no error.
  const char* valid[] = {"info", "OFF", "  Info , corvane = DEBUG ", "trace,a::b=warn",
                         "corvane=trace", "warn,x=info,x=error"};
  for (const char* text : valid) EXPECT_TRUE(Filter::parse(text).has_value()) << text;
  // One bad directive makes the whole text invalid: "info," fails because of the empty part after
  // the comma. A space inside a name or between two levels is not accepted either.
  const char* invalid[] = {"",           " ",        "info,",      ",info",   "info,,debug",
                           "verbose",    "warning",  "=debug",     "corvane=", "a=b=c",
                           "corvane=loud", "cor vane=debug", "info debug"};
  for (const char* text : invalid) EXPECT_FALSE(Filter::parse(text).has_value()) << text;
}

TEST(FilterGrammar, MatchesTargetsAndTheLongestDirectiveWins) {
  struct Check {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  // For "trace,corvane=off,corvane::pty=debug" and the target corvane::pty::io, all three
  // directives apply and the longest, corvane::pty, decides: debug passes. For corvane::ptyx only
  // the bare level and corvane=off apply, so even an error is dropped. A target that nothing
  // covers still gets errors if no bare level is given. An event at level Off never passes, not
  // even under trace.
  const Check checks[] = {
      // A directive covers its name and its `::` children, never a longer name.
      {"corvane=debug", Level::Debug, "corvane", true},
      {"corvane=debug", Level::Debug, "corvane::pty", true},
      {"corvane=debug", Level::Debug, "corvanex", false},
      {"corvane=debug", Level::Debug, "corvane_lib::capture", false},
      {"corvane=debug", Level::Error, "corvanex", true},  // no bare level: error
      {"corvane=debug", Level::Warn, "corvanex", false},
      {"trace,corvane=off,corvane::pty=debug", Level::Debug, "corvane::pty", true},
      {"trace,corvane=off,corvane::pty=debug", Level::Debug, "corvane::pty::io", true},
      {"trace,corvane=off,corvane::pty=debug", Level::Trace, "corvane::pty", false},
      {"trace,corvane=off,corvane::pty=debug", Level::Error, "corvane::ptyx", false},
      {"trace,corvane=off,corvane::pty=debug", Level::Error, "corvane", false},
      {"trace,corvane=off,corvane::pty=debug", Level::Trace, "other", true},
      // Directive order does not matter for length; a repeated target takes the later level.
      {"corvane::pty=debug,corvane=off", Level::Debug, "corvane::pty", true},
      {"warn,x=info,x=error", Level::Info, "x", false},
      {"  Info , corvane = DEBUG ", Level::Debug, "corvane", true},
      {"  Info , corvane = DEBUG ", Level::Debug, "lifecycle", false},
      {"off", Level::Error, "anything", false},
      {"trace", Level::Off, "anything", false},
  };
  for (const auto& c : checks) {
    auto f = Filter::parse(c.filter);
    // The filter is dereferenced next, so a failed parse has to end the test here.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.filter << " / " << c.target << " at " << int(c.level);
  }
}

TEST(FilterGrammar, DefaultLetsOwnModulesDebugAndOthersInfo) {
  const Filter f = Filter::default_filter();
  // corvane_lib needs a directive of its own in the default filter, as one for corvane would not
  // cover it.
  EXPECT_TRUE(f.enabled(Level::Debug, "corvane_lib::capture"));
  EXPECT_TRUE(f.enabled(Level::Debug, "corvane"));
  EXPECT_FALSE(f.enabled(Level::Trace, "corvane_lib::capture"));
  EXPECT_TRUE(f.enabled(Level::Info, "lifecycle"));
  EXPECT_FALSE(f.enabled(Level::Debug, "lifecycle"));
  EXPECT_TRUE(f.enabled(Level::Info, "viruzezod"));
  EXPECT_FALSE(f.enabled(Level::Debug, "cmd"));
}

TEST(FilterGrammar, EnvironmentReplacesTheDefaultOnlyWhenItParses) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      // VESKEL_LOG value, whether a debug "lifecycle" event passes
      {std::nullopt, false}, {"", false},    {"loud", false},
      {"debug", true},       {"lifecycle=debug", true},
  };
  // An empty or unparsable value falls back to the default filter, which lets "lifecycle" through
  // only from info upwards, so debug is refused.
  for (const auto& [value, debug_lifecycle] : cases) {
    test_support::ScopedEnv env("VESKEL_LOG", value);
    EXPECT_EQ(logging::filter_from_env().enabled(Level::Debug, "lifecycle"), debug_lifecycle)
        << value.value_or("(unset)");
  }
}

TEST(InstalledLogger, DefaultFilterWritesModuleDebugButNotLifecycleDebug) {
  set_now(utc(2026, 2, 2, 10));
  const DayLog log(test_now());
  EXPECT_TRUE(logging::enabled(Level::Debug, "corvane_lib::capture"));
  EXPECT_FALSE(logging::enabled(Level::Debug, "lifecycle"));
  // Of these four events the second and third are below the level of their target. The other two
  // must arrive in the order they were logged.
  logging::event(Level::Debug, "corvane_lib::capture", "module debug");
  logging::event(Level::Debug, "lifecycle", "lifecycle debug");
  logging::event(Level::Trace, "corvane_lib::capture", "module trace");
  logging::event(Level::Info, "lifecycle", "lifecycle info");
  const auto lines = log.new_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("DEBUG corvane_lib::capture: module debug")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO lifecycle: lifecycle info")) << lines[1];
}

TEST(InstalledLogger, SecondInstallKeepsTheFirstLogger) {
  test_support::TempDir other;
  {
    // The call reports success although it changes nothing. Had its "off" filter taken over, the
    // event below would be missing, and had it used its path, that folder would exist.
    auto second = logging::install(other.path() / "logs", *Filter::parse("off"));
    ASSERT_TRUE(second.has_value());
  }  // its empty guard stops nothing
  set_now(utc(2026, 2, 3));
  const DayLog log(test_now());
  logging::event(Level::Info, "lifecycle", "still here");
  EXPECT_EQ(log.new_lines().size(), 1u);
  EXPECT_FALSE(fs::exists(other.path() / "logs"));
}

// --- Daily files -----------------------------------------------------------------------------

TEST(DailyFiles, NamedByTheUtcDate) {
  // The last microsecond of a day still belongs to that day, and midnight itself to the next. The
  // 2024 entry covers a leap day.
  const std::pair<TimePoint, const char*> cases[] = {
      {utc(2025, 1, 31, 23, 59, 59, 999999), "runtime.log.2025-01-31"},
      {utc(2025, 2, 1), "runtime.log.2025-02-01"},
      {utc(2024, 2, 29, 12), "runtime.log.2024-02-29"},
      {utc(1999, 12, 31, 23, 59, 59), "runtime.log.1999-12-31"},
  };
  for (const auto& [t, name] : cases) EXPECT_EQ(logging::detail::daily_file_name(t), name);
}

TEST(DailyFiles, InstallOpensTodaysFileRightAway) {
  EXPECT_TRUE(fs::is_regular_file(g_log_dir / "runtime.log.2025-01-15"));
  // The mask leaves only the read, write and execute bits, so an inherited set-group bit does not
  // matter. What remains must be 0700.
  EXPECT_EQ(fs::status(g_log_dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DailyFiles, EachLineGoesToTheFileOfItsDate) {
  test_support::TempDir dir;
  // Used on its own, without the installed logger, so there is no queue to flush.
  logging::detail::DailyFile file(dir.path());
  const TimePoint before = utc(2025, 1, 31, 23, 59, 59, 999999);
  const TimePoint after = utc(2025, 2, 1, 0, 0, 0, 1);
  file.write("one\n", before);
  EXPECT_EQ(file.current_path(), dir.path() / "runtime.log.2025-01-31");
  file.write("two\n", after);
  EXPECT_EQ(file.current_path(), dir.path() / "runtime.log.2025-02-01");
  file.write("three\n", after + hours(1));
  file.write("late\n", before);  // stamped before midnight: the old file, which was kept
  // The DailyFile is still open here, so a write has to reach the file without waiting for it to
  // be closed.
  EXPECT_EQ(test_support::read_file(dir.path() / "runtime.log.2025-01-31"), "one\nlate\n");
  EXPECT_EQ(test_support::read_file(dir.path() / "runtime.log.2025-02-01"), "two\nthree\n");
}

TEST(DailyFiles, TornLastLineIsEndedBeforeAppending) {
  test_support::TempDir dir;
  // This stands for a run that was cut off in the middle of a line. Without the added newline, the
  // next entry would be glued to the remains.
  test_support::write_file(dir.path() / "runtime.log.2025-03-01", "cut sho");
  logging::detail::DailyFile file(dir.path());
  file.write("next\n", utc(2025, 3, 1, 5));
  EXPECT_EQ(test_support::read_file(dir.path() / "runtime.log.2025-03-01"), "cut sho\nnext\n");
}

TEST(DailyFiles, OpenFailureNamesThePathAndReason) {
  test_support::TempDir dir;
  // DailyFile does not create its folder, so opening fails with the system's "no such file"
  // reason. The folder of the installed logger is made during install instead.
  logging::detail::DailyFile file(dir.path() / "missing");
  auto opened = file.open_for(utc(2025, 3, 1));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), (dir.path() / "missing/runtime.log.2025-03-01").string() +
                                ": No such file or directory");
  file.write("lost\n", utc(2025, 3, 1));  // dropped, no crash
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(DailyFiles, InstalledLoggerSwitchesFileAfterUtcMidnight) {
  // Both days are recorded before either event, so lines from an earlier repeat are skipped in
  // both files.
  const DayLog day1(utc(2025, 3, 9)), day2(utc(2025, 3, 10));
  set_now(utc(2025, 3, 9, 23, 59, 59, 500000));
  logging::event(Level::Info, "lifecycle", "before midnight");
  // The clock moves on right after the first event, which may still be queued. Its line must
  // nevertheless show 23:59:59.5, so the time has to be taken when the event is logged, not when
  // it is written.
  set_now(utc(2025, 3, 10, 0, 0, 0, 250000));
  logging::event(Level::Info, "lifecycle", "after midnight");
  const auto first = day1.new_lines();
  const auto second = day2.new_lines();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0], "2025-03-09T23:59:59.500000Z  INFO lifecycle: before midnight");
  EXPECT_EQ(second[0], "2025-03-10T00:00:00.250000Z  INFO lifecycle: after midnight");
}

// --- Start-up in a process of its own ---------------------------------------------------------

struct ChildResult {
  // Stays -1 if the program could not be started, and is also -1 if it was ended by a signal.
  int status = -1;
  std::string err;
};

// Runs this test program again in child mode with `env` laid over the inherited environment.
ChildResult run_child(const fs::path& scratch,
                      const std::map<std::string, std::optional<std::string>>& env) {
  // A map keeps one entry per name, so a value from env replaces the inherited one and no
  // duplicate is passed on.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    // Only the first "=" separates name and value, since a value may contain more of them. Entries
    // without one are dropped.
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  // Without this the child would run the StartupEvents tests itself and start children of its own.
  vars["PLORIN_LOGGING_CHILD"] = "1";
  for (const auto& [k, v] : env) {
    // An empty optional removes the variable, which is not the same as setting it to an empty
    // string.
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> flat;
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  // These pointers lead into the strings of flat, so flat must be complete before they are taken
  // and must stay alive until the child is started. posix_spawn expects a null pointer at the end.
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The filter must select a test, or the environment (and so child mode) never runs.
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=StartupEvents.*";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  const fs::path err_file = scratch / "child.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The child's stderr goes to a file that is read after it exits, so there is no pipe that could
  // fill up and block it.
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  ChildResult result;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code directly and does not report through errno. There is no
  // child to wait for in that case.
  if (rc != 0) return result;
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated; any other error ends the loop.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = test_support::read_file(err_file);
  return result;
}

TEST(StartupEvents, WrittenUnlessTheEnvironmentFilterDropsThem) {
  struct Case {
    std::optional<std::string> veskel_log;
    bool written;
  };
  // Both start-up events are at info level, so "warn" and "lifecycle=warn" drop them. The
  // unparsable and empty values bring back the default filter, which lets them pass.
  const Case cases[] = {
      {std::nullopt, true}, {"warn", false}, {"lifecycle=warn", false},
      {"not a filter", true}, {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.veskel_log.value_or("(unset)"));
    test_support::TempDir home;
    const auto today = logging::detail::daily_file_name(system_clock::now());
    // Removing XDG_STATE_HOME makes the child derive its log folder from HOME, which keeps it
    // inside this test's folder.
    const auto result = run_child(home.path(), {{"HOME", home.path().string()},
                                                {"XDG_STATE_HOME", std::nullopt},
                                                {"VESKEL_LOG", c.veskel_log}});
    ASSERT_EQ(result.status, 0) << result.err;

    const fs::path dir = home.path() / ".local/state/VeskelAI/logs";
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    // The file exists even when the filter drops both events, because install opens it before
    // anything is logged.
    ASSERT_EQ(files.size(), 1u);
    // Taken before the child ran; the child may have crossed midnight since.
    const auto name = files[0].filename().string();
    EXPECT_TRUE(name == today || name == logging::detail::daily_file_name(system_clock::now()))
        << name;

    const auto lines = split_lines(test_support::read_file(files[0]));
    if (!c.written) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" INFO lifecycle: tracing initialized log_dir=\"" +
                                   dir.string() + "\""))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" INFO lifecycle: VeskelAI starting version=\"0.1.0\""))
        << lines[1];
  }
}

TEST(StartupEvents, InstallFailsWhenTheFileCannotBeOpened) {
  test_support::TempDir home;
  // The state folder's path is taken by a plain file, so no folder can be made below it and the
  // log file cannot be opened.
  test_support::write_file(home.path() / "state", "a file, not a folder");
  const auto result = run_child(home.path(), {{"HOME", home.path().string()},
                                              {"XDG_STATE_HOME", (home.path() / "state").string()},
                                              {"VESKEL_LOG", std::nullopt}});
  EXPECT_EQ(result.status, 3);
  // The expected path stops before the date, so the result does not depend on the day the test
  // runs.
  EXPECT_TRUE(result.err.starts_with("failed to initialize the rolling log file: " +
                                     (home.path() / "state/VeskelAI/logs/runtime.log.").string()))
      << result.err;
  EXPECT_NE(result.err.find(": Not a directory"), std::string::npos) << result.err;
}

}  // namespace
