// The repository every mission command works on, and the small git and text helpers they share.
// Nothing here keeps state; each call blocks its thread for one git run at most.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/env_support.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

// How one git run is bounded. Read-only runs (the default) pass GIT_OPTIONAL_LOCKS=0 so that a
// `git status` of a scan never takes a worker's index.lock while its agent commits; a run that
// changes the repository (`changing()`) takes the locks git needs and gets 600 s.
struct GitRun {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  bool changes_repository = false;
  static GitRun changing() { return {std::chrono::seconds(600), true}; }
};

// Runs `git {args}` in `folder` through the shared runner: the application's own environment
// (PATH included) plus GIT_TERMINAL_PROMPT=0, so a prompt cannot hang the command, stdin closed.
// Result: stdout as UTF-8 (invalid sequences become U+FFFD), untrimmed. Errors:
// "git {args} failed to start in {folder}: {reason}", "git {args} failed in {folder}: {stderr
// trimmed, or "unknown error"}", and for a run past its time-out "git {args} failed in {folder}:
// timed out after {n} s" (the whole process group is ended).
std::expected<std::string, std::string> git_stdout(const std::filesystem::path& folder,
                                                   std::span<const std::string> args,
                                                   const GitRun& run = {});
std::expected<std::string, std::string> git_stdout(const std::filesystem::path& folder,
                                                   std::initializer_list<std::string_view> args,
                                                   const GitRun& run = {});

// The same git run, handing back its whole outcome (exit status, both streams, each keeping
// its last MiB); fails only when git cannot be started, with the system's text.
std::expected<env_support::RunResult, std::string> git_outcome(const std::filesystem::path& folder,
                                                               std::span<const std::string> args,
                                                               const GitRun& run = {});

// "{stderr trimmed}" of a failed run, or "exited with {code}" / "ended by signal {n}" /
// "timed out" when it printed nothing.
std::string git_failure_text(const env_support::RunResult& result);

// The top-level folder of the work tree holding `repo_root` (trimmed; absent or blank: the
// process's working folder), as git prints it. The starting folder and the resolved root must
// both lie in a folder granted to some startup: "{} is not inside a granted project folder"
// (for a granted folder inside a larger repository, followed by ": the granted folder {start}
// is inside the repository {top}; grant {top} to run missions").
// Other errors: the working folder's system error text, and git_stdout's texts.
std::expected<std::filesystem::path, std::string> resolve_repo_root(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root);

// Adds each of `patterns` (gitignore syntax) that is not already a line of the repository's
// local exclude file (`<git common dir>/info/exclude`, shared by every worktree and never
// committed), in one appended write. The program's own working files listed there neither make a
// worktree dirty nor need a commit. Errors: git_stdout's texts, and "cannot update {file}:
// {system error}".
std::expected<void, std::string> add_local_excludes(const std::filesystem::path& repo_root,
                                                    std::span<const std::string> patterns);

// A repository-relative path as an anchored exclude pattern that matches that one path
// ("docs/a*.md" becomes "/docs/a\*.md").
std::string exclude_pattern_for(std::string_view relative_path);

// `git status --short --branch` split into lines ("\r\n" and "\n"), git's branch line first.
// A failure is appended to `warnings` and gives no lines.
std::vector<std::string> status_lines(const std::filesystem::path& folder,
                                      std::vector<std::string>& warnings);

// Whether refs/heads/{branch} exists; false on any failure.
bool branch_exists(const std::filesystem::path& folder, std::string_view branch);

// At most 6000 characters (code points): longer texts become "[truncated]\n" and the last 6000.
std::string tail_chars(std::string_view text);

// Both canonicalise to the same path, or neither canonicalises.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The present, non-blank lines joined with "\n"; past `max_chars` code points, the first
// `max_chars` and "…\n[truncated]".
std::string compact_multiline(std::span<const std::optional<std::string>> lines,
                              std::size_t max_chars);

// `s` without the ASCII and Unicode white space at both ends.
std::string_view trim_white(std::string_view s);

// Number of code points of `text` (an ill-formed byte counts as one).
std::size_t char_count(std::string_view text) noexcept;

}  // namespace parallel_mission
