/*
 * Loads and stores the JSON state files of a repository's mission folder, one envelope type per
 * file. The KIND table gives each envelope type its path and message words at compile time, and
 * the templates below are written once against it. A read bounds the path, checks the folders on
 * disk, then decodes, checks the version and sorts. A write goes through prepare_write first,
 * because the lock file and the temporary file need the folder to exist, and then replaces the
 * target under its lock. Plain writes serialise before taking the lock, while update_record_file
 * reads, changes and serialises inside it. No state is kept between calls, so the files themselves
 * are what callers share.
 */
#include "missions/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "missions/repo.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

using text::display;

// Shared by the lexical bound and the on-disk folder check, so both kinds of escape give callers
// the same text.
constexpr std::string_view kEscaped = "Davedaz Udedizo registry path escaped the repo root";

// The relative paths are spelled again in the KIND rows below and nothing ties the two tables
// together, so a renamed file must be changed in both. The registry row is the one whose path key
// is "registry_path"; the other twelve use "state_path".
constexpr MissionControlStateFileDescriptor kDescriptors[] = {
    {"registry", "Registry", ".veskel/mission-control/registry.json", "registry_path", "workers", "id",
     "mission_control_worker_id", 1},
    {"completion-runs", "Completion runs", ".veskel/mission-control/completion-control.json", "state_path",
     "runs", "id", "mission_control_run_id", 1},
    {"review-snapshots", "Review snapshots", ".veskel/mission-control/review-snapshots.json", "state_path",
     "snapshots", "id", "mission_control_snapshot_id", 1},
    {"merge-decisions", "Merge decisions", ".veskel/mission-control/merge-decisions.json", "state_path",
     "decisions", "id", "mission_control_merge_decision_id", 1},
    {"merge-receipts", "Merge receipts", ".veskel/mission-control/merge-receipts.json", "state_path",
     "receipts", "id", "mission_control_merge_receipt_id", 1},
    {"worktree-cleanup-receipts", "Worktree cleanup receipts",
     ".veskel/mission-control/worktree-cleanup-receipts.json", "state_path", "receipts", "id",
     "mission_control_worktree_cleanup_receipt_id", 1},
    {"reissue-events", "Reissue events", ".veskel/mission-control/reissue-events.json", "state_path",
     "events", "id", "mission_control_reissue_event_id", 1},
    {"review-findings", "Review findings", ".veskel/mission-control/review-findings.json", "state_path",
     "findings", "id", "mission_control_review_finding_id", 1},
    {"external-approvals", "External approvals", ".veskel/mission-control/external-approvals.json",
     "state_path", "approvals", "id", "mission_control_external_approval_id", 1},
    {"execution-receipts", "Execution receipts", ".veskel/mission-control/execution-receipts.json",
     "state_path", "receipts", "id", "mission_control_execution_receipt_id", 1},
    {"verification-runs", "Verification runs", ".veskel/mission-control/verification-runs.json",
     "state_path", "runs", "id", "mission_control_verification_run_id", 1},
    {"learning-events", "Learning events", ".veskel/mission-control/learning-events.json", "state_path",
     "events", "id", "mission_control_learning_event_id", 1},
    {"human-acceptance", "Human acceptance", ".veskel/mission-control/human-acceptance.json", "state_path",
     "acceptances", "id", "mission_control_human_acceptance_id", 1},
};

// The words each record file is named by in its messages.
struct Kind {
  // Relative to the repo root; it must pass repo_bounded_relative_path, so no leading slash and no
  // "..".
  std::string_view relative_path;
  std::string_view title;         // reading, serialising, the parent checks
  std::string_view verb;          // "are" or "is"
  std::string_view schema_name;   // the schema-version message
  std::string_view parent_title;  // the parent-creation message
  std::string_view label;         // write_text_atomic
  // Has an effect only while `sorted` is true, since sort_records returns before looking at it
  // otherwise.
  bool by_updated = false;        // order key updated_at_ms (completion runs)
  // False for the registry alone, whose entries keep the order in which they are stored.
  bool sorted = true;
};

// Declared without a definition, so using a record template with a type that has no KIND row fails
// to compile instead of picking up some default path.
template <class File>
struct KindOf;

// The path is made by joining adjacent string literals, so `file` must be a literal:
// "merge-receipts.json" becomes ".veskel/mission-control/merge-receipts.json".
#define KIND(File, file, title, verb, schema, parent, label, by_updated, sorted)                 \
  template <>                                                                                  \
  struct KindOf<File> {                                                                        \
    static constexpr Kind kind{".veskel/mission-control/" file, title, verb, schema, parent, label, \
                               by_updated, sorted};                                            \
  };

// The word columns mostly agree within a row, but they serve different messages. For completion
// runs a failed read speaks of "completion-control state", while a version error says "unsupported
// Davedaz Udedizo completion-control schema version 2".
KIND(MissionControlRegistryFile, "registry.json", "registry", "is", "registry", "registry", "registry", false, false)
KIND(MissionControlCompletionRunsFile, "completion-control.json", "completion-control state", "is",
     "completion-control", "completion-control", "completion-control state", true, true)
KIND(MissionControlReviewSnapshotsFile, "review-snapshots.json", "review snapshots", "are", "review snapshots",
     "review snapshots", "review snapshots", false, true)
KIND(MissionControlReviewFindingsFile, "review-findings.json", "review findings", "are", "review findings",
     "review findings", "review findings", false, true)
KIND(MissionControlMergeDecisionsFile, "merge-decisions.json", "merge decisions", "are", "merge decisions",
     "merge decisions", "merge decisions", false, true)
KIND(MissionControlMergeReceiptsFile, "merge-receipts.json", "merge receipts", "are", "merge receipts",
     "merge receipts", "merge receipts", false, true)
KIND(MissionControlReissueEventsFile, "reissue-events.json", "reissue events", "are", "reissue events",
     "reissue events", "reissue events", false, true)
KIND(MissionControlLearningEventsFile, "learning-events.json", "learning events", "are", "learning events",
     "learning events", "learning events", false, true)
KIND(MissionControlWorktreeCleanupReceiptsFile, "worktree-cleanup-receipts.json", "worktree cleanup receipts",
     "are", "worktree cleanup receipts", "worktree cleanup receipts", "worktree cleanup receipts", false, true)
KIND(MissionControlVerificationRunsFile, "verification-runs.json", "verification runs", "are",
     "verification runs", "verification runs", "verification runs", false, true)
KIND(MissionControlExternalApprovalsFile, "external-approvals.json", "external approvals", "are",
     "external approvals", "external approvals", "external approvals", false, true)
KIND(MissionControlExecutionReceiptsFile, "execution-receipts.json", "execution receipts", "are",
     "execution receipts", "execution receipts", "execution receipts", false, true)
KIND(MissionControlHumanAcceptancesFile, "human-acceptance.json", "human acceptance", "is", "human acceptance",
     "human acceptance", "human acceptance", false, true)

#undef KIND

locked_file::LockOptions lock_options(std::string_view label, const StateOptions& options) {
  // Carries the caller's timing, clock and pid test over to the lock unchanged. An empty clock or
  // pid test is passed on empty; no default is put in here.
  locked_file::LockOptions lock;
  // The lock's own messages start with this subject, for example "Davedaz Udedizo merge receipts",
  // which keeps them in line with the texts built in this file.
  lock.subject = "Davedaz Udedizo " + std::string(label);
  lock.wait = options.lock_wait;
  lock.retry = options.lock_retry;
  lock.stale_after = options.stale_after;
  lock.clock = options.clock;
  lock.pid_alive = options.pid_alive;
  return lock;
}

// Turns the step at which a replacement stopped into its message. The first three steps concern
// only the temporary file, so they name that path; a failed rename involves both files and names
// both.
std::string replace_error(std::string_view label, const fs::path& target, const locked_file::ReplaceFailure& f) {
  switch (f.step) {
    case locked_file::ReplaceStep::Create:
      return fmt::format("Davedaz Udedizo {} temporary file could not be created at {}: {}", label,
                         display(f.temp), f.reason);
    case locked_file::ReplaceStep::Write:
      return fmt::format("Davedaz Udedizo {} temporary file could not be written at {}: {}", label,
                         display(f.temp), f.reason);
    case locked_file::ReplaceStep::Sync:
      return fmt::format("Davedaz Udedizo {} temporary file could not be synced at {}: {}", label,
                         display(f.temp), f.reason);
    case locked_file::ReplaceStep::Rename:
      return fmt::format("Davedaz Udedizo {} could not be atomically moved from {} to {}: {}", label,
                         display(f.temp), display(target), f.reason);
  }
  // Reached only by a step value that has no case above; the bare reason is still better than no
  // text.
  return f.reason;
}


// Builds what a missing file reads as. Nothing is written to disk, and updated_at_ms is the moment
// of the read, so two reads of the same missing file can carry different stamps.
template <class File>
File empty_envelope(const fs::path& root, const StateOptions& options) {
  File file;
  file.schema_version = 1;
  file.repo_root = display(root);
  // own_path() gives access to the envelope's own path field, whose name differs between kinds;
  // the generic code can then fill it without knowing which one it is.
  file.own_path() = std::string(KindOf<File>::kind.relative_path);
  file.updated_at_ms = options.now_ms();
  return file;
}

// Bounds the record file's path and checks its folder before a write (steps shared by the
// writer and the read-modify-write).
template <class File>
std::expected<fs::path, std::string> prepare_write(const fs::path& root) {
  constexpr Kind kind = KindOf<File>::kind;
  // The lexical bound comes first, so that the disk checks and the folder creation below work on a
  // path already known to stay under the root.
  auto path = repo_bounded_relative_path(root, kind.relative_path);
  if (!path) return std::unexpected(std::move(path.error()));
  const fs::path parent = path->parent_path();
  if (parent.empty()) return std::unexpected(fmt::format("Davedaz Udedizo {} state has no parent directory", kind.title));
  if (!paths::is_within(root, parent))
    return std::unexpected(fmt::format("Davedaz Udedizo {} parent escaped the repo root", kind.title));
  // Checked before the folders are made (so none is made through a link) and after.
  if (auto ok = check_state_folder(root, *path); !ok) return std::unexpected(std::move(ok.error()));
  // The error_code overload reports failure as a value instead of throwing. Folders that already
  // exist are not an error, so repeated writes pass through here without effect.
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return std::unexpected(fmt::format("Davedaz Udedizo {} parent could not be created at {}: {}",
                                       kind.parent_title, display(parent), ec.message()));
  // The first check stops early when a folder is missing and so skips the canonical comparison.
  // Now that the folders exist, this call can walk the full chain and compare the real paths.
  if (auto ok = check_state_folder(root, *path); !ok) return std::unexpected(std::move(ok.error()));
  return path;
}

// Produces the exact bytes to be stored. An encoding failure is reported here, before the target
// is touched, so the old file stays as it was.
template <class File>
std::expected<std::string, std::string> serialise(const File& file) {
  auto text = encode_state_file(file);
  if (!text)
    return std::unexpected(
        fmt::format("Davedaz Udedizo {} could not be serialized: {}", KindOf<File>::kind.title, text.error()));
  // The encoder's text gets its closing newline here, in one place, so both write paths store
  // identical endings.
  text->push_back('\n');
  return text;
}

}  // namespace

// Opens first and then examines the open descriptor, so the file that is checked is the same one
// that is read even if the path is replaced in between.
std::expected<std::string, std::string> read_state_file_text(const fs::path& path) {
  // O_NOFOLLOW refuses a link only in the last path component; links among the folders are the
  // business of check_state_folder. O_NONBLOCK lets the open of a FIFO without a writer return at
  // once, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(paths::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(paths::os_error(errno));
  // Opening a folder read-only succeeds on Linux, so it has to be turned away here, with the
  // system's usual "is a directory" error.
  if (S_ISDIR(st.st_mode)) return std::unexpected(paths::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string out;
  // The size is only a hint for the allocation. The loop reads until end of file, so a file whose
  // length changes after fstat is not cut at the old size.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for. With full reads, a file of 150000 bytes
    // arrives as 65536, 65536 and 18928 bytes, and a last read of 0 ends the loop.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A signal that interrupts the read before any data arrives is not a failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(paths::os_error(errno));
    break;
  }
  // Checked on the whole text, not per chunk, because a multi-byte character may lie across the
  // border of two reads.
  if (!text::is_valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

// An empty clock means the system clock. The cast drops fractions of a millisecond, so 1500
// microseconds after the epoch gives 1.
std::int64_t StateOptions::now_ms() const {
  const auto t = clock ? clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The span refers to a constant array with static lifetime, so callers may keep it and need not
// copy the rows.
std::span<const MissionControlStateFileDescriptor> mission_control_state_file_descriptors() {
  return kDescriptors;
}

// Builds the path component by component instead of joining in one go, so each part can be judged
// before it is added.
std::expected<fs::path, std::string> repo_bounded_relative_path(const fs::path& repo_root,
                                                                const fs::path& relative) {
  // Must come before the join: appending an absolute path with `/=` would discard the root and
  // leave just that path.
  if (relative.is_absolute())
    return std::unexpected(std::string("Davedaz Udedizo registry path must be relative to the repo root"));
  fs::path joined = repo_root;
  bool named = false;
  for (const auto& part : relative) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;  // "a//b" and "a/" give empty parts on Linux
    // Any ".." is refused, even one that would stay inside: "a/../b" fails although it amounts to
    // "b".
    if (s == ".." || s == "/")
      return std::unexpected(
          std::string("Davedaz Udedizo registry path cannot contain traversal or root components"));
    joined /= part;
    named = true;
  }
  // An empty path or "." adds no component and would otherwise return the repo root itself as if
  // it were a file.
  if (!named)
    return std::unexpected(std::string("Davedaz Udedizo registry path must name a file inside the repo root"));
  if (!paths::is_within(repo_root, joined)) return std::unexpected(std::string(kEscaped));
  return joined;
}

// Walks from the root towards the file and looks at each folder without following it. The file's
// own last component is not examined here; read_state_file_text refuses a link there.
std::expected<void, std::string> check_state_folder(const fs::path& repo_root, const fs::path& bounded) {
  // The folders strictly between the root and the file (".veskel", ".veskel/mission-control").
  const fs::path parent = bounded.parent_path();
  // For root /r and file /r/.veskel/mission-control/registry.json this is
  // ".veskel/mission-control". A file directly in the root gives ".", which the loop skips.
  const fs::path between = parent.lexically_relative(repo_root);
  fs::path at = repo_root;
  bool exists_all = true;
  for (const auto& part : between) {
    if (part.empty() || part == ".") continue;
    // A ".." in the relative form means that the parent folder lies outside the root.
    if (part == "..") return std::unexpected(std::string(kEscaped));
    at /= part;
    struct stat st {};
    // lstat describes the link itself, where stat would describe its destination and hide it. A
    // failed call, such as for a folder not made yet, ends the walk without an error, which lets
    // prepare_write call this before creating anything.
    if (::lstat(at.c_str(), &st) != 0) {
      exists_all = false;
      break;
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kEscaped));
  }
  // Canonicalising needs existing paths, so this runs only after a complete walk.
  if (exists_all) {
    std::error_code ec, er;
    const fs::path real_parent = fs::canonical(parent, ec);
    // The root is resolved too, because it may itself be reached through a link. If /work/r points
    // to /data/r, the parent resolves under /data/r and would seem to be outside /work/r.
    const fs::path real_root = fs::canonical(repo_root, er);
    if (!ec && !er && !paths::is_within(real_root, real_parent)) return std::unexpected(std::string(kEscaped));
  }
  return {};
}

// The content was settled before the lock is taken, so this guards the replacement but not an
// earlier read. A caller whose new text depends on the old file needs modify_state_file instead.
std::expected<void, std::string> write_text_atomic(const fs::path& target, std::string_view content,
                                                   std::string_view label, const StateOptions& options) {
  // The lock lasts as long as this local does, so it must stay in scope until the replacement
  // below has finished.
  auto lock = locked_file::acquire(target, lock_options(label, options));
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto done = locked_file::replace_atomically_steps(target, content); !done)
    return std::unexpected(replace_error(label, target, done.error()));
  return {};
}

// Differs from write_text_atomic in taking the lock before the text exists, so no cooperating
// writer can change the file between the read in `build` and the rename.
std::expected<void, std::string> modify_state_file(
    const fs::path& target, std::string_view label,
    const std::function<std::expected<std::string, std::string>()>& build, const StateOptions& options) {
  auto lock = locked_file::acquire(target, lock_options(label, options));
  if (!lock) return std::unexpected(std::move(lock.error()));
  // `build` must not write the same target through write_text_atomic, since that asks for the lock
  // already held here. Its error returns before the replacement starts, leaving the target
  // untouched.
  auto text = build();
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto done = locked_file::replace_atomically_steps(target, *text); !done)
    return std::unexpected(replace_error(label, target, done.error()));
  return {};
}

void emit_mission_control_changed(events::Emitter& emitter, const fs::path& repo_root, std::string_view kind,
                                  const std::optional<std::string>& id, const locked_file::Clock& clock) {
  // Made only to borrow now_ms(), so an empty clock falls back to the system clock here as well.
  StateOptions now;
  now.clock = clock;
  nlohmann::json payload = {{"changed_at_ms", now.now_ms()},
                            {"id", id ? nlohmann::json(*id) : nlohmann::json(nullptr)},
                            {"kind", kind},
                            {"repo_root", display(repo_root)}};
  // Callers emit after storing, so an exception from the emitter must not make a completed change
  // look failed.
  try {
    emitter.emit("mission-control:changed", payload);
  } catch (...) {
    // The change is stored; a page that missed the event reloads on its next poll.
  }
}

// The path comes from the KIND row, not from the descriptor table.
template <class File>
std::string_view record_file_relative_path() {
  return KindOf<File>::kind.relative_path;
}

// Gives callers of modify_state_file the same label that the record writers pass, so messages
// about one file agree.
template <class File>
std::string_view record_file_label() {
  return KindOf<File>::kind.label;
}

// Orders the envelope's records in memory; storing the new order is left to the caller.
template <class File>
void sort_records(File& file) {
  constexpr Kind kind = KindOf<File>::kind;
  // `if constexpr` drops the other branch at compile time, so the registry's entries need not have
  // the timestamp members used there.
  if constexpr (!kind.sorted) {
    return;
  } else {
    auto& records = file.records();
    // Strict `>` puts the larger stamp first and treats equal stamps as ties, which the stable
    // sort leaves in their existing order: 10, 30a, 30b becomes 30a, 30b, 10. Using `>=` would
    // break the ordering rules that the sort relies on.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      if constexpr (kind.by_updated) return a.updated_at_ms > b.updated_at_ms;
      else return a.created_at_ms > b.created_at_ms;
    });
  }
}

// Takes no lock, which is why update_record_file can call it while holding the file's lock.
template <class File>
std::expected<File, std::string> read_record_file(const fs::path& repo_root, const StateOptions& options) {
  constexpr Kind kind = KindOf<File>::kind;
  auto path = repo_bounded_relative_path(repo_root, kind.relative_path);
  if (!path) return std::unexpected(std::move(path.error()));
  // Done before lstat, which leaves only the last component unfollowed and would pass through a
  // linked folder without a sign.
  if (auto ok = check_state_folder(repo_root, *path); !ok) return std::unexpected(std::move(ok.error()));
  struct stat st {};
  // With lstat a dangling link counts as present, so it goes on to fail in the open below; stat
  // would report ENOENT and make it read as an empty file.
  if (::lstat(path->c_str(), &st) != 0) {
    // Only a file that is not there reads as empty; anything that cannot be examined is a fault.
    if (errno == ENOENT) return empty_envelope<File>(repo_root, options);
    return std::unexpected(fmt::format("Davedaz Udedizo {} could not be read at {}: {}", kind.title,
                                       display(*path), paths::os_error(errno)));
  }
  auto text = read_state_file_text(*path);
  if (!text)
    return std::unexpected(
        fmt::format("Davedaz Udedizo {} could not be read at {}: {}", kind.title, display(*path), text.error()));
  auto file = decode_state_file<File>(*text);
  if (!file)
    return std::unexpected(fmt::format("Davedaz Udedizo {} {} not valid JSON at {}: {}", kind.title, kind.verb,
                                       display(*path), file.error().text()));
  // Refusing other versions also protects the update path: a file of version 2 stops the read, so
  // it is never rewritten in the version 1 shape.
  if (file->schema_version != 1)
    return std::unexpected(
        fmt::format("unsupported Davedaz Udedizo {} schema version {}", kind.schema_name, file->schema_version));
  // The stored root and path are replaced by the current ones, so a repository that was moved or
  // copied does not report its old location.
  file->repo_root = display(repo_root);
  file->own_path() = std::string(kind.relative_path);
  sort_records(*file);
  // The decoder's error type differs from this function's, so the envelope is moved out of its
  // result instead of returning the result as a whole.
  return std::move(*file);
}

// Stores the caller's envelope without sorting it or setting a stamp. It replaces the whole file,
// so an envelope read earlier would overwrite records added since; update_record_file is the way
// to append.
template <class File>
std::expected<void, std::string> write_record_file(const fs::path& repo_root, const File& file,
                                                   const StateOptions& options) {
  auto path = prepare_write<File>(repo_root);
  if (!path) return std::unexpected(std::move(path.error()));
  // Serialised before write_text_atomic takes the lock, which keeps the encoding time out of the
  // locked section.
  auto text = serialise(file);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_text_atomic(*path, *text, KindOf<File>::kind.label, options);
}

// Runs the read, the change and the encoding as the `build` step of modify_state_file. `change`
// has to set updated_at_ms itself if the stamp should move, as nothing here does it for a file
// that already exists.
template <class File>
std::expected<File, std::string> update_record_file(
    const fs::path& repo_root,
    const std::function<std::expected<void, std::string>(File&, std::int64_t now_ms)>& change,
    const StateOptions& options) {
  // Comes before the lock because the lock file lies in the same folder as the target, which may
  // not exist until now.
  auto path = prepare_write<File>(repo_root);
  if (!path) return std::unexpected(std::move(path.error()));
  // Filled from inside the lambda, because modify_state_file passes only text back. It is returned
  // only after the replacement has succeeded.
  File written;
  auto done = modify_state_file(
      *path, KindOf<File>::kind.label,
      [&]() -> std::expected<std::string, std::string> {
        // The read has to be inside the lambda; done before the lock, it could miss a record that
        // another writer was just adding.
        auto file = read_record_file<File>(repo_root, options);
        if (!file) return std::unexpected(std::move(file.error()));
        if (auto changed = change(*file, options.now_ms()); !changed)
          return std::unexpected(std::move(changed.error()));
        // Sorted again since `change` may have appended at the end or altered a stamp; the stored
        // order then matches what a reader would produce.
        sort_records(*file);
        auto text = serialise(*file);
        if (!text) return std::unexpected(std::move(text.error()));
        // Moved only after the text has been made from it. If the rename then fails, this copy is
        // discarded and the error is returned.
        written = std::move(*file);
        return text;
      },
      options);
  if (!done) return std::unexpected(std::move(done.error()));
  return written;
}

// The template bodies are in this source file, so other sources can link only against the types
// instantiated here. A new record type needs a KIND row and a line below, and a NAMED line if it
// is to have the plainly named functions.
#define INSTANTIATE(File)                                                                          \
  template std::string_view record_file_relative_path<File>();                                    \
  template std::string_view record_file_label<File>();                                            \
  template void sort_records<File>(File&);                                                        \
  template std::expected<File, std::string> read_record_file<File>(const fs::path&, const StateOptions&); \
  template std::expected<void, std::string> write_record_file<File>(const fs::path&, const File&,    \
                                                                    const StateOptions&);           \
  template std::expected<File, std::string> update_record_file<File>(                              \
      const fs::path&, const std::function<std::expected<void, std::string>(File&, std::int64_t)>&, \
      const StateOptions&);

// The registry gets the generic templates but has no NAMED line further down, so that list is one
// shorter than this one.
INSTANTIATE(MissionControlRegistryFile)
INSTANTIATE(MissionControlCompletionRunsFile)
INSTANTIATE(MissionControlReviewSnapshotsFile)
INSTANTIATE(MissionControlReviewFindingsFile)
INSTANTIATE(MissionControlMergeDecisionsFile)
INSTANTIATE(MissionControlMergeReceiptsFile)
INSTANTIATE(MissionControlReissueEventsFile)
INSTANTIATE(MissionControlLearningEventsFile)
INSTANTIATE(MissionControlWorktreeCleanupReceiptsFile)
INSTANTIATE(MissionControlVerificationRunsFile)
INSTANTIATE(MissionControlExternalApprovalsFile)
INSTANTIATE(MissionControlExecutionReceiptsFile)
INSTANTIATE(MissionControlHumanAcceptancesFile)

#undef INSTANTIATE

#define NAMED(name, File)                                                                          \
  std::expected<File, std::string> read_##name##_file(const fs::path& repo_root,                    \
                                                      const StateOptions& options) {                \
    return read_record_file<File>(repo_root, options);                                             \
  }                                                                                                \
  std::expected<void, std::string> write_##name##_file(const fs::path& repo_root, const File& file, \
                                                       const StateOptions& options) {               \
    return write_record_file<File>(repo_root, file, options);                                      \
  }                                                                                                \
  std::expected<File, std::string> parallel_mission_##name##_read(                                 \
      paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root) {              \
    auto root = resolve_repo_root(allowlist, repo_root);                                           \
    if (!root) return std::unexpected(std::move(root.error()));                                    \
    return read_record_file<File>(*root);                                                          \
  }

NAMED(completion_runs, MissionControlCompletionRunsFile)
NAMED(review_snapshots, MissionControlReviewSnapshotsFile)
NAMED(review_findings, MissionControlReviewFindingsFile)
NAMED(merge_decisions, MissionControlMergeDecisionsFile)
NAMED(merge_receipts, MissionControlMergeReceiptsFile)
NAMED(reissue_events, MissionControlReissueEventsFile)
NAMED(learning_events, MissionControlLearningEventsFile)
NAMED(worktree_cleanup_receipts, MissionControlWorktreeCleanupReceiptsFile)
NAMED(verification_runs, MissionControlVerificationRunsFile)
NAMED(external_approvals, MissionControlExternalApprovalsFile)
NAMED(execution_receipts, MissionControlExecutionReceiptsFile)
NAMED(human_acceptances, MissionControlHumanAcceptancesFile)

#undef NAMED

}  // namespace parallel_mission
