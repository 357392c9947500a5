#include "app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "support/plorin_process.hpp"

namespace {

using nlohmann::json;

TEST(CommandLine, ReadsHeadlessAndPort) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool headless;
    int port;
  };
  for (const auto& c : std::vector<Case>{{{}, true, false, 0},
                                         {{"--headless"}, true, true, 0},
                                         {{"--headless", "--port", "8123"}, true, true, 8123},
                                         {{"--port=0"}, true, false, 0},
                                         {{"--port", "65536"}, false, false, 0},
                                         {{"--port", "-1"}, false, false, 0},
                                         {{"--port"}, false, false, 0},
                                         {{"--port", "12x"}, false, false, 0},
                                         {{"--window"}, false, false, 0}}) {
    auto o = app::parse_args(c.args);
    ASSERT_EQ(o.has_value(), c.ok) << (c.args.empty() ? "" : c.args.back());
    if (!o) continue;
    EXPECT_EQ(o->headless, c.headless);
    EXPECT_EQ(o->port, c.port);
  }
}

class HeadlessProgram : public ::testing::Test {
 protected:
  test_support::PlorinProcess plorin{PLORIN_BINARY};
  httplib::Client client() {
    httplib::Client c("127.0.0.1", plorin.port());
    c.set_read_timeout(20);
    return c;
  }
  json invoke(const std::string& cmd, const json& args) {
    auto res = client().Post("/ipc/invoke", {{"X-Plorin-Token", plorin.token()}},
                             json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
};

TEST_F(HeadlessProgram, AnnouncesItsUrlServesThePageAndQuitsCleanly) {
  ASSERT_TRUE(std::regex_match(plorin.first_line(),
                               std::regex("PLORIN_URL=http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{64}")))
      << plorin.first_line();

  // The set-up hook ran before the line: the start-up events are already logged.
  auto tail = invoke("runtime_log_tail", {{"onlyProblems", false}, {"limit", 50}});
  ASSERT_TRUE(tail.contains("ok")) << tail.dump();
  std::string all;
  for (const auto& line : tail["ok"]) all += line["text"].get<std::string>() + "\n";
  EXPECT_NE(all.find("lifecycle: VeskelAI starting version=\"0.1.0\""), std::string::npos) << all;
  EXPECT_NE(all.find("application set-up complete"), std::string::npos) << all;
  EXPECT_EQ(all.find(plorin.token()), std::string::npos) << "the token reached the log";

  EXPECT_EQ(invoke("pty_spawn", json::object()), (json{{"err", "not implemented yet: pty_spawn"}}));

  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex("src=\"(/assets/[^\"]+\\.js)\"")));
  auto script = client().Get(m[1].str());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");

  EXPECT_EQ(plorin.stop(), 0);
  const auto logs = plorin.home() / ".local/state/VeskelAI/logs";
  bool dated = false;
  for (const auto& e : std::filesystem::directory_iterator(logs))
    dated |= std::regex_match(e.path().filename().string(),
                              std::regex("runtime\\.log\\.[0-9]{4}-[0-9]{2}-[0-9]{2}"));
  EXPECT_TRUE(dated);
}

TEST(HeadlessProgramFailures, RefusesABusyPort) {
  test_support::PlorinProcess first{PLORIN_BINARY};
  ASSERT_GT(first.port(), 0);
  test_support::PlorinProcess second{PLORIN_BINARY, {"--port", std::to_string(first.port())}};
  EXPECT_TRUE(second.url().empty());
  EXPECT_EQ(second.stop(), 1);
}

}  // namespace
