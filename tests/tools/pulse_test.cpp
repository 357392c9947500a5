// The activity pulse over a small world: a hook-event log, Claude Code transcripts in a temp
// HOME and change nodes, under a fixed TZ and an injected clock.
#include "tools/pulse.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <future>

#include "support/temp_home.hpp"

namespace pulse_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::TempHome;
using test_support::write_file;

constexpr std::int64_t kNow = 1781000000;  // 2026-06-09 19:13:20 in UTC+9

// TZ for the life of the object; tzset so the C library reads it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
  ~ScopedTz() { ::tzset(); }

 private:
  ScopedEnv env_;
};

std::string ts_line(const json& j) { return j.dump() + "\n"; }

pulse::Options at_now(const fs::path& log) {
  pulse::Options o;
  o.events_path = log;
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  return o;
}

const json* startup(const json& result, const std::string& id) {
  for (const auto& s : result["startups"])
    if (s["startup_id"] == id) return &s;
  return nullptr;
}

TEST(PulseAttribute, LongestGrantedFolderWins) {
  const pulse::Snapshot snap = {{"outer", "/w"}, {"b", "/w/b"}, {"b2", "/w/b"}, {"c", "/w/bc"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/w/b/c", "b"}, {"/w/b", "b"}, {"/w/bc", "c"}, {"/w/bcd", "outer"}, {"/w/x", "outer"},
      {"/w", "outer"}, {"/wx", "unassigned"}, {"", "unassigned"}, {"/w/b/", "b"},
  };
  for (const auto& [cwd, want] : cases) EXPECT_EQ(pulse::attribute(cwd, snap), want) << cwd;
  EXPECT_EQ(pulse::attribute("/w/b", {}), "unassigned");
}

TEST(PulseDays, LocalDatesFromSecondsAndRfc3339) {
  {
    ScopedTz tz("KST-9");
    EXPECT_EQ(pulse::day_from_epoch(static_cast<double>(kNow)), "2026-06-09");
    EXPECT_EQ(pulse::day_from_epoch(-1.5), "1970-01-01");  // truncated toward zero: 09:00 local
    EXPECT_EQ(pulse::day_from_epoch(1e300), std::nullopt);
    EXPECT_EQ(pulse::day_from_iso("2026-06-08T16:00:00Z"), "2026-06-09");
    EXPECT_EQ(pulse::day_from_iso("2026-06-09T00:30:00+09:00"), "2026-06-09");
    EXPECT_EQ(pulse::day_from_iso("2026-06-09T00:30:00+10:00"), "2026-06-08");
    EXPECT_EQ(pulse::day_from_iso("2026-06-09"), std::nullopt);
    EXPECT_EQ(pulse::day_from_iso("yesterday"), std::nullopt);
  }
  // Across both daylight-saving changes, against the C library second by second.
  ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
  const std::int64_t start = 1767225600;  // 2026-01-01T00:00:00Z
  for (std::int64_t t = start; t < start + 366 * 86400; t += 599) {
    std::time_t tt = t;
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char want[16];
    std::strftime(want, sizeof want, "%Y-%m-%d", &tm);
    ASSERT_EQ(pulse::day_from_epoch(static_cast<double>(t)), want) << t;
  }
  EXPECT_EQ(pulse::day_from_iso("2026-03-09T03:59:59Z"), "2026-03-08");
  EXPECT_EQ(pulse::day_from_iso("2026-03-09T04:00:00Z"), "2026-03-09");
}

TEST(Pulse, NoLogAndNoNodes) {
  ScopedTz tz("KST-9");
  TempHome home;
  auto r = pulse::usage_pulse({}, {}, at_now(home.path() / "none.jsonl"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"generated_day":"2026-06-09","block_history_since":null,"startups":[]})"));
}

struct World {
  ScopedTz tz{"KST-9"};
  TempHome home;
  fs::path projects = home.path() / ".claude/projects";
  fs::path log = home.path() / "session-events.jsonl";
  std::string events;
  void event(const json& j) { events += ts_line(j); }
  fs::path transcript(const std::string& rel, const std::string& lines) {
    write_file(projects / rel, lines);
    return projects / rel;
  }
};

TEST(Pulse, CountsTheWeekFromTheLogTranscriptsAndCommits) {
  World w;
  const std::string T1 = w.transcript("-w-acme/s1.jsonl",
      ts_line({{"type", "assistant"}, {"cwd", "/w/acme"}, {"timestamp", "2026-06-09T09:00:00Z"},
               {"message", {{"content", {{{"type", "tool_use"}, {"name", "Read"}}}}, {"usage", {{"output_tokens", 10}}}}}}) +
      ts_line({{"type", "user"}, {"timestamp", "2026-06-09T09:01:00Z"}, {"message", {{"content", "fix it"}}}}) +
      ts_line({{"type", "assistant"}, {"timestamp", "2026-06-08T16:00:00Z"},  // 01:00 local, today
               {"message", {{"content", {{{"type", "tool_use"}, {"name", "Edit"}}, {{"type", "tool_use"}, {"name", "Task"}},
                                         {{"type", "tool_use"}, {"name", "Bash"}}, {{"type", "tool_use"}}}},
                            {"usage", {{"output_tokens", 100}}}}}}) +
      ts_line({{"type", "user"}, {"timestamp", "2026-06-09T09:02:00Z"},
               {"message", {{"content", {{{"type", "tool_result"}, {"is_error", true}}, {{"type", "tool_result"}, {"is_error", true}},
                                         {{"type", "tool_result"}, {"is_error", false}}}}}}}) +
      ts_line({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", "undated"}}}}, {"usage", {{"output_tokens", 999}}}}}}) +
      ts_line({{"type", "user"}, {"timestamp", "2026-06-09T09:03:00Z"}, {"message", {{"content", {{{"type", "text"}, {"text", "next"}}}}}}}) +
      ts_line({{"type", "assistant"}, {"timestamp", "2026-06-09T09:04:00Z"},
               {"message", {{"content", {{{"type", "tool_use"}, {"name", "Grep"}}}}, {"usage", {{"output_tokens", 50}}}}}}) +
      ts_line({{"type", "assistant"}, {"timestamp", "2026-06-09T09:05:00Z"}, {"message", {{"usage", {{"output_tokens", -5}}}}}}) +
      ts_line({{"type", "user"}, {"timestamp", "2026-06-08T09:00:00Z"}, {"message", {{"content", "yesterday"}}}}) +
      ts_line({{"type", "assistant"}, {"message", {{"content", json::array()}}}}) + "\n" + "{broken\n" +
      ts_line({{"type", "user"}, {"timestamp", "2026-06-06T09:00:00Z"},
               {"message", {{"content", {{{"type", "tool_result"}, {"is_error", true}}}}}}})).string();
  const std::string stale = w.transcript("-w-acme/stale.jsonl",
      ts_line({{"type", "assistant"}, {"cwd", "/w/acme"}, {"timestamp", "2026-06-09T09:00:00Z"},
               {"message", {{"usage", {{"output_tokens", 1000}}}}}})).string();
  const std::string delta = w.transcript("-w-delta/d.jsonl",
      ts_line({{"type", "assistant"}, {"cwd", "/w/delta"}, {"message", {{"usage", {{"output_tokens", 5}}}}}})).string();
  std::string late_cwd;
  for (int i = 0; i < 8; ++i) late_cwd += i % 2 ? "\n" : "nope\n";
  late_cwd += ts_line({{"type", "assistant"}, {"cwd", "/w/delta"}, {"timestamp", "2026-06-09T09:00:00Z"},
                       {"message", {{"usage", {{"output_tokens", 7}}}}}});
  const std::string late = w.transcript("-w-delta/late.jsonl", late_cwd).string();
  const fs::path fifo = w.projects / "-w-acme/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path outside = w.home.path() / "outside/x.jsonl";
  write_file(outside, ts_line({{"type", "assistant"}, {"cwd", "/w/acme"}, {"timestamp", "2026-06-09T09:00:00Z"},
                               {"message", {{"usage", {{"output_tokens", 777}}}}}}));

  const double now = kNow;
  w.event({{"pane", "p1"}, {"event", "UserPromptSubmit"}, {"cwd", "/w/acme/src"}, {"tpath", T1}, {"ts", now - 3600}});
  w.event({{"event", "Notification"}, {"cwd", "/w/acme"}, {"ts", now - 10 * 86400}});
  w.event({{"pane", "p"}, {"hook_event_name", "Notification"}, {"cwd", "/w/acme"}, {"transcript_path", T1}, {"ts", now - 7200}});
  w.event({{"event", "notification"}, {"cwd", "/w/acme"}, {"ts", now - 60}});
  w.event({{"event", "Stop"}, {"cwd", ""}, {"ts", now - 60.5}});
  w.event({{"event", "Stop"}, {"cwd", "/w/acmex"}, {"ts", now - 60}});
  w.event({{"event", "Stop"}, {"cwd", "/w/acme"}, {"ts", "123"}});
  w.events += "not json\n\xff\xfe\n";
  w.event({{"event", "Stop"}, {"cwd", "/w/acme"}, {"tpath", stale}, {"ts", now - 1296001}});
  w.event({{"event", "Stop"}, {"cwd", "/w/acme"}, {"tpath", fifo.string()}, {"ts", now - 100}});
  w.event({{"event", "Stop"}, {"cwd", "/w/acme"}, {"tpath", outside.string()}, {"ts", now - 100}});
  w.event({{"event", "Stop"}, {"cwd", "/w/acme"}, {"tpath", delta}, {"ts", now - 100}});
  w.event({{"event", "Stop"}, {"cwd", "/w/acme/beta"}, {"tpath", late}, {"ts", now - 100}});
  w.event({{"event", "Stop"}, {"cwd", "/w/acme/beta/deep"}, {"ts", now - 86400}});
  write_file(w.log, w.events);

  const pulse::Snapshot snap = {{"acme", "/w/acme"}, {"beta", "/w/acme/beta"}, {"delta", "/w/delta"}};
  const std::vector<json> nodes = {
      {{"node_type", "change"}, {"startup_id", "acme"}, {"evidence", {{"occurred_at", "2026-06-09T09:30:00Z"}}}},
      {{"node_type", "change"}, {"startup_id", "gamma"}, {"evidence", {{"occurred_at", "2026-06-10T09:00:00Z"}}}},
      {{"node_type", "issue"}, {"startup_id", "acme"}, {"evidence", {{"occurred_at", "2026-06-09T09:30:00Z"}}}},
      {{"node_type", "change"}, {"startup_id", ""}, {"evidence", {{"occurred_at", "2026-06-09T09:30:00Z"}}}},
      {{"node_type", "change"}, {"startup_id", "acme"}, {"evidence", {{"occurred_at", "someday"}}}},
  };
  auto got = std::async(std::launch::async, [&] { return pulse::usage_pulse(snap, nodes, at_now(w.log)); });
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << "a FIFO named in the log must not hang the pulse";
  const auto r = got.get();
  ASSERT_TRUE(r) << r.error();
  SCOPED_TRACE(r->dump(1));
  EXPECT_EQ((*r)["generated_day"], "2026-06-09");
  EXPECT_EQ((*r)["block_history_since"], "2026-05-25");
  std::vector<std::string> order;
  for (const auto& s : (*r)["startups"]) order.push_back(s["startup_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"acme", "beta", "delta", "gamma", "unassigned"}));

  const json& acme = *startup(*r, "acme");
  EXPECT_EQ(acme["output_week"], 160);
  EXPECT_EQ(acme["turns_week"], 3);
  EXPECT_EQ(acme["blocks_week"], 1);
  EXPECT_EQ(acme["tool_errors_week"], 3);
  EXPECT_EQ(acme["commits_week"], 1);
  EXPECT_EQ(acme["tool_explore"], 2);
  EXPECT_EQ(acme["tool_produce"], 2);
  EXPECT_EQ(acme["tool_other"], 2);
  EXPECT_EQ(acme["active_days_14"], 3);
  EXPECT_EQ(acme["days_since_active"], 0);
  EXPECT_EQ(acme["steps_recent"], 1.7);
  EXPECT_EQ(acme["steps_baseline"], 1.7);
  ASSERT_EQ(acme["daily"].size(), 14u);
  EXPECT_EQ(acme["daily"][0]["day"], "2026-05-27");
  EXPECT_EQ(acme["daily"][3], json::parse(R"({"day":"2026-05-30","output":0,"turns":0,"commits":0,"blocks":1,"active":true})"));
  EXPECT_EQ(acme["daily"][10], json::parse(R"({"day":"2026-06-06","output":0,"turns":0,"commits":0,"blocks":0,"active":false})"))
      << "a day with only a tool error is not active";
  EXPECT_EQ(acme["daily"][12], json::parse(R"({"day":"2026-06-08","output":0,"turns":1,"commits":0,"blocks":0,"active":true})"));
  EXPECT_EQ(acme["daily"][13], json::parse(R"({"day":"2026-06-09","output":160,"turns":2,"commits":1,"blocks":1,"active":true})"));

  const json& beta = *startup(*r, "beta");
  EXPECT_EQ(beta["output_week"], 7) << "a cwd past the first 8 lines does not decide the startup";
  EXPECT_EQ(beta["days_since_active"], 0);

  const json& d = *startup(*r, "delta");
  EXPECT_EQ(d["output_week"], 0);
  EXPECT_TRUE(d["days_since_active"].is_null());
  EXPECT_EQ(d["active_days_14"], 0);
  EXPECT_EQ(d["steps_baseline"], 0.0);
  for (const auto& day : d["daily"]) EXPECT_EQ(day["active"], false);

  const json& gamma = *startup(*r, "gamma");
  EXPECT_EQ(gamma["days_since_active"], -1);
  EXPECT_EQ(gamma["commits_week"], 0);

  const json& unassigned = *startup(*r, "unassigned");
  EXPECT_EQ(unassigned["active_days_14"], 1);
  EXPECT_EQ(unassigned["days_since_active"], 0);
}

TEST(Pulse, StepMeansRoundHalvesAwayFromZero) {
  World w;
  auto turn = [](int steps, const char* day) {
    std::string t = ts_line({{"type", "user"}, {"message", {{"content", "go"}}}});
    for (int i = 0; i < steps; ++i)
      t += ts_line({{"type", "assistant"}, {"timestamp", std::string(day) + "T03:00:00Z"}, {"message", {{"content", "x"}}}});
    return t;
  };
  const std::string a = w.transcript("-w-a/a.jsonl", turn(1, "2026-06-09") + turn(1, "2026-06-09") +
                                                         turn(1, "2026-06-09") + turn(2, "2026-06-01")).string();
  const std::string b = w.transcript("-w-b/b.jsonl", turn(1, "2026-06-09") + turn(2, "2026-06-09")).string();
  w.event({{"cwd", "/w/a"}, {"tpath", a}, {"ts", kNow}});
  w.event({{"cwd", "/w/b"}, {"tpath", b}, {"ts", kNow}});
  write_file(w.log, w.events);
  auto r = pulse::usage_pulse({{"a", "/w/a"}, {"b", "/w/b"}}, {}, at_now(w.log));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*startup(*r, "a"))["steps_baseline"], 1.3);  // 5 / 4 = 1.25
  EXPECT_EQ((*startup(*r, "a"))["steps_recent"], 1.0);    // the 2-step turn is 8 days old
  EXPECT_EQ((*startup(*r, "b"))["steps_baseline"], 1.5);
  EXPECT_EQ((*startup(*r, "b"))["turns_week"], 0) << "prompts without a timestamp count no turn";
}

}  // namespace
}  // namespace pulse_test
