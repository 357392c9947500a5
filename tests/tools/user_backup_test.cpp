#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "support/events.hpp"
#include "support/paths.hpp"
#include "support/command_table.hpp"
#include "support/temp_home.hpp"
#include "tools/user_backup.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace user_backup_test {
namespace {

using test_support::Commands;

fs::path backups() { return paths::app_dir() / "backups"; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(UserBackup, WriteKeepsPayloadAndLatestReturnsNewest) {
  test_support::TempHome home;
  Commands c;
  auto none = c.call("user_backup_latest", json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no backups yet");

  // White space by the Unicode property: an ideographic or no-break space is as blank as a tab.
  for (const char* blank : {"", "   ", " \n\t\r\n", "\u3000", "\u00a0\u2028 "}) {
    auto r = c.call("user_backup_write", {{"payload", blank}});
    ASSERT_FALSE(r) << blank;
    EXPECT_EQ(r.error(), "empty payload");
  }
  auto bad = c.call("user_backup_write", json::object());
  ASSERT_FALSE(bad);

  const std::string payload = "  {\"version\":1,\"myPhrases\":[]}\n";
  auto written = c.call("user_backup_write", {{"payload", payload}});
  ASSERT_TRUE(written) << written.error();
  const fs::path p = written->get<std::string>();
  EXPECT_EQ(p.parent_path(), backups());
  EXPECT_TRUE(p.filename().string().starts_with("user-data-"));
  EXPECT_EQ(p.filename().string().size(), std::string("user-data-20261216-171900.json").size());
  EXPECT_EQ(test_support::read_file(p), payload);  // untrimmed

  // An older backup does not win over the newest one.
  test_support::write_file(backups() / "user-data-20000101-000000.json", "old");
  auto latest = c.call("user_backup_latest", json::object());
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->get<std::string>(), payload);
}

TEST(UserBackup, KeepsTenNewestRegularFilesAndIgnoresStrangers) {
  test_support::TempHome home;
  fs::create_directories(backups());
  for (int i = 0; i < 11; ++i)
    test_support::write_file(backups() / fmt::format("user-data-2000010{}-00000{}.json", i / 10, i % 10),
                             "x");
  // Not backups: other names, and a folder and a link named like the oldest backups. A link must
  // not be read (it could point anywhere) and must not count toward the ten.
  test_support::write_file(backups() / "notes.json", "n");
  test_support::write_file(backups() / "user-data-x.txt", "t");
  fs::create_directory(backups() / "user-data-1999.json");
  test_support::write_file(home.path() / "secret", "s");
  fs::create_symlink(home.path() / "secret", backups() / "user-data-9999.json");

  auto written = user_backup::write("{\"version\":1}");
  ASSERT_TRUE(written) << written.error();
  auto set = user_backup::backup_set(backups());
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), user_backup::kKept);
  EXPECT_EQ(set->back(), fs::path(*written));
  EXPECT_EQ(set->front().filename(), "user-data-20000100-000002.json");  // two oldest gone

  const auto names = names_in(backups());
  for (const char* kept : {"notes.json", "user-data-x.txt", "user-data-1999.json", "user-data-9999.json"})
    EXPECT_TRUE(names.contains(kept)) << kept;
  EXPECT_FALSE(names.contains("user-data-20000100-000000.json"));
  EXPECT_FALSE(names.contains("user-data-20000100-000001.json"));

  auto latest = user_backup::latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "{\"version\":1}");  // not the link's target, though it sorts last
}

TEST(UserBackup, NoApplicationFolderWithoutHomeOrDataHome) {
  test_support::TempHome home;
  test_support::TempDir cwd;
  // The working folder is put back whichever way the test ends.
  struct Chdir {
    explicit Chdir(const fs::path& to) : before(fs::current_path()) { fs::current_path(to); }
    ~Chdir() { fs::current_path(before); }
    fs::path before;
  } in_cwd(cwd.path());
  test_support::ScopedEnv no_home("HOME", std::nullopt);
  Commands c;
  auto blank = c.call("user_backup_write", {{"payload", " "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "empty payload");  // the payload is judged before the folder
  auto w = c.call("user_backup_write", {{"payload", "{}"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "no data dir");
  auto l = c.call("user_backup_latest", json::object());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "no data dir");
  EXPECT_TRUE(fs::is_empty(cwd.path()));  // nothing written in the working folder instead
}

TEST(UserBackup, NewestBackupThatIsNotTextIsAReadError) {
  test_support::TempHome home;
  Commands c;
  ASSERT_TRUE(c.call("user_backup_write", {{"payload", "{\"version\":1}"}}));
  test_support::write_file(backups() / "user-data-99991231-235959.json", std::string("{\"ko\":\"\xff\"}"));
  auto latest = c.call("user_backup_latest", json::object());
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error(), "stream did not contain valid UTF-8");
}
}  // namespace user_backup_test
