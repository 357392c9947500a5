// The AI-brain launcher against the real stand-in service (ai-brain/server.py), supervised by
// this process on a free loopback port in a temp home. Every test stops what it started; the
// service also exits by itself once its token file (in the temp home) is gone.
#include "graph/ai_brain.hpp"

#include <csignal>
#include <sys/stat.h>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include "support/paths.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace ai_brain_launcher_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TempHome;
using test_support::write_file;

const fs::path kResources = fs::path(PLORIN_TEST_SOURCE_DIR).parent_path();


bool process_alive(long pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

long service_pid() {
  const std::string text = read_file(paths::app_dir() / "ai-brain.pid");
  return text.empty() ? 0 : std::stol(text);
}

// Polls `ready` for up to 60 s; the interpreter starts in its own time.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 600; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ai_brain::Settings s;
    s.port = test_support::unused_loopback_port();
    s.manager = ai_brain::ServiceManager::Supervised;
    ai_brain::set_settings(s);
  }
  void TearDown() override {
    const long pid = service_pid();
    EXPECT_TRUE(ai_brain::ai_brain_stop());
    if (pid > 0) {
      EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    }
    ai_brain::set_settings({});
  }
  std::string port_text() const { return std::to_string(ai_brain::settings().port); }

  TempHome home;
  ScopedEnv brain_dir{"VESKEL_BRAIN_DIR", std::nullopt};
};

TEST_F(Launcher, WithoutSourcesStartFailsAndRunsNothing) {
  auto started = ai_brain::ai_brain_start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "ai-brain dir not found");
  EXPECT_FALSE(fs::exists(paths::app_dir()));
}

TEST_F(Launcher, SeedingCopiesTheShippedFilesOverStaleOnes) {
  const fs::path dest = *ai_brain::brain_data_dir();
  write_file(dest / "server.py", "stale");
  ai_brain::seed_brain_sources(kResources);
  for (const char* name : {"server.py", "requirements.txt", "setup.sh", "README.md"})
    EXPECT_EQ(read_file(dest / name), read_file(kResources / "ai-brain" / name)) << name;
  struct stat st{};
  ASSERT_EQ(::stat((dest / "setup.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Nothing to seed from: the destination is left as it is.
  TempDir empty;
  write_file(dest / "server.py", "kept");
  ai_brain::seed_brain_sources(empty.path());
  ai_brain::seed_brain_sources(std::nullopt);
  EXPECT_EQ(read_file(dest / "server.py"), "kept");
}

TEST_F(Launcher, TokenIsCreatedOnceWithOwnerOnlyAccess) {
  auto first = ai_brain::ensure_token();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(ai_brain::ensure_token().value(), *first);
  struct stat st{};
  ASSERT_EQ(::stat(ai_brain::token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Launcher, UnitTextIsStableAndEscaped) {
  const fs::path py = "/venv/bin/python", src = "/srv/50% \"brain\"", logs = "/logs";
  const std::string text = ai_brain::unit_text(py, src, logs);
  EXPECT_EQ(text, ai_brain::unit_text(py, src, logs));
  EXPECT_NE(text, ai_brain::unit_text("/other/python", src, logs));
  EXPECT_NE(text.find(R"(ExecStart="/venv/bin/python" "/srv/50%% \"brain\"/server.py")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Environment=\"VESKEL_AI_BRAIN_PORT=" + port_text() + "\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("Restart=always\n"), std::string::npos);
  EXPECT_NE(text.find("StandardError=append:/logs/brain.err.log\n"), std::string::npos);
  EXPECT_EQ(ai_brain::service_unit_path(),
            home.path() / ".config/systemd/user/app.plorin.ai-brain.service");
}

TEST_F(Launcher, SetupScriptFailureIsReportedWithItsErrorOutput) {
  TempDir source;
  write_file(source.path() / "server.py", "");
  write_file(source.path() / "setup.sh", "echo \"venv=$VESKEL_VENV\" >&2; exit 3\n");
  ScopedEnv dir("VESKEL_BRAIN_DIR", source.path().string());
  auto started = ai_brain::ai_brain_start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "venv setup failed: venv=" + (paths::app_dir() / "ai-brain-venv").string() + "\n");
}

// The whole path: seeded sources, the environment made by setup.sh, the supervised service
// answering the client, a warm second start, a restart after a crash, and stop.
TEST_F(Launcher, StartsTheSeededServiceAndKeepsItAlive) {
  ai_brain::seed_brain_sources(kResources);
  auto started = ai_brain::ai_brain_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, "brain service started (app.plorin.ai-brain) → 127.0.0.1:" + port_text());
  EXPECT_TRUE(fs::exists(paths::app_dir() / "ai-brain-venv/bin/python"));

  EXPECT_EQ(ai_brain::ai_brain_status(),
            (json{{"online", true},
                  {"model_loaded", false},
                  {"model", "paraphrase-multilingual-MiniLM-L12-v2"}}));
  auto ranked = ai_brain::brain_rank_scored(
      "merge conflict", {"lunch plans", "resolve the merge conflict in git", "conflict"}, 2);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].first, 1u);
  auto label = ai_brain::ai_brain_classify("the build is broken", {"build failure", "billing"});
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ((*label)["label"], "build failure");
  auto few = ai_brain::ai_brain_classify_fewshot(
      "invoice overdue", {{"billing", {"the invoice is late"}}, {"bug", {"it crashes"}}});
  ASSERT_TRUE(few) << few.error();
  EXPECT_EQ((*few)["label"], "billing");
  EXPECT_EQ(ai_brain::brain_embed({"a"}).value().size(), 0u);
  EXPECT_FALSE(ai_brain::brain_post("rank", {{"query", 1}}));  // a bad body is refused

  // Without the token the service refuses.
  httplib::Client bare("127.0.0.1", ai_brain::settings().port);
  auto refused = bare.Get("/health");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  EXPECT_EQ(ai_brain::ai_brain_start().value(),
            "brain service already warm → 127.0.0.1:" + port_text());

  const long first = service_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    const long now = service_pid();
    return now > 0 && now != first && ai_brain::ai_brain_health().has_value();
  })) << "the supervisor did not restart the service";

  const long second = service_pid();
  EXPECT_TRUE(ai_brain::ai_brain_stop());
  EXPECT_TRUE(eventually([&] { return !process_alive(second); }));
  EXPECT_FALSE(ai_brain::ai_brain_health());
  EXPECT_EQ(ai_brain::ai_brain_status(), (json{{"online", false}, {"model_loaded", false}}));
  EXPECT_TRUE(ai_brain::ai_brain_stop());  // nothing left to stop
}

TEST_F(Launcher, SourceLocalEnvironmentSkipsTheSetupScript) {
  TempDir source;
  fs::copy_file(kResources / "ai-brain/server.py", source.path() / "server.py");
  write_file(source.path() / "setup.sh", "exit 9\n");
  fs::create_directories(source.path() / ".venv/bin");
  fs::create_symlink("/usr/bin/python3", source.path() / ".venv/bin/python");
  ScopedEnv dir("VESKEL_BRAIN_DIR", source.path().string());
  auto started = ai_brain::ai_brain_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(fs::exists(paths::app_dir() / "ai-brain-venv"));
  EXPECT_TRUE(ai_brain::ai_brain_health());
}

}  // namespace

namespace {

// The user service manager path, with a stand-in `systemctl` in ~/.local/bin (first on the
// children's PATH) that records its arguments and answers as the test's marker files say.
class UserManager : public Launcher {
 protected:
  void SetUp() override {
    Launcher::SetUp();
    auto s = ai_brain::settings();
    s.manager = ai_brain::ServiceManager::Auto;
    s.sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms.count()); };
    ai_brain::set_settings(s);
    write_file(home.path() / ".local/bin/systemctl", R"(#!/bin/sh
echo "$*" >> "$HOME/systemctl.log"
case "$2" in
  is-active) [ -f "$HOME/active" ] && exit 0; exit 3 ;;
  start) if [ -f "$HOME/fail-start" ]; then echo "Job failed." >&2; exit 1; fi
         touch "$HOME/active" ;;
  stop|disable) rm -f "$HOME/active" ;;
esac
exit 0
)");
    fs::permissions(home.path() / ".local/bin/systemctl", fs::perms::owner_all);
    write_file(source.path() / "server.py", "");
    fs::create_directories(source.path() / ".venv/bin");
    fs::create_symlink("/usr/bin/python3", source.path() / ".venv/bin/python");
  }
  std::string calls() { return read_file(home.path() / "systemctl.log"); }
  std::string expected_unit() {
    return ai_brain::unit_text(source.path() / ".venv/bin/python", source.path(),
                               home.path() / ".local/state/VeskelAI/logs");
  }

  TempDir source;
  ScopedEnv dir{"VESKEL_BRAIN_DIR", source.path().string()};
  std::vector<long> sleeps;
};

TEST_F(UserManager, StartsWarmsRestartsAfterAChangeAndStops) {
  const std::string unit = ai_brain::service_unit_name();
  auto started = ai_brain::ai_brain_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, "brain service (re)loaded (app.plorin.ai-brain) → 127.0.0.1:" + port_text());
  EXPECT_EQ(read_file(ai_brain::service_unit_path()), expected_unit());
  EXPECT_EQ(calls(), "--user show-environment\n--user is-active --quiet " + unit +
                         "\n--user daemon-reload\n--user enable " + unit + "\n--user stop " +
                         unit + "\n--user start " + unit + "\n");
  EXPECT_EQ(sleeps, (std::vector<long>{250}));

  // Warm: loaded and unchanged, so nothing is written or restarted.
  fs::remove(home.path() / "systemctl.log");
  EXPECT_EQ(ai_brain::ai_brain_start().value(),
            "brain service already warm → 127.0.0.1:" + port_text());
  EXPECT_EQ(calls(), "--user show-environment\n--user is-active --quiet " + unit + "\n");

  // A changed unit is rewritten and the service restarted.
  write_file(ai_brain::service_unit_path(), "[Service]\nExecStart=/old\n");
  EXPECT_TRUE(ai_brain::ai_brain_start().value().starts_with("brain service (re)loaded"));
  EXPECT_EQ(read_file(ai_brain::service_unit_path()), expected_unit());

  fs::remove(home.path() / "systemctl.log");
  EXPECT_TRUE(ai_brain::ai_brain_stop());
  EXPECT_FALSE(fs::exists(ai_brain::service_unit_path()));
  EXPECT_NE(calls().find("--user disable --now " + unit + "\n"), std::string::npos) << calls();
}

TEST_F(UserManager, StartThatKeepsFailingIsRetriedSixTimes) {
  write_file(home.path() / "fail-start", "");
  auto started = ai_brain::ai_brain_start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "brain service start failed after retries: Job failed.");
  EXPECT_EQ(sleeps, (std::vector<long>{250, 300, 250, 600, 250, 900, 250, 1200, 250, 1500, 250,
                                       1800}));
}

}  // namespace
}  // namespace ai_brain_launcher_test
