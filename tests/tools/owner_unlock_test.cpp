#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "support/events.hpp"
#include "support/paths.hpp"
#include "support/command_table.hpp"
#include "support/temp_home.hpp"
#include "tools/owner_unlock.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace owner_unlock_test {
namespace {

using test_support::Commands;

// Two digests as the page sends them (the module judges only their form).
const std::string kFirst = "41ef4bb0b8a7c7d2ab4bfc0b9bbb01b1dbf1b2f5d8d1a0bb4bbe55ac0e95b5d0";
const std::string kSecond = "9d3c3f6a1b0e2f4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4";

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

TEST(OwnerUnlock, FirstSetNeedsNothingLaterOnesNeedTheCurrentPassword) {
  test_support::TempHome home;
  Commands c;
  auto none = c.call("owner_digest_get", json::object());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["digest"], "");

  ASSERT_TRUE(c.call("owner_digest_set", {{"digest", kFirst}}));
  const auto file = owner_unlock::digest_file(paths::app_dir());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(test_support::read_file(file), kFirst + "\n");
  EXPECT_EQ((*c.call("owner_digest_get", json::object()))["digest"], kFirst);

  // Replacing it without the current password, or with a wrong one, changes nothing.
  for (const json& args : {json{{"digest", kSecond}}, json{{"digest", kSecond}, {"currentDigest", kSecond}},
                           json{{"digest", kSecond}, {"currentDigest", ""}}}) {
    auto refused = c.call("owner_digest_set", args);
    ASSERT_FALSE(refused) << args.dump();
    EXPECT_EQ(refused.error(), "Wrong password");
    EXPECT_EQ((*c.call("owner_digest_get", json::object()))["digest"], kFirst);
  }

  ASSERT_TRUE(c.call("owner_digest_set", {{"digest", kSecond}, {"currentDigest", kFirst}}));
  EXPECT_EQ((*c.call("owner_digest_get", json::object()))["digest"], kSecond);
  EXPECT_EQ(mode_of(file), 0600u);

  // Deleting the file resets it: the next set needs no current password.
  fs::remove(file);
  EXPECT_EQ((*c.call("owner_digest_get", json::object()))["digest"], "");
  EXPECT_TRUE(c.call("owner_digest_set", {{"digest", kFirst}}));
}

TEST(OwnerUnlock, OnlyDigestsAreStored) {
  test_support::TempHome home;
  Commands c;
  // A password (or anything else that is not a lower-case SHA-256 digest) is never written.
  for (const std::string& bad : {std::string("open sesame"), std::string(""), std::string(64, 'A'),
                                kFirst.substr(1), kFirst + "0", std::string(63, 'a') + "g"}) {
    auto r = c.call("owner_digest_set", {{"digest", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(fs::exists(owner_unlock::digest_file(paths::app_dir()))) << bad;
  }
  EXPECT_FALSE(c.call("owner_digest_set", json::object()));
}

TEST(OwnerUnlock, AFileThatHoldsNoDigestIsReportedNotTrusted) {
  test_support::TempHome home;
  Commands c;
  const auto file = owner_unlock::digest_file(paths::app_dir());
  fs::create_directories(file.parent_path());
  test_support::write_file(file, "hunter2\n");
  auto got = c.call("owner_digest_get", json::object());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("delete it"), std::string::npos);
  // Nor can it be replaced from the page: only deleting it resets the password.
  EXPECT_FALSE(c.call("owner_digest_set", {{"digest", kFirst}}));
  EXPECT_EQ(test_support::read_file(file), "hunter2\n");
}
}  // namespace owner_unlock_test
