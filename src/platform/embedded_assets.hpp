// The front end compiled into the program: a table of brotli-compressed files and the rules by
// which both shells serve them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::assets {

struct Entry {
  std::string_view path;     // "/index.html", "/assets/…"
  std::uint32_t offset;      // of the compressed bytes in the blob
  std::uint32_t size;        // compressed size
  std::uint32_t raw_size;    // decompressed size
};

// Entries sorted by path (byte order); `blob` holds every compressed stream.
struct Table {
  std::span<const Entry> entries;
  const unsigned char* blob = nullptr;
};

// The table generated from the front-end build (linked from the plorin_assets library).
const Table& embedded();

// Exact match by path (binary search); null when absent.
const Entry* find(const Table& table, std::string_view key) noexcept;

// The compressed bytes of an entry.
std::string_view compressed(const Table& table, const Entry& entry) noexcept;

// Decompresses into a new buffer; nothing when the stream is damaged or its size is not the
// recorded one.
std::optional<std::string> decompress(const Table& table, const Entry& entry);

// The normalised lookup key of a request target (an origin-form target as the client sent it,
// still percent-encoded, e.g. "/assets/a-1.js?v=2"): the query and fragment are dropped, one
// trailing "/" removed, percent-escapes decoded, "" means "index.html", and the key always
// starts with "/". The decoded bytes ("..", NUL) only ever reach the table lookup, never a file
// system path.
std::string lookup_key(std::string_view request_target);

// The entry a request target is served from: for the key of `lookup_key`, the key, the key with
// ".html", the key with "/index.html" and finally "/index.html" are tried in order, so a route
// inside the page receives the page. An entry that does not decompress counts as missing.
// Nothing only when "/index.html" is missing or damaged too. Shells pass the raw target, not
// an already decoded path (decoding twice would turn "%2541" into "A").
struct Served {
  const Entry* entry;
  std::string body;  // decompressed
};
std::optional<Served> serve(const Table& table, std::string_view request_target);

// Content type from the extension (case-insensitive); "text/javascript" for modules, as
// browsers refuse module scripts of other types; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path) noexcept;

}  // namespace platform::assets
