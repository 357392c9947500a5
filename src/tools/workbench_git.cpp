#include "tools/workbench_git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>

#include "agents/transcript_text.hpp"
#include "missions/repo.hpp"
#include "missions/scan.hpp"
#include "support/env_support.hpp"
#include "support/text.hpp"

namespace workbench {
namespace {

namespace fs = std::filesystem;

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\t' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(args[i]).dump();
  }
  return out + "]";
}

std::optional<std::string> ok_or_null(std::expected<std::string, std::string> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

nlohmann::ordered_json GitWorktree::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["branch"] = branch ? nlohmann::ordered_json(*branch) : nlohmann::ordered_json(nullptr);
  j["head"] = head ? nlohmann::ordered_json(*head) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json GitSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["cwd"] = cwd;
  j["gitRoot"] = git_root ? nlohmann::ordered_json(*git_root) : nlohmann::ordered_json(nullptr);
  j["branch"] = branch ? nlohmann::ordered_json(*branch) : nlohmann::ordered_json(nullptr);
  j["statusShort"] = status_short;
  j["diffStat"] = diff_stat;
  j["worktrees"] = nlohmann::ordered_json::array();
  for (const auto& w : worktrees) j["worktrees"].push_back(w.to_json());
  return j;
}

// The same bounded, prompt-free, lock-free run as the mission code's git runner, but this
// command's texts need git's own stderr and exit status rather than the runner's summary.
std::expected<std::string, std::string> git(const fs::path& folder,
                                            const std::vector<std::string>& args) {
  const parallel_mission::GitRun bounds;
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spec = env_support::child_spec(std::move(argv));
  spec.cwd = folder;
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  spec.env["GIT_OPTIONAL_LOCKS"] = "0";
  env_support::RunOptions options;
  options.timeout = bounds.timeout;
  options.hygiene = false;
  auto r = env_support::run(std::move(spec), options);
  if (!r) return std::unexpected("could not run git: " + r.error());
  if (r->timed_out)
    return std::unexpected(fmt::format(
        "git {} timed out after {} s", quoted_list(args),
        std::chrono::duration_cast<std::chrono::seconds>(bounds.timeout).count()));
  if (r->success()) return trim_end(text::utf8_lossy(r->out));
  std::string err(transcript_text::trim(text::utf8_lossy(r->err)));
  if (!err.empty()) return std::unexpected(std::move(err));
  const std::string status = r->exit_code ? fmt::format("exit status: {}", *r->exit_code)
                                          : fmt::format("signal: {}", r->signal.value_or(0));
  return std::unexpected(fmt::format("git {} failed with {}", quoted_list(args), status));
}

std::expected<GitSnapshot, std::string> git_snapshot(paths::PathAllowlist& allowlist,
                                                     const std::optional<std::string>& cwd) {
  std::string folder;
  if (cwd && !transcript_text::trim(*cwd).empty()) {
    folder = *cwd;
  } else {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    folder = ec ? std::string(".") : here.native();
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return std::unexpected("path does not exist: " + text::utf8_lossy(folder));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected("path is not a directory: " + text::utf8_lossy(folder));

  // git runs in the canonical folder, and only inside some startup's grant.
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (!resolved) return std::unexpected("path does not exist: " + text::utf8_lossy(folder));
  const fs::path canonical(resolved);
  std::free(resolved);
  bool granted = false;
  for (const auto& [id, root] : allowlist.snapshot())
    if (paths::is_within(root, canonical)) granted = true;
  if (!granted) return std::unexpected(std::string("path is outside the granted project folders"));

  GitSnapshot snap;
  snap.cwd = text::utf8_lossy(folder);
  snap.git_root = ok_or_null(git(canonical, {"rev-parse", "--show-toplevel"}));
  snap.branch = ok_or_null(git(canonical, {"branch", "--show-current"}));
  if (snap.branch && snap.branch->empty()) snap.branch.reset();
  auto status = git(canonical, {"status", "--short"});
  if (!status) return std::unexpected(std::move(status.error()));
  snap.status_short = std::move(*status);
  snap.diff_stat = git(canonical, {"diff", "--stat"}).value_or("");
  if (auto list = git(canonical, {"worktree", "list", "--porcelain"}))
    for (auto& w : parallel_mission::parse_worktree_porcelain(*list))
      snap.worktrees.push_back({std::move(w.path), std::move(w.branch), std::move(w.head)});
  return snap;
}

}  // namespace workbench
