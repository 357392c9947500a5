// The owner's password on this machine, for builds that carry no owner-tools digest: only its
// SHA-256 digest is kept, in a file of the application folder readable by the user alone.
// Deleting that file resets it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace owner_unlock {

// "owner-unlock.sha256" in `dir` (the application folder by default).
std::filesystem::path digest_file(const std::filesystem::path& dir);

// Whether `text` is a digest as stored: 64 lower-case hexadecimal characters.
bool is_digest(const std::string& text);

// The stored digest, or "" when none is set. Errors: the file cannot be read, or holds
// something other than one digest (it is then left alone: deleting it resets the password).
std::expected<std::string, std::string> digest_get(const std::filesystem::path& dir);

// Stores `digest` (file mode 0600, replaced atomically under the file's lock). When a digest
// is stored already, `current` must be the digest of the current password; a missing or
// different one answers "Wrong password" and changes nothing.
std::expected<void, std::string> digest_set(const std::filesystem::path& dir,
                                            const std::string& digest,
                                            const std::optional<std::string>& current);

}  // namespace owner_unlock
