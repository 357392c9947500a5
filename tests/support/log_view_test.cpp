/*
 * Checks how log files are found and read back for a viewer, how page events reach the log, and
 * how the notification settings are opened. The tail tests build a folder from a table of cases,
 * call runtime_log_tail_in on it and compare the lines, newest first, or the error text. The page
 * event tests log through the process-wide logger that LoggerEnvironment installs, flush it, and
 * read its folder back with that same tail function. They share one growing log, so they compare
 * against an earlier count or look at the newest lines. Tests that depend on HOME, XDG_STATE_HOME
 * or PATH override them for their own scope.
 */
#include "support/log_view.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/logging.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using log_view::LogLine;

// The page's events need the process-wide logger; it is installed once, into its own folder.
fs::path g_log_dir;

// The temporary folder and the guard are members because both have to last for the whole run.
// g_log_dir stays empty until SetUp, so it may be used from test bodies but not from static
// initializers.
class LoggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_log_dir = dir_.emplace().path() / "logs";
    auto guard = logging::install(g_log_dir, logging::Filter::default_filter());
    ASSERT_TRUE(guard.has_value()) << guard.error();
    guard_ = std::move(*guard);
  }
  // Assigning an empty guard lets go of the installed one while dir_, and so the folder being
  // logged to, still exists.
  void TearDown() override { guard_ = logging::Guard{}; }

 private:
  std::optional<test_support::TempDir> dir_;
  logging::Guard guard_;
};
// The initializer runs before main, which registers the environment before any test starts.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// --- The log folder ---------------------------------------------------------------------------

TEST(LogsDir, FollowsXdgStateHomeThenHome) {
  struct Case {
    std::optional<std::string> state, home;
    std::string expected;
  };
  // A relative or empty XDG_STATE_HOME counts as unset, and the folder then comes from HOME. With
  // HOME also unset, empty or not valid UTF-8 (the \xff case), the result is the relative path
  // ./logs.
  const Case cases[] = {
      {"/x/state", "/home/u", "/x/state/VeskelAI/logs"},
      {"/x/state", std::nullopt, "/x/state/VeskelAI/logs"},
      {"relative/state", "/home/u", "/home/u/.local/state/VeskelAI/logs"},
      {"", "/home/u", "/home/u/.local/state/VeskelAI/logs"},
      {std::nullopt, "/home/u", "/home/u/.local/state/VeskelAI/logs"},
      {std::nullopt, std::nullopt, "./logs"},
      {std::nullopt, "", "./logs"},
      {std::nullopt, "/home/\xff", "./logs"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv state("XDG_STATE_HOME", c.state);
    test_support::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(log_view::logs_dir(), fs::path(c.expected))
        << c.state.value_or("(unset)") << " / " << c.home.value_or("(unset)");
  }
}

// --- Reading a log ----------------------------------------------------------------------------

struct FixtureFile {
  std::string name;
  std::string content;  // a name ending in "/" makes a folder instead
  int age_minutes = 0;  // its modification time, this long ago
};

// One folder and one call on it. When error is not empty, the call must fail with that text and
// expected is ignored.
struct TailCase {
  std::string title;
  std::vector<FixtureFile> files;
  std::optional<std::string> source;
  bool only_problems = false;
  std::uint64_t limit = 100;
  std::vector<LogLine> expected;
  std::string error = {};  // "{dir}" stands for the fixture folder
};

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

std::vector<TailCase> tail_cases() {
  // Text order is oldest first, so a limit of 2 has to return the ERROR line and then the WARN
  // line.
  const std::string three = "a  INFO x: first\nb  WARN x: second\nc ERROR x: third\n";
  // Each expected pair is the level and the whole line. A level word counts only between spaces,
  // so "t  INFO:x" and "ERROR: at line start" have none, and ERROR beats INFO even when it comes
  // later in the line. The problem filter looks at the text too and ignores case: "errors=0" and
  // "PANIC here" are kept though neither line has a problem level, while the blank line goes. For
  // line ends, a \r is dropped only before \n, so "c\rd" stays one line.
  return {
      {"limit 0 gives one line", {{"runtime.log", three}}, {}, false, 0,
       {{"ERROR", "c ERROR x: third"}}},
      {"limit 10000 gives 4000 lines", {{"runtime.log", numbered_lines(4005)}}, {}, false, 10000,
       {}},  // checked apart below
      {"newest first", {{"runtime.log", three}}, {}, false, 2,
       {{"ERROR", "c ERROR x: third"}, {"WARN", "b  WARN x: second"}}},
      {"level words",
       {{"runtime.log",
         "t  INFO x: then ERROR happened\nERROR: at line start\nt DEBUG x: d\nt TRACE x: t\n"
         "t  INFO:x\nplain\n"}},
       {}, false, 100,
       {{"", "plain"},
        {"", "t  INFO:x"},
        {"TRACE", "t TRACE x: t"},
        {"DEBUG", "t DEBUG x: d"},
        {"", "ERROR: at line start"},
        {"ERROR", "t  INFO x: then ERROR happened"}}},
      {"only problems",
       {{"runtime.log",
         "t  INFO x: upload failed\nTraceback (most recent call last):\nt  INFO x: all good\n"
         "t  WARN x: slow\nt DEBUG x: caught Exception\nPANIC here\nt  INFO x: errors=0\n"
         "ERROR: at line start\n\nt  INFO x: Warning: low disk\n"}},
       {}, true, 100,
       {{"INFO", "t  INFO x: Warning: low disk"},
        {"", "ERROR: at line start"},
        {"INFO", "t  INFO x: errors=0"},
        {"", "PANIC here"},
        {"DEBUG", "t DEBUG x: caught Exception"},
        {"WARN", "t  WARN x: slow"},
        {"", "Traceback (most recent call last):"},
        {"INFO", "t  INFO x: upload failed"}}},
      {"only problems stops at the limit",
       {{"runtime.log", "t ERROR x: 1\nt  INFO x: ok\nt ERROR x: 2\nt  INFO x: ok\n"}}, {}, true,
       1, {{"ERROR", "t ERROR x: 2"}}},
      {"the newest modified runtime log, whatever its date says",
       {{"runtime.log.2025-01-30", "from 30\n", 1},
        {"runtime.log.2025-01-31", "from 31\n", 60},
        {"runtime.log", "plain\n", 120},
        {"other.log", "other\n", 0},
        {"xruntime.log", "x\n", 0}},
       {}, false, 100, {{"", "from 30"}}},
      {"brain_out reads its file even beside a runtime log",
       {{"runtime.log", "runtime\n", 0}, {"brain.out.log", "out\n", 60},
        {"brain.err.log", "err\n", 60}},
       "brain_out", false, 100, {{"", "out"}}},
      {"brain_err reads its file",
       {{"runtime.log", "runtime\n"}, {"brain.err.log", "Traceback\n"}}, "brain_err", false, 100,
       {{"", "Traceback"}}},
      {"other sources read the runtime log",
       {{"runtime.log", "runtime\n"}, {"brain.out.log", "out\n"}}, "runtime", false, 100,
       {{"", "runtime"}}},
      {"sources are case-sensitive",
       {{"runtime.log", "runtime\n"}, {"brain.out.log", "out\n"}}, "BRAIN_OUT", false, 100,
       {{"", "runtime"}}},
      {"a missing brain log is empty", {{"runtime.log", "runtime\n"}}, "brain_err", false, 100,
       {}},
      {"no runtime log is empty", {{"other.log", "x\n"}}, {}, false, 100, {}},
      {"an empty file is empty", {{"runtime.log", ""}}, {}, false, 100, {}},
      {"line ends",
       {{"runtime.log", "a\r\nb\r\n\r\nc\rd\nlast"}}, {}, false, 100,
       {{"", "last"}, {"", "c\rd"}, {"", ""}, {"", "b"}, {"", "a"}}},
      {"invalid UTF-8", {{"runtime.log", "ok\n\xff\xfe bad\n"}}, {}, false, 100, {},
       "read {dir}/runtime.log: stream did not contain valid UTF-8"},
      {"an unreadable choice", {{"runtime.log/", ""}}, {}, false, 100, {},
       "read {dir}/runtime.log: Is a directory"},
  };
}

void make_fixture(const fs::path& dir, const std::vector<FixtureFile>& files) {
  fs::create_directories(dir);
  // One reading of the clock serves all files, so their ages differ by exactly the minutes given
  // in the case.
  const auto now = fs::file_time_type::clock::now();
  for (const auto& f : files) {
    fs::path p = dir / f.name;
    if (f.name.ends_with('/')) {
      // The marker slash is cut off: "runtime.log/" makes a folder called runtime.log, which the
      // reader then picks as if it were a log.
      p = dir / f.name.substr(0, f.name.size() - 1);
      fs::create_directories(p);
    } else {
      test_support::write_file(p, f.content);
    }
    // This has to come after the file is written, because writing sets the modification time to
    // the present and would undo the age.
    fs::last_write_time(p, now - std::chrono::minutes(f.age_minutes));
  }
}

TEST(RuntimeLogTail, FixtureFolders) {
  for (const auto& c : tail_cases()) {
    SCOPED_TRACE(c.title);
    test_support::TempDir root;
    const fs::path dir = root.path() / "logs";
    make_fixture(dir, c.files);
    auto got = log_view::runtime_log_tail_in(dir, c.source, c.only_problems, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      std::string expected = c.error;
      // The 5 is the length of "{dir}". An error text in the table must contain that marker:
      // without it find returns npos and replace throws.
      expected.replace(expected.find("{dir}"), 5, dir.string());
      EXPECT_EQ(got.error(), expected);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    if (c.limit == 10000) {
      ASSERT_EQ(got->size(), 4000u);
      EXPECT_EQ(got->front().text, "line 4005");
      EXPECT_EQ(got->back().text, "line 6");
      continue;
    }
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(RuntimeLogTail, MissingFolderIsEmpty) {
  test_support::TempDir root;
  // With no source a runtime log has to be looked for in the folder, while brain_out names a fixed
  // file. Neither way may turn a missing folder into an error.
  const std::optional<std::string> sources[] = {std::nullopt, "brain_out"};
  for (const auto& source : sources) {
    auto got = log_view::runtime_log_tail_in(root.path() / "missing", source, true, 10);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->empty());
  }
}

TEST(RuntimeLogTail, ReadsTheLogFolderOfTheHome) {
  test_support::TempHome home;
  // Only a dated file exists here, so the read succeeds only if the folder is derived from the
  // home and dated names count as runtime logs.
  test_support::write_file(home.path() / ".local/state/VeskelAI/logs/runtime.log.2025-01-31",
                           "t  WARN x: here\n");
  auto got = log_view::runtime_log_tail(std::nullopt, false, 5);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<LogLine>{{"WARN", "t  WARN x: here"}}));
}

TEST(LogLineJson, KeysInTheOrderLevelText) {
  // nlohmann::json keeps object keys sorted, so "level" comes before "text" in the dump whatever
  // order they were set in.
  const nlohmann::json j = LogLine{"INFO", "t  INFO x: \"q\""};
  EXPECT_EQ(j.dump(), R"({"level":"INFO","text":"t  INFO x: \"q\""})");
}

// --- The page's own events --------------------------------------------------------------------

std::vector<LogLine> page_events_logged() {
  // Events pass through a queue, so without the flush the newest ones could be absent from the
  // file.
  logging::flush();
  // The reader returns at most 4000 lines, so counts taken from this list hold only while the log
  // stays below that. The check below is an EXPECT because ASSERT macros need a function returning
  // void.
  auto got = log_view::runtime_log_tail_in(g_log_dir, std::nullopt, false, 4000);
  EXPECT_TRUE(got.has_value()) << got.error();
  std::vector<LogLine> page;
  for (auto& line : got.value_or(std::vector<LogLine>{}))
    if (line.text.find(" viruzezod: event ") != std::string::npos) page.push_back(line);
  return page;
}

TEST(PageEvents, EachEventIsOneInfoLineWithTheSameId) {
  log_view::log_viruzezod_events("page-7", {});
  // Counting first makes the test independent of page events logged by other tests or by an
  // earlier repeat.
  const auto before = page_events_logged().size();
  // An event is turned into JSON and that JSON is logged as a string field, so it is quoted twice.
  // The number 12 shows as "12", and a quote inside a string event becomes \" and then \\\".
  log_view::log_viruzezod_events(
      "page-7", {nlohmann::json{{"kind", "click"}, {"at", 3}}, nlohmann::json("a \"quoted\"\nline"),
                 nlohmann::json(12)});
  const auto page = page_events_logged();
  ASSERT_EQ(page.size(), before + 3);
  // Newest first: the last event of the list leads.
  const char* tails[] = {
      R"( INFO viruzezod: event id="page-7" event="12")",
      R"( INFO viruzezod: event id="page-7" event="\"a \\\"quoted\\\"\\nline\"")",
      R"( INFO viruzezod: event id="page-7" event="{\"at\":3,\"kind\":\"click\"}")",
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(page[i].level, "INFO");
    EXPECT_TRUE(page[i].text.ends_with(tails[i])) << page[i].text;
  }
}

TEST(PageEvents, PageTextCannotChangeTheLevelTheViewerSees) {
  // If the text were written as it stands, the reader would find " ERROR " in it, and that
  // outranks the line's real INFO.
  log_view::log_viruzezod_event(
      "p", nlohmann::json{{"msg", "x\n2026-01-01T00:00:00.000000Z ERROR corvane: forged"}});
  // Here both the id and the event carry a level word with spaces around it, so both fields have
  // to be escaped.
  log_view::log_viruzezod_event("id with  WARN  inside", nlohmann::json("  TRACE  "));
  const auto page = page_events_logged();
  ASSERT_GE(page.size(), 2u);
  EXPECT_EQ(page[0].level, "INFO") << page[0].text;
  EXPECT_EQ(page[1].level, "INFO") << page[1].text;
}

// --- Notification settings --------------------------------------------------------------------

// The child gets the augmented PATH, which also holds folders outside the test's control.
bool settings_program_installed_outside() {
  for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin"})
    if (fs::exists(fs::path(dir) / "gnome-control-center")) return true;
  return false;
}

TEST(NotificationSettings, MissingProgramIsAnError) {
  if (settings_program_installed_outside()) GTEST_SKIP() << "gnome-control-center is installed";
  // The child's search path also takes in .local/bin of the home, so an empty home is needed
  // besides the empty PATH folder.
  test_support::TempHome home;
  test_support::TempDir bin;
  test_support::ScopedEnv path("PATH", bin.path().string());
  auto opened = log_view::open_notification_settings();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "failed to open notification settings: No such file or directory");
}

TEST(NotificationSettings, StartsTheSettingsPageWithoutWaiting) {
  test_support::TempHome home;
  const fs::path program = home.path() / ".local/bin/gnome-control-center";
  // Written aside and renamed, so a half-written file is never read.
  test_support::write_file(program,
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/args.tmp\"\n"
                           "mv \"$HOME/args.tmp\" \"$HOME/args.txt\"\n");
  fs::permissions(program, fs::perms::owner_all);
  // The home's .local/bin is left out on purpose: the program is found only if the path is
  // extended. /usr/bin and /bin remain so that the script can run mv.
  test_support::ScopedEnv path("PATH", "/usr/bin:/bin");
  auto opened = log_view::open_notification_settings();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const fs::path args = home.path() / "args.txt";
  // The call may return before the script has run, so the result has to be polled for.
  test_support::eventually([&] { return fs::exists(args); });
  EXPECT_EQ(test_support::read_file(args), "notifications\n");
}

}  // namespace
