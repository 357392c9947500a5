/*
 * Answers a request target from the in-memory table of brotli streams. serve() turns the target
 * into a key, tries a few paths derived from it by binary search, and returns the first entry
 * whose stream decompresses to its recorded size. content_type() works separately, from the path's
 * extension alone. Nothing here changes the table or keeps state between calls.
 */
#include "platform/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace platform::assets {

const Entry* find(const Table& table, std::string_view key) noexcept {
  // Relies on the entries being sorted by path in byte order. lower_bound gives the first path not
  // less than the key, which may be a different path, hence the equality check after it.
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                                   [](const Entry& e, std::string_view k) { return e.path < k; });
  if (it == table.entries.end() || it->path != key) return nullptr;
  return &*it;
}

// The entry must belong to this table, since its offset counts from the start of this blob.
std::string_view compressed(const Table& table, const Entry& entry) noexcept {
  if (table.blob == nullptr) return {};
  return {reinterpret_cast<const char*>(table.blob) + entry.offset, entry.size};
}

std::optional<std::string> decompress(const Table& table, const Entry& entry) {
  const std::string_view in = compressed(table, entry);
  if (in.empty()) return std::nullopt;  // not even a brotli stream of an empty file
  // One spare byte: a stream that decodes to more than the recorded size fails instead of
  // being cut to fit.
  std::string out(static_cast<std::size_t>(entry.raw_size) + 1, '\0');
  // Passed in as the buffer's capacity and set by the decoder to the bytes written. With raw_size
  // 10 the buffer holds 11: a stream of 11 bytes decodes but fails the size comparison, and a
  // longer one fails in the decoder.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.raw_size) return std::nullopt;
  out.resize(decoded);
  return out;
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is. "+" is not a
// space in a path.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this passes the whole escape, so a decoded byte is
        // never read again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string lookup_key(std::string_view request_target) {
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the path.
  std::string_view path = request_target.substr(0, request_target.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty()) return "/index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  // "/docs/?v=2" arrives here as "docs" and becomes "/docs"; "//a" arrives as "/a" and is left so.
  if (decoded.empty() || decoded.front() != '/') decoded.insert(0, 1, '/');
  return decoded;
}

std::optional<Served> serve(const Table& table, std::string_view request_target) {
  const std::string key = lookup_key(request_target);
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              "/index.html"};
  std::array<const Entry*, 4> tried{};
  std::size_t tried_count = 0;
  for (const auto& candidate : candidates) {
    const Entry* entry = find(table, candidate);
    if (entry == nullptr) continue;
    if (std::find(tried.begin(), tried.begin() + tried_count, entry) != tried.begin() + tried_count) {
      continue;  // already failed to decompress under an earlier candidate
    }
    tried[tried_count++] = entry;
    if (auto body = decompress(table, *entry)) return Served{entry, std::move(*body)};
  }
  return std::nullopt;
}

std::string_view content_type(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::array<char, 8> ext{};
  const std::string_view raw = name.substr(dot + 1);
  // Keeps the copy below within the eight-byte buffer; the longest extension in the list has five
  // letters.
  if (raw.size() > ext.size()) return "application/octet-stream";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7f can have.
    ext[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i])));
  }
  const std::string_view e(ext.data(), raw.size());

  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  };
  for (const auto& kind : kKinds) {
    if (kind.ext == e) return kind.type;
  }
  return "application/octet-stream";
}

}  // namespace platform::assets
