#include "missions/redaction.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "graph/graph_index.hpp"
#include "missions/repo.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `i` and its length; an ill-formed byte is one character that is nothing.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) noexcept {
  const auto step = text::decode_utf8_at(s, i);
  return {step.ok ? step.cp : 0xFFFFFFFF, step.len};
}

std::size_t find_byte(std::string_view s, char c, std::size_t from) {
  if (from >= s.size()) return s.size();
  const void* p = std::memchr(s.data() + from, c, s.size() - from);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s.data()) : s.size();
}

// The next offset, at or after a given one, holding either of two bytes; each byte's next
// position is remembered, so a walk that only moves forward stays linear.
class NextOfTwo {
 public:
  NextOfTwo(std::string_view s, char a, char b) : s_(s), a_(a), b_(b), na_(find_byte(s, a, 0)), nb_(find_byte(s, b, 0)) {}
  std::size_t at_or_after(std::size_t from) {
    if (na_ < from) na_ = find_byte(s_, a_, from);
    if (nb_ < from) nb_ = find_byte(s_, b_, from);
    return std::min(na_, nb_);
  }

 private:
  std::string_view s_;
  char a_, b_;
  std::size_t na_, nb_;
};

// Where the password of `scheme://user:password@host` begins and ends when the ":" at `sep`
// ends such a scheme, else nothing. The walk stops at the first "/", so it never runs past the
// next address and all walks together stay linear.
std::optional<std::pair<std::size_t, std::size_t>> url_password_span(std::string_view s, std::size_t sep,
                                                                     std::size_t scheme_start) {
  if (scheme_start == sep || s.compare(sep + 1, 2, "//") != 0) return std::nullopt;
  std::size_t colon = std::string_view::npos;
  for (std::size_t j = sep + 3; j < s.size();) {
    const auto [cp, len] = decode_at(s, j);
    if (cp == '@') {
      if (colon == std::string_view::npos || j == colon + 1) return std::nullopt;
      return std::pair{colon + 1, j};
    }
    if (cp == '/' || cp == '?' || cp == '#' || is_verification_boundary(cp)) return std::nullopt;
    if (cp == ':' && colon == std::string_view::npos) colon = j;
    j += len;
  }
  return std::nullopt;
}

// Whether a raw key names a secret once normalised; short keys are normalised on the stack.
bool secret_key(std::string_view raw) {
  if (raw.size() < 5) return false;
  if (raw.size() > 64) return is_verification_secret_key(graph_index::normalise_key(raw));
  char buf[64];
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '-') c = '_';
    buf[i] = c;
  }
  return is_verification_secret_key(std::string_view(buf, raw.size()));
}

std::string pass_key_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  NextOfTwo next(s, ':', '=');
  NextOfTwo line_break(s, '\n', '\r');
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = next.at_or_after(pos);
    if (sep >= s.size()) {
      out.append(s.substr(pos));
      return out;
    }
    // The key may begin before `pos`; it never reaches back past an earlier separator or a
    // line break, so the walks back do not overlap.
    std::size_t k = sep;
    while (k > 0 && graph_index::is_key_char(s[k - 1])) --k;
    const std::string_view key = s.substr(k, sep - k);
    auto redact = [&](std::size_t first, std::size_t last) {
      out.append(s.substr(pos, first - pos));
      out += kRedactionMarker;
      pos = last;
    };
    if (!key.empty() && secret_key(key)) {
      std::size_t v = sep + 1;
      while (v < s.size()) {
        const auto [cp, len] = decode_at(s, v);
        if (cp != '"' && cp != '\'' && !is_unicode_space(cp)) break;
        v += len;
      }
      const std::size_t end = line_break.at_or_after(v);
      if (end > v) {
        redact(v, end);
        continue;
      }
    } else if (key.empty() && s[sep] == ':') {
      if (const auto quoted = graph_index::quoted_key_before(s, sep);
          quoted && secret_key(*quoted)) {
        const auto [first, last] = graph_index::json_member_value_span(s, sep, is_verification_boundary);
        if (last > first) {
          redact(first, last);
          continue;
        }
      }
    } else if (s[sep] == ':') {
      if (const auto span = url_password_span(s, sep, k)) {
        redact(span->first, span->second);
        continue;
      }
    }
    out.append(s.substr(pos, sep + 1 - pos));
    pos = sep + 1;
  }
}

}  // namespace

bool is_verification_boundary(char32_t c) noexcept {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';':
      return true;
    default:
      return is_unicode_space(c);
  }
}

bool is_verification_secret_key(std::string_view k) {
  // Every name on the list is at least five bytes long; most keys in command output are not.
  if (k.size() < 5) return false;
  static constexpr std::string_view kParts[] = {"authorization", "password", "passwd",       "secret",
                                                "credential",    "api_key",  "apikey",       "private_key",
                                                "access_token",  "refresh_token"};
  for (auto part : kParts)
    if (k.find(part) != std::string_view::npos) return true;
  return k.size() >= 5 && k.ends_with("token");
}

std::size_t token_len_until_verification_boundary(std::string_view text) noexcept {
  return graph_index::boundary_token_end(text, 0, is_verification_boundary);
}

std::string redact_verification_output(std::string_view text) {
  if (text.empty()) return {};
  std::string s = graph_index::redact_vendor_tokens(text, is_verification_boundary);
  s = graph_index::redact_bearer_tokens(s, is_verification_boundary);
  return pass_key_values(s);
}

std::string redacted_tail(std::string_view raw_output) {
  return tail_chars(redact_verification_output(text::utf8_lossy(raw_output)));
}

}  // namespace parallel_mission
