// The shared transcript walk, budget and filter of the plan estimate and the token breakdown,
// and the line scanner's extra fields, against real files in a temp HOME.
#include "tools/usage_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <random>

#include "agents/claude_transcript.hpp"
#include "agents/transcript_text.hpp"
#include "support/temp_home.hpp"

namespace usage_scan_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempHome;
using test_support::write_file;

constexpr std::int64_t kNow = 1781000000;  // a fixed "now", in Unix seconds

std::string iso(std::int64_t t) {
  const std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// One assistant line with usage.
std::string usage_line(std::int64_t t, int input, int output, int creation,
                       std::optional<std::string> model = "claude-sonnet-4",
                       std::optional<std::string> cwd = std::nullopt, int cache_read = 999) {
  json line = {{"type", "assistant"}, {"timestamp", iso(t)}};
  if (cwd) line["cwd"] = *cwd;
  json message = {{"usage", {{"input_tokens", input}, {"output_tokens", output},
                             {"cache_creation_input_tokens", creation},
                             {"cache_read_input_tokens", cache_read}}}};
  if (model) message["model"] = *model;
  line["message"] = message;
  return line.dump() + "\n";
}

void set_mtime(const fs::path& p, std::int64_t t) {
  timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

struct Projects {
  TempHome home;
  fs::path root = home.path() / ".claude/projects";
  fs::path put(const std::string& rel, const std::string& content, std::int64_t mtime = kNow - 60) {
    const fs::path p = root / rel;
    write_file(p, content);
    set_mtime(p, mtime);
    return p;
  }
};

TEST(UsageScan, WalkKeepsRecentRegularJsonlFilesAndEndsOnLinkCycles) {
  Projects d;
  d.put("-a/one.jsonl", "x");
  d.put("-a/old.jsonl", "x", kNow - usage::kWeekSeconds - 1);
  d.put("-a/edge.jsonl", "x", kNow - usage::kWeekSeconds);  // exactly at the cut-off: kept
  d.put("-a/notes.JSONL", "x");
  d.put("-a/.jsonl", "x");
  d.put("-b/deep/er/two.jsonl", "x");
  fs::create_directory_symlink(d.root, d.root / "-b/loop");  // a cycle back to the root
  fs::create_symlink(d.root / "-a/one.jsonl", d.root / "-b/link.jsonl");
  ASSERT_EQ(::mkfifo((d.root / "-b/fifo.jsonl").c_str(), 0600), 0);
  auto files = usage::collect_recent(d.root, kNow - usage::kWeekSeconds);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.path.lexically_relative(d.root).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"-a/edge.jsonl", "-a/one.jsonl", "-b/deep/er/two.jsonl",
                                             "-b/link.jsonl"}));
  std::vector<fs::path> paths;
  usage::collect_recent_jsonl(d.root / "missing", 0, paths);
  EXPECT_TRUE(paths.empty());
}

TEST(UsageScan, BudgetStopsBeforeTheNextFileButReadsTheCrossingOneWhole) {
  Projects d;
  // Newest first: big (crosses the budget) is read whole, then nothing more.
  std::string big;
  while (big.size() <= usage::kReadBudget) big += usage_line(kNow - 100, 1, 1, 1) + std::string(4000, ' ') + "\n";
  d.put("-p/small-newest.jsonl", usage_line(kNow - 10, 1, 0, 0), kNow - 10);
  d.put("-p/big.jsonl", big, kNow - 20);
  d.put("-p/older.jsonl", usage_line(kNow - 30, 100, 0, 0), kNow - 30);
  auto scan = usage::scan_week(d.root, kNow);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->files_read, 2u);
  EXPECT_GT(scan->bytes_read, usage::kReadBudget);
  std::int64_t total = 0;
  for (const auto& e : scan->events) total += e.tokens;
  const std::size_t big_lines = std::count(big.begin(), big.end(), '\n') / 2;
  EXPECT_EQ(total, static_cast<std::int64_t>(1 + 3 * big_lines));

  // Lifted, the older file is read too.
  auto all = usage::scan_week(d.root, kNow, {.budget = UINT64_MAX});
  EXPECT_EQ(all->files_read, 3u);
}

TEST(UsageScan, AFileThatIsNotUtf8ThroughoutCountsNothing) {
  Projects d;
  d.put("-p/bad.jsonl", usage_line(kNow - 10, 5, 5, 5) + "\xff\xfe\n" + usage_line(kNow - 10, 5, 5, 5));
  d.put("-p/good.jsonl", usage_line(kNow - 10, 1, 2, 3), kNow - 100);
  auto scan = usage::scan_week(d.root, kNow);
  ASSERT_EQ(scan->events.size(), 1u);
  EXPECT_EQ(scan->events[0].tokens, 6);
  EXPECT_EQ(scan->files_read, 1u);
}

TEST(UsageScan, LinesAreFilteredParsedAndCountedAsTheEstimateReadsThem) {
  Projects d;
  std::string t;
  t += usage_line(kNow - 10, 1, 2, 3);                                   // 6 (cache reads not counted)
  t += usage_line(kNow - 10, 0, 0, 0);                                   // zero: skipped
  t += usage_line(kNow - 10, -5, 2, 1);                                  // below 1: skipped
  t += R"({"type":"assistant","timestamp":"2026-06-09T00:00:00+09:00","message":{"usage":{"input_tokens":7}}})" "\n";
  t += R"({"type":"assistant","message":{"usage":{"input_tokens":7}}})" "\n";         // no timestamp
  t += R"({"type":"assistant","timestamp":"yesterday","message":{"usage":{"input_tokens":7}}})" "\n";
  t += R"({"type":"assistant","timestamp":"2026-06-09T00:00:00Z","usage":{"input_tokens":7}})" "\n";  // not under message
  t += R"({"type":"assistant","timestamp":"2026-06-09T00:00:00Z","message":{"usage":{"input_tokens":1.5,"output_tokens":"3","cache_creation_input_tokens":18446744073709551615}}})" "\n";
  t += R"({"type":"assistant","timestamp":"2026-06-09T00:00:00Z","message":{"usage":{"input_tokens":2}})" "\n";  // cut off
  // A line the scanner does not follow is parsed instead.
  t += R"({"type":"assistant","timestamp":"2026-06-09T00:00:00Z","deep":)" + std::string(300, '[') +
       std::string(300, ']') + R"(,"message":{"usage":{"input_tokens":11}}})" "\n";
  d.put("-p/s.jsonl", t);
  auto scan = usage::scan_week(d.root, kNow);
  ASSERT_TRUE(scan);
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& e : scan->events) got.emplace_back(e.time, e.tokens);
  const std::int64_t offset_time = 1780930800;  // 2026-06-09T00:00:00+09:00
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                     {kNow - 10, 6}, {offset_time, 7}, {offset_time + 32400, 11}}));
}

TEST(UsageScan, EstimateFollowsTheFiveHourPeak) {
  auto ev = [](std::int64_t t, std::int64_t tokens) { return usage::UsageEvent{t, tokens, 0, 0}; };
  struct Case {
    const char* name;
    std::vector<usage::UsageEvent> events;
    std::int64_t t5, t7, peak;
    double percent;
  };
  const std::vector<Case> cases = {
      {"three hours and two days ago", {ev(kNow - 2 * 86400, 4000), ev(kNow - 3 * 3600, 1000)}, 1000, 5000, 4000, 25},
      {"18000 s apart share a window", {ev(kNow - 40000, 10), ev(kNow - 40000 + 18000, 20)}, 0, 30, 30, 0},
      {"18001 s apart do not", {ev(kNow - 40001, 10), ev(kNow - 40001 + 18001, 20)}, 0, 30, 20, 0},
      {"the busiest five hours are now", {ev(kNow - 100, 50), ev(kNow - 90000, 10)}, 50, 60, 50, 100},
      {"a month old event raises the peak only", {ev(kNow - 30 * 86400, 300), ev(kNow - 60, 100)}, 100, 100, 300, 33},
      {"halves round away from zero", {ev(kNow - 60, 1), ev(kNow - 86400, 8)}, 1, 9, 8, 13},
      {"unsorted input", {ev(kNow - 60, 5), ev(kNow - 86400, 3), ev(kNow - 86300, 3)}, 5, 11, 6, 83},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = usage::estimate(c.events, kNow);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->five_hour, c.t5);
    EXPECT_EQ(e->week, c.t7);
    EXPECT_EQ(e->peak, c.peak);
    EXPECT_EQ(e->percent, c.percent);
  }
  EXPECT_FALSE(usage::estimate({}, kNow));
}

TEST(UsageBreakdown, NamesProjectsAndModels) {
  EXPECT_EQ(usage::project_from_cwd("/Users/x/code/app/"), "app");
  EXPECT_EQ(usage::project_from_cwd("app"), "app");
  EXPECT_EQ(usage::project_from_cwd("/"), "");
  EXPECT_EQ(usage::folder_project_name("/p/-Users-x-code-app/s.jsonl"), "app");
  EXPECT_EQ(usage::folder_project_name("/p/-Users-x-code-app--/s.jsonl"), "app");
  EXPECT_EQ(usage::folder_project_name("/p/---/s.jsonl"), "?");
  EXPECT_EQ(usage::folder_project_name("s.jsonl"), "?");
  EXPECT_EQ(usage::folder_project_name("/p/\xff-x\xfe/s.jsonl"), "?");
  EXPECT_EQ(usage::model_name("claude-sonnet-4"), "sonnet-4");
  EXPECT_EQ(usage::model_name("claude-"), "");
  EXPECT_EQ(usage::model_name("claude"), "claude");
  EXPECT_EQ(usage::model_name("gpt-5"), "gpt-5");
}

TEST(UsageBreakdown, TalliesTheWeekByProjectAndModel) {
  Projects d;
  d.put("-Users-x-code-app/a.jsonl",
        usage_line(kNow - 100, 10, 0, 0, "claude-sonnet-4", "/Users/x/code/app/") +
            usage_line(kNow - 100, 5, 0, 0, "claude-opus-4") +             // folder name: app
            usage_line(kNow - 100, 1, 0, 0, std::nullopt) +                // model "?"
            usage_line(kNow - 8 * 86400, 1000, 0, 0) +                     // before the week
            usage_line(kNow - usage::kWeekSeconds, 2, 0, 0, "claude-"));  // exactly at the start
  d.put("---/b.jsonl", usage_line(kNow - 100, 3, 0, 0, "o3"));
  const json got = usage::claude_breakdown_at(d.root, kNow);
  EXPECT_EQ(got, json::parse(R"({"window_days":7,
      "projects":[{"name":"app","tokens":18},{"name":"?","tokens":3}],
      "models":[{"name":"sonnet-4","tokens":10},{"name":"opus-4","tokens":5},{"name":"o3","tokens":3},
                {"name":"","tokens":2},{"name":"?","tokens":1}]})"));

  // Seven projects: the six largest, largest first.
  Projects seven;
  std::string lines;
  for (int i = 1; i <= 7; ++i) lines += usage_line(kNow - 100, i * 10, 0, 0, "m" + std::to_string(i), "/w/p" + std::to_string(i));
  seven.put("-w/s.jsonl", lines);
  const json top = usage::claude_breakdown_at(seven.root, kNow);
  ASSERT_EQ(top["projects"].size(), 6u);
  EXPECT_EQ(top["projects"][0], (json{{"name", "p7"}, {"tokens", 70}}));
  EXPECT_EQ(top["projects"][5], (json{{"name", "p2"}, {"tokens", 20}}));
  EXPECT_EQ(top["models"].size(), 5u);

  // Only week-old events, or nothing modified in the week: null.
  Projects stale;
  stale.put("-w/s.jsonl", usage_line(kNow - 8 * 86400, 5, 5, 5));
  EXPECT_TRUE(usage::claude_breakdown_at(stale.root, kNow).is_null());
  stale.put("-w/s.jsonl", usage_line(kNow - 100, 5, 5, 5), kNow - 8 * 86400);
  EXPECT_TRUE(usage::claude_breakdown_at(stale.root, kNow).is_null());
  EXPECT_TRUE(usage::claude_breakdown_at(stale.root, -1).is_null());
}

TEST(UsageBreakdown, CommandBodyReadsTheHomeProjects) {
  TempHome home;
  EXPECT_TRUE(usage::compute_claude_breakdown().is_null());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  write_file(home.path() / ".claude/projects/-h-dev-shop/s.jsonl", usage_line(now - 60, 4, 5, 6));
  EXPECT_EQ(usage::compute_claude_breakdown()["projects"], json::parse(R"([{"name":"shop","tokens":15}])"));
}

// The scanner's new fields agree with the parsed line on mutated transcript lines.
TEST(LineScannerFields, AgreeWithTheParsedValue) {
  std::vector<std::string> seeds = {
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00Z","cwd":"/w/a","message":{"model":"claude-x","content":[{"type":"tool_use","name":"Read"},{"type":"tool_use"},{"type":"tool_use","name":7},{"type":"text","text":"hi"}],"usage":{"input_tokens":-3,"output_tokens":9223372036854775808,"cache_creation_input_tokens":5}}})",
      R"({"type":"user","timestamp":"t","message":{"content":[{"type":"tool_result","is_error":true},{"type":"tool_result","is_error":"true"},{"is_error":true,"type":"tool_result","is_error":false},{"type":"tool_result","is_error":true}]}})",
      R"({"cwd":1,"cwd":"/w/b","timestamp":"a","timestamp":null,"message":{"model":"m","model":3,"content":[{"type":"tool_use","name":"Bash"}],"content":"x"}})",
      R"({"type":"assistant","message":{"model":"m"},"message":[1]})",
      R"({"type":"assistant","message":{"usage":{"input_tokens":-9223372036854775808,"output_tokens":-0,"cache_creation_input_tokens":1e3}}})",
  };
  const std::vector<std::string> fragments = {"\"", "{", "}", "[", "]", ",", ":", " ", "0", "-", "true", "false",
                                              "\"tool_use\"", "\"name\":\"Edit\",", "\"is_error\":true,",
                                              "\"cwd\":\"/x\",", "\"model\":\"claude-y\",", "\\u0041"};
  std::mt19937 rng(7);
  int compared = 0;
  for (int round = 0; round < 12000; ++round) {
    std::string line = seeds[rng() % seeds.size()];
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (line.size() + 1);
      if (rng() % 2) line.insert(at, fragments[rng() % fragments.size()]);
      else line.erase(std::min(at, line.size() - 1), 1 + rng() % 2);
    }
    if (!transcript_text::valid_utf8(line)) continue;
    SCOPED_TRACE(line);
    summarize::LineShape scanned, reference;
    const auto parsed = transcript_text::parse_exact(line);
    ASSERT_EQ(summarize::scan_line(line, scanned) == summarize::ScanResult::Shape, parsed.has_value());
    if (!parsed) continue;
    ++compared;
    summarize::shape_of_value(*parsed, reference);
    EXPECT_EQ(scanned.has_timestamp, reference.has_timestamp);
    EXPECT_EQ(scanned.timestamp, reference.timestamp);
    EXPECT_EQ(scanned.has_cwd, reference.has_cwd);
    EXPECT_EQ(scanned.cwd, reference.cwd);
    EXPECT_EQ(scanned.has_model, reference.has_model);
    EXPECT_EQ(scanned.model, reference.model);
    EXPECT_EQ(scanned.tool_uses, reference.tool_uses);
    EXPECT_EQ(scanned.tool_errors, reference.tool_errors);
    EXPECT_EQ(scanned.usage, reference.usage);
    EXPECT_EQ(std::vector<std::int64_t>({scanned.input_signed, scanned.output_signed, scanned.cache_creation_signed}),
              std::vector<std::int64_t>({reference.input_signed, reference.output_signed, reference.cache_creation_signed}));
    EXPECT_EQ(scanned.output, reference.output);
    EXPECT_EQ(scanned.prompt, reference.prompt);
  }
  EXPECT_GT(compared, 2000);
}

}  // namespace
}  // namespace usage_scan_test
