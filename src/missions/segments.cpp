/*
 * Turns free text, record ids and repository paths into the lower-case pieces of mission graph
 * ids, and joins those pieces into node ids and edge records. The work is done by segment(), which
 * decodes UTF-8 one code point at a time, keeps ASCII letters and digits and folds other
 * characters into single dashes. Where a cut or a shared folder name could make two ids equal, a
 * 32-bit hash is added to tell them apart.
 */
#include "missions/segments.hpp"

#include <fmt/format.h>

#include "support/hashing.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

// The code point at s[i] and its length; an ill-formed byte is U+FFFD of length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
  // stray continuation byte such as 0x80 gives 0 and becomes U+FFFD below.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size() || (n > 1 && !text::is_valid_utf8(s.substr(i, n)))) {
    len = 1;
    return 0xFFFD;
  }
  len = n;
  if (n == 1) return c;
  // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. C4 B0 gives 4, then (4 << 6) | 0x30 = 0x130.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::string_view trim_dashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

std::string segment(std::string_view text, std::string_view fallback, std::size_t max_len) {
  std::string out;
  bool last_dash = false;
  auto letter = [&](char c) {
    out.push_back(c);
    last_dash = false;
  };
  auto separator = [&] {
    if (!last_dash) out.push_back('-');
    last_dash = true;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t cp = decode_at(text, i, len);
    i += len;
    if (cp < 0x80 && ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))) letter(static_cast<char>(cp));
    else if (cp >= 'A' && cp <= 'Z') letter(static_cast<char>(cp - 'A' + 'a'));
    else if (cp == 0x0130) {  // İ lower-cases to "i" and a combining dot
      letter('i');
      separator();
    } else if (cp == 0x212A) {  // KELVIN SIGN lower-cases to "k"
      letter('k');
    } else {
      separator();
    }
    // A leading dash counts toward the cut, so "-ab" with a maximum of 2 gives "a". U+0130 may add
    // two bytes in one step, but the second is a dash that the trim takes off again.
    if (out.size() >= max_len) break;
  }
  const std::string_view kept = trim_dashes(out);
  if (kept.empty()) return std::string(fallback);
  return std::string(kept);
}

}  // namespace

std::string safe_graph_segment(std::string_view text, std::string_view fallback, std::size_t max_len) {
  return segment(text, fallback, max_len);
}

std::string mission_control_slug(std::string_view text, std::string_view fallback) {
  // White space is a separator and separators at the ends are trimmed, so trimming first
  // changes nothing.
  return segment(text, fallback, std::numeric_limits<std::size_t>::max());
}

std::string record_id_segment(std::string_view id, std::string_view fallback) {
  constexpr std::size_t kMax = 96, kKept = 87;
  std::string whole = segment(id, fallback, std::numeric_limits<std::size_t>::max());
  if (whole.size() <= kMax) return whole;
  std::string_view head = std::string_view(whole).substr(0, kKept);
  while (!head.empty() && head.back() == '-') head.remove_suffix(1);
  // At most 87 + 1 + 8 = 96 bytes. The hash is taken of the raw id, not of the segment, so it also
  // tells apart ids that differ only in characters folded to dashes.
  return fmt::format("{}-{:08x}", head, static_cast<std::uint32_t>(hashing::fnv1a64(id)));
}

std::string work_item_node_id(const std::filesystem::path& repo_root, std::string_view kind_prefix,
                              std::string_view record_id, std::string_view fallback) {
  return fmt::format("mission-control/work_item/{}-{}-{}", kind_prefix, mission_control_repo_key(repo_root),
                     record_id_segment(record_id, fallback));
}

nlohmann::json mission_control_edge(std::string_view from, std::string_view kind, std::string_view to,
                                    std::string_view detail, std::string occurred_at) {
  nlohmann::json edge = nlohmann::json::object();
  edge["schema_version"] = 1;
  edge["edge_id"] = fmt::format("{}__{}__{}", from, kind, to);
  edge["startup_id"] = kMissionStartup;
  edge["from"] = from;
  edge["to"] = to;
  edge["kind"] = kind;
  edge["provenance"] = "confirmed";
  edge["evidence"] = {{"source", "veskel"}, {"detail", detail}, {"occurred_at", std::move(occurred_at)}};
  return edge;
}

std::string mission_control_repo_key(const std::filesystem::path& repo_root) {
  // The last normal component, as a trailing "/" or "." would not change the folder named.
  std::string last = "repo";
  for (const auto& part : repo_root) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    // A root or parent component drops the name before it, so "/a/.." gives "repo" and not "a".
    if (s == "/" || s == "..") last = "repo";
    else last = text::is_valid_utf8(s) ? s : "repo";
  }
  const std::string name = segment(last, "repo", 32);
  // The hash covers the whole path: /x/app and /y/app share the name part and differ here.
  const auto hash = static_cast<std::uint32_t>(hashing::fnv1a64(text::utf8_lossy(repo_root.native())));
  return fmt::format("{}-{:08x}", name, hash);
}

}  // namespace parallel_mission
