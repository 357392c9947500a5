// The usage overview: Codex rollouts, the 60-second cache, Claude's credentials (file and the
// keyring seam) and the usage endpoint, played by a cpp-httplib stand-in on 127.0.0.1.
#include "tools/usage.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/temp_home.hpp"
#include "tools/usage_scan.hpp"

namespace usage_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::TempHome;
using test_support::write_file;

void set_mtime(const fs::path& p, std::int64_t t) {
  timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(PlanLabel, FirstMatchingRowWins) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"default_claude_max_20x", "pro", "Max (20x)"},
      {"default_claude_max_5x", "", "Max (5x)"},
      {"claude_pro", "max", "Pro"},
      {"", "team", "team"},
      {"", "", "—"},
      {"", "pro", "Pro"},
      {"", "max", "Max"},
      {"PRO", "enterprise", "enterprise"},  // the tier test is case-sensitive
  };
  for (const auto& [tier, sub, want] : cases) EXPECT_EQ(usage::plan_label(tier, sub), want) << tier << "/" << sub;
}

TEST(FindRateLimits, DepthFirstInKeyOrder) {
  const json v = json::parse(R"({
    "z": {"rate_limits": {"from": "z"}},
    "a": [1, {"rate_limits": null, "b": {"rate_limits": {"from": "a-deep"}}}],
    "rate_limits": 5})");
  const json* hit = usage::find_rate_limits(v);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (json{{"from", "a-deep"}}));
  EXPECT_FALSE(usage::find_rate_limits(json::parse(R"({"rate_limits":[{"x":1}],"n":null})")));
  // Nesting far deeper than any recursion could follow.
  json deep = {{"rate_limits", {{"ok", true}}}};
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  EXPECT_EQ(*usage::find_rate_limits(deep), (json{{"ok", true}}));
}

struct Rollouts {
  TempHome home;
  fs::path sessions = home.path() / ".codex/sessions";
  void put(const std::string& rel, const std::string& text, std::int64_t mtime) {
    write_file(sessions / rel, text);
    set_mtime(sessions / rel, mtime);
  }
};

TEST(CodexEntry, TakesTheLastSnapshotOfTheNewestRolloutOnly) {
  Rollouts r;
  const std::string snap_line =
      R"({"timestamp":"2026-06-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"x":1},"rate_limits":{"plan_type":"plus","primary":{"used_percent":12.5,"window_minutes":300,"resets_at":1780000000},"secondary":{"used_percent":40,"window_minutes":10080}}}})";
  const std::string nested =
      R"({"timestamp":"2026-06-02T11:00:00Z","payload":{"b":[{"c":{"rate_limits":{"plan_type":7,"primary":{"used_percent":30}}}}],"a":{"rate_limits":"not an object"}}})";
  const std::string later_untimed =
      R"({"payload":{"info":{"rate_limits":{"primary":{"used_percent":55}}}}})";

  // The newest rollout: an earlier timed snapshot, then one without a timestamp.
  r.put("2026/06/01/rollout-old.jsonl", snap_line + "\n", 1000);
  r.put("2026/06/02/rollout-new.jsonl",
        snap_line + "\n" + "{\"rate_limits\": broken\n" + R"({"msg":"rate_limits talk"})" "\n" + nested + "\n" +
            later_untimed + "\n",
        2000);
  EXPECT_EQ(usage::codex_entry_in(r.sessions),
            json::parse(R"({"plan":null,"primary":{"used_percent":55},"secondary":null,"as_of":null})"));

  // Deep snapshot with its line's timestamp.
  r.put("2026/06/03/rollout-nested.jsonl", nested + "\r\n", 3000);
  EXPECT_EQ(usage::codex_entry_in(r.sessions),
            json::parse(R"({"plan":7,"primary":{"used_percent":30},"secondary":null,"as_of":"2026-06-02T11:00:00Z"})"));

  // Newest without any snapshot: null, though older ones have one.
  r.put("2026/06/04/rollout-empty.jsonl", R"({"timestamp":"x","payload":{}})" "\n", 4000);
  EXPECT_TRUE(usage::codex_entry_in(r.sessions).is_null());

  // Newest not UTF-8 throughout: null.
  r.put("2026/06/05/rollout-bytes.jsonl", snap_line + "\n\xff\n", 5000);
  EXPECT_TRUE(usage::codex_entry_in(r.sessions).is_null());

  EXPECT_TRUE(usage::codex_entry_in(r.home.path() / "none").is_null());
  EXPECT_EQ(usage::codex_entry_in(r.home.path() / "none"), usage::codex_entry_in(r.home.path() / "none"));
}

TEST(CodexEntry, FullSnapshotShapeAndEqualTimes) {
  Rollouts r;
  r.put("a/rollout-1.jsonl",
        R"({"timestamp":"2026-06-01T10:00:00Z","rate_limits":{"plan_type":"pro","primary":{"used_percent":1},"secondary":{"used_percent":2}}})" "\n",
        1000);
  const json got = usage::codex_entry_in(r.sessions);
  EXPECT_EQ(got, json::parse(R"({"plan":"pro","primary":{"used_percent":1},"secondary":{"used_percent":2},
                                 "as_of":"2026-06-01T10:00:00Z"})"));
  EXPECT_EQ(got.dump().find("\"as_of\""), 1u) << "keys come out sorted";
}

TEST(UsageCache, KeepsAnAnswerFor59WholeSecondsThenRecomputes) {
  std::chrono::steady_clock::time_point now{};
  int computed = 0;
  usage::UsageCache cache([&] { return json{{"n", ++computed}}; }, [&] { return now; });
  EXPECT_EQ(cache.get()["n"], 1);
  now += 59s + 999ms;
  EXPECT_EQ(cache.get()["n"], 1);
  now += 1ms;  // 60 s after the computation ended
  EXPECT_EQ(cache.get()["n"], 2);
  now += 30s;
  EXPECT_EQ(cache.get()["n"], 2);
  EXPECT_EQ(computed, 2);
}

TEST(UsageCache, AFailedComputationIsTheAllNullOverviewCachedLikeAnyOther) {
  std::chrono::steady_clock::time_point now{};
  int calls = 0;
  usage::UsageCache cache(
      [&]() -> json {
        ++calls;
        throw std::runtime_error("boom");
      },
      [&] { return now; });
  EXPECT_EQ(cache.get(), usage::all_null_overview());
  EXPECT_EQ(cache.get(), usage::all_null_overview());
  EXPECT_EQ(calls, 1);
}

TEST(UsageCache, CallersFindingItStaleWaitForTheOneComputationRunning) {
  std::atomic<int> computed = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  usage::UsageCache cache([&] {
    if (++computed == 1) started.set_value();
    released.wait();
    return json{{"n", computed.load()}};
  });
  auto first = std::async(std::launch::async, [&] { return cache.get(); });
  started.get_future().wait();
  std::vector<std::future<json>> others;
  for (int i = 0; i < 4; ++i) others.push_back(std::async(std::launch::async, [&] { return cache.get(); }));
  std::this_thread::sleep_for(100ms);  // they are waiting, not computing
  EXPECT_EQ(computed, 1);
  release.set_value();
  EXPECT_EQ(first.get()["n"], 1);
  for (auto& f : others) EXPECT_EQ(f.get()["n"], 1);
  EXPECT_EQ(computed, 1);
}

// ---------------------------------------------------------------------------------------------
// Claude

constexpr const char* kToken = "sk-ant-oat01-SECRET-token-value";

std::string credentials(const std::string& token_member = std::string("\"accessToken\":\"") + kToken + "\",") {
  return R"({"claudeAiOauth":{)" + token_member +
         R"("refreshToken":"rt-secret","rateLimitTier":"default_claude_max_5x","subscriptionType":"max"}})";
}

// The usage endpoint played on 127.0.0.1.
struct Endpoint {
  enum class Mode { Ok, NoSevenDay, NoFiveHour, Error500, NotJson, Redirect, Slow };
  httplib::Server server;
  std::thread thread;
  std::atomic<Mode> mode = Mode::Ok;
  std::atomic<int> hits = 0, elsewhere = 0;
  std::string seen_auth;
  std::mutex mutex;
  int port = 0;

  Endpoint() {
    server.Get("/api/oauth/usage", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      {
        std::lock_guard lock(mutex);
        seen_auth = req.get_header_value("Authorization");
      }
      if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
        res.status = 401;
        return;
      }
      const std::string five = R"("five_hour":{"utilization":42,"resets_at":"2026-06-09T15:00:00+09:00"})";
      const std::string seven = R"("seven_day":{"utilization":7.5,"resets_at":"not a time"})";
      switch (mode.load()) {
        case Mode::Ok: res.set_content("{" + five + "," + seven + "}", "application/json"); break;
        case Mode::NoSevenDay: res.set_content("{" + five + R"(,"seven_day":null})", "application/json"); break;
        case Mode::NoFiveHour: res.set_content("{" + seven + "}", "application/json"); break;
        case Mode::Error500: res.status = 500; res.set_content("{}", "application/json"); break;
        case Mode::NotJson: res.set_content("<html>maintenance</html>", "text/html"); break;
        case Mode::Redirect:
          res.status = 302;
          res.set_header("Location", "http://127.0.0.1:" + std::to_string(port) + "/elsewhere");
          res.set_content("{" + five + "}", "application/json");
          break;
        case Mode::Slow:
          std::this_thread::sleep_for(1500ms);
          res.set_content("{" + five + "}", "application/json");
          break;
      }
    });
    server.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++elsewhere;
      res.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Endpoint() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

class ClaudeUsage : public ::testing::Test {
 protected:
  TempHome home;
  Endpoint endpoint;
  ScopedEnv api{usage::kApiUrlEnv, endpoint.url()};
  ScopedEnv config{"CLAUDE_CONFIG_DIR", std::nullopt};
  const std::chrono::system_clock::time_point now = std::chrono::sys_seconds(std::chrono::seconds(1781000000));

  void SetUp() override { usage::set_settings({}); }
  void TearDown() override {
    usage::set_keychain_reader(nullptr);
    usage::set_settings({});
  }
  fs::path credentials_file() const { return home.path() / ".claude/.credentials.json"; }
  std::string real_error() {
    auto r = usage::read_claude_real(now);
    EXPECT_FALSE(r) << r->dump();
    if (r) return {};
    EXPECT_EQ(r.error().find(kToken), std::string::npos);
    return r.error();
  }
};

TEST_F(ClaudeUsage, MeasuredFromTheEndpointWithTheFileToken) {
  write_file(credentials_file(), credentials());
  auto r = usage::read_claude_real(now);
  ASSERT_TRUE(r) << r.error();
  const json want = {
      {"plan", "Max (5x)"},
      {"estimate", false},
      {"primary", {{"used_percent", 42.0}, {"window_minutes", 300}, {"resets_at", 1780984800}}},
      {"secondary", {{"used_percent", 7.5}, {"window_minutes", 10080}, {"resets_at", nullptr}}},
      {"as_of", "2026-06-09T10:13:20Z"},
      {"note", "claude.ai 실제 사용량 (api/oauth/usage) — 토큰 0, 사용량 조회만."}};
  EXPECT_EQ(*r, want);
  EXPECT_EQ(r->dump().find(kToken), std::string::npos);

  endpoint.mode = Endpoint::Mode::NoSevenDay;
  auto no_week = usage::read_claude_real(now);
  ASSERT_TRUE(no_week) << no_week.error();
  EXPECT_TRUE((*no_week)["secondary"].is_null());

  auto s = usage::settings();
  s.web_domain = "example.test";
  usage::set_settings(s);
  EXPECT_EQ((*usage::read_claude_real(now))["note"], "example.test 실제 사용량 (api/oauth/usage) — 토큰 0, 사용량 조회만.");
}

TEST_F(ClaudeUsage, EndpointFailuresGiveThePartsMessages) {
  write_file(credentials_file(), credentials());
  endpoint.mode = Endpoint::Mode::NoFiveHour;
  EXPECT_EQ(real_error(), "shape: five_hour 필드 없음 (엔드포인트 변경?)");
  endpoint.mode = Endpoint::Mode::Error500;
  EXPECT_EQ(real_error(), "http: status 500");
  endpoint.mode = Endpoint::Mode::NotJson;
  EXPECT_EQ(real_error(), "http: 응답 JSON 파싱 실패 (line 1, column 1)");
  endpoint.mode = Endpoint::Mode::Redirect;
  EXPECT_EQ(real_error(), "http: status 302 (redirect not followed)");
  EXPECT_EQ(endpoint.elsewhere, 0) << "the bearer must not follow a redirect";

  endpoint.mode = Endpoint::Mode::Slow;
  auto s = usage::settings();
  s.request_timeout = 300ms;
  usage::set_settings(s);
  const auto start = std::chrono::steady_clock::now();
  const std::string slow = real_error();
  EXPECT_TRUE(slow.starts_with("http: ")) << slow;
  EXPECT_NE(slow.find("imed out"), std::string::npos) << slow;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST_F(ClaudeUsage, OnlyHttpsOrLoopbackHttpIsAsked) {
  write_file(credentials_file(), credentials());
  {
    ScopedEnv bad(usage::kApiUrlEnv, "http://example.com");
    EXPECT_EQ(real_error(), "http: refusing http://example.com: only https (or http to 127.0.0.1) is allowed");
  }
  {
    ScopedEnv bad(usage::kApiUrlEnv, "http://127.0.0.1.example.com");
    EXPECT_TRUE(real_error().starts_with("http: refusing"));
  }
  EXPECT_EQ(endpoint.hits, 0);
}

TEST_F(ClaudeUsage, CredentialProblemsGiveThePartsMessagesWithoutTheSecret) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no accessToken", credentials(""), "keychain: accessToken 없음"},
      {"accessToken not a string", credentials("\"accessToken\":5,"), "keychain: accessToken 없음"},
      {"claudeAiOauth not an object", R"({"claudeAiOauth":"x"})", "keychain: accessToken 없음"},
      {"no claudeAiOauth", R"({"other":{}})", "keychain: claudeAiOauth 필드 없음"},
      {"a JSON array", "[1]", "keychain: claudeAiOauth 필드 없음"},
      {"not JSON, the token quoted in the text", std::string("\n {\"claudeAiOauth\":{\"accessToken\":") + kToken + "}}",
       "keychain: JSON 파싱 실패 (line 1, column 33)"},
      {"not UTF-8", "{\"claudeAiOauth\":\"\xff\"}", "keychain: 출력이 UTF-8 아님"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(credentials_file(), c.file);
    EXPECT_EQ(real_error(), c.want);
  }
  EXPECT_EQ(endpoint.hits, 0);
}

TEST_F(ClaudeUsage, WithoutTheFileTheKeyringIsAsked) {
  // Missing file, no keyring handed in.
  const std::string refused =
      "keychain 접근 거부/없음 — 앱이 'Claude Code-credentials' 못 읽음 (동의 프롬프트 미허용?) ";
  EXPECT_EQ(real_error(), refused + "no keychain");

  // A stand-in keyring: asked for Claude Code's item with the 10 s limit.
  std::string asked;
  std::chrono::milliseconds limit{};
  usage::set_keychain_reader([&](std::string_view service, std::chrono::milliseconds timeout)
                                 -> std::expected<std::string, std::string> {
    asked = service;
    limit = timeout;
    return "  " + credentials() + "\n";
  });
  auto r = usage::read_claude_real(now);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(asked, "Claude Code-credentials");
  EXPECT_EQ(limit, 10s);
  EXPECT_EQ((*r)["plan"], "Max (5x)");

  usage::set_keychain_reader([](std::string_view, std::chrono::milliseconds)
                                 -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("  the collection is locked\n"));
  });
  EXPECT_EQ(real_error(), refused + "the collection is locked");

  // A credentials path that is not a regular file is unreadable: the keyring is asked, and
  // the file's reason is told too.
  fs::create_directories(credentials_file());
  EXPECT_EQ(real_error(), refused + "the collection is locked; .credentials.json: not a regular file");
  fs::remove(credentials_file());
  ASSERT_EQ(::mkfifo(credentials_file().c_str(), 0600), 0);  // must not hang waiting for a writer
  EXPECT_EQ(real_error(), refused + "the collection is locked; .credentials.json: not a regular file");
}

TEST_F(ClaudeUsage, ClaudeConfigDirHoldsTheCredentialsWhenSet) {
  const fs::path dir = home.path() / "elsewhere";
  write_file(dir / ".credentials.json", credentials());
  ScopedEnv config_dir("CLAUDE_CONFIG_DIR", dir.string());
  EXPECT_TRUE(usage::read_claude_real(now));
}

TEST_F(ClaudeUsage, FallsBackToTheEstimateWithTheMeasurementsMessage) {
  const fs::path projects = home.path() / ".claude/projects";
  const std::int64_t t = 1781000000;
  auto line = [](std::int64_t at, int tokens) {
    std::time_t tt = at;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return json{{"type", "assistant"}, {"timestamp", ts},
                {"message", {{"usage", {{"input_tokens", tokens}}}}}}.dump() + "\n";
  };
  write_file(projects / "-w-app/s.jsonl", line(t - 3 * 3600, 1000) + line(t - 2 * 86400, 4000));
  set_mtime(projects / "-w-app/s.jsonl", t - 60);
  auto got = usage::read_claude_usage_at(projects, now);
  ASSERT_TRUE(got);
  const json want = {
      {"estimate", true},
      {"primary", {{"used_percent", 25.0}, {"window_minutes", 300}, {"tokens", 1000}, {"resets_at", nullptr}}},
      {"secondary", {{"used_percent", nullptr}, {"window_minutes", 10080}, {"tokens", 5000}, {"resets_at", nullptr}}},
      {"as_of", "2026-06-09T10:13:20Z"},
      {"note", "추정 — 로컬 transcript 기준. 5h%는 최근 7일 최대 5시간 사용량 대비, 주간은 누적 토큰(공식 한도 미공개)."},
      {"real_error", "keychain 접근 거부/없음 — 앱이 'Claude Code-credentials' 못 읽음 (동의 프롬프트 미허용?) no keychain"}};
  EXPECT_EQ(*got, want);

  // The shape failure is carried the same way.
  write_file(credentials_file(), credentials());
  endpoint.mode = Endpoint::Mode::NoFiveHour;
  EXPECT_EQ((*usage::read_claude_usage_at(projects, now))["real_error"], "shape: five_hour 필드 없음 (엔드포인트 변경?)");

  // Only zero-token lines: null.
  write_file(projects / "-w-app/s.jsonl", line(t - 60, 0));
  set_mtime(projects / "-w-app/s.jsonl", t - 60);
  EXPECT_FALSE(usage::read_claude_usage_at(projects, now));
}

TEST_F(ClaudeUsage, OverviewHasTheThreeKeys) {
  write_file(credentials_file(), credentials());
  const json o = usage::compute_usage();
  EXPECT_TRUE(o["antigravity"].is_null());
  EXPECT_TRUE(o["codex"].is_null());
  EXPECT_EQ(o["claude"]["estimate"], false);
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(o.dump().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace usage_test
