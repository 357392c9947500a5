#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_home.hpp"

namespace paths_test {
namespace {

namespace fs = std::filesystem;

class Allowlist : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path());
    fs::create_directories(root / "p/app/src");
    fs::create_directories(root / "p/application");
    test_support::write_file(root / "p/app/README.md", "hi");
    test_support::write_file(root / "p/application/x", "x");
    fs::create_directory_symlink(root / "p/app", root / "link");
  }
  test_support::TempDir dir;
  fs::path root;
  paths::PathAllowlist allowlist;
};

TEST_F(Allowlist, GrantStoresTheCanonicalFolder) {
  auto granted = allowlist.grant("s1", (root / "p/app/").string());
  ASSERT_TRUE(granted.has_value()) << granted.error();
  EXPECT_EQ(*granted, (root / "p/app").string());
  EXPECT_EQ(allowlist.authorize("s1").value(), root / "p/app");

  // A link is stored as its target; a second grant replaces the first.
  EXPECT_EQ(allowlist.grant("s2", (root / "link").string()).value(), (root / "p/app").string());
  EXPECT_EQ(allowlist.grant("s2", (root / "p/application").string()).value(),
            (root / "p/application").string());
  EXPECT_EQ(allowlist.authorize("s2").value(), root / "p/application");
}

TEST_F(Allowlist, GrantFailuresLeaveTheEarlierGrant) {
  ASSERT_TRUE(allowlist.grant("s", (root / "p/app").string()));
  EXPECT_EQ(allowlist.grant("s", (root / "p/app/README.md").string()).error(),
            "granted path is not a directory");
  EXPECT_EQ(allowlist.grant("s", (root / "missing").string()).error(),
            "cannot resolve path: No such file or directory");
  EXPECT_EQ(allowlist.authorize("s").value(), root / "p/app");
}

TEST_F(Allowlist, ContainsComparesWholeComponents) {
  ASSERT_TRUE(allowlist.grant("s", (root / "p/app/").string()));
  struct Case {
    std::string path;
    bool inside;
  };
  for (const Case& c : std::vector<Case>{
           {(root / "p/app").string(), true},
           {(root / "p/app/src/../README.md").string(), true},
           {(root / "link/README.md").string(), true},
           {(root / "p/application/x").string(), false},
           {(root / "p").string(), false},
           {(root / "p/app/src/../../application/x").string(), false},
       })
    EXPECT_EQ(allowlist.contains("s", c.path).value(), c.inside) << c.path;
  // A path that does not exist is an error, not "outside".
  EXPECT_EQ(allowlist.contains("s", (root / "p/app/nope").string()).error(),
            "No such file or directory");
  EXPECT_EQ(allowlist.contains("other", (root / "p/app").string()).error(),
            "no confirmed path grant for startup other");
}

TEST_F(Allowlist, RevokeAndSnapshot) {
  EXPECT_TRUE(allowlist.snapshot().empty());
  allowlist.revoke("unknown");
  ASSERT_TRUE(allowlist.grant("", root.string()));  // the empty id is a key like any other
  ASSERT_TRUE(allowlist.grant("s", (root / "p/app").string()));
  EXPECT_EQ(allowlist.snapshot().size(), 2u);
  allowlist.revoke("s");
  EXPECT_EQ(allowlist.authorize("s").error(), "no confirmed path grant for startup s");
  EXPECT_EQ(allowlist.snapshot().size(), 1u);
}

TEST_F(Allowlist, ManyThreadsGrantAndReadAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "s" + std::to_string((t + i) % 5);
        ASSERT_TRUE(allowlist.grant(id, (root / "p/app").string()));
        (void)allowlist.contains(id, (root / "p/app/README.md").string());
        (void)allowlist.snapshot();
        if (i % 7 == 0) allowlist.revoke(id);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(allowlist.snapshot().size(), 5u);
}

TEST(PoisonedLock, FailingHolderPoisonsTheValue) {
  guarded::Guarded<int> value(1);
  try {
    auto lock = value.lock();
    **lock = 2;
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(value.lock().error(), "poisoned lock: another task failed inside");
}

TEST(SafeSegment, RefusesNamesThatLeaveTheFolder) {
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                std::string_view("a/b"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(paths::is_safe_segment(bad)) << bad;
  for (std::string_view good : {"acme", "acme-2", "..a", "a.b"}) EXPECT_TRUE(paths::is_safe_segment(good));
  EXPECT_FALSE(paths::is_safe_segment(std::string(256, 'a')));
}

TEST(AppDir, FollowsXdgDataHome) {
  test_support::ScopedEnv home("HOME", "/home/x");
  {
    test_support::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(paths::app_dir(), fs::path("/home/x/.local/share/VeskelAI"));
  }
  test_support::ScopedEnv data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(paths::app_dir(), fs::path("/data/VeskelAI"));
}

}  // namespace
}  // namespace paths_test
