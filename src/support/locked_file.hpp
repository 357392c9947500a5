// Cross-process write locks and durable writes for shared files: the lock-file protocol that
// every writer of a shared file follows, whole-line appends and atomic replacement.
//
// Protocol: the lock of `dir/name` is the file `dir/.name.lock`, created with O_EXCL and holding
// "pid={}\ncreated_at_ms={}\ntarget={}\n". A lock is stale when its modification time is more
// than `stale_after` in the past or when the pid it names is gone or has exited (a zombie not
// yet reaped counts as dead); a stale lock is taken over by one writer at a time (a short-lived
// break lock), judged again, and exchanged atomically for the new writer's lock (rename-aside
// without a vacant moment); the displaced file is removed only when it is the very file judged
// stale, and put back otherwise. A writer removes only the lock file it created itself (same
// inode and modification time).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace locked_file {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using PidAlive = std::function<bool(std::int64_t pid)>;

struct LockOptions {
  // Names the file kind at the start of every message, e.g. "GraphStore node JSONL".
  std::string subject = "file";
  // How long a lock held by a live writer is waited for, and the sleep between attempts.
  std::chrono::milliseconds wait{5000};
  std::chrono::milliseconds retry{25};
  std::chrono::milliseconds stale_after{120000};
  Clock clock;         // wall clock for created_at_ms and lock ages; default: system clock
  PidAlive pid_alive;  // default: the pid exists and is not a zombie (/proc/<pid>/stat)
};

// "." + file name + ".lock" beside `target` (a non-UTF-8 name is converted lossily).
std::filesystem::path lock_path_for(const std::filesystem::path& target);

// The content of a lock file.
std::string lock_content(std::int64_t pid, std::int64_t created_at_ms, std::string_view target);

// The pid named by a lock file's content, when it has a well-formed "pid=" line.
std::optional<std::int64_t> lock_pid(std::string_view content);

// Whether a lock file is stale under `options`: older than stale_after, or naming a dead pid.
// A lock that cannot be examined (vanished, unreadable) is not stale.
bool is_stale(const std::filesystem::path& lock, const LockOptions& options);

// A held lock. Move-only: owns its lock file, which it removes when released or destroyed,
// and only while the file at the lock path is still the one it created.
class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  const std::filesystem::path& path() const noexcept { return path_; }
  bool held() const noexcept { return !path_.empty(); }
  // Removes the lock file now (when it is still ours); further calls do nothing.
  void release() noexcept;

 private:
  friend std::expected<Lock, std::string> acquire(const std::filesystem::path&,
                                                  const LockOptions&);
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::int64_t mtime_ns_ = 0;
};

// Takes the lock of `target`, creating its folder (and ancestors) when missing. Waits up to
// `options.wait` for a live holder, in `options.retry` sleeps. Errors ("{subject}" first):
// "{subject} has no parent directory", "{subject} lock parent could not be created at {dir}:
// {reason}", "{subject} path has no file name", "{subject} lock could not be written at
// {lock}: {reason}", "{subject} is locked by another writer at {lock}; retry after the current
// write finishes", "{subject} lock could not be created at {lock}: {reason}".
std::expected<Lock, std::string> acquire(const std::filesystem::path& target,
                                         const LockOptions& options);

struct AppendResult {
  std::uint64_t end_offset = 0;  // size of the file after the write
  bool repaired_torn_line = false;
};

// Appends `line` (which must end in "\n") to `path` in one write, creating the file (0666
// before umask) when missing, then syncs the file's data and its folder. When the file's last
// byte is not a line feed (a writer died mid-line), a "\n" goes first so the new line stands
// alone. The caller holds the file's lock. A write or sync that fails leaves the file at its old
// length (no part of the line stays). Errors: the system's description of the failure.
std::expected<AppendResult, std::string> append_line(const std::filesystem::path& path,
                                                     std::string_view line);

// The step of `replace_atomically` that failed, the temporary file it used and the system's
// description of the failure. The temporary file is removed whatever the step.
enum class ReplaceStep { Create, Write, Sync, Rename };
struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::Create;
  std::filesystem::path temp;
  std::string reason;
};

// The temporary file beside `target`: "." + file name + "." + pid + "." + UTC microseconds +
// ".tmp", the form the state doctor recognises as residue of a write.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::int64_t micros);

// Replaces `target` by `content` atomically: a temporary file beside it (temp_path_for, created
// exclusively), written, synced, renamed over the target, then the folder synced. A crash leaves
// the old or the new content, never a mix; a failure leaves the old target and no temporary
// file. The caller holds the target's lock (`acquire`) for the whole read-modify-write.
// `mode` passes through the umask, unless `exact_mode` sets it as given.
std::expected<void, ReplaceFailure> replace_atomically_steps(const std::filesystem::path& target,
                                                             std::string_view content,
                                                             mode_t mode = 0666,
                                                             bool exact_mode = false);

// The same, failing with the system's description alone.
std::expected<void, std::string> replace_atomically(const std::filesystem::path& target,
                                                    std::string_view content,
                                                    mode_t mode = 0666);

// `acquire`, `replace_atomically`, release.
std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  std::string_view content,
                                                  const LockOptions& options,
                                                  mode_t mode = 0666);

// Writes `content` to `path` with exactly `mode` as replace_atomically_steps does, unless the
// file already holds exactly that content with that mode: readers never see a torn file and an
// unchanged file is not touched. No lock is taken; concurrent writers of the same content are
// safe. Returns whether the file was written; errors name the file and the system's reason.
std::expected<bool, std::string> write_if_changed(const std::filesystem::path& path,
                                                  std::string_view content, unsigned mode);

// Syncs the folder holding `path` so a created or renamed entry survives a crash. Failures are
// ignored: not every file system can sync a folder.
void sync_parent_dir(const std::filesystem::path& path) noexcept;

}  // namespace locked_file
