/*
 * Reads line-based text files, cuts and caps UTF-8 text, parses timestamps and JSON, keeps a
 * bounded window of recent messages, and finds and ranks candidate files. File readers check UTF-8
 * before handing text on; the character helpers then count lead bytes only and rely on that
 * validity. JSON lookups return pointers that are null when the key or type does not fit, so a
 * lookup can feed the timestamp conversion directly. File selection runs in steps: collect paths,
 * compute a cutoff, drop candidates before it, then order the rest, where the ordering relies on
 * the dropping having been done with the same cutoff.
 */
#include "agents/transcript_text.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "graph/graph_index.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace transcript_text {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Matches bytes of the form 10xxxxxx, which never begin a UTF-8 character, so skipping them leaves
// one byte per character.
bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Hands out the complete lines of `buf[0, end)` and returns where the unfinished rest begins.
// `stop` is set when the sink asked to stop or the line limit was reached.
std::expected<std::size_t, std::string> drain_lines(std::string_view buf, const LineSink& sink,
                                                    std::size_t& lines_left, bool& stop) {
  std::size_t start = 0;
  while (start < buf.size()) {
    const void* nl = std::memchr(buf.data() + start, '\n', buf.size() - start);
    if (!nl) break;
    const auto pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
    std::string_view line = buf.substr(start, pos - start);
    start = pos + 1;
    // Checked per complete line: a character split between two reads is whole again by now, and a
    // newline byte never occurs inside a multi-byte character.
    if (!valid_utf8(line)) return std::unexpected(std::string(kNotUtf8));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A limit of 0 means unlimited, so the counter is tested before it is decremented; otherwise
    // it would wrap. With a limit of 2, the second line brings it to 0 and stops.
    if (!sink(line) || (lines_left != 0 && --lines_left == 0)) {
      stop = true;
      return start;
    }
  }
  return start;
}

}  // namespace

// Lines passed to the sink are views into a buffer that is reused, so they are valid only during
// the call. Lines before a read or encoding error have already been delivered when the error is
// returned.
std::expected<void, std::string> for_each_line(const fs::path& path, const LineSink& sink,
                                               ReadOptions options) {
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(paths::os_error(errno));
  const std::size_t chunk = options.chunk == 0 ? 8192 : options.chunk;
  std::size_t lines_left = options.max_lines;
  std::string buf;
  std::size_t filled = 0;  // bytes of buf in use; [0, filled) is the unfinished line so far
  bool stop = false;
  for (;;) {
    // The buffer grows only when a line outlasts it: with a chunk of 8192 and 100 bytes carried
    // over, it becomes 8292 so that a full read still fits.
    if (buf.size() < filled + chunk) buf.resize(filled + chunk);
    const ssize_t n = ::read(fd.get(), buf.data() + filled, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(paths::os_error(errno));
    }
    if (n == 0) break;
    const std::size_t scan_from = filled;
    filled += static_cast<std::size_t>(n);
    // Only the newly read bytes can hold a line end; the carried part had none.
    const void* nl = std::memchr(buf.data() + scan_from, '\n', filled - scan_from);
    if (!nl) continue;
    auto rest = drain_lines(std::string_view(buf.data(), filled), sink, lines_left, stop);
    if (!rest) return std::unexpected(std::move(rest.error()));
    // Stopping early counts as success, and the bytes left in the buffer are not validated.
    if (stop) return {};
    // Moves the unfinished line to the front; source and target may overlap, hence memmove. With
    // 10 bytes filled and a rest starting at 7, 3 bytes remain.
    std::memmove(buf.data(), buf.data() + *rest, filled - *rest);
    filled -= *rest;
  }
  // A last line without a newline is still delivered, with any trailing carriage return kept. The
  // sink's answer no longer matters here.
  if (filled > 0) {
    std::string_view line(buf.data(), filled);
    if (!valid_utf8(line)) return std::unexpected(std::string(kNotUtf8));
    sink(line);
  }
  return {};
}

std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(paths::os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(paths::os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Validated once over the whole content, since a read may end in the middle of a character.
  if (!valid_utf8(out)) return std::unexpected(std::string(kNotUtf8));
  return out;
}

// Splits like the file reader but without a UTF-8 check or line limit. A final newline adds no
// empty line: "a\n\nb\n" yields "a", "" and "b".
void for_each_line_of(std::string_view text, const LineSink& sink) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!sink(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool valid_utf8(std::string_view s) noexcept { return text::is_valid_utf8(s); }

std::string_view trim(std::string_view s) noexcept { return graph_index::trim_unicode_space(s); }

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) n += !is_continuation(c);
  return n;
}

// Cuts just before the lead byte of character n + 1, so no character is split: two characters of
// "héllo" are the 3 bytes of "hé". Shorter text comes back whole.
std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string_view last_chars(std::string_view s, std::size_t n) noexcept {
  // Needed because the loop compares after incrementing and would never match 0, returning the
  // whole text instead of an empty view.
  if (n == 0) return s.substr(s.size());
  std::size_t seen = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (++seen == n) return s.substr(i);
  }
  return s;
}

std::string lossy_excerpt(std::string_view bytes, std::size_t n) {
  // Only the head can reach the excerpt: four bytes per character at most, plus the bytes a
  // replaced sequence may swallow.
  const std::string text = text::utf8_lossy(bytes.substr(0, std::min(bytes.size(), n * 4 + 4)));
  return std::string(first_chars(text, n));
}

// The limit covers the kept text only; the blank line and marker come on top. The marker is a
// format string that can show the original character count.
std::string cap_chars(std::string text, std::size_t limit, std::string_view marker) {
  if (text.size() <= limit) return text;  // bytes bound characters from above
  const std::size_t count = char_count(text);
  if (count <= limit) return text;
  std::string out(first_chars(text, limit));
  out += "\n\n";
  out += fmt::format(fmt::runtime(marker), count);
  return out;
}

// Looks for the last opener first, then the nearest closer after it. With "[" and "]", "a [b] c [
// d ]" gives "d"; if the last opener is unclosed, the result is empty even when an earlier block
// is complete.
std::optional<std::string_view> last_block(std::string_view text, std::string_view open,
                                           std::string_view close) noexcept {
  const auto start = text.rfind(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(start + open.size());
  const auto end = after.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return trim(after.substr(0, end));
}

// ---------------------------------------------------------------------------------------------

namespace {

// Checks the range itself, so callers may pass a position near the end; out is written only on
// success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) noexcept {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the counted year.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes y = -1, giving era -1 and year
  // 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) noexcept {
  int year, month, day, hour, minute, second;
  // The shortest accepted form, "1970-01-01T00:00:00Z", has 20 characters, which also makes the
  // fixed indexes below valid.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > kDays[month - 1] + (month == 2 && leap(year))) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;  // 60: a leap second
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t from = i;
    int taken = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the third are consumed but dropped, so ".1239" is 123 ms; the padding below
      // turns ".5" into 500.
      if (taken < 3) {
        millis = millis * 10 + (s[i] - '0');
        ++taken;
      }
      ++i;
    }
    if (i == from) return std::nullopt;
    for (; taken < 3; ++taken) millis *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted later to reach UTC: 02:00:00.5+02:00 on 1970-01-01 gives 7200 -
    // 7200 = 0 seconds, hence 500 ms.
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month),
                                            static_cast<unsigned>(day));
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  return secs * 1000 + millis;
}

// Accepts a null pointer, so the result of member can be passed unchecked. Times before 1970 are
// refused because the result is unsigned.
std::optional<std::uint64_t> epoch_ms(const json* value) noexcept {
  if (!value || !value->is_string()) return std::nullopt;
  const auto ms = parse_rfc3339_ms(value->get_ref<const std::string&>());
  if (!ms || *ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

// ---------------------------------------------------------------------------------------------

std::optional<json> parse_exact(std::string_view s) {
  json v = json::parse(s.begin(), s.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::expected<json, std::string> parse_exact_or_error(std::string_view s) {
  try {
    return json::parse(s.begin(), s.end());
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Non-strict parsing ends after the first complete value, so text following it is ignored, whereas
// parse_exact rejects it.
std::optional<json> parse_first(std::string_view s) {
  json out;
  nlohmann::detail::json_sax_dom_parser<json> sax(out, false);
  const bool ok = json::sax_parse(s.begin(), s.end(), &sax, json::input_format_t::json, false);
  if (!ok || out.is_discarded()) return std::nullopt;
  return out;
}

// The pointer refers into v and lasts only as long as that element does.
const json* member(const json& v, std::string_view key) noexcept {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* str_member(const json& v, std::string_view key) noexcept {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// ---------------------------------------------------------------------------------------------

json Message::to_json() const {
  json out = {{"role", assistant ? "assistant" : "user"},
              {"text", text},
              {"tools", tools},
              {"ts", ts}};
  if (assistant) {
    out["summary"] = summary;
    out["decisions"] = decisions;
  }
  return out;
}

void MessageWindow::push(Message m) {
  ++total_;
  if (ring_.size() < kMaxMessages) {
    ring_.push_back(std::move(m));
    return;
  }
  // Once full, head_ marks the oldest slot, which is overwritten before head_ advances. With room
  // for 3 and head_ starting at 0, pushing a to e leaves d, e, c with head_ at 2, read back as c,
  // d, e.
  ring_[head_] = std::move(m);
  head_ = (head_ + 1) % kMaxMessages;
}

// Returns oldest first. The pointers refer to ring slots, so a later push can invalidate them or
// change what they show.
std::vector<const Message*> MessageWindow::messages() const {
  std::vector<const Message*> out;
  out.reserve(ring_.size());
  for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(&ring_[(head_ + i) % ring_.size()]);
  return out;
}

json MessageWindow::result() const {
  json list = json::array();
  for (const Message* m : messages()) list.push_back(m->to_json());
  // The total also counts messages already overwritten, so it can exceed the length of the list.
  return {{"messages", std::move(list)},
          {"truncated", total_ > kMaxMessages},
          {"total", total_}};
}

std::optional<fs::path> home_dir() {
  // An empty HOME is treated as unset and falls through to the user database.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// Follows symbolic links. A failed stat yields 0, which compares as older than any file modified
// after 1970.
std::int64_t mtime_ns(const fs::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

namespace {

void collect_into(const fs::path& folder, const std::function<bool(const std::string&)>& wanted,
                  std::vector<fs::path>& out, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  // Device and inode identify a folder however it is reached, so symbolic link loops end and a
  // folder linked twice is listed once. A folder that cannot be examined is skipped silently.
  if (::stat(folder.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    std::error_code kind_ec;
    if (fs::is_directory(entry, kind_ec))
      collect_into(entry, wanted, out, seen);
    else if (wanted(entry.filename().string()))
      out.push_back(entry);
  }
}

}  // namespace

void collect_files(const fs::path& folder, const std::function<bool(const std::string&)>& wanted,
                   std::vector<fs::path>& out) {
  std::set<std::pair<dev_t, ino_t>> seen;
  collect_into(folder, wanted, out, seen);
}

// Clamps at 0 instead of wrapping: 1000 with tolerance 300 gives 700, 5 with tolerance 10 gives 0.
std::uint64_t cutoff_ms(std::uint64_t since, std::uint64_t tolerance) noexcept {
  return since > tolerance ? since - tolerance : 0;
}

void keep_started_since(std::vector<Candidate>& candidates, std::uint64_t cutoff) {
  std::erase_if(candidates, [&](const Candidate& c) {
    if (c.start_ms) return *c.start_ms < cutoff;
    // Without a known start, the last write stands in: a file last written before the cutoff
    // cannot have started after it. The cutoff is scaled from milliseconds to nanoseconds.
    return c.mtime_ns < static_cast<std::int64_t>(cutoff) * 1000000;
  });
}

void order_candidates(std::vector<Candidate>& candidates, std::optional<std::uint64_t> cutoff) {
  if (cutoff) {
    // Every start left is at or after the cutoff, so the nearest start is the smallest.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                       // Known starts go first; past this test both candidates have a start or
                       // neither does, which makes the dereferences below valid. With cutoff 100,
                       // starts 120, none, 105 become 105, 120, none.
                       if (a.start_ms.has_value() != b.start_ms.has_value())
                         return a.start_ms.has_value();
                       if (a.start_ms && *a.start_ms != *b.start_ms) return *a.start_ms < *b.start_ms;
                       return a.mtime_ns > b.mtime_ns;
                     });
  } else {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime_ns > b.mtime_ns; });
  }
}

}  // namespace transcript_text
