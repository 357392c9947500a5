// The pulse reads its transcripts side by side: the result over many transcripts of many
// startups must be, startup for startup, what it is when the log names that startup alone.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <random>

#include "support/temp_home.hpp"
#include "tools/pulse.hpp"
#include "tools/usage_scan.hpp"

namespace pulse_parallel_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::TempHome;
using test_support::write_file;

constexpr std::int64_t kNow = 1781000000;

std::string iso(std::int64_t t) {
  const std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

TEST(PulseParallel, ManyTranscriptsGiveEachStartupWhatItGetsAlone) {
  ScopedEnv tz("TZ", std::string("UTC"));
  ::tzset();
  TempHome home;
  const fs::path projects = home.path() / ".claude/projects";
  std::mt19937 rng(9);
  pulse::Snapshot snapshot;
  std::vector<std::string> events;  // one log line per transcript
  const int startups = 6, files = 4 * static_cast<int>(usage::kReaderThreads) + 5;
  for (int s = 0; s < startups; ++s) snapshot.emplace_back(fmt::format("s{}", s), fmt::format("/w/s{}", s));
  const char* tools[] = {"Read", "Edit", "Bash", "Task", "Grep"};
  for (int f = 0; f < files; ++f) {
    const int s = f % startups;
    std::string out;
    std::int64_t t = kNow - 6 * 86400 + static_cast<std::int64_t>(rng() % (4 * 86400));
    const std::string cwd = fmt::format("/w/s{}", s);
    const int turns = 3 + static_cast<int>(rng() % 20);
    for (int turn = 0; turn < turns; ++turn) {
      out += json{{"type", "user"}, {"cwd", cwd}, {"timestamp", iso(t)}, {"message", {{"role", "user"}, {"content", "go"}}}}.dump() + "\n";
      const int steps = 1 + static_cast<int>(rng() % 5);
      for (int k = 0; k < steps; ++k) {
        t += 1 + static_cast<std::int64_t>(rng() % 1000);
        out += json{{"type", "assistant"}, {"cwd", cwd}, {"timestamp", iso(t)},
                    {"message", {{"content", json::array({{{"type", "tool_use"}, {"name", tools[rng() % 5]}}})},
                                 {"usage", {{"output_tokens", rng() % 900}}}}}}
                   .dump() + "\n";
        out += json{{"type", "user"}, {"timestamp", iso(t)},
                    {"message", {{"content", json::array({{{"type", "tool_result"}, {"is_error", rng() % 4 == 0},
                                                           {"content", std::string(rng() % 5000, 'x')}}})}}}}
                   .dump() + "\n";
      }
    }
    const fs::path path = projects / fmt::format("-w-s{}", s) / fmt::format("t{:02}.jsonl", f);
    write_file(path, out);
    events.push_back(json{{"event", "Stop"}, {"cwd", cwd}, {"tpath", path.string()}, {"ts", kNow - 60}}.dump());
  }
  auto run = [&](const std::vector<std::string>& lines) {
    const fs::path log = home.path() / "events.jsonl";
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(log, text);
    pulse::Options o;
    o.events_path = log;
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    auto r = pulse::usage_pulse(snapshot, {}, o);
    EXPECT_TRUE(r);
    return r ? *r : json();
  };
  const json all = run(events);
  ASSERT_EQ(all["startups"].size(), static_cast<std::size_t>(startups));
  for (int s = 0; s < startups; ++s) {
    std::vector<std::string> mine;
    for (int f = s; f < files; f += startups) mine.push_back(events[f]);
    const json alone = run(mine);
    ASSERT_EQ(alone["startups"].size(), 1u);
    const json* row = nullptr;
    for (const auto& r : all["startups"])
      if (r["startup_id"] == fmt::format("s{}", s)) row = &r;
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, alone["startups"][0]) << "startup s" << s;
    EXPECT_GT((*row)["turns_week"].get<std::uint64_t>() + (*row)["output_week"].get<std::uint64_t>(), 0u) << row->dump();
  }
  // And the same answer on every run.
  EXPECT_EQ(run(events), all);
}

}  // namespace
}  // namespace pulse_parallel_test
