// The keychain vault: named secrets in the keychain (service "VeskelAI.Vault", account = the
// name), and beside them "vault-manifest.json" in the application folder, listing each name
// with the time it was last set. Values never leave the keychain except through `get_value`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vault {

inline constexpr std::string_view kService = "VeskelAI.Vault";
// A write may wait for the keyring to unlock; a read never holds a sync up for long.
inline constexpr std::chrono::milliseconds kWriteWait{10000};
inline constexpr std::chrono::milliseconds kReadWait{5000};

struct ManifestEntry {
  std::string updated_at;
};
// Name -> entry, in byte order of the names.
using Manifest = std::map<std::string, ManifestEntry>;

// A keychain item handle: the vault's service and the account.
struct Entry {
  std::string service;
  std::string account;
};

// In this order: "key name must not be empty", "key name too long (max 256)",
// "key name may only contain [A-Za-z0-9_.-]".
std::expected<void, std::string> validate_name(std::string_view name);

// The handle of `name`; an empty name fails with "empty account".
std::expected<Entry, std::string> entry(std::string_view name);

// RFC 3339 UTC with "+00:00", the fraction only when not zero, in the fewest of 3, 6 or 9
// digits that show every non-zero digit: 2025-03-01T09:15:00.120+00:00.
std::string manifest_time(std::chrono::system_clock::time_point t);

// <app dir>/vault-manifest.json, creating the folder; nothing without a home folder or when the
// folder cannot be made.
std::optional<std::filesystem::path> manifest_path();

// The manifest's text: two-space indentation, names sorted, no final newline.
std::string manifest_text(const Manifest& manifest);
// A manifest read from text; nothing for invalid JSON, trailing text, a repeated "keys" or
// "updated_at", a missing "keys", or an entry without a text "updated_at".
std::optional<Manifest> parse_manifest(std::string_view text);
// The manifest on disk; a missing, unreadable or malformed file reads as empty. No lock taken.
Manifest load_manifest();

// Stores `value` under `name` (replacing it), then records the time in the manifest. Holds the
// process's manifest mutex from after the argument checks to the return, and the manifest's
// lock file from its read to its rename. Errors: validate_name's, "secret value must not be
// empty", the poisoned-lock text, "keychain write failed: {}", "no data dir for vault manifest",
// the manifest write's error (the keychain keeps the new value then).
std::expected<void, std::string> vault_set(std::string_view name, std::string_view value);

// Deletes the keychain item (a missing one is fine) and the manifest entry. Errors:
// validate_name's, the poisoned-lock text, "keychain delete failed: {}", "no data dir for vault
// manifest", the manifest write's error.
std::expected<void, std::string> vault_delete(std::string_view name);

// The listing: one {has_value, name, updated_at} per manifest name, by name; `has_value` is
// whether the keychain hands back a password now. Takes no lock; never fails.
nlohmann::json vault_manifest();

// The secret stored under `name`, or nothing (no item, an empty name, keychain refused or
// absent, not UTF-8). Takes no lock; never fails; waits at most kReadWait.
std::optional<std::string> get_value(std::string_view name);

}  // namespace vault
