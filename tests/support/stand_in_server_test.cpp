// The stand-in as the browser tests use it: the program, started with a routes file, answers
// and lists what it was asked.
#include <gtest/gtest.h>
#include <httplib.h>

#include <stop_token>
#include <thread>

#include "support/env_support.hpp"
#include "support/net.hpp"
#include "support/stand_in_server.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace stand_in_server_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the program from a second thread, since the run ends only when it is stopped, while this
// thread acts as its client. The port is picked beforehand so that both sides know it.
TEST(StandInProgram, ServesRoutesFromAFileAndListsRequests) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "routes.json",
                           R"({"routes": [{"method": "GET", "path": "/v1/things", "json": {"things": [1]}},
                                          {"prefix": "/v1/", "status": 418, "body": "teapot", "times": 1}]})");
  const int port = test_support::unused_loopback_port();
  std::stop_source stop;
  std::expected<env_support::RunResult, std::string> result;
  std::thread program([&] {
    env_support::RunOptions o;
    o.stop = stop.get_token();
    o.timeout = 60s;
    result = env_support::run(env_support::child_spec({PLORIN_STAND_IN, "--routes", (dir.path() / "routes.json").string(),
                                                       "--port", std::to_string(port)}),
                              o);
  });
  httplib::Client c("127.0.0.1", port);
  // Polls the listing because the program needs time to start, and because these polls leave the
  // request count below unchanged.
  test_support::eventually([&] { return static_cast<bool>(c.Get("/__stand_in/requests")); });
  auto things = c.Get("/v1/things");
  ASSERT_TRUE(things);
  EXPECT_EQ(json::parse(things->body), (json{{"things", {1}}}));
  auto teapot = c.Post("/v1/other", "x=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(c.Post("/v1/other", "x=2", "text/plain")->status, 404) << "a route of one answer is spent";
  auto listed = c.Get("/__stand_in/requests");
  ASSERT_TRUE(listed);
  const json requests = json::parse(listed->body);
  // One GET and two POSTs. The second POST counts although it got 404, as a request is recorded
  // before a route is looked for.
  ASSERT_EQ(requests.size(), 3u) << "listings are not recorded";
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[1]["target"], "/v1/other");
  EXPECT_EQ(requests[1]["body"], "x=1");
  stop.request_stop();
  // The thread writes result, so it must be joined before result is read.
  program.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(result->out.find("STAND_IN_URL=http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
}

TEST(StandInServer, RecordsHeadersAndDecodesForms) {
  // The route names no method, so the POST below matches it.
  test_support::StandInServer s(json::array({{{"path", "/f"}, {"body", "ok"}}}));
  httplib::Client c("127.0.0.1", s.port());
  ASSERT_TRUE(c.Post("/f?a=1&b=x%20y", {{"Authorization", "Bearer t"}}, "k=v+w&e=%2F", "application/x-www-form-urlencoded"));
  const auto r = s.requests_to("/f").at(0);
  EXPECT_EQ(r.header("authorization"), "Bearer t");
  EXPECT_EQ(r.query(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y"}}));
  // Decoding turns the + in "v+w" into a blank and %2F into a slash, and the pairs keep the order
  // of the body.
  EXPECT_EQ(r.form(), (std::vector<std::pair<std::string, std::string>>{{"k", "v w"}, {"e", "/"}}));
  EXPECT_EQ(c.Get("/nothing")->status, 404);
}

}  // namespace
}  // namespace stand_in_server_test
