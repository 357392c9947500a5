// Claims: the <tv-verify> blocks, their payloads, claim identity and the repository root.
#include "agents/verify.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "support/hashing.hpp"
#include "support/strict_json.hpp"

namespace verify {
namespace {

using json = nlohmann::json;

// Tags are matched byte for byte, so a tag in other letter case or with an attribute opens no
// block.
constexpr std::string_view kOpenTag = "<tv-verify>";
constexpr std::string_view kCloseTag = "</tv-verify>";
// ASCII white space only: a no-break space around a payload is not stripped and reaches the JSON
// decoder with it.
constexpr std::string_view kSpace = " \t\n\v\f\r";
// Deeper payloads are not claims; the bound keeps a hostile block cheap.
constexpr std::size_t kMaxDepth = 64;

// Must name every key that read_claim looks up. A key added there but not here could be repeated
// in a payload without being refused.
bool is_claim_key(std::string_view k) {
  return k == "id" || k == "claim" || k == "kind" || k == "verify" || k == "expect" || k == "cwd";
}

// The first JSON value of the text, refusing absurd nesting and a known top-level key given
// twice (unknown keys are ignored, repeated or not).
std::expected<json, std::string> first_value(std::string_view text) {
  strict_json::Options options;
  options.max_depth = kMaxDepth;
  options.first_value_only = true;
  options.unique_key = [](const strict_json::Path& path, std::string_view key) {
    // An empty path means the top level, so an "id" nested inside some other value does not count
    // as a repeat of the claim's own "id".
    return path.empty() && is_claim_key(key);
  };
  auto doc = strict_json::decode(text, options);
  if (!doc) {
    // Only a repeated key gets its own message; every other decoding error, whatever its kind,
    // reads as "not JSON".
    if (doc.error().kind == strict_json::Error::Kind::Duplicate)
      return std::unexpected(std::string("payload repeats a key"));
    return std::unexpected(std::string("payload is not JSON"));
  }
  return std::move(doc->value);
}

// A key present with null is a wrong type here, not a missing field. An empty string is accepted.
std::expected<std::string, std::string> required_string(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`", key));
  return it->get<std::string>();
}

}  // namespace

// Works byte by byte and passes bytes from 0x80 up unchanged, so multi-byte UTF-8 characters come
// out intact.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test
    // below; the cast keeps them out of the escapes.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

// Matching is exact, so "Test" gives Other; read_claim keeps the written word in kind_text.
ClaimKind parse_kind(std::string_view text) {
  if (text == "test") return ClaimKind::Test;
  if (text == "build") return ClaimKind::Build;
  if (text == "lint") return ClaimKind::Lint;
  if (text == "file") return ClaimKind::File;
  if (text == "status") return ClaimKind::Status;
  if (text == "cmd") return ClaimKind::Cmd;
  return ClaimKind::Other;
}

// The order of the checks decides which message a bad object gets. Unknown keys are refused first,
// then "file" selects the file checks, and only without it is "exit" considered.
std::expected<Expect, std::string> read_expect(const json& v) {
  if (!v.is_object()) return std::unexpected(std::string("expect must be a JSON object"));
  // nlohmann's objects iterate in sorted key order, as the rule asks.
  for (const auto& [k, _] : v.items())
    if (k != "exit" && k != "file" && k != "exists" && k != "contains" && k != "stdout_contains")
      return std::unexpected(fmt::format("unknown expect field {}", quote_text(k)));
  // These test for the key alone, so "exists": null counts as given and fails later on its type.
  const bool has_exit = v.contains("exit"), has_file = v.contains("file");
  const bool has_exists = v.contains("exists"), has_contains = v.contains("contains");
  if (has_file) {
    if (has_exit) return std::unexpected(std::string("expect mixes `exit` and `file` checks"));
    const auto& file = v.at("file");
    if (!file.is_string()) return std::unexpected(std::string("expect.file must be a string"));
    if (has_exists && has_contains)
      return std::unexpected(
          std::string("expect has both `exists` and `contains` — use exactly one file check"));
    if (has_exists) {
      const auto& e = v.at("exists");
      if (!e.is_boolean()) return std::unexpected(std::string("expect.exists must be a bool"));
      return ExpectFileExists{file.get<std::string>(), e.get<bool>()};
    }
    if (has_contains) {
      const auto& c = v.at("contains");
      if (!c.is_string()) return std::unexpected(std::string("expect.contains must be a string"));
      return ExpectFileContains{file.get<std::string>(), c.get<std::string>()};
    }
    return std::unexpected(std::string("file expect needs `exists` or `contains`"));
  }
  if (has_exit) {
    if (has_exists || has_contains)
      return std::unexpected(std::string("expect mixes exit and file fields"));
    const auto& e = v.at("exit");
    std::optional<std::int64_t> n;
    // nlohmann's is_number_integer is also true for unsigned values, hence the second test. A
    // fraction such as 1.0 matches neither branch and leaves n empty, which is refused below.
    if (e.is_number_integer() && !e.is_number_unsigned()) {
      n = e.get<std::int64_t>();
    } else if (e.is_number_unsigned()) {
      const auto u = e.get<std::uint64_t>();
      // The bound is checked before the cast: 18446744073709551615 would otherwise turn into -1
      // and pass the range test below.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        n = static_cast<std::int64_t>(u);
    }
    if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
        *n > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(std::string("expect.exit must be an i32"));
    ExpectExit out{static_cast<std::int32_t>(*n), std::nullopt};
    // Unlike the file fields, a null stdout_contains is treated as absent.
    if (const auto it = v.find("stdout_contains"); it != v.end() && !it->is_null()) {
      if (!it->is_string())
        return std::unexpected(std::string("expect.stdout_contains must be a string"));
      out.stdout_contains = it->get<std::string>();
    }
    return out;
  }
  // Reached when neither "file" nor "exit" is given, as with {} or {"exists": true}.
  return std::unexpected(std::string("expect matches no known variant"));
}

// Fields are checked in a fixed order and the first problem is returned. The verify text is only
// stored here; whether it may run is for check_command to decide.
std::expected<VerifyClaim, std::string> read_claim(std::string_view payload) {
  auto value = first_value(payload);
  if (!value) return std::unexpected(value.error());
  const json& o = *value;
  if (!o.is_object()) return std::unexpected(std::string("payload is not a JSON object"));
  VerifyClaim c;
  auto id = required_string(o, "id");
  if (!id) return std::unexpected(id.error());
  auto claim = required_string(o, "claim");
  if (!claim) return std::unexpected(claim.error());
  auto kind = required_string(o, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto verify_text = required_string(o, "verify");
  if (!verify_text) return std::unexpected(verify_text.error());
  const auto expect_it = o.find("expect");
  if (expect_it == o.end()) return std::unexpected(std::string("missing field `expect`"));
  auto expect = read_expect(*expect_it);
  if (!expect) return std::unexpected(expect.error());
  if (const auto it = o.find("cwd"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `cwd`"));
    c.cwd = it->get<std::string>();
  }
  c.id = std::move(*id);
  c.claim = std::move(*claim);
  // Must come before the next line, which moves the text out of kind.
  c.kind = parse_kind(*kind);
  c.kind_text = std::move(*kind);
  c.verify = std::move(*verify_text);
  c.expect = std::move(*expect);
  return c;
}

// Scans forward for an opening tag, then for the first closing tag after it. A second opening tag
// before that closing tag is therefore part of the payload and starts no block of its own.
std::vector<VerifyClaim> extract_verify_claims(std::string_view text) {
  std::vector<VerifyClaim> out;
  std::size_t from = 0;
  for (;;) {
    const auto open = text.find(kOpenTag, from);
    if (open == std::string_view::npos) break;
    const auto start = open + kOpenTag.size();
    const auto close = text.find(kCloseTag, start);
    const auto end = close == std::string_view::npos ? text.size() : close;
    std::string_view payload = text.substr(start, end - start);
    const auto b = payload.find_first_not_of(kSpace);
    payload = b == std::string_view::npos ? std::string_view{} : payload.substr(b);
    // For a blank payload find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
    // empty and is skipped.
    payload = payload.substr(0, payload.find_last_not_of(kSpace) + 1);
    if (!payload.empty())
      if (auto claim = read_claim(payload)) out.push_back(std::move(*claim));
    // Resumes at the closing tag, which cannot match as an opening one. After an unclosed block
    // this is the end of the text, so the next search finds nothing and the loop ends.
    from = end;
  }
  return out;
}

// Runs of "-" inside the result are not merged: "A: b" becomes "a--b".
std::string slug(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      s += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      s += static_cast<char>(c - 'A' + 'a');
    } else {
      s += '-';
      // One "-" per character: skip the continuation bytes of a multi-byte sequence.
      if (c >= 0xC0)
        while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80)
          ++i;
    }
  }
  const auto b = s.find_first_not_of('-');
  if (b == std::string::npos) return "x";
  // With "--ab-", b is 2 and the last kept index is 3, so the length is 3 - 2 + 1 = 2.
  return s.substr(b, s.find_last_not_of('-') - b + 1);
}

// The terminator, the zero keys and the width are all part of claim identity; changing one changes
// the claim keys.
std::string short_hash(std::string_view text) {
  hashing::SipHasher13 h(0, 0);
  h.write(text);
  h.write_u8(0xFF);
  // Zero-padding keeps the width at eight digits: low bits 0xABC give "00000abc".
  return fmt::format("{:08x}", static_cast<std::uint32_t>(h.finish() & 0xFFFFFFFFu));
}

// Only the id and the command count: the same id with another command is a new key, while a change
// to just the expectation, kind or cwd keeps the old one. Id "Run Tests" with command "abc" gives
// "run-tests-895a251d".
std::string claim_key(const VerifyClaim& claim) {
  return slug(claim.id) + "-" + short_hash(claim.verify);
}

std::filesystem::path resolve_repo_root(const std::filesystem::path& folder) {
  std::error_code ec;
  // A relative folder needs the absolute form, or the climb would run out of parents too early.
  // Normalizing is textual, so ".." goes without following links, and the ancestors tried are
  // those of the written path.
  std::filesystem::path dir = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) dir = folder;
  if (!dir.has_filename() && dir != dir.root_path())
    dir = dir.parent_path();  // "/a/b/" keeps an empty last element
  for (;;) {
    const auto probe = dir / ".git";
    std::error_code sec;
    const auto st = std::filesystem::status(probe, sec);  // follows links: broken ones fail
    // A regular file counts because git worktrees and submodules have a ".git" file in place of a
    // folder.
    if (!sec && (std::filesystem::is_directory(st) || std::filesystem::is_regular_file(st)))
      return dir;
    const auto parent = dir.parent_path();
    // The root directory is its own parent, which ends the climb; the empty case ends it for a
    // path that stayed relative.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  // Returns the argument as it was given, not its normalized form.
  return folder;
}

}  // namespace verify
