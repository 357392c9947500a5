#include "platform/headless_shell.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "commands/args.hpp"
#include "graph/capture.hpp"
#include "graph/reply_body.hpp"
#include "platform/invoke_order.hpp"
#include "support/env_support.hpp"
#include "support/eventually.hpp"
#include "support/locked_file.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace headless_shell_test {
namespace {

using commands::Call;
using commands::CommandRow;
using commands::Mode;
using commands::Reply;
using nlohmann::json;

std::mutex g_mutex;
std::vector<int> g_seen;

Reply echo(const Call& c) { return c.args; }
Reply record(const Call& c) {
  std::lock_guard lock(g_mutex);
  g_seen.push_back(c.args.at("n").get<int>());
  return json(nullptr);
}
Reply slow(const Call&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return json("late");
}
Reply bad_text(const Call&) { return json(std::string("\xff\xfe")); }
Reply fail(const Call&) { return std::unexpected(std::string("granted path is not a directory")); }
// A store's listing, which the shell streams (chunked) instead of sending it with its length.
capture::GraphStore* g_store = nullptr;
Reply list_store(const Call&) { return reply_body::store_list(*g_store, false); }

constexpr CommandRow kRows[] = {
    {"echo_args", Mode::Async, echo},
    {"record_seq", Mode::Sync, record},
    {"slow_answer", Mode::Async, slow},
    {"bad_text_cmd", Mode::Sync, bad_text},
    {"failing_cmd", Mode::Sync, fail},
    {"list_store", Mode::Sync, list_store},
};

class HeadlessShell : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = shell.start();
    ASSERT_TRUE(u.has_value()) << u.error();
    url = *u;
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", shell.port());
    c.set_read_timeout(10);
    return c;
  }
  httplib::Headers auth() { return {{"X-Plorin-Token", shell.token()}}; }
  httplib::Result post(const std::string& body, httplib::Headers headers) {
    return client().Post("/ipc/invoke", headers, body, "application/json");
  }

  commands::StateRegistry states;
  platform::EventHub hub;
  runtime::Runtime rt{8, 8};
  commands::CommandTable table{{std::span<const CommandRow>(kRows)}};
  commands::Dispatcher dispatcher{table, commands::AppHandle{states, hub}, rt};
  platform::assets::Table no_files{};
  platform::HeadlessShell shell{dispatcher, hub, no_files};
  std::string url;
};

TEST_F(HeadlessShell, PrintsAUrlWithAFreshToken) {
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(shell.port()) + "/?token=" + shell.token());
  EXPECT_EQ(shell.token().size(), 64u);
  EXPECT_EQ(shell.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(platform::random_token(), platform::random_token());
}

TEST_F(HeadlessShell, AnswersEveryKindOfRequest) {
  struct Case {
    std::string body;
    bool with_token;
    int status;
    std::string reply;  // exact JSON, or a prefix of the err text after "err:"
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"echo_args","args":{"a":[1,"x"]}})", true, 200, R"({"ok":{"a":[1,"x"]}})"},
      {R"({"cmd":"echo_args"})", true, 200, R"({"ok":{}})"},
      {R"({"cmd":"echo_args","args":null})", true, 200, R"({"ok":{}})"},
      {R"({"cmd":"failing_cmd","args":{}})", true, 200,
       R"({"err":"granted path is not a directory"})"},
      {R"({"cmd":"no_such_command"})", true, 200, R"({"err":"Command no_such_command not found"})"},
      {R"({"cmd":"bad_text_cmd"})", true, 200, "err:[json.exception.type_error.316]"},
      {R"({"cmd":"echo_args"})", false, 401, "err:missing or wrong token"},
      {"not json", true, 400, "err:body is not JSON"},
      {"", true, 400, "err:body is not JSON"},
      {R"([1,2])", true, 400, "err:body must be a JSON object"},
      {R"({"cmd":5})", true, 400, "err:`cmd` must be a string"},
      {R"({"args":{}})", true, 400, "err:`cmd` must be a string"},
      {R"({"cmd":"echo_args","args":[1]})", true, 400, "err:`args` must be an object"},
      // read as sent: a repeated argument is the command's error, a repeated member of the
      // body refuses it, and neither runs the command with whichever copy came last
      {R"({"cmd":"echo_args","args":{"a":1,"a":2}})", true, 200, R"({"err":"duplicate field `a`"})"},
      {R"({"cmd":"echo_args","args":{"r":{"id":"x","id":"y"}}})", true, 200,
       R"({"err":"duplicate field `id`"})"},
      {R"({"cmd":"no_such_command","cmd":"echo_args"})", true, 400, "err:duplicate field `cmd` at line 1"},
      {R"({"cmd":"echo_args","args":{"a":1},"args":{"a":2}})", true, 400, "err:duplicate field `args`"},
      {R"({"cmd":"echo_args","args":{"a":1,"a":2},"cmd":"x"})", true, 400, "err:duplicate field `cmd`"},
  };
  for (const auto& c : cases) {
    auto headers = c.with_token ? auth() : httplib::Headers{{"X-Plorin-Token", std::string(64, '0')}};
    auto res = post(c.body, headers);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    if (c.reply.starts_with("err:")) {
      auto j = json::parse(res->body);
      ASSERT_TRUE(j.contains("err")) << res->body;
      EXPECT_TRUE(j["err"].get<std::string>().starts_with(c.reply.substr(4))) << res->body;
    } else {
      EXPECT_EQ(json::parse(res->body), json::parse(c.reply)) << c.body;
    }
  }
}

// A browser asks for compressed answers; on loopback the encoder costs more than the bytes
// (a 200 kB graph listing waited half a second on brotli), so answers go out as they are.
TEST_F(HeadlessShell, AnswersUncompressedWhateverTheBrowserAccepts) {
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "record " + std::to_string(i) + " with repeated words; ";
  const std::string body = json{{"cmd", "echo_args"}, {"args", {{"text", big}}}}.dump();
  for (const char* accepts : {"br", "gzip, deflate, br, zstd", "identity"}) {
    auto headers = auth();
    headers.emplace("Accept-Encoding", accepts);
    auto res = post(body, headers);
    ASSERT_TRUE(res) << accepts;
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding")) << accepts << ": " << res->get_header_value("Content-Encoding");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(res->body)["ok"]["text"], big) << accepts;
  }
  // A store's listing goes out in pieces as it is written; those are not compressed either.
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "graph" / "edges");
  {
    std::ofstream lines(dir.path() / "graph" / "acme.jsonl");
    for (int i = 0; i < 500; ++i)
      lines << json{{"schema_version", 1}, {"node_id", fmt::format("acme/change/n{}", i)}, {"startup_id", "acme"},
                    {"node_type", "change"}, {"provenance", "hypothesis"}, {"created_at", "2026-01-01T10:00:00Z"},
                    {"title", fmt::format("Record {}: refactor the billing module", i)}}
                   .dump()
            << "\n";
  }
  capture::GraphStoreOptions options;
  options.root = dir.path() / "graph";
  capture::GraphStore store(options);
  g_store = &store;
  for (const char* accepts : {"br", "gzip, deflate, br, zstd", "identity"}) {
    auto headers = auth();
    headers.emplace("Accept-Encoding", accepts);
    auto res = post(R"({"cmd":"list_store"})", headers);
    ASSERT_TRUE(res) << accepts;
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding")) << accepts << ": " << res->get_header_value("Content-Encoding");
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("application/json")) << res->get_header_value("Content-Type");
    const auto listed = json::parse(res->body)["ok"];
    ASSERT_EQ(listed.size(), 500u) << accepts;
    EXPECT_EQ(listed[499]["node_id"], "acme/change/n499") << accepts;
  }
  g_store = nullptr;
}

TEST_F(HeadlessShell, RefusesForeignHostsOriginsAndHugeBodies) {
  auto foreign_host = post(R"({"cmd":"echo_args"})", {{"X-Plorin-Token", shell.token()},
                                                       {"Host", "evil.example:80"}});
  ASSERT_TRUE(foreign_host);
  EXPECT_EQ(foreign_host->status, 403);
  auto foreign_origin = post(R"({"cmd":"echo_args"})", {{"X-Plorin-Token", shell.token()},
                                                         {"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign_origin);
  EXPECT_EQ(foreign_origin->status, 403);
  auto own_origin = post(R"({"cmd":"echo_args"})",
                         {{"X-Plorin-Token", shell.token()},
                          {"Origin", "http://127.0.0.1:" + std::to_string(shell.port())}});
  ASSERT_TRUE(own_origin);
  EXPECT_EQ(own_origin->status, 200);

  std::string huge = R"({"cmd":"echo_args","args":{"x":")" + std::string(17 * 1024 * 1024, 'a') + "\"}}";
  auto too_big = post(huge, auth());
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  // Still serving.
  EXPECT_EQ(post(R"({"cmd":"echo_args"})", auth())->status, 200);
}

TEST_F(HeadlessShell, ServesAHundredClientsAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i)
    threads.emplace_back([&, i] {
      auto res = post(json{{"cmd", "echo_args"}, {"args", {{"i", i}}}}.dump(), auth());
      if (res && res->status == 200 && json::parse(res->body) == json{{"ok", {{"i", i}}}}) ++ok;
      else ADD_FAILURE() << "client " << i << ": " << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
}

TEST_F(HeadlessShell, SurvivesAClientThatLeavesMidAnswer) {
  for (int round = 0; round < 3; ++round) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(shell.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string body = R"({"cmd":"slow_answer"})";
    const std::string req = "POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(shell.port()) + "\r\nX-Plorin-Token: " + shell.token() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ::close(fd);  // gone before the answer
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto res = post(R"({"cmd":"echo_args","args":{"still":true}})", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json::parse(R"({"ok":{"still":true}})"));
}

TEST_F(HeadlessShell, StreamsEventsToTokenHolders) {
  EXPECT_EQ(client().Get("/ipc/events?token=wrong")->status, 401);

  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto c = client();
    c.Get(("/ipc/events?token=" + shell.token()).c_str(), [&](const char* data, size_t n) {
      received.append(data, n);
      if (received.find("pty-output") != std::string::npos) {
        done = true;
        return false;
      }
      return true;
    });
  });
  // An event sent before the stream subscribed would reach nobody, and the reader wait forever.
  EXPECT_TRUE(test_support::eventually([&] { return hub.subscriber_count() > 0; }));
  hub.emit("pty-output", json{{"id", "pane-1"}, {"data", "line\nbreak"}});
  reader.join();
  EXPECT_TRUE(done.load());
  EXPECT_NE(received.find("event: pty-output\ndata: {\"data\":\"line\\nbreak\",\"id\":\"pane-1\"}\n\n"),
            std::string::npos)
      << received;
}

TEST_F(HeadlessShell, DeliversOnePagesCallsInSequenceOrder) {
  {
    std::lock_guard lock(g_mutex);
    g_seen.clear();
  }
  // Sent in reverse order on separate connections; the page's numbers decide.
  std::vector<std::thread> threads;
  for (int seq = 5; seq >= 1; --seq) {
    threads.emplace_back([&, seq] {
      post(json{{"cmd", "record_seq"}, {"args", {{"n", seq}}}, {"page", "p1"}, {"seq", seq}}.dump(),
           auth());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_seen, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A call refused for a repeated argument still takes its place in the page's order, answered
// with its error, and the calls around it run in their order.
TEST_F(HeadlessShell, ARefusedCallKeepsItsPlaceInThePagesOrder) {
  {
    std::lock_guard lock(g_mutex);
    g_seen.clear();
  }
  std::vector<std::thread> threads;
  std::vector<std::string> answers(4);
  for (int seq = 4; seq >= 1; --seq) {
    threads.emplace_back([&, seq] {
      const std::string args = seq == 2 ? R"({"n":2,"n":20})" : fmt::format(R"({{"n":{}}})", seq);
      auto res = post(fmt::format(R"({{"cmd":"record_seq","page":"p2","seq":{},"args":{}}})", seq, args), auth());
      if (res) answers[seq - 1] = res->body;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(json::parse(answers[1]), json::parse(R"({"err":"duplicate field `n`"})"));
  EXPECT_EQ(json::parse(answers[3]), json::parse(R"({"ok":null})"));
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_seen, (std::vector<int>{1, 3, 4}));
}

TEST(InvokeOrder, SkipsAGapThatNeverFills) {
  // 3 must be waiting before 5 gives up on 4: the gap outlasts a loaded machine's pause between
  // the two submits (it is the test's whole length, since both wait it out together).
  platform::InvokeOrder order(std::chrono::milliseconds(2000));
  std::vector<int> seen;
  std::function<void()> third = [&] { seen.push_back(3); };
  std::function<void()> fifth = [&] { seen.push_back(5); };
  std::function<void()> first = [&] { seen.push_back(1); };
  order.submit("p", 1, first);
  std::thread t([&] { order.submit("p", 5, fifth); });
  order.submit("p", 3, third);  // 2 never comes
  t.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 5}));
  // A duplicate or an old number goes straight through.
  std::function<void()> again = [&] { seen.push_back(1); };
  order.submit("p", 1, again);
  EXPECT_EQ(seen.back(), 1);
}

// The real program with a real pane: tmux on a private socket folder, killed at the end.
class HeadlessPanes : public ::testing::Test {
 protected:
  void TearDown() override {
    env_support::RunOptions o;
    o.timeout = std::chrono::seconds(10);
    (void)env_support::run(env_support::child_spec({"tmux", "-L", "veskel", "kill-server"}), o);
  }
  nlohmann::json invoke(const nlohmann::json& body) {
    return test_support::invoke_headless(plorin->port(), plorin->token(), body);
  }
  // Types a line into the pane and waits for what it prints.
  bool type(const std::string& pane, const std::string& line, const std::string& expect,
            nlohmann::json order = nlohmann::json::object()) {
    const auto from = events->mark(pane);
    auto body = order;
    body["cmd"] = "pty_write";
    body["args"] = {{"id", pane}, {"input", line + "\r"}};
    if (invoke(body) != json{{"ok", nullptr}}) return false;
    return events->wait_for(pane, expect, std::chrono::seconds(60), from).has_value();
  }

  test_support::TempDir sockets;
  test_support::ScopedEnv tmpdir{"TMUX_TMPDIR", sockets.path().string()};
  test_support::ScopedEnv shell{"SHELL", "/bin/sh"};
  test_support::ScopedEnv no_outer{"TMUX", std::nullopt};
  test_support::ScopedEnv no_broker{"PLORIN_USE_BROKER", std::nullopt};
  std::unique_ptr<test_support::PlorinProcess> plorin =
      std::make_unique<test_support::PlorinProcess>(PLORIN_BINARY);
  std::unique_ptr<test_support::PaneEvents> events;
};

// A graph append waiting on a lock file that another live process holds must not hold up
// typing: neither the same page's next keystroke nor another page's.
TEST_F(HeadlessPanes, TypingEchoesWhileAnAppendWaitsOnAGraphLock) {
  ASSERT_FALSE(plorin->url().empty()) << plorin->first_line();
  events = std::make_unique<test_support::PaneEvents>(plorin->port(), plorin->token());
  ASSERT_TRUE(events->connected());
  ASSERT_EQ(invoke({{"cmd", "pty_spawn"}, {"args", {{"id", "pane-1"}, {"cols", 80}, {"rows", 24}}}}),
            (json{{"ok", nullptr}}));
  ASSERT_TRUE(type("pane-1", "echo ready-$((1+1))", "ready-2")) << events->output("pane-1");

  // The edge file's lock, held by a live process that is not us.
  struct Holder {
    pid_t pid = ::fork();
    ~Holder() { end(); }
    void end() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  } holder;
  if (holder.pid == 0) {
    ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(holder.pid, 0);
  const auto target = plorin->home() / ".local/share/VeskelAI/graph/edges/acme.jsonl";
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  test_support::write_file(locked_file::lock_path_for(target),
                           locked_file::lock_content(holder.pid, now_ms, target.string()));

  const json edge = {{"schema_version", 1}, {"edge_id", "n1__relates_to__n2"},
                     {"from", "n1"},        {"to", "n2"},
                     {"kind", "relates_to"}, {"provenance", "inferred"}};
  std::atomic<bool> append_answered = false;
  json append_reply;
  std::thread append([&] {
    append_reply = invoke({{"cmd", "memory_add_edge"},
                           {"args", {{"startupId", "acme"}, {"edge", edge}}},
                           {"page", "page-a"},
                           {"seq", 1}});
    append_answered = true;
  });
  // The same page's next call, delivered after the append.
  EXPECT_TRUE(type("pane-1", "echo lane-$((40+2))", "lane-42", {{"page", "page-a"}, {"seq", 2}}))
      << events->output("pane-1");
  EXPECT_FALSE(append_answered.load()) << "the keystroke waited for the append: "
                                       << append_reply.dump();
  // Another page's keystroke, while the append still waits.
  EXPECT_TRUE(type("pane-1", "echo other-$((40+3))", "other-43", {{"page", "page-b"}, {"seq", 1}}))
      << events->output("pane-1");
  EXPECT_FALSE(append_answered.load());
  append.join();
  ASSERT_TRUE(append_reply.contains("err")) << append_reply.dump();
  EXPECT_NE(append_reply["err"].get<std::string>().find("is locked by another writer"),
            std::string::npos)
      << append_reply.dump();

  // Once the holder is gone its lock is stale, and the same append goes through.
  holder.end();
  EXPECT_EQ(invoke({{"cmd", "memory_add_edge"}, {"args", {{"startupId", "acme"}, {"edge", edge}}}}),
            (json{{"ok", nullptr}}));
  events.reset();
  EXPECT_EQ(plorin->stop(), 0);
}

}  // namespace
}  // namespace headless_shell_test
