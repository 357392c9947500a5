// Small text helpers shared by every module: UTF-8 checks, lossy conversion and case.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every ill-formed sequence replaced by U+FFFD, as a lossy conversion of OS bytes to text.
std::string utf8_lossy(std::string_view s);

// The items of `items` (strings or string views) with `sep` between each two.
template <class Items>
std::string join(const Items& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    out += item;
  }
  return out;
}

// Appends `s` as a JSON string in nlohmann's compact form: '"', '\\' and U+0000..U+001F escaped
// (\b \f \n \r \t by name, the rest as \u00XX), every other byte as it is.
void append_json_string(std::string& out, std::string_view s);

// A path as text for messages: its bytes, with what is not UTF-8 replaced.
inline std::string display(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// One step of a UTF-8 walk: the scalar value at `i` (i < s.size()) and its length. An ill-formed
// sequence (overlong, surrogate, above U+10FFFF, cut short) is one byte with `ok` false, so every
// walk decides alike what counts as a character. Inline: it sits in the hot loops of scanners.
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  bool ok;
};
inline Utf8Step decode_utf8_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07;
  else return {b0, 1, false};
  if (i + len > s.size()) return {b0, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return {b0, 1, false};
  return {cp, len, true};
}

// Appends the UTF-8 encoding of the scalar value `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) noexcept;

// Full Unicode lower-casing (U+0130 and the final sigma included); bytes that are not UTF-8
// are kept as they are.
std::string unicode_lower(std::string_view s);

}  // namespace text
