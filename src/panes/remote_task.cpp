// Remote tasks: one unattended agent run per task, in a worktree of its own.
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/env_support.hpp"
#include "graph/graph_index.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "panes/remote.hpp"
#include "support/text.hpp"

namespace remote_task {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "corvane_lib::remote_task";
constexpr std::size_t kBranchIdChars = 8;
constexpr std::size_t kCommitPromptChars = 64;
constexpr std::size_t kExcerptChars = 1800;
constexpr std::size_t kPushNoteChars = 200;

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Removes the worktree when the task ends, whatever the outcome. `git worktree remove` refuses
// a worktree with changes that were not committed: those stay on disk (and are logged) rather
// than being thrown away.
class WorktreeGuard {
 public:
  WorktreeGuard(fs::path repo, fs::path worktree)
      : repo_(std::move(repo)), worktree_(std::move(worktree)) {}
  WorktreeGuard(const WorktreeGuard&) = delete;
  WorktreeGuard& operator=(const WorktreeGuard&) = delete;
  ~WorktreeGuard() {
    auto r = run("git", {"worktree", "remove", worktree_.string()}, repo_);
    if (!r || !r->success)
      logging::event(
          logging::Level::Warn, kTarget, "remote task worktree kept",
          {{"path", worktree_.string()}, {"error", r ? std::string(trim(r->output)) : r.error()}});
  }

 private:
  fs::path repo_, worktree_;
};

}  // namespace

std::expected<StepResult, std::string> run(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const fs::path& folder,
                                           std::optional<std::chrono::milliseconds> timeout) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spec = env_support::child_spec(std::move(argv));
  spec.cwd = folder;
  // Unattended: git must fail rather than wait for a credential nobody will type.
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  env_support::RunOptions o;
  o.timeout = timeout;
  auto r = env_support::run(std::move(spec), o);
  if (!r) return std::unexpected(fmt::format("spawn {}: {}", program, r.error()));
  StepResult step;
  step.timed_out = r->timed_out;
  step.success = r->success();
  step.output = text::utf8_lossy(r->out) + text::utf8_lossy(r->err);
  return step;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      if (count == n) break;
      ++count;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

std::string last_chars(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t i = text.size(), count = 0;
  while (i > 0) {
    --i;
    if (!is_continuation(static_cast<unsigned char>(text[i])) && ++count == n) break;
  }
  return std::string(text.substr(i));
}

std::string branch_name(std::string_view task_id) {
  return "plorin/remote-" + first_chars(task_id, kBranchIdChars);
}

std::string commit_message(std::string_view prompt) {
  return "remote: " + first_chars(prompt, kCommitPromptChars);
}

std::string find_pr_url(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const auto line = output.substr(0, nl);
    const auto start = line.find_first_not_of(" \t\r\v\f");
    if (start != std::string_view::npos && line.substr(start).starts_with("https://"))
      return std::string(trim(line));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return {};
}

std::expected<nlohmann::json, std::string> run_remote_task(paths::PathAllowlist& allowlist,
                                                           const std::string& repo_path,
                                                           const std::string& prompt,
                                                           const std::string& task_id,
                                                           const TaskOptions& options) {
  if (trim(repo_path).empty()) return std::unexpected(std::string("repo_path is empty"));
  if (trim(prompt).empty()) return std::unexpected(std::string("prompt is empty"));

  // Authorise the canonical folder, and work there, so a symlink swapped in later cannot
  // redirect the task.
  std::error_code ec;
  const fs::path repo = fs::canonical(repo_path, ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve repo path: {}", ec.message()));
  if (auto granted = paths::require_granted(allowlist, repo, repo_path); !granted)
    return std::unexpected(std::move(granted.error()));
  if (!paths::is_safe_segment(task_id))
    return std::unexpected(fmt::format("task id cannot name a folder: \"{}\"", task_id));

  auto inside = run("git", {"rev-parse", "--is-inside-work-tree", "--show-prefix"}, repo,
                    options.step_timeout);
  if (!inside) return std::unexpected(inside.error());
  // Exit 0 with "false" inside a .git folder or a bare repository: not a work tree either.
  if (!inside->success || !inside->output.starts_with("true\n"))
    return std::unexpected(fmt::format("{} is not a git work tree", repo_path));
  // The folder's place in the repository, so the agent starts at the same spot of the worktree.
  const std::string prefix(trim(std::string_view(inside->output).substr(5)));

  const std::string branch = branch_name(task_id);
  // Absolute even without HOME, or git would place the worktree inside the repository.
  const fs::path app_dir = fs::absolute(paths::app_dir(), ec);
  if (ec)
    return std::unexpected(fmt::format("cannot resolve application folder: {}", ec.message()));
  const fs::path tasks_dir = app_dir / "remote-tasks";
  fs::create_directories(tasks_dir, ec);
  ::chmod(app_dir.c_str(), 0700);
  ::chmod(tasks_dir.c_str(), 0700);
  const fs::path worktree = tasks_dir / task_id;
  // A fresh worktree from the checkout's HEAD: the user's working tree, its uncommitted
  // changes and untracked files stay out of the task and untouched.
  auto added =
      run("git", {"worktree", "add", "-b", branch, worktree.string()}, repo, options.step_timeout);
  if (!added) return std::unexpected(added.error());
  if (!added->success)
    return std::unexpected(fmt::format("branch {}: {}", branch, trim(added->output)));
  logging::event(logging::Level::Info, kTarget, "remote task started",
                 {{"branch", branch}, {"task_id", task_id}});
  WorktreeGuard guard(repo, worktree);

  fs::path agent_dir = worktree / prefix;
  if (prefix.empty() || !fs::is_directory(agent_dir, ec)) agent_dir = worktree;
  auto agent = run("claude", {"-p", prompt, "--permission-mode", "acceptEdits"}, agent_dir,
                   options.agent_timeout);
  if (!agent) return std::unexpected(agent.error());
  if (agent->timed_out) return std::unexpected(std::string("claude -p timed out (15m)"));

  auto add = run("git", {"add", "-A"}, worktree, options.step_timeout);
  if (!add) return std::unexpected(add.error());
  auto commit =
      run("git", {"commit", "-m", commit_message(prompt)}, worktree, options.step_timeout);
  if (!commit) return std::unexpected(commit.error());
  const bool committed = commit->success;
  auto push = run("git", {"push", "-u", "origin", branch}, worktree, options.step_timeout);
  if (!push) return std::unexpected(push.error());
  const bool pushed = push->success;

  std::string pr_url;
  if (pushed) {
    auto pr =
        run("gh", {"pr", "create", "--fill", "--head", branch}, worktree, options.step_timeout);
    if (pr && pr->success) pr_url = find_pr_url(pr->output);
  }

  // The report is stored by the remote worker: credentials in the outputs never reach it.
  nlohmann::json report;
  report["branch"] = branch;
  report["committed"] = committed;
  report["output_excerpt"] =
      last_chars(graph_index::redact_graph_text(agent->output), kExcerptChars);
  report["pr_url"] = pr_url;
  report["push_note"] =
      pushed ? std::string()
             : first_chars(graph_index::redact_graph_text(push->output), kPushNoteChars);
  report["pushed"] = pushed;
  report["summary"] = committed ? "변경 커밋됨" : "변경 없음 — 에이전트 출력만";
  logging::event(logging::Level::Info, kTarget, "remote task finished",
                 {{"branch", branch}, {"committed", committed}, {"pushed", pushed}});
  return report;
}

}  // namespace remote_task
