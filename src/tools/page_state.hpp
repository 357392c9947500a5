// The page's own state (its local-storage keys under "veskel.", "veskel_", "tv." and
// "plorin."), kept by the back end in one file of the application folder, so that it survives a
// restart of the headless shell (a new port is a new browser origin, with empty storage) and
// reaches every browser and both shells.
//
// Every key carries a revision. A write names the revision it was based on; when another page
// has written the key since, the write of that key is refused and the caller is told the current
// value and revision, so two pages never silently overwrite each other. A removed key keeps its
// revision (a value of null), so a page that saw it before the removal is refused as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace page_state {

inline constexpr std::string_view kFileName = "page-state.json";
// Keys are short names; values are what a browser's local storage holds (a few MiB per origin).
inline constexpr std::size_t kMaxKeyBytes = 512;
// Keys and live values together, so the copy fits one load answer and one write request.
inline constexpr std::size_t kMaxTotalBytes = 12u * 1024 * 1024;

struct Entry {
  std::optional<std::string> value;  // nullopt: removed
  std::uint64_t rev = 0;
};
using Entries = std::map<std::string, Entry, std::less<>>;

struct Loaded {
  bool exists = false;
  Entries keys;
  // The name the damaged copy was renamed to (never deleted), when this load found one.
  std::optional<std::filesystem::path> damaged;
};

struct Change {
  std::string key;
  std::optional<std::string> value;  // nullopt: remove the key
  std::uint64_t base_rev = 0;        // the revision the page last saw (0: none)
};

struct WriteResult {
  std::map<std::string, std::uint64_t, std::less<>> accepted;  // key -> its revision now
  Entries refused;                                              // key -> what is stored
};

// "page-state.json" in `dir` (the application folder in use).
std::filesystem::path state_file(const std::filesystem::path& dir);

// Why `key` cannot be kept: outside the four prefixes, the session's ipc token, empty or longer
// than kMaxKeyBytes. nullopt when it can.
std::optional<std::string> key_problem(std::string_view key);

// The stored copy. No file: exists false. A file that is not JSON or not of the copy's shape is
// renamed "<file>.damaged-<ms>" (a suffix when that name is taken) under the file's lock and
// reported in `damaged`, exists false. Errors: the file cannot be read, or a damaged file cannot
// be set aside.
std::expected<Loaded, std::string> load(const std::filesystem::path& dir,
                                        const std::function<std::int64_t()>& now_ms = {});

// Applies `changes` under the file's lock, from read to rename. Per key: a base revision equal
// to the stored one, or a value equal to the stored one, is accepted (the revision grows only
// when the value changes); any other is refused with what is stored. The file is replaced
// atomically (temporary file, fsync, rename, folder fsync) and only when something changed.
// Errors, with nothing stored: a key that cannot be kept, a key given twice, a copy that would
// outgrow kMaxTotalBytes, a damaged stored copy, a lock, read or write that fails (the old
// file stays whole).
std::expected<WriteResult, std::string> write(const std::filesystem::path& dir,
                                              const std::vector<Change>& changes);

}  // namespace page_state
