#include "tools/user_backup.hpp"

#include <algorithm>
#include <ctime>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/locked_file.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "agents/transcript_text.hpp"

namespace user_backup {
namespace {

constexpr std::string_view kPrefix = "user-data-";
constexpr std::string_view kSuffix = ".json";

bool is_backup_name(const std::string& name) {
  return text::is_valid_utf8(name) && name.size() >= kPrefix.size() + kSuffix.size() &&
         name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

std::optional<std::filesystem::path> backups_dir() {
  // Without HOME or XDG_DATA_HOME the folder comes out relative: that is no data folder, and
  // backups must not land in whatever folder the program was started from.
  const auto app = paths::app_dir();
  if (!app.is_absolute()) return std::nullopt;
  const auto dir = app / "backups";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::expected<std::vector<std::filesystem::path>, std::string> backup_set(
    const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto name = it->path().filename().string();
    if (!is_backup_name(name)) continue;
    // symlink_status: a link named like a backup must not make us read or count its target.
    std::error_code st_ec;
    if (!std::filesystem::is_regular_file(it->symlink_status(st_ec)) || st_ec) continue;
    found.push_back(it->path());
  }
  if (ec) return std::unexpected(ec.message());
  std::sort(found.begin(), found.end());
  return found;
}

std::expected<std::string, std::string> write(std::string_view payload) {
  if (transcript_text::trim(payload).empty()) return std::unexpected(std::string("empty payload"));
  const auto dir = backups_dir();
  if (!dir) return std::unexpected(std::string("no data dir"));
  const auto target = *dir / fmt::format("{}{}{}", kPrefix, utc_stamp(), kSuffix);
  // Atomic: a crash mid-write must not leave a truncated newest backup that a restore picks.
  if (auto done = locked_file::replace_atomically(target, payload, 0600); !done)
    return std::unexpected(done.error());
  if (auto set = backup_set(*dir)) {
    for (std::size_t i = 0; set->size() - i > kKept; ++i) {
      std::error_code ec;
      std::filesystem::remove((*set)[i], ec);
    }
  }
  return target.string();
}

std::expected<std::string, std::string> latest() {
  const auto dir = backups_dir();
  if (!dir) return std::unexpected(std::string("no data dir"));
  auto set = backup_set(*dir);
  if (!set) return std::unexpected(set.error());
  if (set->empty()) return std::unexpected(std::string("no backups yet"));
  // Text only: bytes that are not UTF-8 would reach the page with replacement characters and be
  // merged into the notebooks as such.
  return transcript_text::read_utf8_file(set->back());
}

}  // namespace user_backup
