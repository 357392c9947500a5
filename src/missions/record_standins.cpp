// Simple working forms of the record routines the repository operations call, until the record
// commands land: receipts are checked for their status, given an id and appended under the
// file's lock; nothing is projected into the graph.
#include <cctype>

#include <fmt/format.h>

#include "missions/record_create.hpp"
#include "missions/record_projection.hpp"
#include "missions/record_validation.hpp"
#include "missions/repo.hpp"
#include "missions/segments.hpp"

namespace parallel_mission {
namespace {

// Returns base itself when no record has that id, otherwise the first free numbered form. With "x"
// and "x-2" already present the result is "x-3"; numbering runs up to 99. Any record type works as
// long as its id compares with a string. The answer holds only for the list passed in, so the new
// record must be added before the next id is picked from it.
template <class Records>
std::string unique_id(const std::string& base, const Records& records) {
  auto taken = [&](const std::string& id) {
    for (const auto& r : records)
      if (r.id == id) return true;
    return false;
  };
  if (!taken(base)) return base;
  // Numbering starts at 2 because the plain base counts as the first.
  for (int n = 2; n <= 99; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!taken(candidate)) return candidate;
  }
  return base + "-overflow";
}

// Folds a missing value and one made only of white space into nullopt, so later code can test
// presence alone. Other text comes back trimmed, in a string of its own.
std::optional<std::string> blank_none(const std::optional<std::string>& v) {
  if (!v || trim_white(*v).empty()) return std::nullopt;
  return std::string(trim_white(*v));
}

}  // namespace

// Has three outcomes: an error for a malformed id, success holding nullopt for a missing or blank
// one, and success holding the trimmed id. " snap.1 " gives "snap.1", while "a..b", ".a", "a." and
// "a/b" are refused.
std::expected<std::optional<std::string>, std::string> validate_optional_review_snapshot_id(
    const std::optional<std::string>& value, std::string_view label) {
  if (!value) return std::optional<std::string>();
  const std::string_view t = trim_white(*value);
  if (t.empty()) return std::optional<std::string>();
  // The length is taken after trimming, so exactly 160 characters still pass.
  bool ok = t.size() <= 160 && t.find("..") == std::string_view::npos && !t.ends_with('.');
  for (char c : t)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-');
  // The first character must be a letter or digit, which keeps out ids starting with a dot, dash
  // or underscore. The cast matters because isalnum is undefined for negative char values. Calling
  // front() is fine here since blank text has already returned.
  ok = ok && std::isalnum(static_cast<unsigned char>(t.front()));
  if (!ok) return std::unexpected(fmt::format("Davedaz Udedizo review snapshot {} must be a safe single path segment", label));
  return std::optional<std::string>(std::string(t));
}

// The limit counts bytes of the trimmed text, not characters, so a two-byte UTF-8 letter uses two.
// Surrounding white space never counts against it, and text of exactly max_bytes passes.
std::expected<std::string, std::string> validate_completion_text(std::string_view value, std::string_view label,
                                                                 std::size_t max_bytes) {
  const std::string_view t = trim_white(value);
  if (t.empty()) return std::unexpected(fmt::format("completion-control {} is required", label));
  if (t.size() > max_bytes)
    return std::unexpected(fmt::format("completion-control {} must be {} bytes or less", label, max_bytes));
  return std::string(t);
}

// Puts status_segment into the id exactly as given, so the caller must pass text already fit for
// an id. Status "passed" at 1000 gives "verification-run-passed-1000", and a second such run gets
// "-2" appended.
std::string unique_verification_run_id(std::string_view status_segment, std::int64_t created_at_ms,
                                       const MissionControlVerificationRunsFile& existing) {
  return unique_id(fmt::format("verification-run-{}-{}", status_segment, created_at_ms), existing.runs);
}

// Tells the reader that the record itself was kept and only the mirror step failed, so storing it
// again would make a second record. The id lets them find the stored one.
std::string mirror_failed_message(std::string_view label, std::string_view id, std::string_view store_error) {
  return fmt::format("Davedaz Udedizo {} record {} was stored, but its graph mirror failed: {}", label, id,
                     store_error);
}

// Resolves the repository first, then does the checks and the append inside the callback given to
// update_record_file, so the id is chosen against the same list the receipt joins. On success the
// caller gets the root, the updated file and the new receipt; an error from either step is passed
// on unchanged.
std::expected<CreatedRecord<MissionControlMergeReceiptsFile, MissionControlMergeReceipt>, std::string>
parallel_mission_merge_receipt_create_inner(paths::PathAllowlist& allowlist,
                                            const std::optional<std::string>& repo_root,
                                            const MissionControlMergeReceiptDraft& draft,
                                            const StateOptions& options) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  // Declared outside the callback, which fills it by reference, so it is still there for the
  // returned CreatedRecord.
  MissionControlMergeReceipt receipt;
  auto file = update_record_file<MissionControlMergeReceiptsFile>(
      *root,
      [&](MissionControlMergeReceiptsFile& f, std::int64_t now) -> std::expected<void, std::string> {
        // Matching is exact after trimming: " merged " is accepted, "Merged" is not.
        const std::string status(trim_white(draft.status));
        if (status != "merged" && status != "conflict" && status != "aborted" && status != "failed")
          return std::unexpected("unknown Davedaz Udedizo merge receipt status: " + status);
        receipt.status = status;
        receipt.decision_id = blank_none(draft.decision_id);
        receipt.merge_commit = blank_none(draft.merge_commit);
        // blank_none has already turned a commit of only spaces into nullopt, so that is refused
        // too. The other three statuses may go without a commit.
        if (status == "merged" && !receipt.merge_commit)
          return std::unexpected(std::string("merged receipt requires a merge commit hash"));
        receipt.summary = std::string(trim_white(draft.summary));
        receipt.verification_summary = blank_none(draft.verification_summary);
        receipt.note = blank_none(draft.note);
        receipt.payload = draft.payload;
        receipt.created_at_ms = now;
        // Must run before the append: the list then holds only earlier receipts, and the stored
        // copy already carries its id. The same time goes into the id, created_at_ms and the
        // file's updated_at_ms.
        receipt.id = unique_id(fmt::format("merge-receipt-{}-{}", safe_graph_segment(status, "receipt", 48), now),
                               f.receipts);
        // Copied rather than moved, because the receipt is returned to the caller afterwards. Both
        // refusals come earlier, so a rejected draft never reaches the list.
        f.receipts.push_back(receipt);
        f.updated_at_ms = now;
        return {};
      },
      options);
  if (!file) return std::unexpected(std::move(file.error()));
  return CreatedRecord<MissionControlMergeReceiptsFile, MissionControlMergeReceipt>{*root, std::move(*file),
                                                                                    std::move(receipt)};
}

// Follows the same path as the merge receipt: resolve the root, then check, fill and append within
// the update callback. Here the id also names the worker, so receipts of different workers made in
// the same millisecond usually differ without a numeric suffix.
std::expected<CreatedRecord<MissionControlWorktreeCleanupReceiptsFile, MissionControlWorktreeCleanupReceipt>,
              std::string>
parallel_mission_worktree_cleanup_receipt_create_inner(paths::PathAllowlist& allowlist,
                                                       const std::optional<std::string>& repo_root,
                                                       const MissionControlWorktreeCleanupReceiptDraft& draft,
                                                       const StateOptions& options) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  MissionControlWorktreeCleanupReceipt receipt;
  auto file = update_record_file<MissionControlWorktreeCleanupReceiptsFile>(
      *root,
      [&](MissionControlWorktreeCleanupReceiptsFile& f, std::int64_t now) -> std::expected<void, std::string> {
        const std::string status(trim_white(draft.status));
        if (status != "removed" && status != "kept" && status != "blocked" && status != "failed")
          return std::unexpected("unknown Davedaz Udedizo worktree cleanup receipt status: " + status);
        receipt.worker_id = std::string(trim_white(draft.worker_id));
        receipt.status = status;
        receipt.path = std::string(trim_white(draft.path));
        receipt.branch = blank_none(draft.branch);
        receipt.command = blank_none(draft.command);
        receipt.summary = std::string(trim_white(draft.summary));
        receipt.verification_summary = blank_none(draft.verification_summary);
        receipt.note = blank_none(draft.note);
        receipt.payload = draft.payload;
        // Only "removed" demands a verification summary, and a blank one counts as missing. The
        // check may follow the assignments because the receipt is still a local value; nothing has
        // been added to the file yet.
        if (status == "removed" && !receipt.verification_summary)
          return std::unexpected(std::string("removed worktree cleanup receipt requires verification summary"));
        receipt.created_at_ms = now;
        receipt.id = unique_id(fmt::format("worktree-cleanup-{}-{}-{}",
                                           safe_graph_segment(receipt.worker_id, "worker", 48),
                                           safe_graph_segment(status, "receipt", 48), now),
                               f.receipts);
        // The list gets a copy, since the original is moved into the result below.
        f.receipts.push_back(receipt);
        f.updated_at_ms = now;
        return {};
      },
      options);
  if (!file) return std::unexpected(std::move(file.error()));
  return CreatedRecord<MissionControlWorktreeCleanupReceiptsFile, MissionControlWorktreeCleanupReceipt>{
      *root, std::move(*file), std::move(receipt)};
}

// Reports success without touching the store, so a caller never takes its mirror failure path for
// a merge receipt. The parameters stay unnamed because none is read.
std::expected<void, std::string> remember_merge_receipt_recorded(capture::GraphStore&, const std::filesystem::path&,
                                                                 const MissionControlMergeReceiptsFile&,
                                                                 const MissionControlMergeReceipt&) {
  return {};
}

// Succeeds in the same way, leaving the cleanup receipt only in its file.
std::expected<void, std::string> remember_worktree_cleanup_receipt_recorded(
    capture::GraphStore&, const std::filesystem::path&, const MissionControlWorktreeCleanupReceiptsFile&,
    const MissionControlWorktreeCleanupReceipt&) {
  return {};
}

// Returns success whatever the run record holds; the path is not read either.
std::expected<void, std::string> remember_verification_command_recorded(capture::GraphStore&,
                                                                        const std::filesystem::path&,
                                                                        std::string_view,
                                                                        const MissionControlVerificationRunRecord&) {
  return {};
}

}  // namespace parallel_mission
