// The graph backup against a stand-in `aws` on the child's PATH, and the automatic task's
// timer on a clock the test drives.
#include "tools/backup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures/tools/tool_fixtures.hpp"
#include "support/plorin_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace backup_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using tool_fixtures::install_recorder;
using tool_fixtures::read_lines;
using tool_fixtures::recorded_env;
using tool_fixtures::write_text;

void write_secrets(const fs::path& home, const std::string& text) {
  write_text(home / ".secrets" / "api-keys.env", text);
}

TEST(BackupSecret, EnvironmentFirstThenTheLastNonEmptyFileLine) {
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"blanks in the environment fall through to a quoted file value", "   ", "R2_X=\"abc\"\n",
       "abc"},
      {"the environment wins, trimmed", " from-env ", "R2_X=file\n", "from-env"},
      {"the later non-empty line wins", std::nullopt, "R2_X=first\nR2_X=second\n", "second"},
      {"a later empty line does not hide an earlier value", std::nullopt,
       "R2_X=first\nR2_X=\nR2_X=\"\"\n", "first"},
      {"\"export \" before the name does not match", std::nullopt, "export R2_X=abc\n",
       std::nullopt},
      {"blanks before = do not match", std::nullopt, "R2_X =abc\n", std::nullopt},
      {"single quotes stay", std::nullopt, "R2_X='abc'\n", "'abc'"},
      {"lines and values are trimmed", std::nullopt, "  R2_X=  \"a b\"  \r\n", "a b"},
      {"a longer name is another name", std::nullopt, "R2_X_OLD=abc\n", std::nullopt},
      {"no file, no variable", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::TempHome home;
    ScopedEnv env("R2_X", c.env);
    if (c.file) write_secrets(home.path(), *c.file);
    EXPECT_EQ(backup::secret("R2_X"), c.expected) << c.what;
  }
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv unset("R2_X", std::nullopt);
  EXPECT_EQ(backup::secret("R2_X"), std::nullopt) << "without HOME there is no file";
}

TEST(BackupPeriod, OnlyAnOptionalPlusAndDigitsCount) {
  const std::pair<const char*, long> cases[] = {
      {"30", 30}, {"+30", 30}, {" 30", 15}, {"30 ", 15}, {"-5", 15},
      {"0", 15},  {"abc", 15}, {"+", 15},   {"", 15},    {"99999999999999999999999", 15},
  };
  for (const auto& [text, minutes] : cases)
    EXPECT_EQ(backup::period_from(text).count(), minutes) << '"' << text << '"';
  EXPECT_EQ(backup::period_from(nullptr).count(), 15);
  // Fits in u64 but not in the timer's nanoseconds: capped, not wrapped into the past.
  const auto huge = backup::period_from("18446744073709551615");
  EXPECT_GT(huge.count(), 50'000'000);
  EXPECT_GT(std::chrono::steady_clock::now() + huge, std::chrono::steady_clock::now());
  ScopedEnv env("VESKEL_BACKUP_MINS", "+45");
  EXPECT_EQ(backup::period_from_env().count(), 45);
}

class BackupRun : public ::testing::Test {
 protected:
  test_support::TempHome home;
  fs::path graph = home.path() / "graph";
  fs::path aws;
  // The augmented PATH puts ~/.local/bin first; the inherited part holds no aws.
  ScopedEnv path{"PATH", (home.path() / "empty").string()};
  ScopedEnv env_key{"R2_ACCESS_KEY_ID", std::nullopt};
  ScopedEnv env_secret{"R2_SECRET_ACCESS_KEY", std::nullopt};
  ScopedEnv env_endpoint{"R2_ENDPOINT", std::nullopt};
  ScopedEnv env_bucket{"R2_BUCKET", std::nullopt};
  ScopedEnv profile{"AWS_PROFILE", "someone-else"};
  ScopedEnv session{"AWS_SESSION_TOKEN", "stale-session"};

  void SetUp() override { fs::create_directories(graph); }
  void all_credentials() {
    write_secrets(home.path(),
                  "R2_ACCESS_KEY_ID=AKID-1234\nR2_SECRET_ACCESS_KEY=\"s3cr3t-value\"\n"
                  "R2_ENDPOINT=https://acct.r2.example.invalid\nR2_BUCKET=b\n");
  }
  void with_aws() { aws = install_recorder(home.path() / ".local" / "bin", "aws"); }
  static backup::RunOptions at_noon() {
    backup::RunOptions o;
    o.now = [] {
      return std::chrono::sys_days(std::chrono::year_month_day(
                 std::chrono::year(2026), std::chrono::month(12), std::chrono::day(17))) +
             12h;
    };
    return o;
  }
};

TEST_F(BackupRun, MissingSettingsListsEveryNameWithoutAValue) {
  struct Case {
    const char* file;
    std::optional<const char*> endpoint_env;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"", std::nullopt, {"R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY", "R2_ENDPOINT", "R2_BUCKET"}},
      // a later setting present does not hide an earlier one missing
      {"R2_BUCKET=b\nR2_SECRET_ACCESS_KEY=s\n", std::nullopt, {"R2_ACCESS_KEY_ID", "R2_ENDPOINT"}},
      // blank and quote-only values count as missing, as a run reads them
      {"R2_ACCESS_KEY_ID=\"\"\nR2_SECRET_ACCESS_KEY=  \nR2_ENDPOINT=e\nR2_BUCKET=b\n", std::nullopt,
       {"R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY"}},
      // the environment counts as well as the file; a blank variable does not
      {"R2_ACCESS_KEY_ID=a\nR2_SECRET_ACCESS_KEY=s\nR2_BUCKET=b\n", "https://e.example.invalid", {}},
      {"R2_ACCESS_KEY_ID=a\nR2_SECRET_ACCESS_KEY=s\nR2_BUCKET=b\n", "   ", {"R2_ENDPOINT"}},
      // "export NAME=" and "NAME =" are not the setting
      {"export R2_ACCESS_KEY_ID=a\nR2_SECRET_ACCESS_KEY =s\nR2_ENDPOINT=e\nR2_BUCKET=b\n", std::nullopt,
       {"R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY"}},
  };
  for (const auto& c : cases) {
    write_secrets(home.path(), c.file);
    ScopedEnv endpoint("R2_ENDPOINT", c.endpoint_env);
    EXPECT_EQ(backup::missing_settings(), c.missing) << c.file;
  }
}

TEST_F(BackupRun, TheFirstMissingCredentialIsNamed) {
  const std::pair<const char*, const char*> steps[] = {
      {"", "R2_ACCESS_KEY_ID not set in ~/.secrets/api-keys.env"},
      {"R2_ACCESS_KEY_ID=a\n", "R2_SECRET_ACCESS_KEY not set in ~/.secrets/api-keys.env"},
      {"R2_ACCESS_KEY_ID=a\nR2_SECRET_ACCESS_KEY=b\n",
       "R2_ENDPOINT not set in ~/.secrets/api-keys.env"},
      {"R2_ACCESS_KEY_ID=a\nR2_SECRET_ACCESS_KEY=b\nR2_ENDPOINT=e\n",
       "R2_BUCKET not set in ~/.secrets/api-keys.env"},
  };
  with_aws();
  for (const auto& [file, message] : steps) {
    write_secrets(home.path(), file);
    auto r = backup::run_backup(graph);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
    // The list shown before a run starts with the name the run stops at.
    const auto missing = backup::missing_settings();
    ASSERT_FALSE(missing.empty()) << file;
    EXPECT_EQ(missing.front() + " not set in ~/.secrets/api-keys.env", message);
  }
  EXPECT_FALSE(fs::exists(aws.string() + ".argv")) << "aws must not run without credentials";

  all_credentials();
  const fs::path gone = home.path() / "no-graph";
  auto r = backup::run_backup(gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "graph dir not found: " + gone.string());
}

TEST_F(BackupRun, WithoutAwsTheStartFailureIsReported) {
  all_credentials();
  auto r = backup::run_backup(graph);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "aws CLI 실행 실패 (No such file or directory). awscli 설치를 확인하세요.");
}

TEST_F(BackupRun, KeysTravelOnlyInTheEnvironmentAndEachDayHasItsPrefix) {
  all_credentials();
  with_aws();
  auto r = backup::run_backup(graph, at_noon());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"ok":true,"synced_to":"s3://b/veskel-graph-backup/2026-12-17/"})");

  const auto argv = read_lines(aws.string() + ".argv");
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "s3", "sync", graph.string(), "s3://b/veskel-graph-backup/2026-12-17/",
                      "--endpoint-url", "https://acct.r2.example.invalid", "--only-show-errors"}));
  auto env = recorded_env(aws);
  EXPECT_EQ(env["AWS_ACCESS_KEY_ID"], "AKID-1234");
  EXPECT_EQ(env["AWS_SECRET_ACCESS_KEY"], "s3cr3t-value");
  EXPECT_EQ(env["AWS_DEFAULT_REGION"], "auto");
  EXPECT_EQ(env["AWS_REGION"], "auto");
  EXPECT_EQ(env["AWS_EC2_METADATA_DISABLED"], "true");
  for (const char* gone : {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE",
                           "AWS_CONFIG_FILE", "R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY"})
    EXPECT_FALSE(env.contains(gone)) << gone;
  EXPECT_TRUE(env["PATH"].starts_with((home.path() / ".local" / "bin").string() + ":"))
      << env["PATH"];
  for (const auto& a : argv) EXPECT_EQ(a.find("s3cr3t"), std::string::npos) << a;
}

TEST_F(BackupRun, FailuresQuoteTheFirst300CharactersOfStandardError) {
  all_credentials();
  with_aws();
  std::string korean;
  for (int i = 0; i < 1000; ++i) korean += "가";
  write_text(aws.string() + ".stderr", korean);
  for (const char* status : {"1", "100"}) {
    write_text(aws.string() + ".status", status);
    auto r = backup::run_backup(graph);
    ASSERT_FALSE(r);
    std::string expected = "aws s3 sync 실패: ";
    for (int i = 0; i < 300; ++i) expected += "가";
    EXPECT_EQ(r.error(), expected) << "status " << status;
  }
  // A tool that echoes its secret key does not pass it on.
  write_text(aws.string() + ".stderr", "denied for s3cr3t-value\n");
  auto r = backup::run_backup(graph);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "aws s3 sync 실패: denied for [redacted]\n");
}

TEST_F(BackupRun, AHungSyncIsEndedByItsTimeLimit) {
  all_credentials();
  with_aws();
  write_text(aws.string() + ".sleep", "30");
  auto options = at_noon();
  options.timeout = 300ms;
  auto r = backup::run_backup(graph, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "aws s3 sync 실패: timed out after 1 s");
}

// --- the automatic task ------------------------------------------------------------------------

// Time moves only when the test says so; the timer's sleeps are visible.
class FakeClock final : public backup::Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_until(time_point t, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sleeping_until_ = t;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return now_ >= t; });
    sleeping_until_.reset();
    return !stop.stop_requested();
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until the timer sleeps towards `t` (measured from the clock's start).
  bool sleeping_until(std::chrono::steady_clock::duration t) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return sleeping_until_ == start_ + t; });
  }
  std::chrono::steady_clock::duration since_start() { return now() - start_; }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  const time_point start_{std::chrono::hours(1000)};
  time_point now_{start_};
  std::optional<time_point> sleeping_until_;
};

// Runs the tasks handed to it on threads of its own, as the blocking pool would.
class TestPool {
 public:
  ~TestPool() {
    for (auto& t : threads_) t.join();
  }
  void operator()(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

TEST(AutoBackup, FirstRunAfterAMinuteThenOnTheGridOneAtATime) {
  FakeClock clock;
  TestPool pool;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::duration> started;
  int in_flight = 0, most_in_flight = 0;
  bool hold_first = true;

  backup::AutoOptions options;
  options.clock = &clock;
  options.period = 15min;
  options.execute = [&pool](std::function<void()> task) { pool(std::move(task)); };
  options.run = [&](std::stop_token) -> std::expected<nlohmann::ordered_json, std::string> {
    std::unique_lock lock(m);
    started.push_back(clock.since_start());
    most_in_flight = std::max(most_in_flight, ++in_flight);
    cv.notify_all();
    if (started.size() == 1) cv.wait(lock, [&] { return !hold_first; });
    --in_flight;
    cv.notify_all();
    return std::unexpected(std::string("R2_BUCKET not set in ~/.secrets/api-keys.env"));
  };
  std::stop_source stop;
  std::thread timer([&] { backup::auto_backup_loop(std::move(options), stop.get_token()); });
  auto runs = [&] {
    std::lock_guard lock(m);
    return started.size();
  };

  ASSERT_TRUE(clock.sleeping_until(60s));
  clock.advance(59s);
  EXPECT_EQ(runs(), 0u);
  clock.advance(1s);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started.size() == 1; }));
  }
  // The first run outlasts two ticks: one more run follows it, not two, and never beside it.
  ASSERT_TRUE(clock.sleeping_until(60s + 15min));
  clock.advance(15min);
  ASSERT_TRUE(clock.sleeping_until(60s + 30min));
  clock.advance(15min);
  ASSERT_TRUE(clock.sleeping_until(60s + 45min));
  EXPECT_EQ(runs(), 1u);
  {
    std::unique_lock lock(m);
    hold_first = false;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started.size() == 2 && in_flight == 0; }));
  }
  clock.advance(15min);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started.size() == 3 && in_flight == 0; }));
  }
  ASSERT_TRUE(clock.sleeping_until(60s + 60min));
  stop.request_stop();
  timer.join();

  std::lock_guard lock(m);
  EXPECT_EQ(most_in_flight, 1);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0], 60s);
  EXPECT_EQ(started[1], 60s + 30min) << "the follow-up starts when the long run ends";
  EXPECT_EQ(started[2], 60s + 45min);
}

TEST(AutoBackup, ARunThatHoldsTheTimerIsFollowedAtOnceThenTheGridResumes) {
  FakeClock clock;
  std::vector<std::chrono::steady_clock::duration> started;
  std::stop_source stop;
  backup::AutoOptions options;
  options.clock = &clock;
  options.period = 10min;  // no executor: each run holds the timer's own thread
  options.run = [&](std::stop_token) -> std::expected<nlohmann::ordered_json, std::string> {
    started.push_back(clock.since_start());
    if (started.size() == 1) clock.advance(35min);  // outlasts three ticks
    if (started.size() == 4) stop.request_stop();
    return nlohmann::ordered_json{{"ok", true}};
  };
  std::thread timer([&] { backup::auto_backup_loop(std::move(options), stop.get_token()); });
  ASSERT_TRUE(clock.sleeping_until(60s));
  clock.advance(60s);
  ASSERT_TRUE(clock.sleeping_until(60s + 40min));
  clock.advance(60s + 40min - clock.since_start());
  ASSERT_TRUE(clock.sleeping_until(60s + 50min));
  clock.advance(10min);
  timer.join();
  EXPECT_EQ(started, (std::vector<std::chrono::steady_clock::duration>{60s, 60s + 35min,
                                                                       60s + 40min, 60s + 50min}));
}

TEST(AutoBackup, AStopEndsTheWaitAndTheRunningSync) {
  test_support::TempHome home;
  ScopedEnv path("PATH", (home.path() / "empty").string());
  write_secrets(home.path(),
                "R2_ACCESS_KEY_ID=a\nR2_SECRET_ACCESS_KEY=b\nR2_ENDPOINT=e\nR2_BUCKET=b\n");
  const fs::path aws = install_recorder(home.path() / ".local" / "bin", "aws");
  write_text(aws.string() + ".sleep", "60");
  fs::create_directories(home.path() / "graph");

  std::atomic<bool> ran{false};
  std::string error;
  std::mutex m;
  std::condition_variable cv;
  backup::AutoOptions options;
  options.first_delay = 0ms;
  options.period = 15min;
  options.run = [&](std::stop_token stop) -> std::expected<nlohmann::ordered_json, std::string> {
    ran = true;
    cv.notify_all();
    backup::RunOptions o;
    o.stop = stop;
    auto r = backup::run_backup(home.path() / "graph", o);
    std::lock_guard lock(m);
    if (!r) error = r.error();
    return r;
  };
  std::stop_source stop;
  std::thread timer([&] { backup::auto_backup_loop(std::move(options), stop.get_token()); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ran.load(); }));
  }
  // Once aws has started, quit: the sync is ended, not waited out.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(aws.string() + ".env"); }));
  const auto before = std::chrono::steady_clock::now();
  stop.request_stop();
  timer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_EQ(error, "aws s3 sync 실패: stopped: the application is quitting");
}

TEST(BackupEndToEnd, TheCommandSyncsTheGraphFolderThroughTheShell) {
  test_support::TempDir empty;
  test_support::PlorinProcess plorin(PLORIN_BINARY, {}, {{"PATH", empty.path().string()}});
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  EXPECT_EQ(tool_fixtures::invoke(plorin.port(), plorin.token(), "backup_graph_to_r2"),
            (nlohmann::json{{"err", "R2_ACCESS_KEY_ID not set in ~/.secrets/api-keys.env"}}));

  EXPECT_EQ(tool_fixtures::invoke(plorin.port(), plorin.token(), "backup_missing_settings"),
            (nlohmann::json{{"ok", {"R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY", "R2_ENDPOINT",
                                    "R2_BUCKET"}}}));

  write_secrets(plorin.home(),
                "R2_ACCESS_KEY_ID=AKID\nR2_SECRET_ACCESS_KEY=sk\n"
                "R2_ENDPOINT=https://r2.example.invalid\nR2_BUCKET=graph-bucket\n");
  EXPECT_EQ(tool_fixtures::invoke(plorin.port(), plorin.token(), "backup_missing_settings"),
            (nlohmann::json{{"ok", nlohmann::json::array()}}));
  const fs::path aws = install_recorder(plorin.home() / ".local" / "bin", "aws");
  const auto answer = tool_fixtures::invoke(plorin.port(), plorin.token(), "backup_graph_to_r2");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["ok"], true);
  EXPECT_EQ(answer["ok"]["synced_to"],
            backup::destination("graph-bucket", std::chrono::system_clock::now()));
  const auto argv = read_lines(aws.string() + ".argv");
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[2], (plorin.home() / ".local" / "share" / "VeskelAI" / "graph").string());
}

}  // namespace
}  // namespace backup_test
