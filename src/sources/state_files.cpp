/*
 * Reads state files whole and moves unreadable ones out of the way. read keeps a missing file
 * apart from a failed read, so a caller can start empty on the first and call set_aside on the
 * second. The move has to come before the caller's next write, which would otherwise replace the
 * file.
 */
#include "sources/state_files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "support/logging.hpp"
#include "support/paths.hpp"

namespace state_files {

std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(paths::os_error(errno));
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal came before any byte was read, so the call is repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(paths::os_error(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

locked_file::LockOptions lock_options(std::string subject) {
  locked_file::LockOptions o;
  o.subject = std::move(subject);
  return o;
}

std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::string_view why,
                                                            std::string_view log_target) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  auto aside = path;
  // Added after the extension: "a.json" becomes "a.json.unreadable-1700000000000".
  aside += ".unreadable-" + std::to_string(ms);
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(paths::os_error(errno));
  locked_file::sync_parent_dir(path);
  logging::event(logging::Level::Warn, log_target, "unreadable state file set aside",
                 {{"path", path.string()}, {"moved_to", aside.string()}, {"reason", std::string(why)}});
  return aside;
}

}  // namespace state_files
