/*
 * Keeps secrets in the keychain and a list of their names and times in a JSON file. vault_set and
 * vault_delete check the name, take the process mutex, change the keychain and then call
 * update_manifest, which rewrites the file under its lock file. The readers take neither lock:
 * vault_manifest asks the keychain about the names in the file, while get_value goes to the
 * keychain alone, so a secret can be read even if its name is not listed.
 */
#include "sources/vault.hpp"

#include <fmt/format.h>
#include <functional>
#include <time.h>

#include "sources/state_files.hpp"
#include "support/guarded.hpp"
#include "support/keychain.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/strict_json.hpp"
#include "support/text.hpp"

namespace vault {
namespace {

constexpr const char* kTarget = "corvane_lib::vault";
constexpr const char* kNoDataDir = "no data dir for vault manifest";

// Serialises set and delete: the keychain change and the manifest's read-modify-write.
guarded::Guarded<int>& manifest_lock() {
  // The int carries no data; only holding the lock matters.
  static guarded::Guarded<int> lock;
  return lock;
}

// Reads, changes and writes the manifest under its lock file. A file that exists but does not
// parse is moved aside first, so the user's file survives for repair.
std::expected<void, std::string> update_manifest(const std::function<void(Manifest&)>& change) {
  const auto path = manifest_path();
  if (!path) return std::unexpected(std::string(kNoDataDir));
  // Held from before the read until the return, so a change by another holder of the lock file
  // cannot fall between our read and write and be lost.
  auto lock = locked_file::acquire(*path, state_files::lock_options("vault manifest"));
  if (!lock) return std::unexpected(lock.error());
  // Stays empty when the file is missing or was set aside. After a set-aside the new file holds
  // only what `change` adds, while the keychain items of the other names are untouched.
  Manifest manifest;
  auto text = state_files::read(*path);
  std::optional<std::string> bad;
  if (!text) {
    bad = text.error();
  } else if (*text) {
    if (auto parsed = parse_manifest(**text)) manifest = std::move(*parsed);
    else bad = "not a vault manifest";
  }
  // If the bad file cannot be moved, the return comes before the write and leaves it in place.
  if (bad)
    if (auto moved = state_files::set_aside(*path, *bad, kTarget); !moved)
      return std::unexpected(moved.error());
  change(manifest);
  return locked_file::replace_atomically(*path, manifest_text(manifest), 0600);
}

}  // namespace

std::expected<void, std::string> validate_name(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("key name must not be empty"));
  if (name.size() > 256) return std::unexpected(std::string("key name too long (max 256)"));
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return std::unexpected(std::string("key name may only contain [A-Za-z0-9_.-]"));
  }
  return {};
}

// Checks less than validate_name, so get_value and the listing also look up names that vault_set
// would refuse.
std::expected<Entry, std::string> entry(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("empty account"));
  return Entry{std::string(kService), std::string(name)};
}

std::string manifest_time(std::chrono::system_clock::time_point t) {
  const auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1000000000;
  std::int64_t ns = ns_total % 1000000000;
  // Division rounds towards zero, so times before 1970 leave a negative rest. For -1.5 s, secs is
  // -1 and ns -500000000; this makes them -2 and 500000000, the same instant.
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::string fraction;
  if (ns != 0) {
    // 120000000 ns gives ".120", 1000 ns gives ".000001" and 1500 ns needs all nine digits,
    // ".000001500".
    if (ns % 1000000 == 0) fraction = fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) fraction = fmt::format(".{:06}", ns / 1000);
    else fraction = fmt::format(".{:09}", ns);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::optional<std::filesystem::path> manifest_path() {
  const auto dir = paths::app_dir();
  // A relative folder would be created under whatever the current directory is.
  if (!dir.is_absolute()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir / "vault-manifest.json";
}

std::string manifest_text(const Manifest& manifest) {
  // Set to an object so that an empty manifest writes {} and not null, which parse_manifest would
  // reject.
  nlohmann::json keys = nlohmann::json::object();
  for (const auto& [name, e] : manifest) keys[name] = {{"updated_at", e.updated_at}};
  return nlohmann::json{{"keys", std::move(keys)}}.dump(2);
}

std::optional<Manifest> parse_manifest(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  strict_json::Options options;
  // The path is that of the enclosing object: empty for "keys", and ["keys", name] for an
  // "updated_at", hence size 2.
  options.unique_key = [](const strict_json::Path& path, std::string_view key) {
    return (path.empty() && key == "keys") ||
           (path.size() == 2 && path[0] == "keys" && key == "updated_at");
  };
  auto doc = strict_json::decode(text, options);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const auto keys = doc->value.find("keys");
  if (keys == doc->value.end() || !keys->is_object()) return std::nullopt;
  Manifest out;
  // One malformed entry rejects the whole text, so update_manifest sets the file aside instead of
  // dropping that entry on its next write.
  for (const auto& [name, e] : keys->items()) {
    if (!e.is_object()) return std::nullopt;
    const auto at = e.find("updated_at");
    if (at == e.end() || !at->is_string()) return std::nullopt;
    out[name] = ManifestEntry{at->get<std::string>()};
  }
  return out;
}

Manifest load_manifest() {
  const auto path = manifest_path();
  if (!path) return {};
  auto text = state_files::read(*path);
  if (!text || !*text) return {};
  return parse_manifest(**text).value_or(Manifest{});
}

std::expected<void, std::string> vault_set(std::string_view name, std::string_view value) {
  if (auto ok = validate_name(name); !ok) return ok;
  if (value.empty()) return std::unexpected(std::string("secret value must not be empty"));
  auto guard = manifest_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  auto handle = entry(name);
  if (!handle) return std::unexpected(handle.error());
  // The keychain goes first: if it fails, the manifest is unchanged and does not show a new time
  // for a value that was not stored.
  if (auto set = keychain::current()->set(handle->service, handle->account, value, kWriteWait);
      !set)
    return std::unexpected("keychain write failed: " + set.error().message);
  const std::string at = manifest_time(std::chrono::system_clock::now());
  if (auto saved = update_manifest([&](Manifest& m) { m[std::string(name)] = ManifestEntry{at}; });
      !saved)
    return saved;
  logging::event(logging::Level::Info, kTarget, "vault_set", {{"name", std::string(name)}});
  return {};
}

std::expected<void, std::string> vault_delete(std::string_view name) {
  if (auto ok = validate_name(name); !ok) return ok;
  auto guard = manifest_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  auto handle = entry(name);
  if (!handle) return std::unexpected(handle.error());
  // Accepting a missing item lets a delete be repeated: if the manifest write failed last time,
  // the second call gets past this point and removes the entry.
  if (auto removed = keychain::current()->remove(handle->service, handle->account, kWriteWait);
      !removed && !removed.error().missing)
    return std::unexpected("keychain delete failed: " + removed.error().message);
  if (auto saved = update_manifest([&](Manifest& m) { m.erase(std::string(name)); }); !saved)
    return saved;
  logging::event(logging::Level::Info, kTarget, "vault_delete", {{"name", std::string(name)}});
  return {};
}

nlohmann::json vault_manifest() {
  nlohmann::json out = nlohmann::json::array();
  const auto kc = keychain::current();
  // A service that did not answer once is not asked again for the rest of the listing.
  bool silent = false;
  for (const auto& [name, e] : load_manifest()) {
    bool has_value = false;
    if (auto handle = entry(name); handle && !silent) {
      auto got = kc->get(handle->service, handle->account, kReadWait);
      has_value = got.has_value();
      // Only a time-out sets this; a refusal or a missing item does not. If the keychain hangs
      // from the start, ten names cost one 5-second wait, and the names after it show has_value
      // false without being asked.
      silent = !got && got.error().timed_out;
    }
    out.push_back({{"has_value", has_value}, {"name", name}, {"updated_at", e.updated_at}});
  }
  return out;
}

std::optional<std::string> get_value(std::string_view name) {
  auto handle = entry(name);
  if (!handle) return std::nullopt;
  auto value = keychain::current()->get(handle->service, handle->account, kReadWait);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return std::move(*value);
}

}  // namespace vault
