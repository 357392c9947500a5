// Folders of the application, and the allowlist of granted project folders through which every
// file, git or command operation on a startup's folder is authorised.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/guarded.hpp"

namespace paths {

// ${XDG_DATA_HOME:-$HOME/.local/share}/VeskelAI. Computes the path only.
std::filesystem::path app_dir();

// True when `segment` can be used as one file-name component: non-empty, not "." or "..",
// no "/" or NUL, at most 255 bytes.
bool is_safe_segment(std::string_view segment) noexcept;

// Startup id -> the canonical folder granted for it. Every operation locks once, only for the
// map access; canonicalisation happens outside the lock.
class PathAllowlist {
 public:
  // Canonicalises `path` and stores it for `startup_id`, replacing an earlier grant. Errors:
  // "cannot resolve path: {reason}", "granted path is not a directory", the poisoned-lock text.
  std::expected<std::string, std::string> grant(const std::string& startup_id,
                                                const std::string& path);
  void revoke(const std::string& startup_id);
  // The granted folder, or "no confirmed path grant for startup {id}".
  std::expected<std::filesystem::path, std::string> authorize(const std::string& startup_id);
  // Whether `path`, canonicalised, lies in the granted folder (the folder itself included).
  // A path that cannot be canonicalised fails with the system's description.
  std::expected<bool, std::string> contains(const std::string& startup_id,
                                            const std::string& path);
  std::vector<std::pair<std::string, std::filesystem::path>> snapshot();

 private:
  guarded::Guarded<std::unordered_map<std::string, std::filesystem::path>> grants_;
};

// Succeeds when the canonical folder `canonical` lies in a folder granted to any startup (the
// granted folder itself included); else "{shown} is not inside a granted project folder".
// The one check every operation on a folder named by the page, not by a startup, makes.
std::expected<void, std::string> require_granted(PathAllowlist& allowlist,
                                                 const std::filesystem::path& canonical,
                                                 std::string_view shown);

// Component-wise containment of canonical paths: /p/app contains /p/app/x, not /p/application.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// The system's description of an errno value.
std::string os_error(int err);

// The whole of a small file read with plain read(2) (a /proc file has no size to trust);
// nullopt when it cannot be opened or a read fails (the process ended, the kernel refuses).
std::optional<std::string> read_small_file(const std::string& path);

}  // namespace paths
