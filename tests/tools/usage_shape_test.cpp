// The fast transcript readers against the JSON library's reading of the same bytes: the line
// shape (long strings checked 64 bytes at a time) and the usage scan (lines found by a search
// over the whole file, files read side by side), on varied transcripts in a temp HOME.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <random>

#include "agents/claude_transcript.hpp"
#include "agents/transcript_text.hpp"
#include "support/temp_home.hpp"
#include "tools/usage_scan.hpp"

namespace usage_shape_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempHome;
using test_support::write_file;

constexpr std::int64_t kNow = 1781000000;

// The shape as the JSON library gives it: parse, then read the members; nothing when the line
// is not one JSON value.
std::optional<summarize::LineShape> parsed_shape(std::string_view line) {
  const auto parsed = transcript_text::parse_exact(line);
  if (!parsed) return std::nullopt;
  summarize::LineShape shape;
  summarize::shape_of_value(*parsed, shape);
  return shape;
}

void expect_same(const summarize::LineShape& a, const summarize::LineShape& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.prompt, b.prompt);
  EXPECT_EQ(a.has_timestamp, b.has_timestamp);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.has_cwd, b.has_cwd);
  EXPECT_EQ(a.cwd, b.cwd);
  EXPECT_EQ(a.has_model, b.has_model);
  EXPECT_EQ(a.model, b.model);
  EXPECT_EQ(a.tool_uses, b.tool_uses);
  EXPECT_EQ(a.tool_errors, b.tool_errors);
  EXPECT_EQ(a.usage, b.usage);
  EXPECT_EQ((std::vector<std::uint64_t>{a.input, a.output, a.cache_read, a.cache_creation}),
            (std::vector<std::uint64_t>{b.input, b.output, b.cache_read, b.cache_creation}));
  EXPECT_EQ((std::vector<std::int64_t>{a.input_signed, a.output_signed, a.cache_creation_signed}),
            (std::vector<std::int64_t>{b.input_signed, b.output_signed, b.cache_creation_signed}));
}

// shape_line agrees with the parsed value: accepted exactly when the library accepts the line,
// and then with the same shape. Lines that are not UTF-8 are refused before any reader shapes
// them, so they are left out.
void check_line(const std::string& line) {
  if (!transcript_text::valid_utf8(line)) return;
  SCOPED_TRACE(line.size() > 400 ? line.substr(0, 400) + "..." : line);
  const auto reference = parsed_shape(line);
  for (bool vectors : {true, false}) {
    SCOPED_TRACE(vectors ? "vector reads" : "byte by byte");
    usage::use_vector_reads(vectors);
    summarize::LineShape fast;
    const bool ok = usage::shape_line(line, fast);
    usage::use_vector_reads(true);
    ASSERT_EQ(ok, reference.has_value());
    if (reference) expect_same(fast, *reference);
  }
}

// A string body of `n` bytes or more, with `escape` put at every offset in `at` (the offsets
// chosen around the 64-byte blocks the fast path reads).
std::string body(std::size_t n, std::string_view escape, const std::vector<std::size_t>& at) {
  std::string s;
  std::size_t next = 0;
  while (s.size() < n) {
    if (next < at.size() && s.size() == at[next]) {
      s += escape;
      ++next;
    } else {
      s += static_cast<char>('a' + s.size() % 26);
    }
  }
  return s;
}

std::string tool_result_line(const std::string& content, bool is_error = false) {
  return R"({"type":"user","timestamp":"2026-06-01T10:00:00.000Z","cwd":"/w/p","message":{"role":"user","content":[{"tool_use_id":"t1","type":"tool_result","content":")" +
         content + R"(")" + (is_error ? R"(,"is_error":true)" : "") + "}]}}";
}

TEST(UsageShape, LongStringsWithEscapesAtEveryBlockEdgeReadAsTheLibraryReadsThem) {
  // Escapes, valid and not, at and around the edges of the 64-byte blocks a string is read in
  // (its body starts at a different offset of each block as the prefix before it grows).
  const std::vector<std::string> escapes = {
      R"(\")", R"(\\)", R"(\/)", R"(\n)", R"(\t)", R"(\b)", R"(\f)", R"(\r)", R"(\u00e9)", R"(\uD83D\uDE00)",
      R"(\\\")", R"(\\\\)", R"(\")" R"(\")", "\xED\x95\x9C",  // a raw Korean letter
      // Not allowed: an unknown escape, short or bad hex digits, surrogate halves alone or in
      // the wrong order, a raw control character, a raw one escaped, a backslash at the end.
      R"(\x)", R"(\u12)", R"(\u12G4)", R"(\uD83D)", R"(\uDE00)", R"(\uDE00\uD83D)", R"(\uD83Dx)", "\x01",
      "\\\t", "\x1f"};
  std::size_t cases = 0;
  for (const auto& escape : escapes) {
    for (std::size_t pad = 0; pad < 4; ++pad) {
      for (std::size_t at : {0, 1, 31, 32, 55, 56, 57, 58, 61, 62, 63, 64, 65, 127, 128, 190, 191}) {
        const std::string prefix(pad, 'p');
        check_line(tool_result_line(prefix + body(300, escape, {at})));
        check_line(tool_result_line(prefix + body(300, escape, {at, at + escape.size(), at + 70})));
        // The string ends right after the escape, and inside the last 64 bytes.
        check_line(tool_result_line(prefix + body(at, "", {}) + escape));
        cases += 3;
      }
    }
  }
  // Runs of backslashes crossing a block edge: even runs leave the quote closing, odd ones
  // escape it.
  for (std::size_t run = 1; run <= 7; ++run)
    for (std::size_t at = 55; at <= 66; ++at) {
      std::string s = body(at, "", {}) + std::string(run, '\\');
      if (run % 2) s += 'n';
      check_line(tool_result_line(s + body(80, "", {})));
      check_line(tool_result_line(body(at, "", {}) + std::string(run, '\\')));  // odd: the quote is escaped
      ++cases;
    }
  EXPECT_GT(cases, 1000u);
}

TEST(UsageShape, TornMutatedAndOddLinesReadAsTheLibraryReadsThem) {
  const std::string content = body(700, R"(\"q\" \n \u00e9 \\)", {10, 70, 130, 200, 333, 500, 640});
  std::vector<std::string> seeds = {
      tool_result_line(content, true),
      tool_result_line(content),
      R"({"parentUuid":"u-1","cwd":"/home/dev/svc","message":{"id":"msg_1","model":"claude-opus-4-1","content":[{"type":"text","text":")" +
          content + R"("},{"type":"tool_use","id":"toolu_1","name":"Edit","input":{"file_path":"/a","new_string":")" +
          content + R"("}}],"usage":{"input_tokens":12,"cache_creation_input_tokens":3000,"cache_read_input_tokens":40000,"output_tokens":900}},"requestId":"req_1","type":"assistant","timestamp":"2026-06-01T10:00:01.250Z"})",
      R"({"type":"user","message":{"role":"user","content":"Please fix )" + content + R"("},"timestamp":"2026-06-01T10:00:00Z"})",
      // A leading byte-order mark, white space, a NUL after the value, duplicate members.
      "\xEF\xBB\xBF" R"( { "type" : "assistant" , "message" : { "model" : "a" , "model" : "b" , "usage" : { "output_tokens" : 1 } } } )",
      R"({"type":"assistant","message":{"usage":{"output_tokens":5}}})" + std::string(1, '\0') + "garbage",
      R"({"type":"assistant","message":{"usage":{"output_tokens":1e999}}})",
      R"({"type":"assistant","message":{"usage":{"output_tokens":123456789012345678901234567890}}})",
      R"([1,2,{"usage":3}])",
  };
  // Deeper than the scanner follows: the parsed road answers.
  std::string deep = R"({"type":"assistant","message":{"usage":{"output_tokens":2},"content":[)";
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  seeds.push_back(deep + "]}}");
  // A line far longer than a read chunk.
  seeds.push_back(tool_result_line(body(600 * 1024, R"(\n)", {1000, 300000, 599990})));

  for (const auto& seed : seeds) {
    check_line(seed);
    // Torn at every point of its first 2,000 bytes and at a few later ones, as a line being
    // written is when the reader comes by.
    for (std::size_t cut = 0; cut < std::min<std::size_t>(seed.size(), 2000); cut += cut < 200 ? 1 : 7)
      check_line(seed.substr(0, cut));
    for (std::size_t cut : {seed.size() / 2, seed.size() - 70, seed.size() - 1})
      if (cut < seed.size()) check_line(seed.substr(0, cut));
  }
  const std::vector<std::string> fragments = {"\"", "\\", "{", "}", "[", "]", ",", ":", " ", "0", "-", "true",
                                              "\\u", "\\uD800", "\\\"", "\"tool_use\"", "\"is_error\":true,", "\x02"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string line = seeds[rng() % 4];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (line.size() + 1);
      if (rng() % 2) line.insert(at, fragments[rng() % fragments.size()]);
      else line.erase(std::min(at, line.size() - 1), 1 + rng() % 2);
    }
    check_line(line);
  }
}

// ---- the usage scan against the line-by-line reading of the JSON library ----------------------

// The week's transcripts read one file after the other, each line split out, filtered, parsed by
// the library and counted: what the scan must give, event for event.
usage::TranscriptScan reference_scan(const std::vector<usage::RecentFile>& files, std::uint64_t budget) {
  usage::TranscriptScan scan;
  std::unordered_map<std::string, std::uint32_t> index;
  auto id = [&](const std::string& name) {
    auto [it, added] = index.try_emplace(name, static_cast<std::uint32_t>(scan.names.size()));
    if (added) scan.names.push_back(name);
    return it->second;
  };
  const std::uint32_t unknown = id("?");
  for (const auto& file : files) {
    if (scan.bytes_read > budget) break;
    const std::uint32_t folder = id(usage::folder_project_name(file.path));
    std::vector<usage::UsageEvent> events;
    auto read = transcript_text::read_utf8_file(file.path);
    if (!read) continue;
    std::string_view rest = *read;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find("\"usage\"") == std::string_view::npos) continue;
      const auto shape = parsed_shape(line);
      if (!shape || !shape->usage || !shape->has_timestamp) continue;
      const __int128 sum = static_cast<__int128>(shape->input_signed) + shape->output_signed + shape->cache_creation_signed;
      if (sum < 1) continue;
      const auto ms = transcript_text::parse_rfc3339_ms(shape->timestamp);
      if (!ms) continue;
      usage::UsageEvent e;
      e.time = *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
      e.tokens = sum > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(sum);
      e.project = shape->has_cwd ? id(usage::project_from_cwd(shape->cwd)) : folder;
      e.model = shape->has_model ? id(usage::model_name(shape->model)) : unknown;
      events.push_back(e);
    }
    scan.events.insert(scan.events.end(), events.begin(), events.end());
    scan.bytes_read += read->size();
    ++scan.files_read;
  }
  return scan;
}

std::string iso(std::int64_t t, int ms) {
  const std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms);
}

// A varied week of transcripts: messages repeated over several lines with one message and
// request id, lines without model, cwd, timestamp or usage counts, non-ASCII names and texts,
// several models and days, huge tool results, torn last lines, a file that is not UTF-8.
struct World {
  TempHome home;
  fs::path root = home.path() / ".claude/projects";
  std::vector<usage::RecentFile> files;

  explicit World(std::uint32_t seed) {
    std::mt19937 rng(seed);
    const char* models[] = {"claude-sonnet-4-5", "claude-opus-4-1", "claude-", "gpt-5", "claude-haiku-4-5-20251001"};
    const char* cwds[] = {"/home/dev/shop", "/home/dev/shop/", "/home/dev/가게", "/", "", "relative"};
    for (int f = 0; f < 40; ++f) {
      const fs::path path = root / fmt::format("-home-dev-{}", f % 7 == 0 ? "가게" : fmt::format("p{}", f % 5)) /
                            fmt::format("s{:03}.jsonl", f);
      std::string out;
      std::int64_t t = kNow - 8 * 86400 + static_cast<std::int64_t>(rng() % (8 * 86400));
      const int lines = 20 + static_cast<int>(rng() % 100);
      for (int l = 0; l < lines; ++l) {
        t += static_cast<std::int64_t>(rng() % 600);
        json line = {{"type", rng() % 4 ? "assistant" : "user"}, {"requestId", fmt::format("req_{}", l / 3)}};
        if (rng() % 10) line["timestamp"] = iso(t, static_cast<int>(rng() % 1000));
        else if (rng() % 2) line["timestamp"] = "yesterday";
        if (rng() % 3) line["cwd"] = cwds[rng() % std::size(cwds)];
        json message = {{"id", fmt::format("msg_{}", l / 3)}};
        if (rng() % 6) message["model"] = models[rng() % std::size(models)];
        json counts = json::object();
        for (const char* key : {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
          if (rng() % 5) counts[key] = static_cast<int>(rng() % 3000) - (rng() % 40 == 0 ? 5000 : 0);
        if (rng() % 8) message["usage"] = counts;
        const std::size_t text = rng() % 150 == 0 ? 300000 + rng() % 100000 : rng() % 1000;
        std::string words;
        while (words.size() < text) words += "total \"q\" \\ 한글 é\n\t";
        message["content"] = json::array({{{"type", "text"}, {"text", words}}});
        line["message"] = message;
        out += line.dump() + (rng() % 15 == 0 ? "\r\n" : "\n");
      }
      if (f % 6 == 0) out += R"({"type":"assistant","timestamp":")" + iso(t, 0) + R"(","message":{"usage":{"output_tokens":7)";
      if (f == 13) out += "\xC3\x28\n";  // not UTF-8: the file counts nothing
      write_file(path, out);
      timeval tv[2] = {{static_cast<time_t>(kNow - f * 60), 0}, {static_cast<time_t>(kNow - f * 60), 0}};
      ::utimes(path.c_str(), tv);
    }
    files = usage::collect_recent(root, kNow - usage::kWeekSeconds);
    usage::sort_newest_first(files);
  }
};

void expect_same_scan(const usage::TranscriptScan& got, const usage::TranscriptScan& want) {
  EXPECT_EQ(got.files_read, want.files_read);
  EXPECT_EQ(got.bytes_read, want.bytes_read);
  EXPECT_EQ(got.names, want.names);
  ASSERT_EQ(got.events.size(), want.events.size());
  for (std::size_t i = 0; i < got.events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.events[i].time, want.events[i].time);
    EXPECT_EQ(got.events[i].tokens, want.events[i].tokens);
    EXPECT_EQ(got.events[i].project, want.events[i].project);
    EXPECT_EQ(got.events[i].model, want.events[i].model);
  }
}

TEST(UsageScanParallel, EventsNamesAndBytesEqualTheLibrarysLineByLineReading) {
  for (std::uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    World w(seed);
    ASSERT_GT(w.files.size(), 30u);
    std::uint64_t total = 0;
    for (const auto& f : w.files) total += fs::file_size(f.path);
    // Budgets that stop the reading at several files, and none; one reader and several.
    for (std::uint64_t budget : {std::uint64_t{0}, total / 5, total / 2, UINT64_MAX}) {
      const auto want = reference_scan(w.files, budget);
      for (std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(fmt::format("budget {} threads {}", budget, threads));
        expect_same_scan(usage::scan_transcripts(w.files, {.budget = budget, .threads = threads}), want);
      }
      usage::use_vector_reads(false);  // the search for usage lines byte by byte too
      expect_same_scan(usage::scan_transcripts(w.files, {.budget = budget, .threads = 2}), want);
      usage::use_vector_reads(true);
    }
    // And the breakdown the command answers.
    const auto want = reference_scan(w.files, usage::kReadBudget);
    EXPECT_EQ(usage::claude_breakdown_at(w.root, kNow), usage::breakdown_of(want, kNow));
  }
}

TEST(UsageScanParallel, ReadLinesHandsOutEveryLineOnceAcrossChunkEdges) {
  TempHome home;
  const fs::path path = home.path() / "lines.jsonl";
  std::string content;
  std::vector<std::string> lines;
  std::mt19937 rng(5);
  // Lengths around the reader's chunk of 256 KiB and beyond it.
  for (std::size_t len : {0, 1, 262143, 262144, 262145, 10, 700000, 3, 262144 * 2 + 1}) {
    std::string line(len, 'a');
    for (auto& c : line) c = static_cast<char>('a' + rng() % 26);
    lines.push_back(line);
    content += line + (rng() % 2 ? "\r\n" : "\n");
  }
  content += "tail without newline";
  lines.push_back("tail without newline");
  write_file(path, content);
  usage::ReadBuffer buffer;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass reuses the grown buffer
    std::vector<std::string> seen;
    auto read = usage::read_text_lines(path, [&](std::string_view l) { seen.emplace_back(l); }, true, &buffer);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, content.size());
    EXPECT_EQ(seen, lines);
  }
}

}  // namespace

// ---- hook-event lines --------------------------------------------------------------------------

namespace {

// What the pulse read from an event line through the JSON library: its parse, "ts" as a double,
// the texts, and the fallback keys taken only when the first key is absent.
struct EventRead {
  bool counted = false;
  double ts = 0;
  std::optional<std::string> cwd, tpath, event;
  bool operator==(const EventRead&) const = default;
};

std::optional<std::string> text_of(const json& v, std::string_view key) {
  const std::string* s = transcript_text::str_member(v, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

EventRead by_library(std::string_view line) {
  EventRead r;
  const json v = json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return r;
  const json* ts = transcript_text::member(v, "ts");
  if (!ts || !ts->is_number()) return r;
  r.counted = true;
  r.ts = ts->get<double>();
  r.cwd = text_of(v, "cwd");
  r.tpath = v.contains("tpath") ? text_of(v, "tpath") : text_of(v, "transcript_path");
  r.event = v.contains("event") ? text_of(v, "event") : text_of(v, "hook_event_name");
  return r;
}

EventRead by_scanner(std::string_view line) {
  EventRead r;
  usage::EventShape e;
  if (!usage::event_shape(line, e) || !e.object || !e.ts) return r;
  r.counted = true;
  r.ts = *e.ts;
  r.cwd = e.cwd.value;
  r.tpath = e.tpath.present ? e.tpath.value : e.transcript_path.value;
  r.event = e.event.present ? e.event.value : e.hook_event_name.value;
  return r;
}

TEST(UsageEventShape, EventLinesReadAsTheLibraryReadsThem) {
  std::vector<std::string> seeds = {
      R"({"pane":"p","event":"Stop","cwd":"/home/dev/shop","tpath":"/h/.claude/projects/-a/s.jsonl","ts":1781000000})",
      R"({"hook_event_name":"Notification","cwd":"/w/가게","transcript_path":"/t.jsonl","ts":1781000000.75})",
      R"({"event":null,"hook_event_name":"Notification","tpath":7,"transcript_path":"/t.jsonl","ts":-0})",
      R"({"ts":"1781000000","cwd":"/w"})",
      R"({"ts":1e3,"ts":12345678901234567890123,"cwd":1,"cwd":"/w/b","event":"A","event":"Notification"})",
      R"({"ts":9007199254740993,"cwd":"/w\u0041\ud83d\ude00","tpath":"\"q\""})",
      "\xEF\xBB\xBF" R"( {"ts" : 1 , "cwd" : "/w" } )",
      R"({"ts":1})" + std::string(1, '\0') + "tail",
      R"({"ts":1,"cwd":"/w"})" + std::string(1, '\0') + "\xff\xfe",  // not UTF-8 past the end
      R"({"ts":1,"cwd":"/w\u0000"})" + std::string(1, '\0') + "\xff",
      R"([{"ts":1}])",
      R"({"ts":1e999})",
      R"({"ts":1,"cwd":"/w"} x)",
      "{\"ts\":1,\"cwd\":\"\xff\"}",
  };
  std::string deep = R"({"ts":5,"cwd":"/d","x":)";
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  seeds.push_back(deep + "}");
  for (const auto& line : seeds) {
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_EQ(by_scanner(line), by_library(line));
    for (std::size_t cut = 0; cut < std::min<std::size_t>(line.size(), 200); ++cut)
      EXPECT_EQ(by_scanner(line.substr(0, cut)), by_library(line.substr(0, cut)));
  }
  const std::vector<std::string> fragments = {"\"", "\\", "{", "}", "[", "]", ",", ":", " ", "0", "-", ".5",
                                              "e7", "null", "\"ts\":2,", "\"tpath\":\"/x\",", "\\u00e9", "\x03"};
  std::mt19937 rng(3);
  for (int round = 0; round < 4000; ++round) {
    std::string line = seeds[rng() % 6];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (line.size() + 1);
      if (rng() % 2) line.insert(at, fragments[rng() % fragments.size()]);
      else line.erase(std::min(at, line.size() - 1), 1 + rng() % 2);
    }
    SCOPED_TRACE(line);
    EXPECT_EQ(by_scanner(line), by_library(line));
  }
}

}  // namespace
}  // namespace usage_shape_test
