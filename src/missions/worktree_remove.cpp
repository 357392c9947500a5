/*
 * Removes one worker worktree through git after a series of checks and writes a receipt for it.
 * The inner function requires that the path exists, is not the main checkout, is listed by git,
 * matches the branch if one was given and has no local changes. It then runs the removal, confirms
 * that the path has left git's list and only then creates the receipt. The outer function takes
 * that receipt as its signal to add the graph record and send the event. Each refusal goes through
 * one helper, which adds the current receipts to the reply.
 */
#include "missions/worktree_remove.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "missions/record_create.hpp"
#include "missions/record_projection.hpp"
#include "missions/record_validation.hpp"
#include "missions/repo.hpp"
#include "missions/scan.hpp"
#include "missions/worktree.hpp"
#include "support/crash_point.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

using text::display;

// The result points into `entries`, so the vector must outlive it. The first caller therefore
// keeps its list in a variable, while the second only tests a temporary for null.
const WorktreeEntry* listed(const std::vector<WorktreeEntry>& entries, const fs::path& w) {
  for (const auto& e : entries)
    if (same_path(e.path, w)) return &e;
  return nullptr;
}

}  // namespace

nlohmann::json to_json(const MissionControlWorktreeRemoveResult& r) {
  return {{"status", r.status},
          {"message", r.message},
          {"command", r.command},
          {"receipt", r.receipt ? to_wire(*r.receipt) : nlohmann::json(nullptr)},
          {"receipts", to_wire(r.receipts)}};
}

// This text goes into the reply and the receipt; the removal itself passes an argument list. For
// /srv/app-it's it ends in '/srv/app-it'\''s'.
std::string worktree_remove_command(std::string_view path) {
  std::string out = "git worktree remove '";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::expected<MissionControlWorktreeRemoveResult, std::string> parallel_mission_worktree_remove_inner(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root,
    const MissionControlWorktreeRemoveRequest& request, const StateOptions& options) {
  auto root_or = resolve_repo_root(allowlist, repo_root);
  if (!root_or) return std::unexpected(std::move(root_or.error()));
  const fs::path root = *root_or;
  auto worker_id = validate_completion_text(request.worker_id, "worktree cleanup worker id", 500);
  if (!worker_id) return std::unexpected(std::move(worker_id.error()));
  auto path = validate_sibling_worktree_path(root, request.path);
  if (!path) return std::unexpected(std::move(path.error()));
  const fs::path w = *path;
  std::optional<std::string> branch;
  // A blank branch counts as not given, which turns the branch comparison below off.
  if (request.branch && !trim_white(*request.branch).empty()) branch = std::string(trim_white(*request.branch));

  MissionControlWorktreeRemoveResult result;
  result.command = worktree_remove_command(*path);
  result.repo_root = root;
  // Moves `result` out, so it can be called once and its value must be returned at once. If the
  // receipts cannot be read, the refusal becomes an error.
  auto refuse = [&](std::string status,
                    std::string message) -> std::expected<MissionControlWorktreeRemoveResult, std::string> {
    auto receipts = read_worktree_cleanup_receipts_file(root, options);
    if (!receipts) return std::unexpected(std::move(receipts.error()));
    result.status = std::move(status);
    result.message = std::move(message);
    result.receipts = std::move(*receipts);
    return std::move(result);
  };

  struct stat st {};
  if (::stat(w.c_str(), &st) != 0) return refuse("blocked", "worktree path does not exist: " + *path);
  if (same_path(root, w)) return refuse("blocked", "refusing to remove the captain repo worktree");
  auto listing = git_stdout(root, {"worktree", "list", "--porcelain"});
  if (!listing) return std::unexpected(std::move(listing.error()));
  const auto entries = parse_worktree_porcelain(*listing);
  const WorktreeEntry* entry = listed(entries, w);
  if (!entry) return refuse("blocked", "path is not registered in git worktree list: " + *path);
  if (branch) {
    // A worktree without a branch is compared as "detached", so expecting "parallel/a" there is
    // refused as a mismatch.
    const std::string seen = entry->branch.value_or("detached");
    if (seen != *branch)
      return refuse("blocked", fmt::format("branch mismatch for cleanup target: expected {}, saw {}", *branch, seen));
  }
  // Read-only status with the default locks: untracked files are listed and count as changes.
  auto status = git_stdout(w, {"status", "--short"});
  if (!status) return std::unexpected(std::move(status.error()));
  if (!trim_white(*status).empty()) {
    const auto lines = split_git_lines(*status);
    std::string shown;
    // At most five lines are shown: with seven changes the message holds the first five, joined by
    // "; ".
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) shown += (i ? "; " : "") + lines[i];
    return refuse("blocked", "worktree has local changes; cleanup is blocked until reviewed: " + shown);
  }

  // No `--force` is passed, so git itself still refuses if files were changed or added after the
  // status check above.
  const std::vector<std::string> args{"worktree", "remove", *path};
  auto removed = git_outcome(root, args, GitRun::changing());
  if (!removed) return std::unexpected("git worktree remove failed to start: " + removed.error());
  // Failing to start was an error above, but a git that ran and failed is a "failed" result. The
  // message is git's own error text if there is any, then the exit code, then the signal: a silent
  // exit with 128 gives "exit status: 128".
  if (!removed->success()) {
    const std::string err = text::utf8_lossy(removed->err);
    const auto trimmed = trim_white(err);
    std::string message;
    if (!trimmed.empty()) message = std::string(trimmed);
    else if (removed->exit_code) message = fmt::format("git worktree remove exited with exit status: {}", *removed->exit_code);
    else if (removed->signal) message = fmt::format("git worktree remove exited with signal: {}", *removed->signal);
    else message = "git worktree remove exited with " + git_failure_text(*removed);
    return refuse("failed", std::move(message));
  }
  // The receipt states that git no longer lists the path, so this is checked with a second listing
  // instead of being inferred from the exit code.
  auto again = git_stdout(root, {"worktree", "list", "--porcelain"});
  if (!again) return std::unexpected(std::move(again.error()));
  if (listed(parse_worktree_porcelain(*again), w))
    return refuse("failed", "git worktree remove exited successfully but the path is still listed");

  crash_point::at("worktree-remove:removed");
  MissionControlWorktreeCleanupReceiptDraft draft;
  draft.worker_id = *worker_id;
  draft.status = "removed";
  draft.path = *path;
  // This is the branch the caller named, not the one git listed, so it stays empty when none was
  // given.
  draft.branch = branch;
  draft.command = result.command;
  draft.summary =
      fmt::format("Davedaz Udedizo removed clean worker worktree {} after explicit user action.", *worker_id);
  // These sentences hold only because of the status check and the second listing above. If either
  // check changes, this text must change with it.
  draft.verification_summary =
      "git status --short was clean before removal; git worktree list no longer reports the path after removal.";
  draft.note = "Executed through guarded Davedaz Udedizo worktree cleanup.";
  draft.payload = {{"destructive_boundary", "git_worktree_remove_only"},
                   {"executed_by", "parallel_mission_worktree_remove"},
                   {"explicit_user_action_required", true},
                   {"no_rm_rf", true}};
  auto created = parallel_mission_worktree_cleanup_receipt_create_inner(allowlist, display(root), draft, options);
  // The worktree is already gone here, so this error means that the receipt failed, not the
  // removal.
  if (!created) return std::unexpected(std::move(created.error()));
  result.status = "removed";
  result.message = fmt::format("Removed clean worktree for {}.", *worker_id);
  result.receipt = std::move(created->record);
  result.receipts = std::move(created->file);
  return result;
}

std::expected<MissionControlWorktreeRemoveResult, std::string> parallel_mission_worktree_remove(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlWorktreeRemoveRequest& request,
    const StateOptions& options) {
  auto result = parallel_mission_worktree_remove_inner(allowlist, repo_root, request, options);
  // A receipt is set only after a confirmed removal, so "blocked" and "failed" results leave here
  // without a graph record or event.
  if (!result || !result->receipt) return result;
  const auto& receipt = *result->receipt;
  crash_point::at("worktree-remove:receipt-written");
  // By now the receipt is stored. The error names its id, and the change event is not sent.
  if (auto ok = remember_worktree_cleanup_receipt_recorded(store, result->repo_root, result->receipts, receipt); !ok)
    return std::unexpected(mirror_failed_message("worktree cleanup receipts", receipt.id, ok.error()));
  emit_mission_control_changed(emitter, result->repo_root, "worktree_remove", receipt.id, options.clock);
  return result;
}

}  // namespace parallel_mission
