#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <thread>

#include "graph/capture.hpp"
#include "support/env_support.hpp"
#include "support/eventually.hpp"
#include "graph/graph_index.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/temp_home.hpp"
#include "support/git_repo.hpp"

namespace capture_worker_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::write_file;

using Repo = test_support::GitRepo;

class CaptureWorker : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path() / "graph"}};
  paths::PathAllowlist allowlist;

  std::vector<json> nodes_of(const std::string& startup) {
    std::vector<json> out;
    for (const auto& n : *store.read_all())
      if (n["startup_id"] == startup) out.push_back(n);
    return out;
  }
  void grant(const std::string& startup, const fs::path& p) {
    ASSERT_TRUE(allowlist.grant(startup, p.string()));
  }
  // A git that records its arguments before running the real one.
  capture::CaptureOptions logging_git(const fs::path& log) {
    const auto script = dir.path() / "git-logging";
    write_file(script, "#!/bin/sh\necho \"$3\" >> '" + log.string() + "'\nexec git \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    return {.git = script.string()};
  }
};

TEST_F(CaptureWorker, CapturesNonMergeCommitsNewestFirstAndOnlyOnce) {
  Repo repo(dir.path() / "repo");
  const auto c1 = repo.commit("First commit");
  const auto c2 = repo.commit("  Second commit  ");
  repo.git({"checkout", "-q", "-b", "side"});
  const auto side = repo.commit("Side work");
  repo.git({"checkout", "-q", "main"});
  const auto c3 = repo.commit("Third commit");
  repo.git({"merge", "-q", "--no-ff", "-m", "Merge side", "side"});
  grant("acme", repo.dir());
  const auto log = dir.path() / "git.log";

  capture::poll_once(allowlist, store, logging_git(log));
  const auto nodes = nodes_of("acme");
  std::vector<std::string> titles;
  for (const auto& n : nodes) titles.push_back(n["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Third commit", "Side work", "Second commit",
                                              "First commit"}));
  ASSERT_EQ(nodes.size(), 4u);
  const auto& n = nodes[0];
  EXPECT_EQ(n["node_id"], "acme/change/" + c3);
  EXPECT_EQ(n["node_type"], "change");
  EXPECT_EQ(n["provenance"], "confirmed");
  EXPECT_EQ(n["evidence"], (json{{"source", "git"}, {"hash", c3}, {"occurred_at", "2024-03-01T10:13:00+02:00"}}))
      << n.dump();
  const std::string body = n["body"];
  EXPECT_TRUE(body.starts_with(c3.substr(0, 7))) << body;
  EXPECT_NE(body.find("1 file changed"), std::string::npos) << body;
  EXPECT_EQ(body, std::string(graph_index::trim_unicode_space(body)));
  EXPECT_TRUE(graph_index::normalize_node(n));
  (void)c1, (void)c2, (void)side;

  // The second poll runs only git log: every commit is already stored.
  fs::remove(log);
  capture::poll_once(allowlist, store, logging_git(log));
  EXPECT_EQ(nodes_of("acme").size(), 4u);
  EXPECT_EQ(test_support::read_file(log), "log\n");
}

TEST_F(CaptureWorker, SubjectsAreTrimmedCutAndKeepTheirControlCharacters) {
  Repo repo(dir.path() / "repo");
  const std::string long_subject(201, 'a');
  const std::string exact(200, 'b');
  const std::string controls = "tab\there\x01 unit\x1f" "sep\x1f" "again";
  repo.commit(long_subject);
  repo.commit(exact);
  repo.commit(controls);
  repo.commit("\xea\xb0\x80" + std::string(200, 'c'));  // 201 scalars, non-ASCII first
  grant("acme", repo.dir());
  capture::poll_once(allowlist, store);
  std::map<std::string, std::string> titles;
  for (const auto& n : nodes_of("acme")) titles[n["evidence"]["hash"]] = n["title"];
  std::set<std::string> got;
  for (const auto& [h, t] : titles) got.insert(t);
  EXPECT_TRUE(got.contains(std::string(199, 'a') + "\u2026"));
  EXPECT_TRUE(got.contains(exact));
  EXPECT_TRUE(got.contains(controls));
  EXPECT_TRUE(got.contains("\xea\xb0\x80" + std::string(198, 'c') + "\u2026"));
  EXPECT_EQ(got.size(), 4u);
}

TEST_F(CaptureWorker, AnEmptySubjectIsRejectedAndTriedAgainLater) {
  Repo repo(dir.path() / "repo");
  repo.commit("kept");
  const auto empty = repo.commit("");
  grant("acme", repo.dir());
  capture::poll_once(allowlist, store);
  capture::poll_once(allowlist, store);
  const auto nodes = nodes_of("acme");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["title"], "kept");
  EXPECT_FALSE(store.has("acme", "acme/change/" + empty));
}

TEST_F(CaptureWorker, FoldersWithoutCommitsAndBrokenGitCaptureNothing) {
  Repo empty_repo(dir.path() / "empty");
  fs::create_directories(dir.path() / "plain");
  Repo repo(dir.path() / "repo");
  repo.commit("one");
  grant("empty", empty_repo.dir());
  grant("plain", dir.path() / "plain");
  capture::poll_once(allowlist, store);
  EXPECT_TRUE(store.read_all()->empty());

  grant("acme", repo.dir());
  capture::poll_once(allowlist, store, {.git = (dir.path() / "no-such-git").string()});
  EXPECT_TRUE(store.read_all()->empty());

  // A git that hangs is stopped; the poll goes on and records nothing from it.
  const auto hang = dir.path() / "git-hang";
  write_file(hang, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(hang.c_str(), 0755);
  capture::poll_once(allowlist, store, {.git = hang.string(), .git_timeout = 200ms});
  EXPECT_TRUE(store.read_all()->empty());
  EXPECT_EQ(capture::run_git(repo.dir().string(), {"log"}, {.git = hang.string(), .git_timeout = 200ms}), "");

  capture::capture_now(allowlist, store);
  EXPECT_EQ(store.read_all()->size(), 1u);
  EXPECT_EQ(nodes_of("acme").size(), 1u);
}

// A startup deleted (its grant revoked) or granted another folder while a poll is under way gets
// no node from that poll: the first `git show` holds the poll until the grant has changed.
TEST_F(CaptureWorker, AGrantWithdrawnDuringAPollEndsItsCaptureAtOnce) {
  enum class Change { Revoked, Moved };
  for (const Change change : {Change::Revoked, Change::Moved}) {
    test_support::TempDir work;
    Repo repo(work.path() / "repo");
    repo.commit("one");
    repo.commit("two");
    Repo other(work.path() / "other");
    other.commit("elsewhere");
    const auto started = work.path() / "show-started";
    const auto release = work.path() / "show-release";
    const auto script = work.path() / "git-held";
    write_file(script, fmt::format("#!/bin/sh\nif [ \"$3\" = show ]; then\n  : > '{}'\n"
                                   "  while [ ! -e '{}' ]; do sleep 0.02; done\nfi\nexec git \"$@\"\n",
                                   started.string(), release.string()));
    ::chmod(script.c_str(), 0755);
    paths::PathAllowlist grants;
    ASSERT_TRUE(grants.grant("acme", repo.dir().string()));
    capture::GraphStore local{capture::GraphStoreOptions{.root = work.path() / "graph"}};

    std::thread poll([&] { capture::poll_once(grants, local, {.git = script.string()}); });
    while (!fs::exists(started)) std::this_thread::sleep_for(10ms);
    if (change == Change::Revoked) grants.revoke("acme");
    else ASSERT_TRUE(grants.grant("acme", other.dir().string()));
    write_file(release, "");
    poll.join();
    EXPECT_TRUE(local.read_all()->empty()) << (change == Change::Revoked ? "revoked" : "moved");

    // The next poll follows the grant as it is now.
    capture::poll_once(grants, local);
    std::vector<std::string> titles;
    for (const auto& n : *local.read_all()) titles.push_back(n["title"]);
    EXPECT_EQ(titles, change == Change::Revoked ? std::vector<std::string>{} : std::vector<std::string>{"elsewhere"});
  }
}

TEST_F(CaptureWorker, NoGrantsDoNothing) {
  capture::poll_once(allowlist, store);
  capture::capture_now(allowlist, store);
  EXPECT_TRUE(store.read_all()->empty());
}

TEST(ChangeNode, HasTheRecordShape) {
  const auto n = capture::change_node("s", "abc", "2024-01-01T00:00:00+01:00", " Hi \n", "\n stat \n");
  EXPECT_EQ(n["title"], "Hi");
  EXPECT_EQ(n["body"], "stat");
  EXPECT_EQ(n["schema_version"], 1);
  EXPECT_EQ(n["node_id"], "s/change/abc");
  const std::string at = n["created_at"];
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.back(), 'Z');
}

TEST_F(CaptureWorker, TheWorkerPollsAtOnceOnTheRuntime) {
  Repo repo(dir.path() / "repo");
  repo.commit("from the worker");
  grant("acme", repo.dir());
  runtime::Runtime rt(1, 1);
  capture::spawn_worker(rt, allowlist, store);
  test_support::eventually([&] { return !nodes_of("acme").empty(); }, test_support::kEventualBound, 50ms);
  rt.stop();
  ASSERT_EQ(nodes_of("acme").size(), 1u);
  EXPECT_EQ(nodes_of("acme")[0]["title"], "from the worker");
}

}  // namespace
}  // namespace capture_worker_test
