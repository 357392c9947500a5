#include "support/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace paths {
namespace {

// An XDG base folder: the variable when it holds an absolute path, else HOME joined with
// `fallback`; empty when neither is known.
std::filesystem::path xdg_base(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  if (const char* home = std::getenv("HOME"); home && text::is_valid_utf8(home))
    return std::filesystem::path(home) / fallback;
  return {};
}

}  // namespace

std::filesystem::path app_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (base.empty()) return std::filesystem::path("VeskelAI");
  return base / "VeskelAI";
}

bool is_safe_segment(std::string_view s) noexcept {
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
  for (char c : s)
    if (c == '/' || c == '\0') return false;
  return true;
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

std::optional<std::string> read_small_file(const std::string& path) {
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return out;
  }
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto r = root.begin(), re = root.end();
  auto c = candidate.begin(), ce = candidate.end();
  for (; r != re; ++r, ++c) {
    // A trailing "/" in root shows up as an empty last component; it names the same folder.
    if (r->empty() && std::next(r) == re) return true;
    if (c == ce || *r != *c) return false;
  }
  return true;
}

std::expected<std::string, std::string> PathAllowlist::grant(const std::string& startup_id,
                                                             const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected("cannot resolve path: " + ec.message());
  if (!std::filesystem::is_directory(canonical, ec))
    return std::unexpected(std::string("granted path is not a directory"));
  auto lock = grants_.lock();
  if (!lock) return std::unexpected(lock.error());
  (**lock)[startup_id] = canonical;
  return text::utf8_lossy(canonical.native());
}

void PathAllowlist::revoke(const std::string& startup_id) {
  if (auto lock = grants_.lock()) (**lock).erase(startup_id);
}

std::expected<std::filesystem::path, std::string> PathAllowlist::authorize(
    const std::string& startup_id) {
  auto lock = grants_.lock();
  if (!lock) return std::unexpected(lock.error());
  auto it = (**lock).find(startup_id);
  if (it == (**lock).end())
    return std::unexpected("no confirmed path grant for startup " + startup_id);
  return it->second;
}

std::expected<bool, std::string> PathAllowlist::contains(const std::string& startup_id,
                                                         const std::string& path) {
  auto root = authorize(startup_id);
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.message());
  return is_within(*root, canonical);
}

std::expected<void, std::string> require_granted(PathAllowlist& allowlist,
                                                 const std::filesystem::path& canonical,
                                                 std::string_view shown) {
  for (const auto& [startup, folder] : allowlist.snapshot())
    if (is_within(folder, canonical)) return {};
  return std::unexpected(std::string(shown) + " is not inside a granted project folder");
}

std::vector<std::pair<std::string, std::filesystem::path>> PathAllowlist::snapshot() {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  if (auto lock = grants_.lock())
    for (const auto& [id, p] : **lock) out.emplace_back(id, p);
  return out;
}

}  // namespace paths
