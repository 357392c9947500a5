// ai_usage, claude_breakdown and usage_pulse through the real headless program on a temp HOME,
// with the usage endpoint played on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace usage_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kToken = "sk-ant-oat01-e2e-secret";

struct Endpoint {
  httplib::Server server;
  std::thread thread;
  std::atomic<int> hits = 0;
  int port = 0;
  Endpoint() {
    server.Get("/api/oauth/usage", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
        res.status = 401;
        return;
      }
      res.set_content(R"({"five_hour":{"utilization":61.5,"resets_at":"2026-06-09T15:00:00Z"}})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Endpoint() {
    server.stop();
    thread.join();
  }
};

std::string iso_now(std::int64_t offset_s = 0) {
  const std::time_t t = std::time(nullptr) + offset_s;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

class UsageEndToEnd : public ::testing::Test {
 protected:
  Endpoint endpoint;
  test_support::PlorinProcess plorin{
      PLORIN_BINARY, {}, {{"PLORIN_CLAUDE_API_URL", "http://127.0.0.1:" + std::to_string(endpoint.port)}}};

  json invoke(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke_headless(plorin.port(), plorin.token(), json{{"cmd", cmd}, {"args", args}});
  }
};

TEST_F(UsageEndToEnd, TheThreeCommandsAnswerThroughTheShell) {
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const fs::path home = plorin.home();

  // Nothing on disk yet: the all-null overview is an answer, not an error; no breakdown.
  const json empty = invoke("claude_breakdown");
  EXPECT_EQ(empty, (json{{"ok", nullptr}})) << empty.dump();

  // A week of Claude transcripts, a Codex rollout, the credentials file, the event log.
  const fs::path repo = home / "code/shop";
  fs::create_directories(repo);
  const fs::path transcript = home / ".claude/projects/-home-code-shop/s.jsonl";
  std::string lines;
  lines += json{{"type", "user"}, {"cwd", repo.string()}, {"timestamp", iso_now(-120)},
                {"message", {{"content", "add a cart"}}}}.dump() + "\n";
  lines += json{{"type", "assistant"}, {"cwd", repo.string()}, {"timestamp", iso_now(-60)},
                {"message", {{"model", "claude-opus-4"}, {"content", {{{"type", "tool_use"}, {"name", "Edit"}}}},
                             {"usage", {{"input_tokens", 10}, {"output_tokens", 20}, {"cache_creation_input_tokens", 30}}}}}}
               .dump() + "\n";
  test_support::write_file(transcript, lines);
  test_support::write_file(home / ".codex/sessions/2026/06/09/rollout-x.jsonl",
                           R"({"timestamp":"2026-06-09T10:00:00Z","payload":{"rate_limits":{"plan_type":"plus","primary":{"used_percent":9}}}})" "\n");
  test_support::write_file(home / ".claude/.credentials.json",
                           std::string(R"({"claudeAiOauth":{"accessToken":")") + kToken +
                               R"(","rateLimitTier":"default_claude_max_20x","subscriptionType":"max"}})");
  test_support::write_file(home / ".local/share/VeskelAI/session-events.jsonl",
                           json{{"pane", "p1"}, {"event", "UserPromptSubmit"}, {"cwd", repo.string()},
                                {"tpath", transcript.string()}, {"ts", std::time(nullptr) - 30}}.dump() + "\n");

  const json usage = invoke("ai_usage");
  ASSERT_TRUE(usage.contains("ok")) << usage.dump();
  const json& o = usage["ok"];
  EXPECT_TRUE(o["antigravity"].is_null());
  EXPECT_EQ(o["codex"], json::parse(R"({"plan":"plus","primary":{"used_percent":9},"secondary":null,
                                        "as_of":"2026-06-09T10:00:00Z"})"));
  EXPECT_EQ(o["claude"]["plan"], "Max (20x)");
  EXPECT_EQ(o["claude"]["primary"]["used_percent"], 61.5);
  EXPECT_TRUE(o["claude"]["secondary"].is_null());
  EXPECT_EQ(usage.dump().find(kToken), std::string::npos);
  // A second call within the minute is the cached answer: the endpoint is not asked again.
  EXPECT_EQ(invoke("ai_usage"), usage);
  EXPECT_EQ(endpoint.hits, 1);

  EXPECT_EQ(invoke("claude_breakdown"), json::parse(R"({"ok":{"window_days":7,
      "projects":[{"name":"shop","tokens":60}],"models":[{"name":"opus-4","tokens":60}]}})"));

  ASSERT_TRUE(invoke("grant_project_path", {{"startupId", "shop"}, {"requestedPath", repo.string()}}).contains("ok"));
  const json pulse = invoke("usage_pulse");
  ASSERT_TRUE(pulse.contains("ok")) << pulse.dump();
  ASSERT_EQ(pulse["ok"]["startups"].size(), 1u) << pulse.dump();
  const json& shop = pulse["ok"]["startups"][0];
  EXPECT_EQ(shop["startup_id"], "shop");
  EXPECT_EQ(shop["output_week"], 20);
  EXPECT_EQ(shop["tool_produce"], 1);
  EXPECT_EQ(shop["days_since_active"], 0);
  EXPECT_EQ(shop["daily"].size(), 14u);
}

}  // namespace
}  // namespace usage_e2e_test
