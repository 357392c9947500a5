// Work packs: JSON documents describing the domains, sources, actions and screens a kind of
// business works with, checked and stored one file each under the application folder, and the
// per-startup list of bound packs. The back end checks a pack and never interprets it further.
//
// Files: "<app dir>/work-packs/{id}.json" and "<app dir>/work-pack-bindings.json", pretty JSON
// (two-space indentation, sorted keys, no final newline), each replaced atomically under its
// lock file. A bindings file that exists but cannot be read, parsed or holds no object is an
// error for both binding commands and is left untouched.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace work_packs {

std::filesystem::path packs_dir();
std::filesystem::path pack_path(std::string_view clean_id);
std::filesystem::path bindings_path();

// The id rule of pack ids, their domain, source, action and screen values, and binding ids:
// the trimmed text, 1 to 80 bytes of ASCII letters, digits, "-", "_" and ".", not starting with
// ".". Errors: "pack id must be 1-80 chars", "pack id cannot start with dot", "pack id may only
// contain letters, numbers, dash, underscore, dot".
std::expected<std::string, std::string> clean_id(std::string_view id);

// The trimmed text at `key`, or "{key} required" / "{key} too long" (over `max` bytes).
std::expected<std::string, std::string> string_field(const nlohmann::json& object,
                                                     std::string_view key, std::size_t max);

bool risk_ok(std::string_view risk);

// The cleaned pack id, or the first complaint.
std::expected<std::string, std::string> validate_pack(const nlohmann::json& pack);

// The valid stored packs ordered by `title` (stable); unreadable files are skipped, parse and
// validation failures skipped with a warn line. Errors: the packs folder cannot be made or read.
std::expected<std::vector<nlohmann::json>, std::string> work_packs_list();
// Validates and stores the pack; returns it as received.
std::expected<nlohmann::json, std::string> work_pack_save(const nlohmann::json& pack);
// Removes the pack's file; a missing file is success.
std::expected<void, std::string> work_pack_delete(const std::string& id);

// The bindings object: empty when the file does not exist. Error: "work pack bindings file
// could not be read: {reason}".
std::expected<nlohmann::json, std::string> read_bindings();
// The valid pack ids bound to the startup, in order.
std::expected<std::vector<std::string>, std::string> work_pack_bindings_get(
    const std::string& startup_id);
// Replaces the startup's entry (repeats dropped) under the bindings file's lock, held from the
// read to the rename, so concurrent writers for other startups keep their entries.
std::expected<std::vector<std::string>, std::string> work_pack_bindings_set(
    const std::string& startup_id, const std::vector<std::string>& pack_ids);

}  // namespace work_packs
