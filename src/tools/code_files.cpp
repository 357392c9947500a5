/*
 * Lists, reads and saves the files of a project folder, refusing a path that leads outside the
 * root the allowlist grants for a startup id. A request for one path first goes through
 * `confined`, which resolves it to a canonical path, and then `open_confined`, which opens that
 * path and checks again where the descriptor really points. Later steps work from descriptors, or
 * compare inodes, because a path can change its meaning between two calls. The whole-project walk
 * starts at the granted root instead and passes over what it cannot open. Errors are returned as
 * texts, and the only state kept between calls is a counter for temporary file names.
 */
#include "tools/code_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "agents/transcript_text.hpp"
#include "support/hashing.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace code_panel {
namespace {

namespace fs = std::filesystem;
using unique_fd::UniqueFd;

constexpr std::string_view kOutside = "path is outside the granted project folder";

// These names are hidden whether they are files or folders, while the walk's longer list below
// applies to folders only: a file named `build` is still walked.
bool hidden_in_listing(std::string_view name) {
  return name == ".git" || name == "target" || name == ".DS_Store" || name == "node_modules";
}

bool skipped_by_walk(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {".git",   "dist",   ".next",   "build",
                                                  ".venv",  "target", ".turbo", ".vercel",
                                                  "__pycache__", "node_modules"};
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

// The result is for display and JSON. A name with invalid bytes is altered here, so system calls
// must keep using the raw name.
std::string name_text(const char* name) {
  std::string_view n(name);
  return text::is_valid_utf8(n) ? std::string(n) : text::utf8_lossy(n);
}

// Linux only: opening this link reaches the descriptor's own inode, and reading it gives the
// current path.
std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the descriptor actually points, for the after-open containment check.
std::expected<fs::path, std::string> fd_path(int fd) {
  char buf[PATH_MAX + 1];
  // `readlink` adds no terminating NUL, so the string below is built from the returned length.
  const ssize_t n = ::readlink(fd_link(fd).c_str(), buf, PATH_MAX);
  if (n < 0) return std::unexpected(sys_error(errno));
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

struct Opened {
  UniqueFd fd;  // an O_PATH descriptor: names the inode without opening it for I/O
  struct stat st {};
};

// Opens the canonical target without following a final link and checks that the opened
// object still lies inside the root (an earlier component may have been swapped for a link).
std::expected<Opened, std::string> open_confined(const Confined& c) {
  Opened o;
  o.fd = UniqueFd(::open(c.target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!o.fd) {
    // With O_PATH a final link does not fail with ELOOP but is opened itself; ELOOP here comes
    // from too many links earlier in the path. The link case is caught by the S_ISLNK test below.
    if (errno == ELOOP) return std::unexpected(std::string(kOutside));
    return std::unexpected("cannot resolve path: " + sys_error(errno));
  }
  if (::fstat(o.fd.get(), &o.st) != 0) return std::unexpected(sys_error(errno));
  if (S_ISLNK(o.st.st_mode)) return std::unexpected(std::string(kOutside));
  auto where = fd_path(o.fd.get());
  if (!where) return std::unexpected(std::move(where.error()));
  // Compares the place the kernel reports, not the path that was asked for, so a folder swapped
  // for a link after `realpath` is noticed.
  if (!paths::is_within(c.root, *where)) return std::unexpected(std::string(kOutside));
  return o;
}

// Reopens an O_PATH descriptor for reading (the same inode, whatever its name is now).
UniqueFd reopen_read(int path_fd) {
  // O_PATH needs no read permission on the file, so a file the user may not read fails first here.
  // O_NONBLOCK keeps an open from waiting on a pipe and changes nothing for a regular file.
  return UniqueFd(::open(fd_link(path_fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

// Reads at most `cap` bytes; nullopt with errno set on a failed read.
std::optional<std::string> read_all(int fd, std::size_t cap) {
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    // The last read is shortened to the room left, so the result never exceeds `cap`; a file of
    // exactly `cap` bytes and a longer one look the same to the caller.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data; the rest is sent on the next turn.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Collects files depth first, with `prefix` as the folder's path relative to the root. `fdopendir`
// takes over `dir_fd`, so `closedir` closes it too. Links are listed like files and never entered,
// which keeps the walk free of cycles.
void walk_fd(int dir_fd, const std::string& prefix, std::vector<std::string>& out) {
  if (out.size() >= kWalkLimit) return;
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return;
  }
  while (out.size() < kWalkLimit) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const char* raw = e->d_name;
    if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type; the entry is then examined without following a link,
    // so a link to a folder still counts as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dirfd(d), raw, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string name = name_text(raw);
    if (is_dir) {
      if (skipped_by_walk(name)) continue;
      // Opened relative to the parent's descriptor by its raw name, and O_NOFOLLOW refuses a
      // folder replaced by a link since it was read.
      const int child = ::openat(dirfd(d), raw, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      walk_fd(child, prefix.empty() ? name : prefix + "/" + name, out);
    } else {
      if (name == ".DS_Store") continue;
      out.push_back(prefix.empty() ? std::move(name) : prefix + "/" + name);
    }
  }
  ::closedir(d);
}

}  // namespace

nlohmann::ordered_json CodeEntry::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["path"] = path;
  j["is_dir"] = is_dir;
  return j;
}

nlohmann::ordered_json CodeFile::to_json() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["text"] = text;
  return j;
}

std::string sys_error(int err) { return fmt::format("{} (os error {})", paths::os_error(err), err); }

// Turns a request into the root and a canonical target. With root `/p`, both `src/a.c` and
// `/src/a.c` give `/p/src/a.c`, a blank request gives the root, and `../x` is refused if it
// resolves to `/x`. `realpath` needs an existing target, so a save cannot create a new file.
std::expected<Confined, std::string> confined(paths::PathAllowlist& allowlist,
                                              const std::string& startup_id,
                                              std::string_view requested) {
  auto root = allowlist.authorize(startup_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Leading slashes must go, because joining an absolute path with `/` would discard the root.
  std::string_view rel = transcript_text::trim(requested);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  const fs::path candidate = rel.empty() ? *root : *root / fs::path(std::string(rel));
  char* resolved = ::realpath(candidate.c_str(), nullptr);
  if (!resolved) return std::unexpected("cannot resolve path: " + sys_error(errno));
  fs::path canonical(resolved);
  std::free(resolved);
  if (!paths::is_within(*root, canonical)) return std::unexpected(std::string(kOutside));
  return Confined{std::move(*root), std::move(canonical)};
}

// With root `/p`, `/p/src/a.c` becomes `src/a.c` and `/p` itself becomes empty. The character
// after the root must be a slash, so `/p2/x` is not taken as lying inside; such a path comes back
// whole.
std::string rel_of(const fs::path& root, const fs::path& abs) {
  const std::string& r = root.native();
  const std::string& a = abs.native();
  std::string_view rest = a;
  if (a == r) {
    rest = {};
  } else if (r == "/" && !a.empty() && a.front() == '/') {
    rest.remove_prefix(1);
  } else if (a.size() > r.size() && a.compare(0, r.size(), r) == 0 &&
             (a[r.size()] == '/' || r.back() == '/')) {
    rest.remove_prefix(r.back() == '/' ? r.size() : r.size() + 1);
  }
  std::string out = text::utf8_lossy(rest);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void walk_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
  if (out.size() >= kWalkLimit) return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  auto where = fd_path(fd);
  // O_NOFOLLOW guards only the last component, so the opened folder's real place is checked as
  // well.
  if (!where || !paths::is_within(root, *where)) {
    ::close(fd);
    return;
  }
  walk_fd(fd, rel_of(root, dir), out);
}

std::expected<void, std::string> viewable(std::string_view bytes) {
  if (bytes.size() > kViewLimit)
    return std::unexpected(fmt::format("file too large to view ({} bytes)", bytes.size()));
  // One NUL byte marks the content as binary. An empty file has none and passes.
  if (std::memchr(bytes.data(), 0, bytes.size()))
    return std::unexpected(std::string("binary file — not viewable"));
  return {};
}

// Invalid UTF-8 is hashed in its replaced form, which is the text `read_file_in` hands out, so a
// hash of that text matches the unchanged file.
std::string text_hash(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? hashing::fnv1a64_hex(bytes)
                                    : hashing::fnv1a64_hex(text::utf8_lossy(bytes));
}

// Gives the bytes as stored, without UTF-8 repair. The returned path is that of the resolved
// target: a request for a link `b` to `src/a.c` answers `src/a.c`.
std::expected<CodeFile, std::string> read_bytes_in(paths::PathAllowlist& allowlist,
                                                   const std::string& startup_id,
                                                   std::string_view requested) {
  auto c = confined(allowlist, startup_id, requested);
  if (!c) return std::unexpected(std::move(c.error()));
  auto o = open_confined(*c);
  if (!o) return std::unexpected(std::move(o.error()));
  if (!S_ISREG(o->st.st_mode)) return std::unexpected(std::string("path is not a file"));
  // Refuses a large file before reading it; `viewable` repeats the test on the bytes actually
  // read.
  if (static_cast<std::uint64_t>(o->st.st_size) > kViewLimit)
    return std::unexpected(fmt::format("file too large to view ({} bytes)", o->st.st_size));
  UniqueFd fd = reopen_read(o->fd.get());
  if (!fd) return std::unexpected(sys_error(errno));
  // One byte past the limit tells a file that grew since fstat from one that did not.
  auto bytes = read_all(fd.get(), kViewLimit + 1);
  if (!bytes) return std::unexpected(sys_error(errno));
  if (auto ok = viewable(*bytes); !ok) return std::unexpected(std::move(ok.error()));
  return CodeFile{rel_of(c->root, c->target), std::move(*bytes)};
}

std::expected<CodeFile, std::string> read_file_in(paths::PathAllowlist& allowlist,
                                                  const std::string& startup_id,
                                                  std::string_view requested) {
  auto f = read_bytes_in(allowlist, startup_id, requested);
  if (f && !text::is_valid_utf8(f->text)) f->text = text::utf8_lossy(f->text);
  return f;
}

std::expected<std::vector<CodeEntry>, std::string> list_dir(paths::PathAllowlist& allowlist,
                                                            const std::string& startup_id,
                                                            std::string_view requested) {
  auto c = confined(allowlist, startup_id, requested);
  if (!c) return std::unexpected(std::move(c.error()));
  auto o = open_confined(*c);
  if (!o) return std::unexpected(std::move(o.error()));
  if (!S_ISDIR(o->st.st_mode)) return std::unexpected(std::string("path is not a directory"));
  // An O_PATH descriptor cannot be read as a folder, so "." is opened through it, which reaches
  // the same folder that was checked.
  const int fd = ::openat(o->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_error(err));
  }
  const std::string base = rel_of(c->root, c->target);
  std::vector<CodeEntry> entries;
  for (;;) {
    // `readdir` returns null both at the end and on failure; only an errno cleared beforehand
    // tells them apart. A failure discards the partial list.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int err = errno;
      if (err != 0) {
        ::closedir(d);
        return std::unexpected(sys_error(err));
      }
      break;
    }
    const char* raw = e->d_name;
    if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
    std::string name = name_text(raw);
    if (hidden_in_listing(name)) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dirfd(d), raw, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string path = base.empty() ? name : base + "/" + name;
    entries.push_back({std::move(name), std::move(path), is_dir});
  }
  ::closedir(d);
  // Folders come first, then names in byte order, so `Z` sorts before `a`.
  std::sort(entries.begin(), entries.end(), [](const CodeEntry& a, const CodeEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return entries;
}

std::expected<std::vector<std::string>, std::string> list_files(paths::PathAllowlist& allowlist,
                                                                const std::string& startup_id) {
  auto root = allowlist.authorize(startup_id);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<std::string> out;
  out.reserve(kWalkLimit);
  // The walk stops at `kWalkLimit` before the sort, so in a larger project the files kept depend
  // on the order the folders are read in.
  walk_files(*root, *root, out);
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces an existing file through a temporary one in the same folder, so a reader sees the old
// content or the new, never a half-written file. The order matters: check the target, compare the
// hash, write and sync the copy, rename it, then sync the folder.
std::expected<void, std::string> write_file(paths::PathAllowlist& allowlist,
                                            const std::string& startup_id,
                                            std::string_view requested, std::string_view text,
                                            const std::optional<std::string>& base_hash) {
  auto c = confined(allowlist, startup_id, requested);
  if (!c) return std::unexpected(std::move(c.error()));
  auto o = open_confined(*c);
  if (!o) return std::unexpected(std::move(o.error()));
  // The root is refused as a target because its parent folder lies outside the grant.
  if (!S_ISREG(o->st.st_mode) || c->target == c->root)
    return std::unexpected(std::string("path is not a file"));

  // The save works relative to the file's folder, opened and checked the same way.
  const fs::path parent = c->target.parent_path();
  const std::string name = c->target.filename().native();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(errno == ELOOP ? std::string(kOutside) : sys_error(errno));
  auto where = fd_path(dir.get());
  if (!where) return std::unexpected(std::move(where.error()));
  if (!paths::is_within(c->root, *where)) return std::unexpected(std::string(kOutside));
  struct stat now {};
  if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(sys_error(errno));
  // The name must still lead to the inode that was checked; device and inode number together
  // identify it.
  if (now.st_dev != o->st.st_dev || now.st_ino != o->st.st_ino)
    return std::unexpected(std::string(kOutside));

  // A missing or blank hash skips the comparison, and the save then overwrites whatever is there.
  if (base_hash && !transcript_text::trim(*base_hash).empty()) {
    UniqueFd cur(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!cur) return std::unexpected(sys_error(errno));
    auto bytes = read_all(cur.get(), SIZE_MAX);
    if (!bytes) return std::unexpected(sys_error(errno));
    if (text::ascii_lower(transcript_text::trim(*base_hash)) != text_hash(*bytes))
      return std::unexpected(
          std::string("file changed on disk since it was opened — reload it before saving"));
  }

  static std::atomic<unsigned> counter{0};
  // The process id and counter keep parallel saves apart: the first save of `a.c` in process 42
  // uses `.a.c.plorin-42-0.tmp`. O_EXCL refuses a name that already exists.
  const std::string tmp = fmt::format(".{}.plorin-{}-{}.tmp", name, ::getpid(), counter++);
  UniqueFd out(::openat(dir.get(), tmp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(sys_error(errno));
  // Takes errno as an argument because `unlinkat` may change it before the message is made.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return std::unexpected(sys_error(err));
  };
  if (::fchmod(out.get(), o->st.st_mode & 07777) != 0) return fail(errno);
  // Keeps the owner when we may (root saving a user's file); otherwise the file is ours anyway.
  if (::fchown(out.get(), o->st.st_uid, o->st.st_gid) != 0) { /* not permitted: keep ours */ }
  if (!write_all(out.get(), text)) return fail(errno);
  // Synced before the rename, so a crash cannot leave the final name pointing at content that
  // never reached the disk.
  if (::fsync(out.get()) != 0) return fail(errno);
  if (!out.close()) return fail(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  // Makes the rename itself durable. An error here comes after the new text is in place, and there
  // is no temporary name left to remove.
  if (::fsync(dir.get()) != 0) return std::unexpected(sys_error(errno));
  return {};
}

}  // namespace code_panel
