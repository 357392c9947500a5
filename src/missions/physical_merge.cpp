/*
 * Merges a worker's branch into main in the captain's checkout and records what git did. The inner
 * function runs a chain of checks that return early, then a single git merge, and from there one
 * of two paths, success or failure, which both fill the same receipt draft and store it. The outer
 * function takes that result and, when a receipt was written, copies it to the graph and then
 * announces the change. The result object is filled step by step along the way, so a refusal
 * carries the command and the current receipts too.
 */
#include "missions/physical_merge.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "missions/record_create.hpp"
#include "missions/record_projection.hpp"
#include "missions/record_validation.hpp"
#include "missions/redaction.hpp"
#include "missions/registry.hpp"
#include "missions/repo.hpp"
#include "missions/scan.hpp"
#include "missions/worktree.hpp"
#include "support/crash_point.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

// A decision has to match both words exactly; note the underscores in one and the hyphens in the
// other. The refusal for a missing decision spells them out again in its text, so change them
// together.
constexpr std::string_view kApproved = "approved_for_manual_merge";
constexpr std::string_view kReadyGate = "ready-for-human-merge";
// The record store's limits of a receipt's summary and verification summary.
constexpr std::size_t kSummaryBytes = 2000;

using text::display;

// Entries past max are left out without a mark. Callers that want the full list pass its size.
std::string joined(const std::vector<std::string>& lines, std::size_t max, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < max; ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

// At most `max` bytes, cut on a character boundary with "…" when it had to be cut, so a long
// list of file names never makes the receipt invalid after git has already run.
std::string fit_bytes(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // The ellipsis takes three bytes in UTF-8, so max must be at least 3. With max 2000 the cut
  // starts at byte 1997; if that byte is the second of a two-byte character, end steps back to
  // 1996, the whole character goes, and the result has 1999 bytes.
  std::size_t end = max - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "\u2026";
}

// Shortens commit ids for the receipt's prose; its payload keeps the full ones.
std::string head12(const std::string& h) { return h.substr(0, std::min<std::size_t>(12, h.size())); }

}  // namespace

// Absent optionals are written as explicit nulls, so the reply has the same keys for every
// outcome.
nlohmann::json to_json(const MissionControlPhysicalMergeResult& r) {
  return {{"status", r.status},
          {"message", r.message},
          {"command", r.command},
          {"merge_commit", r.merge_commit ? nlohmann::json(*r.merge_commit) : nlohmann::json(nullptr)},
          {"receipt", r.receipt ? to_wire(*r.receipt) : nlohmann::json(nullptr)},
          {"receipts", to_wire(r.receipts)},
          {"stdout_tail", r.stdout_tail},
          {"stderr_tail", r.stderr_tail}};
}

// Two kinds of refusal leave this function. An unexpected value means a check could not be carried
// out, such as bad input, a failing git command or an unreadable file; a "blocked" result means
// the check ran and the answer was no. Keep new checks above the merge, since until then no branch
// has moved and no receipt has been written.
std::expected<MissionControlPhysicalMergeResult, std::string> parallel_mission_physical_merge_inner(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root,
    const MissionControlPhysicalMergeRequest& request, const StateOptions& options) {
  auto root_or = resolve_repo_root(allowlist, repo_root);
  if (!root_or) return std::unexpected(std::move(root_or.error()));
  const fs::path root = *root_or;
  auto worker_id_or = validate_registry_worker_id(request.worker_id);
  if (!worker_id_or) return std::unexpected(std::move(worker_id_or.error()));
  const std::string worker_id = *worker_id_or;
  // The branch name becomes an argument of several git commands below, so it is validated before
  // the first of them.
  auto branch_or = validate_parallel_branch_name(request.branch_name);
  if (!branch_or) return std::unexpected(std::move(branch_or.error()));
  const std::string branch = *branch_or;
  // This is an expected holding an optional: the outer layer reports an invalid id, the inner one
  // is empty when the request names no decision. Hence the double dereference further down.
  auto decision_id = validate_optional_review_snapshot_id(request.decision_id, "merge decision id");
  if (!decision_id) return std::unexpected(std::move(decision_id.error()));

  MissionControlPhysicalMergeResult result;
  // This is the text shown to the reader. The command that really runs also carries the -m
  // messages.
  result.command = "git merge --no-ff " + branch;
  result.repo_root = root;
  // A refusal writes nothing and answers the receipts as they are now.
  auto blocked = [&](std::string message) -> std::expected<MissionControlPhysicalMergeResult, std::string> {
    // The receipts are read at the time of the refusal, and failing to read them turns the refusal
    // into an error. The closure moves the shared result out, so its answer has to be returned at
    // once and the result not used again.
    auto receipts = read_merge_receipts_file(root, options);
    if (!receipts) return std::unexpected(std::move(receipts.error()));
    result.status = "blocked";
    result.message = std::move(message);
    result.receipts = std::move(*receipts);
    return std::move(result);
  };

  auto status = git_stdout(root, {"status", "--short", "--branch"});
  if (!status) return std::unexpected(std::move(status.error()));
  if (const auto dirty = captain_dirty_lines(*status); !dirty.empty())
    return blocked("captain worktree is dirty outside Davedaz Udedizo state; commit or stash before physical merge: " +
                   joined(dirty, dirty.size(), "; "));
  if (const auto [ahead, behind] = main_ahead_behind(root); ahead != 0 || behind != 0)
    return blocked(fmt::format(
        "main is diverged from origin/main (ahead {}, behind {}); sync main before physical merge", ahead, behind));
  if (!branch_exists(root, branch)) return blocked(fmt::format("branch {} does not exist locally", branch));
  auto current_or = git_stdout(root, {"branch", "--show-current"});
  if (!current_or) return std::unexpected(std::move(current_or.error()));
  // On a detached HEAD git prints nothing here. The empty string then fails the comparison with
  // main, and the refusal reports "detached".
  const std::string current(trim_white(*current_or));
  if (current == branch) return blocked("refusing to merge the currently checked out branch into itself");
  // The divergence check above vets main; a merge into any other branch would bypass it.
  if (current != "main")
    return blocked("physical merge needs main checked out in the captain checkout; found " +
                   (current.empty() ? std::string("detached") : current));
  {
    // Exit code 0 means the branch's tip is already reachable from HEAD. Without this check git
    // would answer "Already up to date" with success, and the success path would record a merge
    // commit that was never made.
    const std::vector<std::string> args{"merge-base", "--is-ancestor", branch, "HEAD"};
    auto contained = git_outcome(root, args);
    if (!contained) return std::unexpected("git merge-base failed to start: " + contained.error());
    if (contained->success()) return blocked(fmt::format("branch {} is already contained in HEAD", branch));
  }

  auto registry = read_registry_file(root, options);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Points into the registry read just above, so that object must stay alive and unchanged while
  // the worker is used. The first entry with the id wins.
  const MissionControlRegistryWorker* worker = nullptr;
  for (const auto& w : registry->workers)
    if (w.id == worker_id) {
      worker = &w;
      break;
    }
  if (!worker) return blocked(fmt::format("worker {} is not in the Davedaz Udedizo registry", worker_id));
  const std::string registered = worker->branch.value_or("missing");
  if (registered != branch)
    return blocked(fmt::format("worker {} is registered for branch {}, not {}", worker_id, registered, branch));
  if (worker->status != "ready")
    return blocked(
        fmt::format("worker {} status is {}; mark it ready after review before merge", worker_id, worker->status));
  if (!worker->result_doc_received)
    return blocked(fmt::format("worker {} has no recorded result doc; merge remains blocked", worker_id));
  // A worker without a path, or whose folder stat cannot find, skips this step: the merge takes
  // commits from the branch and does not need the worktree itself.
  if (worker->path) {
    auto path = validate_sibling_worktree_path(root, *worker->path);
    if (!path) return std::unexpected(std::move(path.error()));
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      // Without --branch there is no header line, so each line left after the filter is a real
      // change.
      auto worker_status = git_stdout(*path, {"status", "--short"});
      if (!worker_status) return std::unexpected(std::move(worker_status.error()));
      // What a test run left behind (caches, installed packages, build folders) is not work.
      auto changes = split_git_lines(*worker_status);
      std::erase_if(changes, [](const std::string& l) {
        return trim_white(l).empty() || is_untracked_build_output_line(l);
      });
      if (!changes.empty())
        return blocked("worker worktree has local changes; commit or resolve before merge: " +
                       joined(changes, 5, "; "));
    }
  }

  // Only the newest decision counts: an approval must not outlive a later "blocked" one.
  auto decisions = read_merge_decisions_file(root, options);
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  const MissionControlMergeDecision* decision = newest_record(decisions->decisions);
  if (!decision)
    return blocked(
        "physical merge requires a recorded approved_for_manual_merge decision with ready-for-human-merge Final Gate");
  {
    // Stays empty only if the newest decision is approved, its gate is ready and it is the one
    // requested, if one was. An approved decision whose gate is "blocked" reads
    // "approved_for_manual_merge with Final Gate blocked". Asking for an older id is refused even
    // when that older decision was approved too.
    std::string standing;
    if (decision->status != kApproved) standing = decision->status;
    else if (decision->final_gate_status != kReadyGate)
      standing = fmt::format("{} with Final Gate {}", decision->status, decision->final_gate_status);
    else if (*decision_id && **decision_id != decision->id)
      standing = fmt::format("{}, not the requested {}", decision->status, **decision_id);
    if (!standing.empty())
      return blocked(fmt::format("latest merge decision {} is {}; record an approved decision before physical merge",
                                 decision->id, standing));
  }
  // The receipt names the decision that was checked, also when the request named none.
  const std::string decision_ref = decision->id;

  // The completion run the merge belongs to names the merge commit's body; a stale page must
  // not name a run the file does not hold.
  std::optional<std::string> body;
  // A run id of white space alone counts as no run, not as an error.
  if (request.run_id && !trim_white(*request.run_id).empty()) {
    const std::string run_id(trim_white(*request.run_id));
    auto runs = read_completion_runs_file(root, options);
    if (!runs) return std::unexpected(std::move(runs.error()));
    const auto run = std::find_if(runs->runs.begin(), runs->runs.end(),
                                  [&](const MissionControlCompletionRun& r) { return r.id == run_id; });
    if (run == runs->runs.end())
      return blocked(fmt::format("completion run {} is not recorded; reload the mission state", run_id));
    // Built here as a string of its own, because the runs it is taken from go away at the end of
    // this block.
    body = fmt::format("{}\n\nCompletion run: {}", run->title, run->id);
  }

  // Read just before the merge, so the receipt can say from where to where HEAD moved.
  auto before_or = git_stdout(root, {"rev-parse", "HEAD"});
  if (!before_or) return std::unexpected(std::move(before_or.error()));
  const std::string before(trim_white(*before_or));

  crash_point::at("physical-merge:before-merge");
  // --no-ff makes git create a merge commit even where a fast-forward would do, so on success the
  // new HEAD is the merge commit itself. For worker w1 and branch b1 the subject ends in "merge
  // w1: b1".
  std::vector<std::string> merge_args{"merge", "--no-ff", branch, "-m",
                                      fmt::format("Davedaz Udedizo merge {}: {}", worker_id, branch)};
  // A second -m is a paragraph of its own: the subject line stays as it is.
  if (body) merge_args.insert(merge_args.end(), {"-m", *body});
  auto merged = git_outcome(root, merge_args, GitRun::changing());
  // Only a git that could not be started is an error here. A merge that ran and exited non-zero
  // goes on to the failure path and gets its receipt.
  if (!merged) return std::unexpected("git merge failed to start: " + merged.error());
  // Filled before the outcome is looked at, so success and failure both return the output.
  result.stdout_tail = redacted_tail(merged->out);
  result.stderr_tail = redacted_tail(merged->err);

  MissionControlMergeReceiptDraft draft;
  draft.decision_id = decision_ref;
  // These entries are common to both outcomes. Each path adds its own before the payload is moved
  // into the draft.
  nlohmann::json payload = {{"branch_name", branch},
                            {"executed_by", "parallel_mission_physical_merge"},
                            {"explicit_user_action_required", true},
                            {"no_auto_push", true},
                            {"worker_id", worker_id}};
  if (merged->success()) {
    crash_point::at("physical-merge:merged");
    auto after_or = git_stdout(root, {"rev-parse", "HEAD"});
    if (!after_or) return std::unexpected(std::move(after_or.error()));
    const std::string after(trim_white(*after_or));
    draft.status = "merged";
    draft.merge_commit = after;
    draft.summary =
        fit_bytes(fmt::format("Davedaz Udedizo physically merged {} from {} after explicit user action.", worker_id,
                              branch),
                  kSummaryBytes);
    draft.verification_summary = fmt::format(
        "git merge exited 0; HEAD moved from {} to {}; no push was executed.", head12(before), head12(after));
    draft.note = "Executed by guarded Davedaz Udedizo physical merge.";
    payload["before_head"] = before;
    payload["merge_commit"] = after;
    draft.payload = std::move(payload);
    // The merge is already in place at this point; an error from this write is returned without
    // undoing it.
    auto created = parallel_mission_merge_receipt_create_inner(allowlist, display(root), draft, options);
    if (!created) return std::unexpected(std::move(created.error()));
    result.status = "merged";
    result.message = fmt::format("Merged {}; run scripts/verify-local.sh before cleanup.", branch);
    result.merge_commit = after;
    result.receipt = std::move(created->record);
    result.receipts = std::move(created->file);
    return result;
  }

  std::vector<std::string> unmerged;
  // Has to come before the abort, which clears the unmerged entries from the index and with them
  // the names of the conflicting files. If the listing itself fails, the list stays empty and the
  // outcome counts as "failed" rather than "conflict".
  if (auto listing = git_stdout(root, {"diff", "--name-only", "--diff-filter=U"}))
    unmerged = split_git_lines(*listing);
  crash_point::at("physical-merge:conflicted");
  std::optional<std::string> abort_failure;
  {
    // The abort runs for every unsuccessful merge. git also exits non-zero here when no merge is
    // in progress, so a merge that git refused to begin ends with abort_failure set as well.
    const std::vector<std::string> args{"merge", "--abort"};
    auto aborted = git_outcome(root, args, GitRun::changing());
    if (!aborted) abort_failure = "failed to start: " + aborted.error();
    else if (!aborted->success()) abort_failure = git_failure_text(*aborted);
  }
  std::string listing_text;
  for (const auto& l : unmerged) listing_text += l + "\n";
  // Unmerged paths are what tells a conflict from other failures, not git's exit code.
  const bool conflict = !trim_white(listing_text).empty();
  // At most ten file names go into the summary; the payload below holds up to fifty.
  std::string summary = conflict ? fmt::format("Davedaz Udedizo physical merge hit conflicts for {}: {}", worker_id,
                                               joined(unmerged, 10, ", "))
                                 : fmt::format("Davedaz Udedizo physical merge failed for {}.", worker_id);
  std::string verification = "git merge did not complete; Davedaz Udedizo attempted git merge --abort.";
  // Starts as the uncut summary. A failed abort is then added to both this message and the
  // verification text, so the reply and the stored receipt tell the same story.
  std::string message = summary;
  if (abort_failure) {
    // The checkout may be left mid-merge: say so wherever the outcome is read.
    const std::string failed =
        " git merge --abort failed: " + fit_bytes(redact_verification_output(*abort_failure), 1000);
    verification += failed;
    message += failed;
  }
  // The draft's merge commit stays unset on this path, and so does the result's.
  draft.status = conflict ? "conflict" : "failed";
  draft.summary = fit_bytes(summary, kSummaryBytes);
  draft.verification_summary = fit_bytes(verification, kSummaryBytes);
  draft.note = "Review stdout/stderr tail and fix branch before retry.";
  // True when the abort succeeded, since abort_failure holds a value only when it did not.
  payload["aborted_after_failure"] = !abort_failure;
  nlohmann::json files = nlohmann::json::array();
  for (std::size_t i = 0; i < unmerged.size() && i < 50; ++i) files.push_back(unmerged[i]);
  payload["conflict_files"] = std::move(files);
  draft.payload = std::move(payload);
  auto created = parallel_mission_merge_receipt_create_inner(allowlist, display(root), draft, options);
  if (!created) return std::unexpected(std::move(created.error()));
  // A failed merge is returned as a normal result with its receipt, not as an error, so callers
  // must look at the status.
  result.status = draft.status;
  result.message = std::move(message);
  result.receipt = std::move(created->record);
  result.receipts = std::move(created->file);
  return result;
}

std::expected<MissionControlPhysicalMergeResult, std::string> parallel_mission_physical_merge(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlPhysicalMergeRequest& request,
    const StateOptions& options) {
  auto result = parallel_mission_physical_merge_inner(allowlist, repo_root, request, options);
  // Errors and refusals end here: without a new receipt there is nothing to mirror or announce.
  if (!result || !result->receipt) return result;
  // A reference into the result, which therefore must not be moved from before the last use of the
  // receipt.
  const auto& receipt = *result->receipt;
  crash_point::at("physical-merge:receipt-written");
  // Runs after the receipt file is written, so a failure here leaves the stored receipt standing.
  // The error text then also names the merge commit, to tell the reader that main has already
  // moved.
  if (auto ok = remember_merge_receipt_recorded(store, result->repo_root, result->receipts, receipt); !ok) {
    std::string message = mirror_failed_message("merge receipts", receipt.id, ok.error());
    if (result->merge_commit) message += "; the merge commit " + *result->merge_commit + " is in place";
    return std::unexpected(std::move(message));
  }
  // Comes last, so listeners hear of the change only once both the file and the graph hold it.
  emit_mission_control_changed(emitter, result->repo_root, "physical_merge", receipt.id, options.clock);
  return result;
}

}  // namespace parallel_mission
