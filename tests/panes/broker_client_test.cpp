// The session-broker client against a fake broker: a listener on the real socket path (in a temp
// HOME) that records every line it receives and sends scripted replies, so the exact requests,
// the connect-or-start steps and the reader's handling of good and bad reply lines can be seen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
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
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/agent_inline.hpp"
#include "panes/broker_client.hpp"
#include "support/env_support.hpp"
#include "panes/pty.hpp"
#include "session_broker/protocol.hpp"
#include "support/output_recorder.hpp"
#include "support/temp_home.hpp"

namespace broker_client_test {
namespace {

namespace fs = std::filesystem;
namespace proto = session_broker::protocol;
using namespace std::chrono_literals;
using nlohmann::json;

// Ceiling for the waits on the fake broker and on recorded output. A wait returns as soon as its
// condition holds, so the full minute is spent only when a test is failing.
constexpr auto kBound = 60s;

// Returns a listening socket that the caller must close. A socket file left at the path is removed
// first, since bind fails on a path that exists. Failure aborts the run, because nothing below
// could work without the listener.
int listen_at(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0)
    std::abort();
  return fd;
}

// A listener that accepts every connection, keeps what each one sends as lines, and writes
// whatever a test scripts on a chosen connection.
class FakeBroker {
 public:
  // The socket is already listening when the constructor returns, even if the thread has not
  // reached accept yet: an early client waits in the backlog. The thread starts in the body, after
  // the members it uses have been built.
  explicit FakeBroker(const std::string& path) : listen_fd_(listen_at(path)) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Shuts down in stages. Shutting the listener makes the blocked accept fail, and joining the
  // acceptor means conns_ can no longer grow. Shutting the connections then wakes the readers from
  // recv so that they can be joined.
  ~FakeBroker() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    }
    // The mutex must not be held here: a reader takes it once more to set eof, so joining under
    // the lock would deadlock. Each descriptor is closed only after its reader has ended, so its
    // number cannot be reused under a running recv.
    for (auto& c : conns_) {
      c->reader.join();
      ::close(c->fd);
    }
    ::close(listen_fd_);
  }

  // Counts accepted connections, including ended ones: entries are not removed, so an index is the
  // accept order and stays valid for the life of the broker.
  bool wait_connections(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return conns_.size() >= n; });
  }
  // The index is checked before it is used, so a test may wait on a connection that has not been
  // accepted yet.
  bool wait_lines(std::size_t conn, std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound,
                        [&] { return conn < conns_.size() && conns_[conn]->lines.size() >= n; });
  }
  // Whether the client side of `conn` has ended (end of stream seen).
  bool wait_eof(std::size_t conn) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return conn < conns_.size() && conns_[conn]->eof; });
  }
  // Returns a copy made under the lock, because the reader thread may append at the same moment.
  // An index not yet accepted makes at() throw, so wait for the connection first.
  std::vector<std::string> lines(std::size_t conn) {
    std::lock_guard lock(mutex_);
    return conns_.at(conn)->lines;
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return conns_.size();
  }
  // Only the lookup is done under the lock. A large reply can block until the client reads, and
  // holding the mutex meanwhile would stall the readers and the other waits. The descriptor stays
  // open until the destructor, so using it after unlocking is fine.
  void send(std::size_t conn, std::string_view bytes) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = conns_.at(conn)->fd;
    }
    ASSERT_TRUE(unique_fd::write_all(fd, bytes));
  }
  // Shuts the stream down but leaves the descriptor open: the reader still uses it, and the
  // destructor closes it after the join.
  void hang_up(std::size_t conn) {
    std::lock_guard lock(mutex_);
    ::shutdown(conns_.at(conn)->fd, SHUT_RDWR);
  }

 private:
  // Held by unique_ptr because its reader thread keeps a reference to it, which must survive the
  // vector growing. The mutex guards lines and eof; fd is set before the reader starts and does
  // not change.
  struct Conn {
    int fd;
    std::vector<std::string> lines;
    bool eof = false;
    std::thread reader;
  };

  // Normally ends through the failing accept once the destructor has shut the listener; stop_
  // covers a connection that was accepted just before that.
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Held until the reader thread is stored, so that a waiter cannot see a connection that is
      // only half set up.
      std::lock_guard lock(mutex_);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      Conn* raw = c.get();
      conns_.push_back(std::move(c));
      raw->reader = std::thread([this, raw] { read_loop(*raw); });
      cv_.notify_all();
    }
  }
  // Waits in recv without the lock and takes it only to store lines. The splitter lives outside
  // the loop so that a request cut across two reads can still be joined into one line.
  void read_loop(Conn& c) {
    proto::LineSplitter splitter;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      // End of stream and errors are treated alike. A shutdown from this side also ends recv, so
      // eof becomes true after hang_up as well as when the client leaves.
      if (n <= 0) break;
      splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      std::lock_guard lock(mutex_);
      while (auto line = splitter.next()) c.lines.push_back(line->text);
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    c.eof = true;
    cv_.notify_all();
  }

  int listen_fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

struct Recorder : test_support::OutputRecorder {
  Recorder() : OutputRecorder(kBound) {}
};

// A temp HOME (so the socket lies in it) and a broker program that only leaves a mark when it
// is started, so a test can tell whether the client started one.
struct BrokerClient : ::testing::Test {
  // Declared first because the members below derive their values from it: the marker and script
  // paths directly, the socket path through HOME. Members are initialized in declaration order, so
  // moving this one down would break them.
  test_support::TempHome home;
  fs::path marker = home.path() / "broker-started";
  fs::path fake_program = home.path() / "fake-broker.sh";
  test_support::ScopedEnv program{broker_client::kBrokerBinaryVariable, fake_program.string()};
  test_support::ScopedEnv shell{"SHELL", "/bin/sh"};
  // pty_kill also ends the tmux session of the pane's name: on a private tmux socket folder.
  test_support::ScopedEnv tmux{"TMUX_TMPDIR", home.path().string()};
  std::string socket = broker_client::socket_path();

  void SetUp() override {
    // The script appends its arguments and exits without opening a socket. Each start adds one
    // line, so the marker shows both how often the program was started and with what.
    test_support::write_file(fake_program, "#!/bin/sh\necho \"$@\" >> '" + marker.string() + "'\n");
    fs::permissions(fake_program, fs::perms::owner_all);
  }
};

json parsed(const std::string& line) { return json::parse(line); }

// Case is ignored but nothing is trimmed: " 1" and "1 " are off, as are an unset variable, an
// empty one and a byte that is not text.
TEST(BrokerEnabled, OnlyOneOrTrueInAnyCase) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true},     {"true", true},  {"TRUE", true},  {"True", true},
               {"tRuE", true},  {std::nullopt, false}, {"", false}, {" 1", false},
               {"1 ", false},   {"yes", false},  {"on", false},   {"2", false},
               {"0", false},    {"false", false}, {"\xff", false}};
  for (const auto& c : cases) {
    test_support::ScopedEnv v{"PLORIN_USE_BROKER", c.value};
    EXPECT_EQ(broker_client::broker_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(BrokerSocketPath, LiesInTheApplicationFolderOrAPrivateTmpFolder) {
  test_support::TempHome home;
  EXPECT_EQ(broker_client::socket_path(),
            (home.path() / ".local/share/VeskelAI/broker/broker.sock").string());
  // Without HOME the path moves to /tmp, where the effective uid in the folder name keeps
  // different users apart.
  test_support::ScopedEnv no_home{"HOME", std::nullopt};
  EXPECT_EQ(broker_client::socket_path(),
            "/tmp/plorin-broker-" + std::to_string(::geteuid()) + "/broker.sock");
}

// Keeps order and repeats, so comparing the result with a list also checks the order of the
// variables and that none is sent twice.
std::vector<std::string> names(const proto::SpawnRequest& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.env) out.push_back(k);
  return out;
}

// Gives nullopt for a variable that is not in the request, which is different from one sent with
// an empty value.
std::optional<std::string> value_of(const proto::SpawnRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.env)
    if (k == name) return v;
  return std::nullopt;
}

TEST(BrokerSpawnRequest, ProgramFolderAndEnvironment) {
  test_support::TempHome home;
  const std::string folder = home.path().string();
  test_support::write_file(home.path() / "a-file", "x");
  // Pins the variables that could otherwise change the expected name lists from one machine to the
  // next. PWD is set on purpose: it appears in none of those lists, so it is not passed on.
  test_support::ScopedEnv user{"USER", "ada"}, logname{"LOGNAME", std::nullopt},
      tz{"TZ", std::nullopt}, tmp{"TMPDIR", std::nullopt}, pwd{"PWD", "/somewhere"};

  {
    test_support::ScopedEnv no_shell{"SHELL", std::nullopt}, lang{"LANG", std::nullopt},
        all{"LC_ALL", std::nullopt}, ctype{"LC_CTYPE", "C.UTF-8"};
    // Bare case: with SHELL unset the program falls back to /bin/bash and no SHELL entry is sent.
    // A size of 0 by 0 is passed through unchanged.
    auto r = broker_client::spawn_request("pane-1", 0, 0, std::nullopt, std::nullopt);
    EXPECT_EQ(r.session_id, "pane-1");
    EXPECT_EQ(r.program, "/bin/bash");
    EXPECT_EQ(r.args, std::vector<std::string>{"-l"});
    EXPECT_FALSE(r.cwd.has_value());
    EXPECT_EQ(r.cols, 0);
    EXPECT_EQ(r.rows, 0);
    // LC_CTYPE alone does not count as a locale: the default LANG comes last.
    EXPECT_EQ(names(r), (std::vector<std::string>{"TERM", "COLORTERM", "PATH", "VESKEL_PANE_ID",
                                                  "HOME", "USER", "LC_CTYPE", "LANG"}));
    EXPECT_EQ(value_of(r, "TERM"), "xterm-256color");
    EXPECT_EQ(value_of(r, "COLORTERM"), "truecolor");
    EXPECT_EQ(value_of(r, "VESKEL_PANE_ID"), "pane-1");
    EXPECT_EQ(value_of(r, "LANG"), "en_US.UTF-8");
    // Without the wrapper folder, the augmented PATH alone (no leading colon).
    EXPECT_EQ(value_of(r, "PATH"), env_support::augmented_path());
  }
  {
    test_support::ScopedEnv zsh{"SHELL", "/bin/zsh"}, lang{"LANG", "ko_KR.UTF-8"},
        all{"LC_ALL", std::nullopt}, ctype{"LC_CTYPE", std::nullopt};
    // Full case: SHELL supplies the program and is also sent as the last variable, the existing
    // folder is kept as cwd, and the wrapper folder goes in front of PATH. LANG keeps the user's
    // value, so no default is added.
    auto r = broker_client::spawn_request("p", 120, 40, folder, "/wrap/bin");
    EXPECT_EQ(r.program, "/bin/zsh");
    EXPECT_EQ(r.cwd, folder);
    EXPECT_EQ(names(r), (std::vector<std::string>{"TERM", "COLORTERM", "PATH", "VESKEL_PANE_ID",
                                                  "HOME", "USER", "LANG", "SHELL"}));
    EXPECT_EQ(value_of(r, "LANG"), "ko_KR.UTF-8");
    EXPECT_EQ(value_of(r, "PATH"), "/wrap/bin:" + env_support::augmented_path());
    EXPECT_EQ(r.cols, 120);
    EXPECT_EQ(r.rows, 40);
  }
  {
    test_support::ScopedEnv lang{"LANG", std::nullopt}, all{"LC_ALL", "C.UTF-8"};
    auto r = broker_client::spawn_request("p", 1, 1, std::nullopt, std::nullopt);
    EXPECT_FALSE(value_of(r, "LANG").has_value());  // LC_ALL is enough
  }
  // A folder that does not exist, or names a file, goes out as null.
  for (const std::string& bad : {folder + "/missing", (home.path() / "a-file").string()})
    EXPECT_FALSE(broker_client::spawn_request("p", 1, 1, bad, std::nullopt).cwd.has_value()) << bad;
  {
    // The byte 0xff cannot occur in UTF-8 text, so the variable is left out of the request instead
    // of making the whole request fail.
    test_support::ScopedEnv bad_user{"USER", "\xff"};
    EXPECT_FALSE(value_of(broker_client::spawn_request("p", 1, 1, std::nullopt, std::nullopt), "USER"));
  }
}

TEST_F(BrokerClient, AListeningBrokerIsUsedAsItIsWithAProbeAndOneConnectionPerPane) {
  // The agents' wrapper install, as the setup hook hands it to every spawn.
  struct Installed {
    // The installer is shared by the whole process. Clearing it in a destructor also covers an
    // ASSERT that leaves the test early, so later tests do not inherit it.
    Installed() { pty::set_wrapper_installer(agent_inline::ensure_wrapper); }
    ~Installed() { pty::set_wrapper_installer(nullptr); }
  } installed;
  // Must be listening before spawn is called, or the client would find no broker and start the
  // fake program instead.
  FakeBroker broker(socket);
  Recorder rec;
  auto pane = broker_client::BrokerPtySession::spawn(rec, "pane-1", 100, 30, std::nullopt);
  ASSERT_TRUE(pane) << pane.error();
  // Connection 0 is the probe and connection 1 the pane's. The fake sends no reply here, so spawn
  // returns without waiting for one, possibly before the acceptor has caught up.
  ASSERT_TRUE(broker.wait_connections(2));
  // After the end of stream no more lines can arrive, so the empty check that follows is final and
  // not just early.
  ASSERT_TRUE(broker.wait_eof(0));
  EXPECT_TRUE(broker.lines(0).empty());  // the probe says nothing
  ASSERT_TRUE(broker.wait_lines(1, 2));
  const auto lines = broker.lines(1);
  const json spawn = parsed(lines[0]);
  // Compared as text to pin the key order too, which a parsed object would lose. The prefix stops
  // before PATH, whose value depends on the machine.
  EXPECT_TRUE(lines[0].starts_with(R"({"method":"spawn","session_id":"pane-1","program":"/bin/sh","args":["-l"],"cwd":null,"env":[["TERM","xterm-256color"],)"))
      << lines[0];
  EXPECT_EQ(spawn["cols"], 100);
  EXPECT_EQ(spawn["rows"], 30);
  // The PATH entry starts with the wrapper folder, installed on this spawn.
  const std::string path = spawn["env"][2][1];
  EXPECT_TRUE(path.starts_with((home.path() / ".local/share/VeskelAI/bin:").string())) << path;
  EXPECT_TRUE(fs::exists(home.path() / ".local/share/VeskelAI/bin/claude"));
  EXPECT_EQ(lines[1], R"({"method":"attach","session_id":"pane-1"})");
  EXPECT_FALSE(fs::exists(marker));  // nothing started

  ASSERT_TRUE((*pane)->write("ls\r\xff\n\"q\""));
  // The two ends of the unsigned 16-bit range, to show that neither is clamped or rejected on the
  // way out.
  ASSERT_TRUE((*pane)->resize(0, 65535));
  ASSERT_TRUE((*pane)->kill());
  ASSERT_TRUE(broker.wait_lines(1, 5));
  const auto more = broker.lines(1);
  // The invalid byte goes out as U+FFFD; the line feed and quotes stay escaped on one line.
  EXPECT_EQ(more[2], R"({"method":"write","session_id":"pane-1","data":"ls\r)"
                     "\xEF\xBF\xBD"
                     R"(\n\"q\""})");
  EXPECT_EQ(more[3], R"({"method":"resize","session_id":"pane-1","cols":0,"rows":65535})");
  EXPECT_EQ(more[4], R"({"method":"kill","session_id":"pane-1"})");
  for (const auto& l : more) EXPECT_EQ(l.find("hello"), std::string::npos) << l;
  // Still two: write, resize and kill travelled over the pane's own connection and opened no new
  // one.
  EXPECT_EQ(broker.connections(), 2u);
}

TEST_F(BrokerClient, ReaderShowsOutputSkipsBadLinesAndStopsAtClosed) {
  FakeBroker broker(socket);
  Recorder rec;
  auto pane = broker_client::BrokerPtySession::spawn(rec, "p", 80, 24, std::nullopt);
  ASSERT_TRUE(pane) << pane.error();
  ASSERT_TRUE(broker.wait_lines(1, 2));
  // The data alone is longer than the line limit, so the whole line is too. It must be dropped
  // without ending the reader: "two " comes after it and still has to be shown.
  const std::string huge(proto::kMaxLineBytes + 10, 'z');
  // Of these lines only "one " is shown. The others are skipped for a bad type, a missing or
  // repeated field, trailing text or a negative pid, or are valid replies that carry no pane
  // output.
  broker.send(1,
              "{\"type\":\"spawned\",\"session_id\":\"p\",\"child_pid\":12}\n"
              "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"one \"}\n"
              "not json at all\n"
              "{\"type\":\"Output\",\"session_id\":\"p\",\"data\":\"WRONG-CASE \"}\n"
              "{\"session_id\":\"p\",\"data\":\"NO-TYPE \"}\n"
              "{\"type\":\"output\",\"session_id\":\"p\"}\n"
              "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"TWICE\",\"data\":\"x\"}\n"
              "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"TRAILING\"} junk\n"
              "{\"type\":\"spawned\",\"session_id\":\"p\",\"child_pid\":-1}\n"
              "{\"type\":\"error\",\"message\":\"SHOWN-NOWHERE\"}\n"
              "{\"type\":\"ok\",\"data\":\"OK-DATA\"}\n");
  broker.send(1, "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"" + huge + "\"}\n");
  // Key order does not matter and a carriage return before the line feed is accepted. The line
  // naming another session is still shown under "p": the connection decides the pane, not the id
  // in the reply.
  broker.send(1,
              "{\"data\":\"two \",\"type\":\"output\",\"session_id\":\"p\"}\r\n"
              "{\"type\":\"output\",\"session_id\":\"someone-else\",\"data\":\"three\"}\n"
              "{\"type\":\"closed\",\"session_id\":\"p\"}\n"
              "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"AFTER-CLOSED\"}\n"
              "{\"type\":\"closed\",\"session_id\":\"p\"}\n");
  const std::string banner = pty::closing_line("p");
  ASSERT_TRUE(rec.wait_for("p", banner));
  // What happens after "closed" is not read: give it the time it would need to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.output("p"), "one two three" + banner);
  // One event each for "one ", "two ", "three" and the closing line. A skipped line that raised an
  // empty event would leave the text unchanged but show up here.
  EXPECT_EQ(rec.events("p"), 4);
}

TEST_F(BrokerClient, ALineThatIsNotUtf8EndsTheReaderWithoutTheBanner) {
  FakeBroker broker(socket);
  Recorder rec;
  auto pane = broker_client::BrokerPtySession::spawn(rec, "p", 80, 24, std::nullopt);
  ASSERT_TRUE(pane) << pane.error();
  ASSERT_TRUE(broker.wait_lines(1, 2));
  // Unlike malformed JSON, which is skipped, invalid UTF-8 ends the reader. The valid lines behind
  // it are already sent, so their absence shows that reading stopped. Since "closed" is never
  // reached, no closing line appears.
  broker.send(1,
              "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"before\"}\n"
              "\xff\xfe\n"
              "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"after\"}\n"
              "{\"type\":\"closed\",\"session_id\":\"p\"}\n");
  ASSERT_TRUE(rec.wait_for("p", "before"));
  // Absence cannot be waited for, so this gives "after" time to appear if the reader were still
  // running.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.output("p"), "before");
}

TEST_F(BrokerClient, TheBrokerEndingTheConnectionEndsTheReaderSilentlyAndWritesFail) {
  FakeBroker broker(socket);
  Recorder rec;
  auto pane = broker_client::BrokerPtySession::spawn(rec, "p", 80, 24, std::nullopt);
  ASSERT_TRUE(pane) << pane.error();
  ASSERT_TRUE(broker.wait_lines(1, 2));
  broker.send(1, "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"x\"}\n");
  ASSERT_TRUE(rec.wait_for("p", "x"));
  // Shutting a Unix socket marks the other end at once, so the next write fails with EPIPE, whose
  // text is "Broken pipe", and no wait is needed in between.
  broker.hang_up(1);
  auto w = (*pane)->write("y");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Broken pipe");
  // The connection is gone for good: later operations give the same answer, nothing is sent.
  auto r = (*pane)->resize(1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe");
  EXPECT_EQ(rec.output("p"), "x");
}

TEST_F(BrokerClient, ReleasingAHandleEndsItsConnectionSoItsReaderSaysNothingMore) {
  FakeBroker broker(socket);
  Recorder rec;
  pty::PtyState state;
  // Switches pty_spawn to the broker road; the tests above call the broker session directly and do
  // not need it.
  test_support::ScopedEnv on{"PLORIN_USE_BROKER", "1"};
  ASSERT_TRUE(pty::pty_spawn(state, rec, "p", 80, 24, std::nullopt));
  // Same pane id, so the new handle replaces the first in the state. In accept order the
  // connections are probe 0, pane 1, probe 2, pane 3.
  ASSERT_TRUE(pty::pty_spawn(state, rec, "p", 80, 24, std::nullopt));
  // Two probes and two pane connections; the first pane's was released with its handle.
  ASSERT_TRUE(broker.wait_connections(4));
  ASSERT_TRUE(broker.wait_lines(1, 2));
  ASSERT_TRUE(broker.wait_lines(3, 2));
  ASSERT_TRUE(broker.wait_eof(1));
  broker.send(3, "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"second\"}\n");
  ASSERT_TRUE(rec.wait_for("p", "second"));
  ASSERT_TRUE(pty::pty_write(state, "p", "typed"));
  ASSERT_TRUE(broker.wait_lines(3, 3));
  EXPECT_EQ(broker.lines(3)[2], R"({"method":"write","session_id":"p","data":"typed"})");
  // Only spawn and attach were sent on the first connection. No "kill" was, so replacing a handle
  // drops the connection without ending the broker's session.
  EXPECT_EQ(broker.lines(1).size(), 2u);
  // pty_kill sends "kill", then waits a moment for the closing line before letting go.
  std::thread closer([&] {
    ASSERT_TRUE(broker.wait_lines(3, 4));
    broker.send(3, "{\"type\":\"output\",\"session_id\":\"p\",\"data\":\"bye\"}\n"
                   "{\"type\":\"closed\",\"session_id\":\"p\"}\n");
  });
  ASSERT_TRUE(pty::pty_kill(state, "p"));
  closer.join();
  EXPECT_EQ(broker.lines(3)[3], R"({"method":"kill","session_id":"p"})");
  // Output that arrives between the kill request and "closed" is still shown, ahead of the closing
  // line.
  EXPECT_EQ(rec.output("p"), "secondbye" + pty::closing_line("p"));
  EXPECT_TRUE(broker.wait_eof(3));
}

TEST_F(BrokerClient, NoBrokerProgramFoundStartsNothing) {
  // Replaces the fixture's script with a path that does not exist. With no listener either, the
  // client has to look for a program and finds none.
  test_support::ScopedEnv missing{broker_client::kBrokerBinaryVariable,
                                  (home.path() / "no-such-broker").string()};
  Recorder rec;
  auto pane = broker_client::BrokerPtySession::spawn(rec, "p", 80, 24, std::nullopt);
  ASSERT_FALSE(pane);
  EXPECT_TRUE(pane.error().starts_with("session-broker binary not found (")) << pane.error();
  EXPECT_NE(pane.error().find("plorin-session-broker"), std::string::npos) << pane.error();
  // The socket's folder exists by then, the user's own.
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(socket).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BrokerClient, ABrokerThatNeverListensFailsAfterItsTries) {
  Recorder rec;
  // The fixture's script leaves its mark and exits without listening, so the client's connection
  // attempts run out.
  auto pane = broker_client::BrokerPtySession::spawn(rec, "p", 80, 24, std::nullopt);
  ASSERT_FALSE(pane);
  EXPECT_EQ(pane.error(), "broker did not bind its socket in time");
  // It was started once, with the socket path as its only argument.
  EXPECT_EQ(test_support::read_file(marker), socket + "\n");
}

TEST_F(BrokerClient, AProgramThatCannotStartIsReported) {
  test_support::write_file(fake_program, "not a script");
  // The file exists, so it is found and the failure comes from starting it. With no execute bit
  // set at all, even root is refused, so the result does not depend on who runs the tests.
  fs::permissions(fake_program, fs::perms::owner_read);  // not executable
  Recorder rec;
  auto pane = broker_client::BrokerPtySession::spawn(rec, "p", 80, 24, std::nullopt);
  ASSERT_FALSE(pane);
  EXPECT_EQ(pane.error(), "spawn broker: Permission denied");
}

TEST(BrokerPeerCheck, TheKernelsRecordOfThePeerDecides) {
  int sv[2];
  // Both ends belong to this process, so the kernel reports our own uid as the peer. A foreign
  // peer is imitated by asking for a different expected uid, which needs no second user.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_TRUE(broker_client::check_peer(sv[0], ::geteuid()));
  auto other = broker_client::check_peer(sv[0], ::geteuid() + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "peer runs as uid " + std::to_string(::geteuid()) +
                               ", not as this user (uid " + std::to_string(::geteuid() + 1) + ")");
  ::close(sv[0]);
  ::close(sv[1]);
}

// A listener of another user on our socket path (possible only when the tests run as root)
// is refused before a single byte is sent to it.
TEST_F(BrokerClient, AListenerOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  constexpr uid_t kNobody = 65534;
  // The other user must be able to pass through the temp HOME to reach the socket folder; execute
  // permission allows that without letting it list the contents.
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path folder = fs::path(socket).parent_path();
  fs::create_directories(folder);
  // Hands over each folder from the socket's up to, but not including, the temp HOME, so that the
  // child can create its socket and report there.
  for (fs::path p = folder; p != home.path(); p = p.parent_path())
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  const fs::path report = folder / "received";
  // The child runs only system calls after fork: everything it needs is prepared here.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  const std::string report_path = report.string();
  // Readiness signal: the child writes one byte once it is listening, and the parent reads it
  // before connecting. Without it the client could find no listener and try to start a broker.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, because after giving up root the process may no longer change
    // it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
      ::_exit(4);
    [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    unsigned total = 0;
    char buf[256];
    // Counts what the client sends until it closes the connection; a refusal before the first
    // request leaves the total at 0.
    for (ssize_t r; (r = ::read(conn, buf, sizeof buf)) > 0;) total += static_cast<unsigned>(r);
    const int out = ::open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char digits[16];
    int len = 0;
    // Builds the decimal digits from the last to the first, so they are written in reverse: 120 is
    // stored as '0', '2', '1' and written as "120". The do-while gives a total of 0 its one digit.
    do digits[len++] = static_cast<char>('0' + total % 10);
    while ((total /= 10) > 0 && len < 15);
    for (int i = len - 1; i >= 0; --i) n = ::write(out, &digits[i], 1);
    ::close(out);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Recorder rec;
  auto pane = broker_client::BrokerPtySession::spawn(rec, "p", 80, 24, std::nullopt);
  ASSERT_FALSE(pane);
  EXPECT_EQ(pane.error(), "broker connect: peer runs as uid 65534, not as this user (uid 0)");
  int status = 0;
  // Waiting for the child first ensures the report is completely written before it is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A written "0" shows that the child accepted the connection and counted nothing; an empty
  // report would not prove that.
  EXPECT_EQ(test_support::read_file(report), "0");
  // A refused peer is not treated as a missing broker, so the client does not start one of its
  // own.
  EXPECT_FALSE(fs::exists(marker));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace broker_client_test
