#include "support/locked_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/crash_point.hpp"
#include "support/hashing.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace locked_file {
namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point now(const LockOptions& o) {
  return o.clock ? o.clock() : std::chrono::system_clock::now();
}

// A process that has exited but is not reaped yet still answers kill(pid, 0); its lock is as
// dead as its writer, so /proc's state decides (Z or X: exited).
bool default_pid_alive(std::int64_t pid) {
  if (pid <= 0 || pid > static_cast<std::int64_t>(INT32_MAX)) return true;
  const auto p = static_cast<pid_t>(pid);
  if (::kill(p, 0) != 0 && errno == ESRCH) return false;
  if (const auto stat = paths::read_small_file(fmt::format("/proc/{}/stat", pid))) {
    // "pid (comm) state ...": comm may hold anything, the state follows the last ')'.
    const auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size()) {
      const char state = (*stat)[close + 2];
      return state != 'Z' && state != 'X' && state != 'x';
    }
    return true;
  }
  // No stat to read: gone since the first look (and reaped), or no /proc to look in.
  return ::kill(p, 0) == 0 || errno != ESRCH;
}

bool pid_alive(const LockOptions& o, std::int64_t pid) {
  return o.pid_alive ? o.pid_alive(pid) : default_pid_alive(pid);
}

std::string display(const fs::path& p) { return text::utf8_lossy(p.native()); }

using unique_fd::write_all;
using Fd = unique_fd::UniqueFd;

std::atomic<std::uint64_t> g_aside_counter{0};

// A file's identity: inode numbers are reused at once, so the modification time goes with them.
struct Created {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Created&) const = default;
};

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

Created identity(const struct stat& st) { return {st.st_dev, st.st_ino, mtime_ns(st)}; }

struct CreateError {
  int err;
  bool writing;  // the file was created but its content could not be written
};

// Creates `path` exclusively holding this writer's lock content, synced.
std::expected<Created, CreateError> create_lock_file(const fs::path& path, const fs::path& target,
                                            const LockOptions& options) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (raw < 0) return std::unexpected(CreateError{errno, false});
  Fd fd(raw);
  const auto created_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now(options).time_since_epoch())
          .count();
  struct stat st {};
  if (!write_all(fd.get(), lock_content(::getpid(), created_ms, display(target))) ||
      ::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    fd.close();
    // Ours and unusable: a lock without its pid line would block others until it ages out.
    ::unlink(path.c_str());
    return std::unexpected(CreateError{err == 0 ? EIO : err, true});
  }
  (void)::fdatasync(fd.get());
  fd.close();
  return identity(st);
}

// The identity of the lock file when it is stale; the age, the content and the identity all
// come from one open file, so the verdict belongs to exactly that file.
std::optional<Created> stale_identity(const fs::path& lock, const LockOptions& options) {
  Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const Created id = identity(st);
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (now(options) - mtime > options.stale_after) return id;
  // A crashed writer must not block every append until its lock ages out.
  char buf[512];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const auto pid = lock_pid(std::string_view(buf, got));
  if (pid && !pid_alive(options, *pid)) return id;
  return std::nullopt;
}

enum class Takeover { Taken, Vanished, Refused };

bool same_file(const fs::path& p, const Created& id) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && identity(st) == id;
}

// Serialises the writers that break stale locks of one file, so no two of them act on the
// same stale lock and none displaces a lock that another has just created. Its own holder
// needs microseconds; one left by a dead breaker is cleared after its pid or 5 s.
class BreakLock {
 public:
  BreakLock(const fs::path& lock, const LockOptions& options)
      : path_(lock.parent_path() /
              fmt::format(".lock-break-{}.lock", hashing::fnv1a64_hex(lock.filename().native()))) {
    for (int attempt = 0; attempt < 2 && !held_; ++attempt) {
      auto made = create_lock_file(path_, lock, options);
      if (made) {
        id_ = *made;
        held_ = true;
        return;
      }
      if (made.error().err != EEXIST) return;
      struct stat st {};
      if (::lstat(path_.c_str(), &st) != 0) continue;
      LockOptions brief = options;
      brief.stale_after = std::chrono::seconds(5);
      const auto stale = stale_identity(path_, brief);
      if (!stale || !(*stale == identity(st))) return;
      ::unlink(path_.c_str());
    }
  }
  BreakLock(const BreakLock&) = delete;
  BreakLock& operator=(const BreakLock&) = delete;
  ~BreakLock() {
    if (held_ && same_file(path_, id_)) ::unlink(path_.c_str());
  }
  bool held() const noexcept { return held_; }

 private:
  fs::path path_;
  Created id_;
  bool held_ = false;
};

// Replaces the lock file judged stale (`stale`, by identity) by a fresh one of ours in one
// atomic exchange, so the lock path is never vacant, then looks at what was displaced: the
// stale file is removed and the lock is ours; anything else (a racing writer had already
// replaced the stale lock by its own) is put back over ours at once.
Takeover take_over_stale(const fs::path& lock, const fs::path& target, const LockOptions& options,
                         const Created& stale, Created& ours) {
  BreakLock breaking(lock, options);
  if (!breaking.held()) return Takeover::Refused;
  // Judged again under the break lock: another breaker may have acted since.
  const auto still = stale_identity(lock, options);
  if (!still) return Takeover::Vanished;
  if (!(*still == stale)) return Takeover::Refused;
  const fs::path aside =
      lock.parent_path() /
      fmt::format(".lock-aside-{}-{}.lock", ::getpid(), g_aside_counter.fetch_add(1));
  auto created = create_lock_file(aside, target, options);
  if (!created) return Takeover::Refused;
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    ::unlink(aside.c_str());
    if (err == ENOENT) return Takeover::Vanished;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return Takeover::Refused;
    // No exchange on this file system: rename the stale lock aside and check it there.
    if (::rename(lock.c_str(), aside.c_str()) != 0)
      return errno == ENOENT ? Takeover::Vanished : Takeover::Refused;
    if (same_file(aside, stale)) {
      ::unlink(aside.c_str());
      return Takeover::Vanished;
    }
    (void)::link(aside.c_str(), lock.c_str());
    ::unlink(aside.c_str());
    return Takeover::Refused;
  }
  if (same_file(aside, stale)) {
    ::unlink(aside.c_str());
    ours = *created;
    return Takeover::Taken;
  }
  (void)::rename(aside.c_str(), lock.c_str());
  return Takeover::Refused;
}

}  // namespace

fs::path lock_path_for(const fs::path& target) {
  return target.parent_path() / ("." + text::utf8_lossy(target.filename().native()) + ".lock");
}

std::string lock_content(std::int64_t pid, std::int64_t created_at_ms, std::string_view target) {
  return fmt::format("pid={}\ncreated_at_ms={}\ntarget={}\n", pid, created_at_ms, target);
}

std::optional<std::int64_t> lock_pid(std::string_view content) {
  while (!content.empty()) {
    const auto eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    if (line.starts_with("pid=")) {
      line.remove_prefix(4);
      std::int64_t pid = 0;
      const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
      if (ec != std::errc{} || end != line.data() + line.size() || pid <= 0) return std::nullopt;
      return pid;
    }
    if (eol == std::string_view::npos) break;
    content.remove_prefix(eol + 1);
  }
  return std::nullopt;
}

bool is_stale(const fs::path& lock, const LockOptions& options) {
  return stale_identity(lock, options).has_value();
}

Lock::Lock(Lock&& other) noexcept
    : path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_), mtime_ns_(other.mtime_ns_) {
  other.path_.clear();
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    mtime_ns_ = other.mtime_ns_;
    other.path_.clear();
  }
  return *this;
}

Lock::~Lock() { release(); }

void Lock::release() noexcept {
  if (path_.empty()) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
      mtime_ns(st) == mtime_ns_)
    ::unlink(path_.c_str());
  path_.clear();
}

std::expected<Lock, std::string> acquire(const fs::path& target, const LockOptions& options) {
  const fs::path parent = target.parent_path();
  if (parent.empty())
    return std::unexpected(fmt::format("{} has no parent directory", options.subject));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return std::unexpected(fmt::format("{} lock parent could not be created at {}: {}",
                                       options.subject, display(parent), ec.message()));
  if (target.filename().empty())
    return std::unexpected(fmt::format("{} path has no file name", options.subject));
  const fs::path lock = lock_path_for(target);
  const auto start = std::chrono::steady_clock::now();
  auto holding = [&](Created c) {
    Lock held;
    held.path_ = lock;
    held.dev_ = c.dev;
    held.ino_ = c.ino;
    held.mtime_ns_ = c.mtime_ns;
    return held;
  };
  for (;;) {
    auto created = create_lock_file(lock, target, options);
    if (created) return holding(*created);
    const int err = created.error().err;
    if (created.error().writing)
      return std::unexpected(fmt::format("{} lock could not be written at {}: {}",
                                         options.subject, display(lock), paths::os_error(err)));
    if (err == EINTR) continue;
    if (err != EEXIST) {
      return std::unexpected(fmt::format("{} lock could not be created at {}: {}",
                                         options.subject, display(lock), paths::os_error(err)));
    }
    if (const auto stale = stale_identity(lock, options)) {
      Created ours;
      const auto t = take_over_stale(lock, target, options, *stale, ours);
      if (t == Takeover::Taken) return holding(ours);
      if (t == Takeover::Vanished) continue;
    }
    if (std::chrono::steady_clock::now() - start >= options.wait)
      return std::unexpected(fmt::format(
          "{} is locked by another writer at {}; retry after the current write finishes",
          options.subject, display(lock)));
    std::this_thread::sleep_for(options.retry);
  }
}

std::expected<AppendResult, std::string> append_line(const fs::path& path,
                                                     std::string_view line) {
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.ok()) return std::unexpected(paths::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(paths::os_error(errno));
  AppendResult result;
  char last = '\n';
  if (st.st_size > 0) {
    const ssize_t n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    if (n < 0) return std::unexpected(paths::os_error(errno));
  }
  bool ok = false;
  if (last != '\n') {
    // The torn line stays as it is (quarantined by readers); the record must not join it.
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.push_back('\n');
    buf.append(line);
    ok = write_all(fd.get(), buf);
    result.repaired_torn_line = true;
  } else {
    ok = write_all(fd.get(), line);
  }
  // A failed write or sync (a full disk, a failing device) is not acknowledged, so nothing of
  // it may stay: the file goes back to its old length and holds no torn line of ours.
  auto undo = [&](int err) -> std::expected<AppendResult, std::string> {
    (void)::ftruncate(fd.get(), st.st_size);
    (void)::fdatasync(fd.get());
    return std::unexpected(paths::os_error(err));
  };
  if (!ok) return undo(errno);
  if (::fdatasync(fd.get()) != 0) return undo(errno);
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  result.end_offset = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  if (!fd.close()) return std::unexpected(paths::os_error(errno));
  sync_parent_dir(path);
  return result;
}

fs::path temp_path_for(const fs::path& target, std::int64_t micros) {
  return target.parent_path() /
         fmt::format(".{}.{}.{}.tmp", display(target.filename()), ::getpid(), micros);
}

namespace {

// The temporary files of `target` left by writers that died before their rename: the caller
// holds the target's lock, so a temporary of this target whose pid is gone can never be renamed
// by anyone, and it would otherwise stay as residue for good. Others' files are not touched.
void remove_dead_writers_temps(const fs::path& target) noexcept {
  const std::string prefix = "." + display(target.filename()) + ".";
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> dead;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // ".{name}.{pid}.{micros}.tmp": both numbers in decimal (18 digits at most fit an int64).
    const std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) continue;
    const std::string_view pid_text = rest.substr(0, dot), micros = rest.substr(dot + 1);
    const auto digits = [](std::string_view t) {
      return t.size() <= 18 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid_text) || !digits(micros)) continue;
    const std::int64_t pid = std::stoll(std::string(pid_text));
    if (pid == ::getpid() || default_pid_alive(pid)) continue;
    dead.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : dead) ::unlink((dir / name).c_str());
}

}  // namespace

std::expected<void, ReplaceFailure> replace_atomically_steps(const fs::path& target,
                                                             std::string_view content, mode_t mode,
                                                             bool exact_mode) {
  remove_dead_writers_temps(target);
  // Two writers of one process may start in the same microsecond (writers without a lock, or
  // of different targets with one name): the next free microsecond is taken.
  static std::atomic<std::int64_t> last_micros{0};
  const std::int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  std::int64_t prev = last_micros.load();
  std::int64_t micros = 0;
  do {
    micros = std::max(now_us, prev + 1);
  } while (!last_micros.compare_exchange_weak(prev, micros));
  fs::path tmp = temp_path_for(target, micros);
  Fd fd;
  for (int attempt = 0; attempt < 64; ++attempt) {
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.ok() || errno != EEXIST) break;
    tmp = temp_path_for(target, ++micros);
  }
  if (!fd.ok()) return std::unexpected(ReplaceFailure{ReplaceStep::Create, tmp, paths::os_error(errno)});
  auto fail = [&](ReplaceStep step, int err) -> std::expected<void, ReplaceFailure> {
    fd.close();
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFailure{step, tmp, paths::os_error(err)});
  };
  if (!write_all(fd.get(), content)) return fail(ReplaceStep::Write, errno);
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) return fail(ReplaceStep::Write, errno);
  // Synced before the rename so a crash never leaves the target naming half-written data.
  if (::fsync(fd.get()) != 0) return fail(ReplaceStep::Sync, errno);
  if (!fd.close()) return fail(ReplaceStep::Write, errno);
  crash_point::at("atomic-write:temp-synced");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(ReplaceStep::Rename, errno);
  crash_point::at("atomic-write:renamed");
  sync_parent_dir(target);
  return {};
}

std::expected<void, std::string> replace_atomically(const fs::path& target,
                                                    std::string_view content, mode_t mode) {
  auto done = replace_atomically_steps(target, content, mode);
  if (!done) return std::unexpected(std::move(done.error().reason));
  return {};
}

std::expected<void, std::string> write_atomically(const fs::path& target,
                                                  std::string_view content,
                                                  const LockOptions& options, mode_t mode) {
  auto lock = acquire(target, options);
  if (!lock) return std::unexpected(lock.error());
  return replace_atomically(target, content, mode);
}

void sync_parent_dir(const fs::path& path) noexcept {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  ::close(fd);
}

std::expected<bool, std::string> write_if_changed(const fs::path& path, std::string_view content,
                                                  unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & 07777) == mode && static_cast<std::size_t>(st.st_size) == content.size()) {
    std::ifstream in(path, std::ios::binary);
    std::string existing(content.size(), '\0');
    if (in.read(existing.data(), static_cast<std::streamsize>(existing.size())) &&
        existing == content)
      return false;
  }
  auto written = replace_atomically_steps(path, content, static_cast<mode_t>(mode), true);
  if (!written) return std::unexpected(fmt::format("{}: {}", path.string(), written.error().reason));
  return true;
}

}  // namespace locked_file
