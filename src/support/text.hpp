// Small text helpers shared by every module: UTF-8 checks, lossy conversion and case.
#pragma once

#include <string>
#include <string_view>

namespace text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every ill-formed sequence replaced by U+FFFD, as a lossy conversion of OS bytes to text.
std::string utf8_lossy(std::string_view s);

// Appends the UTF-8 encoding of the scalar value `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) noexcept;

// Full Unicode lower-casing (U+0130 and the final sigma included); bytes that are not UTF-8
// are kept as they are.
std::string unicode_lower(std::string_view s);

}  // namespace text
