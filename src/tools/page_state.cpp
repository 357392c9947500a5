#include "tools/page_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "support/locked_file.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/strict_json.hpp"
#include "support/unique_fd.hpp"

namespace page_state {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPrefixes[] = {"veskel.", "veskel_", "tv.", "plorin."};
// Lives in session storage, for one window's life: never written to disk.
constexpr std::string_view kTokenKey = "plorin.ipcToken";
constexpr int kVersion = 1;

// Page writes of one process meet here instead of polling each other's lock file; the lock file
// still orders them against the other shell.
std::mutex& process_mutex() {
  static std::mutex m;
  return m;
}

locked_file::LockOptions lock_options() {
  locked_file::LockOptions o;
  o.subject = "page state";
  return o;
}

std::int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file's bytes; nullopt when there is none. Never follows a link in its place.
std::expected<std::optional<std::string>, std::string> read_copy(const fs::path& file) {
  unique_fd::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(
        fmt::format("page state could not be read at {}: {}", file.string(), paths::os_error(errno)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("page state could not be read at {}: {}", file.string(), paths::os_error(errno)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// The entries of a stored copy, or why it is not one.
std::expected<Entries, std::string> parse_copy(std::string_view text) {
  auto doc = strict_json::decode(text);
  if (!doc) return std::unexpected(doc.error().message);
  const json& v = doc->value;
  if (!v.is_object()) return std::unexpected(std::string("not an object"));
  const auto version = v.find("version");
  if (version == v.end() || !version->is_number_integer() || version->get<std::int64_t>() != kVersion)
    return std::unexpected(fmt::format("version is not {}", kVersion));
  const auto keys = v.find("keys");
  if (keys == v.end() || !keys->is_object()) return std::unexpected(std::string("keys is not an object"));
  Entries out;
  for (const auto& [key, e] : keys->items()) {
    if (auto problem = key_problem(key)) return std::unexpected(fmt::format("key {}: {}", key, *problem));
    if (!e.is_object()) return std::unexpected(fmt::format("key {} is not an object", key));
    const auto rev = e.find("rev");
    const auto value = e.find("value");
    if (rev == e.end() || !rev->is_number_unsigned() || rev->get<std::uint64_t>() == 0)
      return std::unexpected(fmt::format("key {} has no revision", key));
    if (value == e.end() || !(value->is_string() || value->is_null()))
      return std::unexpected(fmt::format("key {} has no text value", key));
    Entry entry;
    entry.rev = rev->get<std::uint64_t>();
    if (value->is_string()) entry.value = value->get<std::string>();
    out.emplace(key, std::move(entry));
  }
  return out;
}

std::expected<std::string, std::string> render_copy(const Entries& entries) {
  json keys = json::object();
  for (const auto& [key, e] : entries)
    keys[key] = {{"rev", e.rev}, {"value", e.value ? json(*e.value) : json(nullptr)}};
  try {
    return json{{"version", kVersion}, {"keys", std::move(keys)}}.dump(2, ' ', false,
                                                                      json::error_handler_t::strict) +
           "\n";
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("page state could not be written: {}", e.what()));
  }
}

std::size_t total_bytes(const Entries& entries) {
  std::size_t n = 0;
  for (const auto& [key, e] : entries)
    if (e.value) n += key.size() + e.value->size();
  return n;
}

// "<file>.damaged-<ms>", or with "-1", "-2", … when a copy damaged in the same millisecond was
// set aside already. The caller holds the file's lock.
std::expected<fs::path, std::string> set_aside(const fs::path& file, std::int64_t ms) {
  const std::string base = fmt::format("{}.damaged-{}", file.string(), ms);
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = n == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (errno != ENOENT)
      return std::unexpected(fmt::format("{}: {}", aside.string(), paths::os_error(errno)));
    if (::rename(file.c_str(), aside.c_str()) != 0)
      return std::unexpected(fmt::format("{}: {}", aside.string(), paths::os_error(errno)));
    locked_file::sync_parent_dir(file);
    return aside;
  }
  return std::unexpected(fmt::format("{}: every name is taken", base));
}

}  // namespace

fs::path state_file(const fs::path& dir) { return dir / std::string(kFileName); }

std::optional<std::string> key_problem(std::string_view key) {
  if (key.empty()) return std::string("the key is empty");
  if (key.size() > kMaxKeyBytes)
    return fmt::format("the key is {} bytes, over the limit of {}", key.size(), kMaxKeyBytes);
  if (key == kTokenKey) return std::string("the ipc token is never stored");
  for (std::string_view p : kPrefixes)
    if (key.starts_with(p) && key.size() > p.size()) return std::nullopt;
  return std::string("the key is not one of the page's (veskel., veskel_, tv., plorin.)");
}

std::expected<Loaded, std::string> load(const fs::path& dir,
                                        const std::function<std::int64_t()>& now_ms) {
  const fs::path file = state_file(dir);
  std::lock_guard guard(process_mutex());
  // A plain read needs no lock (the file is only ever replaced by a rename), so a copy in a
  // folder that became read-only still loads.
  auto text = read_copy(file);
  if (!text) return std::unexpected(text.error());
  Loaded out;
  if (!*text) return out;
  auto entries = parse_copy(**text);
  if (entries) {
    out.exists = true;
    out.keys = std::move(*entries);
    return out;
  }
  // Damaged: set aside under the lock, judged again there so a copy another writer has just
  // replaced is not taken for the damaged one.
  auto lock = locked_file::acquire(file, lock_options());
  if (!lock)
    return std::unexpected(fmt::format("page state at {} is damaged ({}) and could not be set aside: {}",
                                       file.string(), entries.error(), lock.error()));
  auto again = read_copy(file);
  if (!again) return std::unexpected(again.error());
  if (!*again) return out;
  auto reparsed = parse_copy(**again);
  if (reparsed) {
    out.exists = true;
    out.keys = std::move(*reparsed);
    return out;
  }
  auto aside = set_aside(file, now_ms ? now_ms() : system_ms());
  if (!aside)
    return std::unexpected(fmt::format("page state at {} is damaged ({}) and could not be set aside: {}",
                                       file.string(), reparsed.error(), aside.error()));
  logging::event(logging::Level::Warn, "page_state", "damaged copy set aside",
                 {{"reason", reparsed.error()}, {"renamed", aside->string()}});
  out.damaged = std::move(*aside);
  return out;
}

std::expected<WriteResult, std::string> write(const fs::path& dir, const std::vector<Change>& changes) {
  std::set<std::string_view> seen;
  std::size_t incoming = 0;
  for (const Change& c : changes) {
    if (auto problem = key_problem(c.key))
      return std::unexpected(fmt::format("page state key {} refused: {}", c.key, *problem));
    if (!seen.insert(c.key).second)
      return std::unexpected(fmt::format("page state key {} is given twice in one write", c.key));
    if (c.value) incoming += c.key.size() + c.value->size();
  }
  // Refused before any lock is taken: no stored copy could take it.
  if (incoming > kMaxTotalBytes)
    return std::unexpected(fmt::format("page state write of {} bytes is over the limit of {} bytes; nothing was stored",
                                       incoming, kMaxTotalBytes));

  const fs::path file = state_file(dir);
  WriteResult out;
  if (changes.empty()) return out;
  std::lock_guard guard(process_mutex());
  auto lock = locked_file::acquire(file, lock_options());
  if (!lock) return std::unexpected(lock.error());
  auto text = read_copy(file);
  if (!text) return std::unexpected(text.error());
  Entries entries;
  if (*text) {
    auto parsed = parse_copy(**text);
    // Never replaced by a write: the next load sets it aside, and the page then writes afresh.
    if (!parsed)
      return std::unexpected(fmt::format("page state at {} is damaged ({}); reload the page to set it aside",
                                         file.string(), parsed.error()));
    entries = std::move(*parsed);
  }

  bool changed = false;
  for (const Change& c : changes) {
    auto it = entries.find(c.key);
    const Entry current = it == entries.end() ? Entry{} : it->second;
    if (current.value == c.value) {
      // Already so (a repeated write, or two pages making the same change): nothing to refuse.
      out.accepted.emplace(c.key, current.rev);
      continue;
    }
    if (c.base_rev != current.rev) {
      out.refused.emplace(c.key, current);
      continue;
    }
    entries.insert_or_assign(c.key, Entry{c.value, current.rev + 1});
    out.accepted.emplace(c.key, current.rev + 1);
    changed = true;
  }
  if (!changed) return out;
  const std::size_t total = total_bytes(entries);
  if (total > kMaxTotalBytes)
    return std::unexpected(fmt::format("page state would grow to {} bytes, over the limit of {} bytes; nothing was stored",
                                       total, kMaxTotalBytes));
  auto rendered = render_copy(entries);
  if (!rendered) return std::unexpected(rendered.error());
  // Replaced by a rename: a failure at any step leaves the old copy whole.
  auto written = locked_file::replace_atomically(file, *rendered, 0600);
  if (!written) return std::unexpected(fmt::format("page state could not be saved at {}: {}", file.string(), written.error()));
  return out;
}

}  // namespace page_state
