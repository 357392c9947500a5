// The workbench's git snapshot of one project folder: top level, branch, short status, diff
// statistics and worktrees. Only folders inside a granted project folder are examined.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace workbench {

struct GitWorktree {
  std::string path;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  nlohmann::ordered_json to_json() const;
};

struct GitSnapshot {
  std::string cwd;
  std::optional<std::string> git_root;
  std::optional<std::string> branch;
  std::string status_short;
  std::string diff_stat;
  std::vector<GitWorktree> worktrees;
  nlohmann::ordered_json to_json() const;
};

// `git {args}` in `folder`: stdout with its end trimmed, or "could not run git: {error}",
// git's stderr trimmed, or "git [\"a\", \"b\"] failed with exit status: {n}".
std::expected<std::string, std::string> git(const std::filesystem::path& folder,
                                            const std::vector<std::string>& args);

// `cwd` when present and not blank, else the process's working folder.
std::expected<GitSnapshot, std::string> git_snapshot(paths::PathAllowlist& allowlist,
                                                     const std::optional<std::string>& cwd);

}  // namespace workbench
