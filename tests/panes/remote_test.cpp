// The remote terminal program, started for real on a loopback port, and remote tasks against a
// bare repository as "origin" with fake `claude` and `gh` programs on the augmented PATH.
#include "panes/remote.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "commands/dispatcher.hpp"
#include "support/env_support.hpp"
#include "support/events.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace remote_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kCockpitSource =
    fs::path(PLORIN_TEST_SOURCE_DIR) / ".." / "remote-terminal" / "plorin-cockpit";

using test_support::eventually;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

void write_script(const fs::path& p, const std::string& body) {
  test_support::write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

// A child killed (with its group) and reaped when the test ends.
class Child {
 public:
  // Returns once the program runs: until its exec, /proc shows this test's own executable.
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char byte;
    while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_done[0]);
  }
  ~Child() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// A WebSocket client over a raw loopback connection: the handshake with the given header lines,
// masked text frames out, text frames in.
class WebSocket {
 public:
  WebSocket(std::uint16_t port, const std::string& target, const std::string& headers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    write_all(fmt::format("GET {} HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n{}\r\n",
                          target, headers));
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return;
    const auto end = buf_.find("\r\n\r\n");
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    // "HTTP/1.1 101 ..."
    if (head.size() > 12) status_ = head.substr(9, 3);
    if (status_ == "101" &&
        head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos)
      status_ = "bad accept";
  }
  ~WebSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  const std::string& status() const { return status_; }

  void send(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xff);
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i)
      f += static_cast<char>(static_cast<unsigned char>(text[i]) ^ mask[i % 4]);
    write_all(f);
  }

  // The next text frame; none once the connection ends or stays silent for 10 s.
  std::optional<std::string> read_text() {
    for (;;) {
      if (!need(2)) return std::nullopt;
      const auto b1 = static_cast<unsigned char>(buf_[0]);
      std::uint64_t n = static_cast<unsigned char>(buf_[1]) & 0x7f;
      std::size_t head = 2;
      if (n == 126) {
        if (!need(4)) return std::nullopt;
        n = (std::uint64_t(static_cast<unsigned char>(buf_[2])) << 8) |
            static_cast<unsigned char>(buf_[3]);
        head = 4;
      } else if (n == 127) {
        if (!need(10)) return std::nullopt;
        n = 0;
        for (int i = 2; i < 10; ++i) n = (n << 8) | static_cast<unsigned char>(buf_[i]);
        head = 10;
      }
      if (!need(head + n)) return std::nullopt;
      std::string payload = buf_.substr(head, n);
      buf_.erase(0, head + n);
      if ((b1 & 0x0f) == 8) return std::nullopt;
      if ((b1 & 0x0f) == 1) return payload;
    }
  }

 private:
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool need(std::size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }
  void write_all(const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  std::string buf_;
  std::string status_ = "no answer";
};

// ---------------------------------------------------------------------------------------------
// The remote terminal program

class Cockpit : public ::testing::Test {
 protected:
  Cockpit() {
    const auto bundled = resources.path() / "remote-terminal" / "plorin-cockpit";
    fs::create_directories(bundled.parent_path());
    fs::copy_file(kCockpitSource, bundled);
    ::chmod(bundled.c_str(), 0755);
    program = fs::canonical(bundled);
  }
  void TearDown() override {
    for (auto* s : {&state, &other}) remote::remote_stop(*s);
  }

  remote::Settings settings(std::optional<fs::path> resource_dir) {
    remote::Settings s;
    s.resource_dir = std::move(resource_dir);
    s.port = port;
    s.tailscale_candidates = {"tailscale"};  // only a fake one on the augmented PATH
    s.settle_after_stop = 50ms;
    s.settle_after_start = 200ms;
    return s;
  }
  httplib::Result get(const std::string& target, const char* host = "127.0.0.1") {
    httplib::Client c(host, port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c.Get(target.c_str());
  }
  // Trades the token for the access cookie as a browser does; answers "name=value", or "" when
  // the program did not answer with a redirect to "/" and a cookie that opens the page.
  std::string sign_in(const std::string& token, const char* host = "127.0.0.1") {
    auto r = get("/?t=" + token, host);
    if (!r || r->status != 303 || r->get_header_value("Location") != "/") return {};
    const auto set = r->get_header_value("Set-Cookie");
    if (set.find("HttpOnly") == std::string::npos ||
        set.find("SameSite=Strict") == std::string::npos)
      return {};
    const std::string cookie = set.substr(0, set.find(';'));
    httplib::Client c(host, port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto page = c.Get("/", httplib::Headers{{"Cookie", cookie}});
    if (!page || page->status != 200 || page->body.find("Plorin cockpit") == std::string::npos)
      return {};
    return cookie;
  }
  pid_t recorded_pid() {
    auto rec = remote::read_pid_file();
    return rec ? rec->pid : 0;
  }
  bool gone(pid_t pid) {
    return eventually(
        [&] { return remote::check_process(pid, program) == remote::ProcessCheck::NotOurs; });
  }

  test_support::TempHome home;
  test_support::TempDir resources;
  test_support::ScopedEnv no_build_dir{remote::kCockpitDirVar, std::nullopt};
  fs::path program;
  std::uint16_t port = test_support::unused_loopback_port();
  remote::RemoteState state{settings(resources.path())};
  remote::RemoteState other{settings(resources.path())};  // a later run of the application
};

TEST_F(Cockpit, TheTokenIsRequiredOnEveryRequestAndOnTheSocket) {
  auto started = remote::remote_start(state);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->running);
  ASSERT_TRUE(started->token);
  const std::string token = *started->token;
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{16}"))) << token;
  EXPECT_EQ(started->local_url, fmt::format("http://localhost:{}/?t={}", port, token));
  EXPECT_FALSE(started->tailscale_ip);
  EXPECT_FALSE(started->remote_url);
  EXPECT_FALSE(started->binary_missing);
  EXPECT_EQ(started->to_json().dump(),
            fmt::format(R"({{"running":true,"token":"{}","tailscale_ip":null,"local_url":)"
                        R"("http://localhost:{}/?t={}","remote_url":null,"binary_missing":false}})",
                        token, port, token));

  EXPECT_EQ(test_support::read_file(remote::token_file()), token);
  EXPECT_EQ(mode_of(remote::token_file()), 0600u);
  EXPECT_EQ(mode_of(remote::pid_file()), 0600u);
  const pid_t pid = recorded_pid();
  ASSERT_GT(pid, 1);
  EXPECT_EQ(remote::check_process(pid, program), remote::ProcessCheck::Ours);
  EXPECT_EQ(remote::read_pid_file()->program, program);

  // The address handed out trades the token for a cookie and sends the browser on to "/",
  // so the token leaves the address bar; the cookie holds no token.
  const auto cookie = sign_in(token);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(cookie.find(token), std::string::npos);
  const std::string wrong_cookie = "plorin_cockpit=" + std::string(64, '0');
  const std::string other_token(token.rbegin(), token.rend());

  struct Case {
    std::string target;
    httplib::Headers headers;
    int want;
  };
  const Case cases[] = {
      {"/", {}, 403},
      {"/api/panes", {}, 403},
      {"/app.js", {}, 403},
      {"/?t=", {}, 403},
      {"/?t=" + token.substr(0, 15), {}, 403},
      {"/?t=" + token + "&t=" + token, {}, 403},
      {"/?T=" + token, {}, 403},
      {"/api/panes?t=" + token, {}, 403},  // the token goes in the address of "/" only
      {"/", {{"Cookie", wrong_cookie}}, 403},
      {"/", {{"Cookie", "plorin_cockpit=" + token}}, 403},
      {"/", {{"X-Cockpit-Token", other_token}}, 403},
      {"/", {{"X-Cockpit-Token", ""}, {"Cookie", cookie}}, 403},
      {"/index.html?t=" + token, {}, 404},
      {"/index.html", {{"Cookie", cookie}}, 404},
      {"/", {{"Cookie", cookie}}, 200},
      {"/app.js", {{"Cookie", cookie}}, 200},
      {"/api/panes", {{"Cookie", "a=b; " + cookie}}, 200},
      {"/api/panes", {{"X-Cockpit-Token", token}}, 200},
  };
  for (const auto& c : cases) {
    httplib::Client cl("127.0.0.1", port);
    cl.set_connection_timeout(5);
    cl.set_read_timeout(10);
    auto r = cl.Get(c.target.c_str(), c.headers);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.want) << c.target;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << c.target;
    if (c.want != 200) {
      EXPECT_EQ(r->body.find(token), std::string::npos) << c.target;
      EXPECT_LT(r->body.size(), 40u) << c.target;
    }
  }
  httplib::Client c("127.0.0.1", port);
  auto post = c.Post("/", httplib::Headers{{"Cookie", cookie}}, "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  // The socket: refused without the access, with a wrong one and from another site's page.
  const std::string session = "veskel-pane-x";
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  const std::string origin = fmt::format("Origin: http://127.0.0.1:{}\r\n", port);
  const std::pair<std::string, std::string> sockets[] = {
      {host, "403"},
      {host + "Cookie: " + wrong_cookie + "\r\n", "403"},
      {host + "X-Cockpit-Token: " + other_token + "\r\n", "403"},
      {host + "Cookie: " + cookie + "\r\nOrigin: http://evil.example\r\n", "403"},
      {host + "Cookie: " + cookie + "\r\n" + origin, "404"},  // no such session
  };
  for (const auto& [headers, want] : sockets) {
    WebSocket ws(port, "/ws?session=" + session, headers);
    EXPECT_EQ(ws.status(), want) << headers;
  }

  // Running: the status and a second start answer the same program and token.
  auto st = remote::remote_status(state);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.token, token);
  auto again = remote::remote_start(state);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->token, token);
  EXPECT_EQ(recorded_pid(), pid);

  auto stopped = remote::remote_stop(state);
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.token);
  EXPECT_FALSE(stopped.local_url);
  EXPECT_FALSE(stopped.binary_missing);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists(remote::pid_file()));
  EXPECT_FALSE(get("/?t=" + token));  // nothing listens any more
  EXPECT_FALSE(remote::remote_status(state).running);
}

// Keys typed on the other device reach the pane's tmux session, its screen comes back over the
// socket, and a size chosen there resizes the pane.
TEST_F(Cockpit, TypesIntoAndResizesAPaneThroughTheSocket) {
  test_support::TempDir tmux_dir;
  test_support::ScopedEnv tmux_tmpdir("TMUX_TMPDIR", tmux_dir.path().string());
  const std::string session = "veskel-pane-remote";
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", "veskel"});
    return env_support::run(env_support::child_spec(std::move(args)), {});
  };
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", session, "-x", "80", "-y", "24", "/bin/sh"}));
  struct KillServer {
    std::function<void()> f;
    ~KillServer() { f(); }
  } kill_server{[&] { tmux({"kill-server"}); }};

  auto started = remote::remote_start(state);
  ASSERT_TRUE(started) << started.error();
  const auto cookie = sign_in(*started->token);
  ASSERT_FALSE(cookie.empty());
  httplib::Client c("127.0.0.1", port);
  auto panes = c.Get("/api/panes", httplib::Headers{{"Cookie", cookie}});
  ASSERT_TRUE(panes);
  ASSERT_EQ(panes->status, 200);
  const auto rows = json::parse(panes->body);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["session"], session);

  WebSocket ws(port, "/ws?session=" + session,
               fmt::format("Host: 127.0.0.1:{}\r\nCookie: {}\r\n", port, cookie));
  ASSERT_EQ(ws.status(), "101");
  const std::string marker = fmt::format("remote-ok-{}", ::getpid());
  // A leading "-" and key names in the text are typed as they are, not read as options or keys.
  ws.send(json{{"type", "input"}, {"data", "echo -n Enter; echo " + marker}}.dump());
  ws.send(json{{"type", "key"}, {"key", "Enter"}}.dump());
  ws.send(json{{"type", "key"}, {"key", "-t"}}.dump());  // not a key name: ignored
  ws.send(json{{"type", "resize"}, {"cols", 61}, {"rows", 19}}.dump());
  bool echoed = false, resized = false;
  for (int i = 0; i < 200 && !(echoed && resized); ++i) {
    auto frame = ws.read_text();
    if (!frame) break;
    const auto m = json::parse(*frame, nullptr, false);
    if (!m.is_object() || m.value("type", "") != "screen") continue;
    const std::string text = m.value("text", "");
    echoed = echoed || text.find("Enter" + marker) != std::string::npos;
    resized = m.value("cols", 0) == 61 && m.value("rows", 0) == 19;
  }
  EXPECT_TRUE(echoed);
  EXPECT_TRUE(resized);
}

// The program listens on loopback and private-network addresses only.
TEST_F(Cockpit, RefusesToListenOnAnAddressThatIsNotPrivate) {
  struct Case {
    const char* bind;
    int want_exit;
  };
  const Case cases[] = {
      {"8.8.8.8", 2},         {"0.0.0.0", 2},       {"::", 2},
      {"2001:db8::1", 2},     {"100.128.0.1", 2},   {"172.32.0.1", 2},
      {"224.0.0.1", 2},       {"127.0.0.1, 1.1.1.1", 2}, {"not-an-address", 2},
      {"127.0.0.3", 0},       {"::1", 0},           {"", 0},
  };
  for (const auto& [bind, want] : cases) {
    auto spec = env_support::child_spec({program.string(), "--detach"});
    spec.env["COCKPIT_TOKEN"] = "abcdefgh12345678";
    spec.env["COCKPIT_PORT"] = std::to_string(port);
    spec.env["COCKPIT_BIND"] = bind;
    env_support::RunOptions o;
    o.timeout = 20s;
    auto r = env_support::run(std::move(spec), o);
    ASSERT_TRUE(r) << bind;
    ASSERT_TRUE(r->exit_code) << bind;
    EXPECT_EQ(*r->exit_code, want) << bind << ": " << r->err;
    if (want != 0) {
      EXPECT_NE(r->err.find("not a private address"), std::string::npos) << r->err;
      EXPECT_FALSE(get("/")) << bind;  // it listens nowhere
      continue;
    }
    const pid_t pid = std::stoi(r->out);
    if (std::string_view(bind) == "127.0.0.3") {
      auto r3 = get("/", "127.0.0.3");
      ASSERT_TRUE(r3);
      EXPECT_EQ(r3->status, 403);
    }
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(gone(pid)) << bind;
  }
}

TEST_F(Cockpit, StableTokenFromTheFileUnlessTooShort) {
  fs::create_directories(paths::app_dir());
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  abcdefgh \n", "abcdefgh"},  // 8 bytes after trimming: used as it is
      {"tok-with-odd_chars!", "tok-with-odd_chars!"},
      {"abcdefg\n", std::nullopt},  // 7: replaced by a fresh token
      {"", std::nullopt},
  };
  for (const auto& [content, want] : cases) {
    test_support::write_file(remote::token_file(), content);
    auto started = remote::remote_start(state);
    ASSERT_TRUE(started) << started.error();
    if (want) {
      EXPECT_EQ(started->token, *want);
    } else {
      EXPECT_TRUE(std::regex_match(*started->token, std::regex("[0-9a-f]{16}")));
      EXPECT_EQ(test_support::read_file(remote::token_file()), *started->token);
    }
    EXPECT_FALSE(sign_in(*started->token).empty());
    remote::remote_stop(state);
  }
}

TEST_F(Cockpit, ADeadProgramIsForgottenAndRestartedWithTheSameToken) {
  auto first = remote::remote_start(state);
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = recorded_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(gone(pid));

  auto st = remote::remote_status(state);
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.token);
  EXPECT_FALSE(st.binary_missing);
  EXPECT_FALSE(fs::exists(remote::pid_file()));

  auto second = remote::remote_start(state);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->token, first->token);
  EXPECT_NE(recorded_pid(), pid);
  EXPECT_FALSE(sign_in(*second->token).empty());
}

TEST_F(Cockpit, ALeftoverOfAnEarlierRunIsStoppedByItsPid) {
  auto first = remote::remote_start(state);
  ASSERT_TRUE(first) << first.error();
  const pid_t leftover = recorded_pid();

  // A later run has nothing on record; its start replaces the leftover that holds the port.
  EXPECT_FALSE(remote::remote_status(other).running);
  auto started = remote::remote_start(other);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(gone(leftover));
  const pid_t fresh = recorded_pid();
  EXPECT_NE(fresh, leftover);

  // And a stop with nothing on record still ends what the pid file names.
  remote::RemoteState third{settings(resources.path())};
  EXPECT_FALSE(remote::remote_stop(third).running);
  EXPECT_TRUE(gone(fresh));
}

TEST_F(Cockpit, APidFileNamingAnotherProgramIsNeverSignalled) {
  Child sleeper({"/bin/sleep", "30"});
  fs::create_directories(paths::app_dir());
  for (const std::string& content :
       {fmt::format("{}\n{}\n", sleeper.pid(), program.string()),  // pid of another program
        std::string("1\n/bin/sleep\n"),                            // init, refused outright
        fmt::format("{}\nrelative/path\n", sleeper.pid())}) {
    test_support::write_file(remote::pid_file(), content);
    remote::remote_stop(other);
    EXPECT_TRUE(sleeper.running()) << content;
  }
  // The same check tells the program apart.
  EXPECT_EQ(remote::check_process(sleeper.pid(), "/bin/sleep"), remote::ProcessCheck::Ours);
  EXPECT_EQ(remote::check_process(sleeper.pid(), program), remote::ProcessCheck::NotOurs);
  EXPECT_EQ(remote::check_process(::getpid(), "/proc/self/exe"), remote::ProcessCheck::NotOurs);
  EXPECT_EQ(remote::check_process(0x3fffffff, program), remote::ProcessCheck::NotOurs);

  // A script counts by its interpreter's argument.
  test_support::TempDir dir;
  const auto script = dir.path() / "loop.sh";
  write_script(script, "#!/bin/sh\nsleep 30\n");
  Child interpreted({"/bin/sh", script.string()});
  EXPECT_TRUE(eventually([&] {
    return remote::check_process(interpreted.pid(), script) == remote::ProcessCheck::Ours;
  }));
  EXPECT_EQ(remote::check_process(interpreted.pid(), program), remote::ProcessCheck::NotOurs);
}

TEST_F(Cockpit, APortInUseFailsTheStart) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto started = remote::remote_start(state);
  ::close(fd);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "콕핏이 시작 직후 종료됨 (포트 7682 충돌일 수 있음). 다시 시도.");
  EXPECT_FALSE(fs::exists(remote::pid_file()));
  EXPECT_FALSE(remote::remote_status(state).running);
}

TEST_F(Cockpit, FindingTheProgram) {
  test_support::TempDir empty;
  remote::RemoteState missing{settings(empty.path())};
  for (const auto& st : {remote::remote_status(missing), remote::remote_stop(missing)}) {
    EXPECT_TRUE(st.binary_missing);
    EXPECT_FALSE(st.running);
  }
  auto start = remote::remote_start(missing);
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().starts_with("콕핏 바이너리를 못 찾음 — ")) << start.error();

  // The build folder's release build, then its debug build, then the bundled program.
  EXPECT_EQ(remote::cockpit_binary(settings(resources.path())),
            resources.path() / "remote-terminal" / "plorin-cockpit");
  test_support::TempDir build;
  test_support::ScopedEnv dir{remote::kCockpitDirVar, build.path().string()};
  write_script(build.path() / "debug" / "plorin-cockpit", "");
  EXPECT_EQ(remote::cockpit_binary(settings(resources.path())),
            build.path() / "debug" / "plorin-cockpit");
  write_script(build.path() / "release" / "plorin-cockpit", "");
  EXPECT_EQ(remote::cockpit_binary(settings(std::nullopt)),
            build.path() / "release" / "plorin-cockpit");
  {
    test_support::ScopedEnv unset{remote::kCockpitDirVar, std::nullopt};
    write_script(home.path() / "plorin-cockpit" / "target" / "release" / "plorin-cockpit", "");
    EXPECT_EQ(remote::cockpit_binary(settings(std::nullopt)),
              home.path() / "plorin-cockpit" / "target" / "release" / "plorin-cockpit");
  }
}

TEST_F(Cockpit, PrivateNetworkAddressFromTailscale) {
  const auto fake = home.path() / ".local" / "bin" / "tailscale";
  write_script(fake, "#!/bin/sh\n[ \"$1 $2\" = \"ip -4\" ] && printf ' 127.0.0.2 \\nfd7a::1\\n'\n");
  auto started = remote::remote_start(state);
  ASSERT_TRUE(started) << started.error();
  const auto& token = *started->token;
  EXPECT_EQ(started->tailscale_ip, "127.0.0.2");
  EXPECT_EQ(started->remote_url, fmt::format("http://127.0.0.2:{}/?t={}", port, token));
  // The program listens there as well as on loopback.
  EXPECT_FALSE(sign_in(token, "127.0.0.2").empty());
  EXPECT_EQ(get("/", "127.0.0.2")->status, 403);
  remote::remote_stop(state);

  // Text that is not an address, or a public address, is no private-network address.
  for (const char* out : {"Tailscale is stopped.", "8.8.8.8", "0.0.0.0", ""}) {
    write_script(fake, fmt::format("#!/bin/sh\necho '{}'\n", out));
    const auto st = remote::status(state.settings(), std::string("abcdefgh"), true, false);
    EXPECT_FALSE(st.tailscale_ip) << out;
    EXPECT_FALSE(st.remote_url) << out;
    EXPECT_EQ(st.local_url, fmt::format("http://localhost:{}/?t=abcdefgh", port));
  }
  for (const char* ok :
       {"100.101.102.103", "10.0.0.1", "172.31.255.255", "192.168.1.2", "169.254.3.4"})
    EXPECT_TRUE(remote::is_private_ipv4(ok)) << ok;
  for (const char* no :
       {"100.128.0.1", "172.32.0.1", "11.0.0.1", "::1", "10.0.0", "255.255.255.255"})
    EXPECT_FALSE(remote::is_private_ipv4(no)) << no;
}

TEST_F(Cockpit, PoisonedState) {
  try {
    auto lock = state.proc().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto start = remote::remote_start(state);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "lock");
  const auto st = remote::remote_status(state);
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.binary_missing);
  EXPECT_FALSE(remote::remote_stop(state).running);
}

TEST_F(Cockpit, CommandRows) {
  events::NullEmitter emitter;
  commands::StateRegistry states;
  commands::AppHandle app{states, emitter};
  commands::CommandTable table;
  auto call = [&](std::string_view name) {
    return table.find(name)->wrapper(commands::Call{name, json::object(), app});
  };
  for (const char* name : {"remote_start", "remote_status", "remote_stop"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().find("state not managed"), std::string::npos) << r.error();
  }
  states.manage(std::make_shared<remote::RemoteState>(settings(resources.path())));
  auto started = call("remote_start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["running"], true);
  const pid_t pid = recorded_pid();
  auto st = call("remote_status");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["token"], (*started)["token"]);
  auto stopped = call("remote_stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["running"], false);
  EXPECT_TRUE((*stopped)["token"].is_null());
  EXPECT_TRUE(gone(pid));
}

// The program ends itself once the application folder no longer holds its token.
TEST_F(Cockpit, ProgramEndsWhenItsTokenFileGoes) {
  auto started = remote::remote_start(state);
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = recorded_pid();
  fs::remove(remote::token_file());
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(remote::remote_status(state).running);
}

// ---------------------------------------------------------------------------------------------
// Remote tasks

TEST(RemoteTaskText, CutsCountCharactersNotBytes) {
  EXPECT_EQ(remote_task::branch_name("0123456789abcdef"), "plorin/remote-01234567");
  EXPECT_EQ(remote_task::branch_name("abc"), "plorin/remote-abc");
  EXPECT_EQ(remote_task::branch_name(""), "plorin/remote-");
  EXPECT_EQ(remote_task::branch_name("작업한글아이디입니다"), "plorin/remote-작업한글아이디입");
  const std::string hundred(100, 'p');
  EXPECT_EQ(remote_task::commit_message(hundred), "remote: " + std::string(64, 'p'));
  EXPECT_EQ(remote_task::first_chars("가나다", 2), "가나");
  EXPECT_EQ(remote_task::last_chars("가나다", 2), "나다");
  EXPECT_EQ(remote_task::last_chars("ab", 5), "ab");
  EXPECT_EQ(remote_task::last_chars("ab", 0), "");
  const std::string long_text = "é" + std::string(4999, 'x');
  EXPECT_EQ(remote_task::last_chars(long_text, 1800), std::string(1800, 'x'));
  EXPECT_EQ(remote_task::last_chars(std::string(1799, 'y'), 1800), std::string(1799, 'y'));

  EXPECT_EQ(remote_task::find_pr_url("Creating pull request\n   https://github.com/o/r/pull/3  \n"),
            "https://github.com/o/r/pull/3");
  EXPECT_EQ(remote_task::find_pr_url("see http://x\nno url here"), "");
  EXPECT_EQ(remote_task::find_pr_url("https://a\nhttps://b"), "https://a");
}

std::string run_git(const fs::path& dir, std::vector<std::string> args, bool* ok = nullptr) {
  args.insert(args.begin(), "git");
  auto spec = env_support::child_spec(std::move(args));
  spec.cwd = dir;
  env_support::RunOptions o;
  o.timeout = 60s;
  auto r = env_support::run(std::move(spec), o);
  if (ok)
    *ok = r && r->success();
  else
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
  return r ? r->out : std::string();
}

class RemoteTask : public ::testing::Test {
 protected:
  RemoteTask() {
    test_support::write_file(home.path() / ".gitconfig",
                             "[user]\n\tname = Test\n\temail = test@example.com\n"
                             "[init]\n\tdefaultBranch = main\n");
    write_script(bin / "claude",
                 "#!/bin/sh\n"
                 "pwd > \"$HOME/claude-cwd\"\n"
                 "echo \"prompt=$GIT_TERMINAL_PROMPT\" > \"$HOME/claude-env\"\n"
                 "case \"$FAKE_CLAUDE\" in\n"
                 "  none) echo 'nothing to do' ;;\n"
                 "  sleep) exec sleep 30 ;;\n"
                 "  long) i=0; while [ $i -lt 500 ]; do printf '0123456789'; i=$((i+1)); done; "
                 "printf 'END' >&2 ;;\n"
                 "  *) printf '%s\\n' \"$2\" > agent-change.txt; echo 'agent says done';"
                 " echo 'token sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789' >&2 ;;\n"
                 "esac\n");
    write_script(bin / "gh",
                 "#!/bin/sh\n"
                 "echo \"$@\" >> \"$HOME/gh-args\"\n"
                 "case \"$FAKE_GH\" in\n"
                 "  nourl) echo 'created, somewhere' ;;\n"
                 "  fail) echo 'https://github.com/acme/widgets/pull/9'; exit 1 ;;\n"
                 "  *) echo 'Creating pull request for plorin/remote-x into main'; echo; "
                 "echo '   https://github.com/acme/widgets/pull/7' ;;\n"
                 "esac\n");
    fs::create_directories(projects);
    run_git(projects, {"init", "--bare", "-q", "origin.git"});
    run_git(projects, {"clone", "-q", "origin.git", "work"});
    test_support::write_file(work / "README", "hello\n");
    fs::create_directories(work / "src");
    test_support::write_file(work / "src" / "lib.txt", "code\n");
    run_git(work, {"add", "-A"});
    run_git(work, {"commit", "-q", "-m", "first"});
    run_git(work, {"push", "-q", "-u", "origin", "main"});
    // The user's work in progress, which no task may touch.
    test_support::write_file(work / "README", "hello, edited\n");
    test_support::write_file(work / "scratch.txt", "untracked\n");
    EXPECT_TRUE(allowlist.grant("s1", projects.string()));
    status_before = run_git(work, {"status", "--porcelain"});
  }

  void expect_checkout_untouched() {
    EXPECT_EQ(run_git(work, {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
    EXPECT_EQ(run_git(work, {"status", "--porcelain"}), status_before);
    EXPECT_EQ(test_support::read_file(work / "README"), "hello, edited\n");
    EXPECT_EQ(test_support::read_file(work / "scratch.txt"), "untracked\n");
    EXPECT_FALSE(fs::exists(work / "agent-change.txt"));
    // Only the user's own worktree is left, and the task folder is gone.
    const auto list = run_git(work, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4)
        << list;  // worktree, HEAD, branch, blank
  }
  fs::path task_dir(const std::string& id) { return paths::app_dir() / "remote-tasks" / id; }

  test_support::TempHome home;
  fs::path bin = home.path() / ".local" / "bin";
  fs::path projects = home.path() / "projects";
  fs::path origin = projects / "origin.git";
  fs::path work = projects / "work";
  paths::PathAllowlist allowlist;
  std::string status_before;
  test_support::ScopedEnv claude_mode{"FAKE_CLAUDE", std::nullopt};
  test_support::ScopedEnv gh_mode{"FAKE_GH", std::nullopt};
};

TEST_F(RemoteTask, CommitsPushesAndOpensAPullRequestFromAWorktree) {
  auto report =
      remote_task::run_remote_task(allowlist, work.string(), "add a note", "task-0123456789abcdef");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["branch"], "plorin/remote-task-012");
  EXPECT_EQ((*report)["committed"], true);
  EXPECT_EQ((*report)["pushed"], true);
  EXPECT_EQ((*report)["push_note"], "");
  EXPECT_EQ((*report)["pr_url"], "https://github.com/acme/widgets/pull/7");
  EXPECT_EQ((*report)["summary"], "변경 커밋됨");
  const std::string excerpt = (*report)["output_excerpt"];
  EXPECT_NE(excerpt.find("agent says done"), std::string::npos);
  EXPECT_EQ(excerpt.find("sk-ant-api03"), std::string::npos) << excerpt;  // redacted
  // The keys are written in sorted order.
  EXPECT_TRUE(report->dump().starts_with(R"({"branch":)"));

  // The branch reached origin with the agent's change and nothing of the user's work.
  const std::string branch = "plorin/remote-task-012";
  EXPECT_EQ(run_git(origin, {"show", branch + ":agent-change.txt"}), "add a note\n");
  EXPECT_EQ(run_git(origin, {"show", branch + ":README"}), "hello\n");
  EXPECT_EQ(run_git(origin, {"log", "-1", "--format=%s", branch}), "remote: add a note\n");
  EXPECT_EQ(run_git(origin, {"ls-tree", "--name-only", branch}), "README\nagent-change.txt\nsrc\n");
  // The branch is kept locally; the worktree is gone.
  run_git(work, {"rev-parse", "--verify", "-q", branch});
  EXPECT_FALSE(fs::exists(task_dir("task-0123456789abcdef")));
  expect_checkout_untouched();

  EXPECT_EQ(test_support::read_file(home.path() / "gh-args"),
            "pr create --fill --head plorin/remote-task-012\n");
  EXPECT_EQ(test_support::read_file(home.path() / "claude-env"), "prompt=0\n");
  EXPECT_EQ(test_support::read_file(home.path() / "claude-cwd"),
            task_dir("task-0123456789abcdef").string() + "\n");
}

TEST_F(RemoteTask, AgentStartsInTheSameSubfolder) {
  auto report = remote_task::run_remote_task(allowlist, (work / "src").string(), "p", "sub");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(test_support::read_file(home.path() / "claude-cwd"),
            (task_dir("sub") / "src").string() + "\n");
  EXPECT_EQ(run_git(origin, {"show", "plorin/remote-sub:src/agent-change.txt"}), "p\n");
}

TEST_F(RemoteTask, NothingChangedStillPushes) {
  test_support::ScopedEnv mode{"FAKE_CLAUDE", "none"};
  auto report = remote_task::run_remote_task(allowlist, work.string(), "look around", "idle");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["committed"], false);
  EXPECT_EQ((*report)["summary"], "변경 없음 — 에이전트 출력만");
  EXPECT_EQ((*report)["pushed"], true);
  EXPECT_FALSE(fs::exists(task_dir("idle")));
  expect_checkout_untouched();
}

TEST_F(RemoteTask, AFailedPushIsNotedAndOpensNoPullRequest) {
  fs::rename(origin, projects / "moved.git");
  auto report = remote_task::run_remote_task(allowlist, work.string(), "change", "nopush");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["committed"], true);
  EXPECT_EQ((*report)["pushed"], false);
  const std::string note = (*report)["push_note"];
  EXPECT_FALSE(note.empty());
  EXPECT_LE(note.size(), 200u);
  EXPECT_EQ((*report)["pr_url"], "");
  EXPECT_FALSE(fs::exists(home.path() / "gh-args"));
  // Committed in the worktree, so it could be removed; the branch holds the work.
  EXPECT_FALSE(fs::exists(task_dir("nopush")));
  EXPECT_EQ(run_git(work, {"show", "plorin/remote-nopush:agent-change.txt"}), "change\n");
}

TEST_F(RemoteTask, PullRequestUrlOnlyFromASuccessfulGh) {
  const std::pair<const char*, const char*> cases[] = {{"nourl", ""}, {"fail", ""}};
  int n = 0;
  for (const auto& [mode, want] : cases) {
    test_support::ScopedEnv gh{"FAKE_GH", mode};
    auto report =
        remote_task::run_remote_task(allowlist, work.string(), "x", fmt::format("gh-{}", n++));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["pr_url"], want) << mode;
  }
  fs::remove(bin / "gh");  // gh missing: no failure either
  auto report = remote_task::run_remote_task(allowlist, work.string(), "x", "no-gh");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["pr_url"], "");
  EXPECT_EQ((*report)["pushed"], true);
}

TEST_F(RemoteTask, LongAgentOutputKeepsItsEnd) {
  test_support::ScopedEnv mode{"FAKE_CLAUDE", "long"};
  auto report = remote_task::run_remote_task(allowlist, work.string(), "x", "long");
  ASSERT_TRUE(report) << report.error();
  const std::string excerpt = (*report)["output_excerpt"];
  EXPECT_EQ(excerpt.size(), 1800u);
  EXPECT_TRUE(excerpt.ends_with("0123456789END")) << excerpt.substr(excerpt.size() - 20);
}

TEST_F(RemoteTask, RefusedBeforeAnythingRuns) {
  test_support::TempDir outside;
  fs::create_directories(projects / "plain");
  const struct {
    std::string repo, prompt, id, error;
  } cases[] = {
      {"   ", "", "a", "repo_path is empty"},
      {work.string(), " \n ", "a", "prompt is empty"},
      {outside.path().string(), "p", "a",
       outside.path().string() + " is not inside a granted project folder"},
      {(projects / "missing").string(), "p", "a",
       "cannot resolve repo path: No such file or directory"},
      {(projects / "plain").string(), "p", "a",
       (projects / "plain").string() + " is not a git work tree"},
      {origin.string(), "p", "a", origin.string() + " is not a git work tree"},
      {work.string(), "p", "", "task id cannot name a folder: \"\""},
      {work.string(), "p", "..", "task id cannot name a folder: \"..\""},
      {work.string(), "p", "a/b", "task id cannot name a folder: \"a/b\""},
  };
  for (const auto& c : cases) {
    auto r = remote_task::run_remote_task(allowlist, c.repo, c.prompt, c.id);
    ASSERT_FALSE(r) << c.repo;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(home.path() / "claude-cwd"));
  EXPECT_FALSE(fs::exists(paths::app_dir() / "remote-tasks" / "a"));

  // A symlink into the granted folder is judged by where it leads.
  fs::create_symlink(outside.path(), projects / "link");
  auto r = remote_task::run_remote_task(allowlist, (projects / "link").string(), "p", "a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is not inside a granted project folder"), std::string::npos);
  expect_checkout_untouched();
}

TEST_F(RemoteTask, AnExistingBranchIsRefused) {
  ASSERT_TRUE(remote_task::run_remote_task(allowlist, work.string(), "x", "twice"));
  auto again = remote_task::run_remote_task(allowlist, work.string(), "x", "twice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("branch plorin/remote-twice: ")) << again.error();
  EXPECT_NE(again.error().find("already exists"), std::string::npos) << again.error();
  expect_checkout_untouched();
}

TEST_F(RemoteTask, AgentMissingOrTimedOutLeavesNoWorktree) {
  {
    test_support::ScopedEnv mode{"FAKE_CLAUDE", "sleep"};
    remote_task::TaskOptions quick;
    quick.agent_timeout = 300ms;
    auto r = remote_task::run_remote_task(allowlist, work.string(), "x", "slow", quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "claude -p timed out (15m)");
    EXPECT_FALSE(fs::exists(task_dir("slow")));
  }
  fs::remove(bin / "claude");
  test_support::ScopedEnv path{"PATH", "/usr/bin:/bin"};
  auto r = remote_task::run_remote_task(allowlist, work.string(), "x", "noagent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "spawn claude: No such file or directory");
  EXPECT_FALSE(fs::exists(task_dir("noagent")));
  run_git(work, {"rev-parse", "--verify", "-q", "plorin/remote-noagent"});  // the branch stays
  expect_checkout_untouched();
}

TEST_F(RemoteTask, CommandRow) {
  events::NullEmitter emitter;
  commands::StateRegistry states;
  commands::AppHandle app{states, emitter};
  commands::CommandTable table;
  const auto* row = table.find("run_remote_task");
  ASSERT_NE(row, nullptr);
  const json args = {{"repoPath", work.string()}, {"prompt", "via row"}, {"taskId", "row"}};
  auto r =
      row->wrapper(commands::Call{"run_remote_task", {{"repoPath", "x"}, {"prompt", "y"}}, app});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("taskId"), std::string::npos) << r.error();
  r = row->wrapper(commands::Call{"run_remote_task", args, app});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("state not managed"), std::string::npos) << r.error();

  auto granted = std::make_shared<paths::PathAllowlist>();
  ASSERT_TRUE(granted->grant("s1", projects.string()));
  states.manage(granted);
  r = row->wrapper(commands::Call{"run_remote_task", args, app});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["branch"], "plorin/remote-row");
  EXPECT_EQ((*r)["pushed"], true);
}

}  // namespace
}  // namespace remote_test
