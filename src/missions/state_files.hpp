// The state folder `.veskel/mission-control/` of a repository: its thirteen files, the bound
// that keeps every state path inside the repo root, the one atomic writer, the one
// read-modify-write helper, the readers and writers of the twelve record files, the change
// event and the record read commands.
//
// Every message names the file's kind after "Davedaz Udedizo ". Readers take no lock and see the
// old file or the new one, never a mixture. Writers hold the file's lock file for the write, and
// `update_record_file` holds it from the read to the rename, so concurrent appends are never lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "missions/records.hpp"
#include "support/events.hpp"
#include "support/locked_file.hpp"
#include "support/paths.hpp"

namespace parallel_mission {

struct MissionControlStateFileDescriptor {
  std::string_view slug;
  std::string_view title;
  std::string_view relative_path;
  std::string_view path_key;
  std::string_view array_key;
  std::string_view id_key;
  std::string_view graph_id_key;
  std::uint32_t schema_version = 1;
};

// The registry and the twelve record files, in their fixed order.
std::span<const MissionControlStateFileDescriptor> mission_control_state_file_descriptors();

// `repo_root` joined with `relative` lexically (nothing touches the disk): "." components are
// skipped; an absolute path, a ".." or root component, a path naming nothing and one escaping
// the root fail with "Davedaz Udedizo registry path ..." texts, whatever the file.
std::expected<std::filesystem::path, std::string> repo_bounded_relative_path(
    const std::filesystem::path& repo_root, const std::filesystem::path& relative);

// On disk: no folder between the repo root and `bounded` is a symbolic link, and the existing
// ones canonicalise inside the root; else "Davedaz Udedizo registry path escaped the repo root".
std::expected<void, std::string> check_state_folder(const std::filesystem::path& repo_root,
                                                    const std::filesystem::path& bounded);

// The whole of a state file that exists, as UTF-8 text: a regular file, never followed through
// a symbolic link, opened without blocking (a FIFO in its place must not hang the command).
std::expected<std::string, std::string> read_state_file_text(const std::filesystem::path& path);

// Clock and lock timing of the state writers; defaults: the system clock, 50 ms retries, 5 s
// wait, stale at 120 s (or when the holder's pid is gone).
struct StateOptions {
  locked_file::Clock clock;
  std::chrono::milliseconds lock_wait{5000};
  std::chrono::milliseconds lock_retry{50};
  std::chrono::milliseconds stale_after{120000};
  locked_file::PidAlive pid_alive;
  std::int64_t now_ms() const;
};

// Replaces `target` by `content`: lock file ".{name}.lock" beside it (the shared protocol),
// temporary ".{name}.{pid}.{micros}.tmp", fsync, rename, folder sync, lock removed. The target
// is never half-written and a failure leaves no temporary file. Errors, `label` in the first
// hole: "Davedaz Udedizo {} has no parent directory", "... lock parent could not be created at
// {}: {}", "... path has no file name", "... is locked by another writer at {}; retry after the
// current write finishes", "... lock could not be created at {}: {}", "... temporary file could
// not be created/written/synced at {}: {}", "... could not be atomically moved from {} to {}: {}".
std::expected<void, std::string> write_text_atomic(const std::filesystem::path& target,
                                                   std::string_view content, std::string_view label,
                                                   const StateOptions& options = {});

// The one read-modify-write of a state file: takes the lock of `target`, calls `build` (which
// reads the file and returns the new text, or an error that writes nothing), renames the new
// text into place and releases the lock. `build` must run no git or other child: the lock is
// held while it runs. Errors: write_text_atomic's texts and `build`'s own.
std::expected<void, std::string> modify_state_file(
    const std::filesystem::path& target, std::string_view label,
    const std::function<std::expected<std::string, std::string>()>& build,
    const StateOptions& options = {});

// "mission-control:changed" {changed_at_ms, id (or null), kind, repo_root} to every page.
void emit_mission_control_changed(events::Emitter& emitter, const std::filesystem::path& repo_root,
                                  std::string_view kind, const std::optional<std::string>& id,
                                  const locked_file::Clock& clock = {});

// ---- Record files -------------------------------------------------------------------------------
// `File` is one of the envelope types of records.hpp. A reader returns the empty envelope only
// when the file does not exist (a zero-byte file, a folder, a FIFO or a symbolic link in its
// place is an error); it sets repo_root and state_path to their canonical values and orders the
// records newest first (stable; completion runs by updated_at_ms, the others by created_at_ms).

// ".veskel/mission-control/{file}" of the envelope type.
template <class File>
std::string_view record_file_relative_path();

// The file's label in its write messages: "merge receipts", "completion-control state", ...
template <class File>
std::string_view record_file_label();

template <class File>
std::expected<File, std::string> read_record_file(const std::filesystem::path& repo_root,
                                                  const StateOptions& options = {});

// Writes the envelope as it stands: pretty JSON and a final "\n", through write_text_atomic.
template <class File>
std::expected<void, std::string> write_record_file(const std::filesystem::path& repo_root,
                                                   const File& file,
                                                   const StateOptions& options = {});

// Under the file's lock: reads the envelope (a missing file is empty), reads the clock once and
// hands both to `change`; when it succeeds, orders the records, sets nothing else, writes the
// file and returns the envelope as written. An error of `change` writes nothing.
template <class File>
std::expected<File, std::string> update_record_file(
    const std::filesystem::path& repo_root,
    const std::function<std::expected<void, std::string>(File&, std::int64_t now_ms)>& change,
    const StateOptions& options = {});

// Newest first by the kind's order key, stable.
template <class File>
void sort_records(File& file);

#define PLORIN_RECORD_FILE_IO(name, File)                                                    \
  std::expected<File, std::string> read_##name##_file(const std::filesystem::path& repo_root, \
                                                      const StateOptions& options = {});     \
  std::expected<void, std::string> write_##name##_file(const std::filesystem::path& repo_root, \
                                                       const File& file,                     \
                                                       const StateOptions& options = {});

PLORIN_RECORD_FILE_IO(completion_runs, MissionControlCompletionRunsFile)
PLORIN_RECORD_FILE_IO(review_snapshots, MissionControlReviewSnapshotsFile)
PLORIN_RECORD_FILE_IO(review_findings, MissionControlReviewFindingsFile)
PLORIN_RECORD_FILE_IO(merge_decisions, MissionControlMergeDecisionsFile)
PLORIN_RECORD_FILE_IO(merge_receipts, MissionControlMergeReceiptsFile)
PLORIN_RECORD_FILE_IO(reissue_events, MissionControlReissueEventsFile)
PLORIN_RECORD_FILE_IO(learning_events, MissionControlLearningEventsFile)
PLORIN_RECORD_FILE_IO(worktree_cleanup_receipts, MissionControlWorktreeCleanupReceiptsFile)
PLORIN_RECORD_FILE_IO(verification_runs, MissionControlVerificationRunsFile)
PLORIN_RECORD_FILE_IO(external_approvals, MissionControlExternalApprovalsFile)
PLORIN_RECORD_FILE_IO(execution_receipts, MissionControlExecutionReceiptsFile)
PLORIN_RECORD_FILE_IO(human_acceptances, MissionControlHumanAcceptancesFile)

#undef PLORIN_RECORD_FILE_IO

// ---- Record read commands: resolve the repo root (repo.hpp), then the kind's reader ------------

#define PLORIN_RECORD_READ(name, File)                                  \
  std::expected<File, std::string> parallel_mission_##name##_read(      \
      paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root);

PLORIN_RECORD_READ(completion_runs, MissionControlCompletionRunsFile)
PLORIN_RECORD_READ(review_snapshots, MissionControlReviewSnapshotsFile)
PLORIN_RECORD_READ(review_findings, MissionControlReviewFindingsFile)
PLORIN_RECORD_READ(merge_decisions, MissionControlMergeDecisionsFile)
PLORIN_RECORD_READ(merge_receipts, MissionControlMergeReceiptsFile)
PLORIN_RECORD_READ(reissue_events, MissionControlReissueEventsFile)
PLORIN_RECORD_READ(learning_events, MissionControlLearningEventsFile)
PLORIN_RECORD_READ(worktree_cleanup_receipts, MissionControlWorktreeCleanupReceiptsFile)
PLORIN_RECORD_READ(verification_runs, MissionControlVerificationRunsFile)
PLORIN_RECORD_READ(external_approvals, MissionControlExternalApprovalsFile)
PLORIN_RECORD_READ(execution_receipts, MissionControlExecutionReceiptsFile)
PLORIN_RECORD_READ(human_acceptances, MissionControlHumanAcceptancesFile)

#undef PLORIN_RECORD_READ

}  // namespace parallel_mission
