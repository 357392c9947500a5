// A real git repository in a temp folder for tests: every git run gets a fixed identity, no
// system configuration, and author and committer times that increase by one minute per run (10:00, 10:01, …).
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/env_support.hpp"
#include "support/temp_home.hpp"

namespace test_support {

class GitRepo {
 public:
  // `init`: a new repository on branch main; otherwise `dir` is an existing work tree (a clone,
  // a linked worktree) or a folder the first command creates.
  explicit GitRepo(std::filesystem::path dir, bool init = true) : dir_(std::move(dir)) {
    if (!init) return;
    std::filesystem::create_directories(dir_);
    git({"init", "-q", "-b", "main"});
  }
  // `git -C {dir} {args}`; a failure fails the test. Returns stdout.
  std::string git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(std::move(argv), true);
  }
  // The same, but a failure is the caller's to expect: returns whether git succeeded.
  bool try_git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ok_ = true;
    run(std::move(argv), false);
    return ok_;
  }
  // Writes `file` (default: a fresh name) and commits it.
  std::string commit(const std::string& subject, const std::string& file = "") {
    const auto name = file.empty() ? fmt::format("f{}.txt", clock_) : file;
    std::filesystem::create_directories((dir_ / name).parent_path());
    write_file(dir_ / name, subject + std::to_string(clock_));
    git({"add", name});
    git({"commit", "-q", "--allow-empty-message", "--cleanup=verbatim", "-m", subject});
    return head();
  }
  std::string head() {
    auto h = git({"rev-parse", "HEAD"});
    return h.substr(0, h.find('\n'));
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::string run(std::vector<std::string> argv, bool must_succeed) {
    auto spec = env_support::child_spec(argv);
    const auto when = fmt::format("2024-03-01T{:02}:{:02}:00+02:00", (10 + clock_ / 60) % 24, clock_ % 60);
    ++clock_;
    spec.env["GIT_AUTHOR_NAME"] = spec.env["GIT_COMMITTER_NAME"] = "Tester";
    spec.env["GIT_AUTHOR_EMAIL"] = spec.env["GIT_COMMITTER_EMAIL"] = "t@example.invalid";
    spec.env["GIT_AUTHOR_DATE"] = spec.env["GIT_COMMITTER_DATE"] = when;
    spec.env["GIT_CONFIG_NOSYSTEM"] = "1";
    auto r = env_support::run(std::move(spec),
                              env_support::RunOptions{.stdin_data = std::nullopt, .timeout = std::chrono::seconds(30)});
    ok_ = r && r->success();
    if (must_succeed) {
      EXPECT_TRUE(ok_) << fmt::format("{}", fmt::join(argv, " ")) << (r ? r->err : r.error());
    }
    return r ? r->out : "";
  }

  std::filesystem::path dir_;
  int clock_ = 0;
  bool ok_ = true;
};

}  // namespace test_support
