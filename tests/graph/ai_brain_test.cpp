// The AI-brain client against a local stand-in served by cpp-httplib on a free loopback port.
#include "graph/ai_brain.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "support/events.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace ai_brain_test {
namespace {

using nlohmann::json;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

// A stand-in that records each request and answers with what the test sets.
class StandIn {
 public:
  StandIn() {
    server_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = status_;
      res.set_content(health_, "application/json");
    });
    server_.Post(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  void answer(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(body);
    status_ = status;
  }
  void health(std::string body) {
    std::lock_guard lock(mutex_);
    health_ = std::move(body);
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string answer_ = "{}";
  std::string health_ = R"({"model_loaded":true,"model":"m"})";
  int status_ = 200;
  std::vector<httplib::Request> requests_;
};


void use_port(std::uint16_t port) {
  auto s = ai_brain::settings();
  s.port = port;
  s.connect_timeout = std::chrono::milliseconds(1000);
  s.request_timeout = std::chrono::milliseconds(3000);
  s.embed_timeout = std::chrono::milliseconds(3000);
  ai_brain::set_settings(s);
}

// Puts the service back up (the flag is process-wide), without logging being involved.
void reset_flag(StandIn& up) {
  use_port(up.port());
  up.answer("{}");
  (void)ai_brain::brain_post("rank", json::object());
  ASSERT_TRUE(ai_brain::brain_reachable());
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    use_port(stand_in.port());
    reset_flag(stand_in);
  }
  TempHome home;
  StandIn stand_in;
};

TEST_F(Client, RankSendsTheDefaultTopKAndReturnsTheWholeAnswer) {
  stand_in.answer(R"({"ranked":[{"index":1,"score":0.5}],"extra":true})");
  auto answer = ai_brain::ai_brain_rank("q", {"a", "b"}, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["extra"], true);
  ASSERT_TRUE(ai_brain::ai_brain_rank("q", {"a"}, 3));
  auto reqs = stand_in.requests();
  ASSERT_GE(reqs.size(), 3u);
  const auto first = json::parse(reqs[reqs.size() - 2].body);
  EXPECT_EQ(reqs[reqs.size() - 2].path, "/rank");
  EXPECT_EQ(first, (json{{"query", "q"}, {"candidates", {"a", "b"}}, {"top_k", 8}}));
  EXPECT_EQ(json::parse(reqs.back().body)["top_k"], 3);
}

TEST_F(Client, ClassifyBodiesPassTheirValuesThrough) {
  stand_in.answer(R"({"label":"x"})");
  ASSERT_EQ(ai_brain::ai_brain_classify("t", {"x", "y"}).value(), json({{"label", "x"}}));
  const json classes = {{"bug", {"it crashes"}}, {"idea", nullptr}};
  ASSERT_TRUE(ai_brain::ai_brain_classify_fewshot("t", classes));
  auto reqs = stand_in.requests();
  EXPECT_EQ(reqs[reqs.size() - 2].path, "/classify");
  EXPECT_EQ(json::parse(reqs[reqs.size() - 2].body),
            (json{{"text", "t"}, {"labels", {"x", "y"}}}));
  EXPECT_EQ(reqs.back().path, "/classify_fewshot");
  EXPECT_EQ(json::parse(reqs.back().body), (json{{"text", "t"}, {"classes", classes}}));
}

TEST_F(Client, SendsTheTokenFromTheTokenFile) {
  auto token = ai_brain::ensure_token();
  ASSERT_TRUE(token) << token.error();
  ASSERT_TRUE(ai_brain::ai_brain_health());
  EXPECT_EQ(stand_in.requests().back().get_header_value("X-Brain-Token"), *token);
}

TEST_F(Client, AnswerThatIsNotJsonFailsWithTheReadersTextButCountsAsReachable) {
  stand_in.answer("not json");
  auto answer = ai_brain::brain_post("classify", json::object());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("parse error"), std::string::npos) << answer.error();
  EXPECT_TRUE(ai_brain::brain_reachable());
  EXPECT_FALSE(ai_brain::brain_embed({"a"}));
  EXPECT_FALSE(ai_brain::brain_rank_scored("q", {"a"}, 1));
}

TEST_F(Client, ErrorStatusIsAnOutage) {
  stand_in.answer(R"({"error":"boom"})", 500);
  auto answer = ai_brain::brain_post("rank", json::object());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("brain not reachable: ")) << answer.error();
  EXPECT_NE(answer.error().find("500"), std::string::npos) << answer.error();
  EXPECT_FALSE(ai_brain::brain_reachable());
}

TEST_F(Client, EmbedKeepsNumericElementsAndEmptiesNonListEntries) {
  stand_in.answer(R"({"vectors":[[1,"x",2.5],"no",[]]})");
  auto v = ai_brain::brain_embed({"a", "b"});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);  // counts are the caller's concern
  EXPECT_EQ((*v)[0], (std::vector<float>{1.0f, 2.5f}));
  EXPECT_TRUE((*v)[1].empty());
  EXPECT_TRUE((*v)[2].empty());
  for (const char* bad : {R"({})", R"({"vectors":3})", R"([1])"}) {
    stand_in.answer(bad);
    EXPECT_FALSE(ai_brain::brain_embed({"a"})) << bad;
  }
}

TEST_F(Client, EmptyInputsMakeNoRequest) {
  const auto before = stand_in.requests().size();
  EXPECT_EQ(ai_brain::brain_embed({}).value().size(), 0u);
  EXPECT_EQ(ai_brain::brain_rank_scored("q", {}, 5).value().size(), 0u);
  EXPECT_EQ(stand_in.requests().size(), before);
}

TEST_F(Client, ScoredRankDropsMalformedEntriesAndKeepsOrder) {
  stand_in.answer(R"({"ranked":[{"index":2,"score":0.9},{"index":-1,"score":1},{"index":0},
      {"index":1.5,"score":1},{"index":"1","score":1},7,{"index":0,"score":0.1}]})");
  auto pairs = ai_brain::brain_rank_scored("q", {"a", "b", "c"}, 3);
  ASSERT_TRUE(pairs);
  using P = std::pair<std::uint32_t, double>;
  EXPECT_EQ(*pairs, (std::vector<P>{{2, 0.9}, {0, 0.1}}));
  EXPECT_EQ(json::parse(stand_in.requests().back().body)["top_k"], 3);
  stand_in.answer(R"({"ranked":{}})");
  EXPECT_FALSE(ai_brain::brain_rank_scored("q", {"a"}, 1));
}

TEST_F(Client, HealthReturnsTheBodyAndDownLeavesTheFlag) {
  stand_in.health("plain text body");
  EXPECT_EQ(ai_brain::ai_brain_health().value(), "plain text body");
  use_port(test_support::unused_loopback_port());
  auto down = ai_brain::ai_brain_health();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("brain not reachable: ")) << down.error();
  EXPECT_GT(down.error().size(), std::string("brain not reachable: ").size());
  EXPECT_TRUE(ai_brain::brain_reachable());
}

TEST_F(Client, StatusReadsHealthAndNeverFails) {
  stand_in.health(R"({"model_loaded":true,"model":{"name":"m"}})");
  EXPECT_EQ(ai_brain::ai_brain_status(),
            (json{{"online", true}, {"model_loaded", true}, {"model", {{"name", "m"}}}}));
  stand_in.health(R"({"model_loaded":"yes"})");
  EXPECT_EQ(ai_brain::ai_brain_status(),
            (json{{"online", true}, {"model_loaded", false}, {"model", nullptr}}));
  stand_in.health("not json");
  EXPECT_EQ(ai_brain::ai_brain_status()["online"], true);
  use_port(test_support::unused_loopback_port());
  EXPECT_EQ(ai_brain::ai_brain_status(), (json{{"online", false}, {"model_loaded", false}}));
  EXPECT_TRUE(ai_brain::brain_reachable());
}

// The rows read their arguments by key and answer what the module functions answer.
TEST_F(Client, CommandRowsPassArgumentsAndResults) {
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  commands::CommandTable table;
  auto call = [&](std::string_view name, const json& args) {
    return table.find(name)->wrapper(commands::Call{name, args, app});
  };
  stand_in.answer(R"({"ranked":[]})");
  EXPECT_EQ(call("ai_brain_rank", {{"query", "q"}, {"candidates", {"a"}}, {"topK", 3}}).value(),
            json({{"ranked", json::array()}}));
  EXPECT_EQ(json::parse(stand_in.requests().back().body)["top_k"], 3);
  EXPECT_TRUE(call("ai_brain_rank", {{"query", "q"}, {"candidates", {"a"}}, {"topK", nullptr}}));
  EXPECT_EQ(json::parse(stand_in.requests().back().body)["top_k"], 8);
  EXPECT_FALSE(call("ai_brain_rank", {{"query", "q"}}));  // candidates missing
  EXPECT_TRUE(call("ai_brain_classify", {{"text", "t"}, {"labels", {"a"}}}));
  EXPECT_TRUE(call("ai_brain_classify_fewshot", {{"text", "t"}, {"classes", 5}}));
  EXPECT_EQ(json::parse(stand_in.requests().back().body)["classes"], 5);
  stand_in.health("ok");
  EXPECT_EQ(call("ai_brain_health", json::object()).value(), "ok");
  EXPECT_EQ(call("ai_brain_status", json::object()).value()["online"], true);
}

// One warning per outage and one info line per recovery, from the log file itself.
TEST(ClientLog, OutageAndRecoveryAreLoggedOnce) {
  TempHome home;
  test_support::TempDir logs;
  auto guard = logging::install(logs.path(), logging::Filter::default_filter());
  ASSERT_TRUE(guard) << guard.error();
  StandIn up;
  reset_flag(up);
  (void)ai_brain::brain_post("rank", json::object());  // a success while up logs nothing
  use_port(test_support::unused_loopback_port());
  EXPECT_FALSE(ai_brain::brain_embed({"a"}));
  EXPECT_FALSE(ai_brain::brain_post("rank", json::object()));
  use_port(up.port());
  ASSERT_TRUE(ai_brain::brain_post("rank", json::object()));
  ASSERT_TRUE(ai_brain::brain_post("rank", json::object()));
  logging::flush();
  std::string text;
  for (const auto& f : std::filesystem::directory_iterator(logs.path())) text += read_file(f.path());
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("brain UNREACHABLE (embed) → degraded to KEYWORD fallback until it returns ("), 1u)
      << text;
  EXPECT_EQ(count("brain UNREACHABLE"), 1u) << text;
  EXPECT_EQ(count("brain reachable again → semantic path restored"), 1u) << text;
}

}  // namespace
}  // namespace ai_brain_test
