// Stopping the AI brain's background work, as the application does before it tears down: the
// launch is cut short in its set-up script, the supervised service (the real stand-in) ends
// with its supervision, and nothing starts afterwards. The stop is final for the process, so
// the whole sequence is one test.
#include "graph/ai_brain.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/net.hpp"
#include "support/paths.hpp"
#include "support/temp_home.hpp"

namespace ai_brain_shutdown_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

const fs::path kResources = fs::path(PLORIN_TEST_SOURCE_DIR).parent_path();

bool process_alive(long pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

// The pid a file names once it is written whole (the service writes it in one go, without a
// line end; the shell script ends it with one).
long pid_in(const fs::path& file, bool line = true) {
  const std::string text = read_file(file);
  if (text.empty() || (line && !text.ends_with("\n"))) return 0;
  return std::stol(text);
}

// Polls `ready` for up to 60 s; the interpreter starts in its own time.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 1200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(BrainShutdown, StopEndsTheLaunchAndTheServiceAndStartsNothingMore) {
  test_support::TempHome home;
  test_support::ScopedEnv brain_dir{"VESKEL_BRAIN_DIR", std::nullopt};
  ai_brain::Settings s;
  s.port = test_support::unused_loopback_port();
  s.manager = ai_brain::ServiceManager::Supervised;
  ai_brain::set_settings(s);

  // A supervised service, running.
  ai_brain::seed_brain_sources(kResources);
  auto started = ai_brain::ai_brain_start();
  ASSERT_TRUE(started) << started.error();
  const fs::path service_pid_file = paths::app_dir() / "ai-brain.pid";
  ASSERT_TRUE(eventually([&] { return pid_in(service_pid_file, false) > 0; }));
  const long service = pid_in(service_pid_file, false);

  // A launch stuck in a set-up script that would run for ten minutes.
  std::error_code ec;
  fs::remove_all(paths::app_dir() / "ai-brain-venv", ec);
  const fs::path marker = home.path() / "setup.pid";
  write_file(*ai_brain::brain_data_dir() / "setup.sh",
             fmt::format("echo $$ > '{}'\nexec sleep 600\n", marker.string()));
  ai_brain::spawn_on_launch(std::nullopt);
  ASSERT_TRUE(eventually([&] { return pid_in(marker) > 0; }));
  const long setup = pid_in(marker);
  ASSERT_TRUE(process_alive(service));

  ai_brain::stop_background();
  // Joined: both are gone by the time the call returns.
  EXPECT_FALSE(process_alive(setup));
  EXPECT_FALSE(process_alive(service));
  EXPECT_FALSE(ai_brain::ai_brain_health());

  // Nothing more is started.
  fs::remove(service_pid_file, ec);
  auto again = ai_brain::ai_brain_start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "brain service start abandoned: the application is stopping");
  ai_brain::spawn_on_launch(kResources);
  EXPECT_FALSE(fs::exists(service_pid_file));
  ai_brain::stop_background();  // again: nothing to do
  ai_brain::set_settings({});
}

}  // namespace
}  // namespace ai_brain_shutdown_test
