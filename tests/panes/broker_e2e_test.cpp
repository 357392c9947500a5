// The broker road end to end with the real plorin-session-broker and a real shell: a pane keeps
// running when its client goes away, a new spawn of the same pane id finds it (same shell, same
// variables) and replays its recent output; the same across a restart of `plorin --headless`;
// and neither side talks to a peer of another user.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>
#include <regex>
#include <thread>

#include "panes/broker_client.hpp"
#include "support/env_support.hpp"
#include "panes/pty.hpp"
#include "session_broker/protocol.hpp"
#include "support/broker_stop.hpp"
#include "support/eventually.hpp"
#include "support/output_recorder.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace broker_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace proto = session_broker::protocol;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kBroker = fs::path(PLORIN_BINARY).parent_path() / "plorin-session-broker";

struct Recorder : test_support::OutputRecorder {
  Recorder() : OutputRecorder(60s) {}
};

bool process_alive(pid_t pid) {
  // A zombie still answers kill(0); its state in /proc says it has ended.
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::optional<pid_t> shell_pid(const std::string& output) {
  std::smatch m;
  static const std::regex re("pid:([0-9]+):");
  if (!std::regex_search(output, m, re)) return std::nullopt;
  return static_cast<pid_t>(std::stol(m[1]));
}

struct BrokerE2e : ::testing::Test {
  test_support::TempHome home;
  test_support::ScopedEnv program{broker_client::kBrokerBinaryVariable, kBroker.string()};
  test_support::ScopedEnv shell{"SHELL", "/bin/sh"};
  std::string socket = broker_client::socket_path();

  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kBroker)) << kBroker << " is not built";
  }
  void TearDown() override { test_support::stop_broker(socket); }
};

TEST_F(BrokerE2e, APaneOutlivesItsClientAndIsFoundAgainWithItsOutput) {
  Recorder first;
  auto pane = broker_client::BrokerPtySession::spawn(first, "pane-e2e", 80, 24,
                                                     home.path().string());
  ASSERT_TRUE(pane) << pane.error();
  // The broker listens in a folder of the user's own, on a socket only the user may use.
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(socket).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  ASSERT_TRUE((*pane)->write(
      "X=kept-$((3+4)); echo pid:$$:; echo env:$VESKEL_PANE_ID:$TERM:; echo ready-$((6*7)); pwd\r"));
  ASSERT_TRUE(first.wait_for("pane-e2e", "ready-42")) << first.output("pane-e2e");
  EXPECT_TRUE(first.wait_for("pane-e2e", "env:pane-e2e:xterm-256color:"));
  const auto pid = shell_pid(first.output("pane-e2e"));
  ASSERT_TRUE(pid) << first.output("pane-e2e");
  ASSERT_TRUE(first.wait_for("pane-e2e", home.path().string()));

  // The client side goes away; the shell does not.
  pane->reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(process_alive(*pid));
  EXPECT_EQ(first.output("pane-e2e").find("closed]"), std::string::npos);

  // Spawning the same pane id again is a no-op for the live session; attaching replays it.
  Recorder second;
  auto again = broker_client::BrokerPtySession::spawn(second, "pane-e2e", 100, 30, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(second.wait_for("pane-e2e", "ready-42")) << second.output("pane-e2e");
  EXPECT_EQ(shell_pid(second.output("pane-e2e")), pid);
  ASSERT_TRUE((*again)->write("echo $X-ok:$$\r"));
  ASSERT_TRUE(second.wait_for("pane-e2e", "kept-7-ok:" + std::to_string(*pid)))
      << second.output("pane-e2e");
  // The session creates files with the user's own mask, not the broker's private one.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE((*again)->write("umask; echo mask-$((2+3))\r"));
  ASSERT_TRUE(second.wait_for("pane-e2e", "mask-5"));
  EXPECT_NE(second.output("pane-e2e").find(fmt::format("{:04o}\r\nmask-5", mask)), std::string::npos)
      << second.output("pane-e2e");
  // "capture" gives the recent text without terminal sequences.
  {
    auto fd = broker_client::connect(socket);
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_TRUE(broker_client::send(fd->get(), proto::CaptureRequest{"pane-e2e", 200}));
    auto reply = test_support::broker_reply(fd->get(), 30s);
    ASSERT_TRUE(reply && std::holds_alternative<proto::Captured>(*reply));
    const std::string& text = std::get<proto::Captured>(*reply).text;
    EXPECT_NE(text.find("kept-7-ok"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }

  // kill ends the shell; the pane shows the closing line once.
  ASSERT_TRUE((*again)->kill());
  ASSERT_TRUE(second.wait_for("pane-e2e", pty::closing_line("pane-e2e")));
  EXPECT_TRUE(test_support::eventually([&] { return !process_alive(*pid); }));
}

TEST_F(BrokerE2e, TheReplayIsBoundedToTheMostRecentOutput) {
  // A broker with a small replay, started the way the client starts one.
  ASSERT_TRUE(env_support::spawn_detached(
      env_support::child_spec({kBroker.string(), "--replay-bytes", "4096", socket})));
  ASSERT_TRUE(test_support::eventually([&] { return broker_client::connect(socket).has_value(); }));
  Recorder first;
  auto pane = broker_client::BrokerPtySession::spawn(first, "p", 80, 24, std::nullopt);
  ASSERT_TRUE(pane) << pane.error();
  ASSERT_TRUE((*pane)->write(
      "i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done; echo done-$((1+1))\r"));
  ASSERT_TRUE(first.wait_for("p", "done-2"));
  pane->reset();

  Recorder second;
  auto again = broker_client::BrokerPtySession::spawn(second, "p", 80, 24, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(second.wait_for("p", "done-2"));
  std::this_thread::sleep_for(200ms);
  const std::string replay = second.output("p");
  EXPECT_LE(replay.size(), 4096u);
  EXPECT_NE(replay.find("line-2999\r\n"), std::string::npos);
  EXPECT_EQ(replay.find("line-100\r\n"), std::string::npos);
  // It starts at a line, not inside one.
  EXPECT_TRUE(replay.starts_with("line-")) << replay.substr(0, 40);
}

TEST_F(BrokerE2e, AProgramThatCannotRunLeavesNoSession) {
  test_support::ScopedEnv missing_shell{"SHELL", (home.path() / "no-such-shell").string()};
  Recorder rec;
  auto pane = broker_client::BrokerPtySession::spawn(rec, "p", 80, 24, std::nullopt);
  ASSERT_TRUE(pane) << pane.error();  // the client never waits for the broker's answer
  auto fd = broker_client::connect(socket);
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(broker_client::send(fd->get(), proto::ListRequest{}));
  auto reply = test_support::broker_reply(fd->get(), 30s);
  ASSERT_TRUE(reply && std::holds_alternative<proto::List>(*reply));
  EXPECT_TRUE(std::get<proto::List>(*reply).sessions.empty());
  // Asked directly, the broker says why.
  auto request = broker_client::spawn_request("q", 80, 24, std::nullopt, std::nullopt);
  ASSERT_TRUE(broker_client::send(fd->get(), request));
  reply = test_support::broker_reply(fd->get(), 30s);
  ASSERT_TRUE(reply && std::holds_alternative<proto::Error>(*reply));
  EXPECT_EQ(std::get<proto::Error>(*reply).message,
            "cannot start " + request.program + ": No such file or directory");
}

// ---- across a restart of the program ------------------------------------------------------------

// The headless shell's event stream, collected per pane.
class EventStream {
 public:
  EventStream(int port, const std::string& token)
      : thread_([this, port, token] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(60);
          std::string buffer;
          c.Get(("/ipc/events?token=" + token).c_str(), [&](const char* data, size_t n) {
            buffer.append(data, n);
            std::lock_guard lock(mutex_);
            if (buffer.find(": connected") != std::string::npos) connected_ = true;
            for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
              const std::string block = buffer.substr(0, end);
              buffer.erase(0, end + 2);
              const auto d = block.find("data: ");
              if (block.starts_with("event: pty-output") && d != std::string::npos) {
                const json payload = json::parse(block.substr(d + 6));
                output_[payload["id"].get<std::string>()] += payload["data"].get<std::string>();
              }
            }
            cv_.notify_all();
            return !stop_.load();
          });
        }) {}
  ~EventStream() {
    stop_ = true;
    thread_.join();
  }
  bool wait_connected() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return connected_; });
  }
  bool wait_for(const std::string& id, const std::string& needle) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return output_[id].find(needle) != std::string::npos; });
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(mutex_);
    return output_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::map<std::string, std::string> output_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

json invoke(const test_support::PlorinProcess& p, const std::string& cmd, const json& args) {
  httplib::Client c("127.0.0.1", p.port());
  auto res = c.Post("/ipc/invoke", {{"X-Plorin-Token", p.token()}},
                    json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
  if (!res) return json{{"err", "no answer"}};
  return json::parse(res->body);
}

TEST_F(BrokerE2e, PanesKeepRunningWhenTheProgramExitsAndAreFoundOnTheNextStart) {
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.path().string()},
      {"PLORIN_USE_BROKER", "1"},
      {broker_client::kBrokerBinaryVariable, kBroker.string()},
      {"SHELL", "/bin/sh"},
      {"TMUX_TMPDIR", home.path().string()},
  };
  {
    test_support::PlorinProcess plorin(PLORIN_BINARY, {}, env);
    ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
    EventStream events(plorin.port(), plorin.token());
    ASSERT_TRUE(events.wait_connected());
    EXPECT_EQ(invoke(plorin, "pty_spawn", {{"id", "pane-r"}, {"cols", 80}, {"rows", 24}}),
              json({{"ok", nullptr}}));
    invoke(plorin, "pty_write",
           {{"id", "pane-r"}, {"input", "Y=survived-$((5*5)); echo pid:$$:; echo ready-$((6*7))\r"}});
    ASSERT_TRUE(events.wait_for("pane-r", "ready-42")) << events.output("pane-r");
    EXPECT_EQ(plorin.stop(), 0);
  }
  ASSERT_TRUE(fs::exists(socket));  // the broker lives on without the program
  {
    test_support::PlorinProcess plorin(PLORIN_BINARY, {}, env);
    ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
    EventStream events(plorin.port(), plorin.token());
    ASSERT_TRUE(events.wait_connected());
    EXPECT_EQ(invoke(plorin, "pty_spawn", {{"id", "pane-r"}, {"cols", 80}, {"rows", 24}}),
              json({{"ok", nullptr}}));
    ASSERT_TRUE(events.wait_for("pane-r", "ready-42")) << events.output("pane-r");
    const auto pid = shell_pid(events.output("pane-r"));
    ASSERT_TRUE(pid);
    invoke(plorin, "pty_write", {{"id", "pane-r"}, {"input", "echo $Y:$$\r"}});
    ASSERT_TRUE(events.wait_for("pane-r", "survived-25:" + std::to_string(*pid)))
        << events.output("pane-r");
    EXPECT_EQ(invoke(plorin, "pty_kill", {{"id", "pane-r"}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(events.wait_for("pane-r", pty::closing_line("pane-r")));
    EXPECT_EQ(plorin.stop(), 0);  // ends the event stream too
  }
}

// ---- peers of another user ------------------------------------------------------------------------

TEST_F(BrokerE2e, NeitherSideTalksToAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the broker as another user";
  constexpr uid_t kNobody = 65534;
  // The broker runs as nobody and creates its 0700 folder itself.
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path app = home.path() / ".local/share/VeskelAI";
  fs::create_directories(app);
  for (fs::path p = app; p != home.path(); p = p.parent_path())
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  const std::string program = kBroker.string();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    ::execl(program.c_str(), program.c_str(), socket.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(socket); }));
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(socket).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The client refuses it before sending anything (and starts no broker of its own).
  Recorder rec;
  auto pane = broker_client::BrokerPtySession::spawn(rec, "p", 80, 24, std::nullopt);
  ASSERT_FALSE(pane);
  EXPECT_EQ(pane.error(), "broker connect: peer runs as uid 65534, not as this user (uid 0)");

  // The broker, for its part, hangs up on a connection of another user without an answer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string hello = "{\"method\":\"hello\",\"proto_version\":1}\n";
  (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  EXPECT_FALSE(test_support::broker_reply(fd, 5s).has_value());
  ::close(fd);

  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- the program's own command line ---------------------------------------------------------------

// --help and --version answer on stdout and exit 0 (the version the project's own); a command
// line it cannot serve exits 2 with the usage on stderr. None of them serves a socket.
TEST_F(BrokerE2e, HelpVersionAndFaultsAnswerWithoutServing) {
  const std::string usage = "usage: plorin-session-broker [--replay-bytes N] <socket path>\n";
  const std::string sock = (home.path() / "cli" / "broker.sock").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;                // stdout starts with it (all of it when it ends the answer)
    std::vector<std::string> parts;  // in stdout on success, in stderr (before the usage) else
  };
  const std::string version = fmt::format("plorin-session-broker {}\n", PLORIN_APP_VERSION);
  const std::vector<std::string> options{"--replay-bytes N", "--help", "--version"};
  const Case cases[] = {
      {{"--help"}, 0, usage + "\n", options},
      {{"--help", sock}, 0, usage + "\n", options},
      {{"--version"}, 0, version, {}},
      {{"--bogus"}, 2, "", {"plorin-session-broker: unknown option: --bogus\n"}},
      {{"--bogus", sock}, 2, "", {"unknown option: --bogus"}},
      {{sock, "--bogus"}, 2, "", {"unknown option: --bogus"}},
      {{}, 2, "", {"no socket path"}},
      {{"--replay-bytes"}, 2, "", {"--replay-bytes needs a number"}},
      {{"--replay-bytes", "abc", sock}, 2, "", {"--replay-bytes needs a number"}},
      {{"--replay-bytes", "-5", sock}, 2, "", {"--replay-bytes needs a number"}},
      {{"--replay-bytes", "12x", sock}, 2, "", {"--replay-bytes needs a number"}},
      // A short option is not taken for the socket path (it would serve in the working folder).
      {{"-h"}, 2, "", {"unknown option: -h"}},
      {{"-V", sock}, 2, "", {"unknown option: -V"}},
      {{sock, sock + "2"}, 2, "", {"one socket path only"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBroker.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    env_support::RunOptions run;
    run.timeout = 60s;  // only a broker that wrongly serves waits that long
    auto r = env_support::run(env_support::child_spec(argv), run);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, c.exit_code) << r->err;
    const std::string& answer = c.exit_code == 0 ? r->out : r->err;
    if (c.exit_code == 0) {
      if (c.out == version) {
        EXPECT_EQ(r->out, version);
      } else {
        EXPECT_TRUE(r->out.starts_with(c.out)) << r->out;
      }
      EXPECT_EQ(r->err, "");
    } else {
      EXPECT_EQ(r->out, "");
      EXPECT_TRUE(r->err.ends_with(usage)) << r->err;
    }
    for (const auto& part : c.parts) EXPECT_NE(answer.find(part), std::string::npos) << part << " in " << answer;
    EXPECT_FALSE(fs::exists(fs::path(sock).parent_path()));
  }
}

}  // namespace
}  // namespace broker_e2e_test
