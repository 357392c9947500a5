#include "broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "session_broker/protocol.hpp"
#include "session_broker/utf8.hpp"

#ifndef PLORIN_BROKER_VERSION
#define PLORIN_BROKER_VERSION "0.0.0"
#endif

extern char** environ;

namespace session_broker {
namespace {

namespace fs = std::filesystem;
namespace proto = protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxPublish = 64 * 1024;   // the most one "output" message carries
constexpr std::size_t kReplayChunk = 16 * 1024;  // replay is sent in messages of this size
constexpr std::size_t kMaxInput = 4 * 1024 * 1024;  // queued for a terminal that is not reading
// A connection holding more unsent output than this pauses the terminals it is attached to
// (their programs block on output, as on a terminal nobody reads) and is not read from.
constexpr std::size_t kConnHighWater = 1024 * 1024;
constexpr std::size_t kMaxConnections = 256;  // well inside the default descriptor limit
constexpr std::size_t kKeptEndedSessions = 32;
constexpr auto kHangupGrace = 1000ms;  // HUP, then KILL
constexpr auto kDrainAfterExit = 500ms;  // output still in the terminal after the program ended
constexpr auto kSocketCheck = 1000ms;
// A terminal typed into this recently is read before, and between, the busy ones.
constexpr auto kInteractive = 2000ms;
// While a terminal is being typed into, each of the others is read at most this often and this
// much at a time (about 1 MiB/s each, still more than a page can show): their programs wait
// on a full terminal instead of keeping every core busy, and little of their output is ever
// ahead of an echo on its way to the page.
constexpr auto kBulkFrame = 16ms;
constexpr std::size_t kBulkPerFrame = 16 * 1024;

std::string os_error(int err) { return std::strerror(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Session;

struct Conn {
  std::uint64_t id = 0;
  int fd = -1;
  proto::LineSplitter in;
  std::string out;
  std::size_t out_off = 0;
  Session* attached = nullptr;  // reset by whoever ends or forgets the session
  bool dead = false;

  std::size_t unsent() const { return out.size() - out_off; }
};

struct Session {
  std::string id;
  int master = -1;
  pid_t pid = -1;
  bool reaped = false;
  bool master_eof = false;
  bool ended = false;   // "closed" has gone out; kept only for its replay
  bool killed = false;  // ended through "kill": forgotten once it has ended
  std::optional<Clock::time_point> kill_at;   // KILL after the hang-up grace
  std::optional<Clock::time_point> drain_until;
  Clock::time_point ended_at{};
  utf8::StreamDecoder decoder;
  std::string replay;  // recent output, trimmed lazily to at most twice the bound
  std::string input;
  std::size_t input_off = 0;
  std::set<std::uint64_t> attached;
  Clock::time_point last_input{};  // typed into lately: its echo goes ahead of bulk output
  // The terminal has had output since it was last read empty (its readiness is edge-signalled).
  bool readable = false;
  bool hung_up = false;  // the other side has closed: read to the end, waits and all
  Clock::time_point next_bulk{};  // while another is typed into: not read again before this
};

// Text without terminal control sequences, for "capture": CSI and OSC sequences, other escapes
// and C0 controls other than line feed and tab are dropped.
std::string plain_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B && i + 1 < s.size()) {
      const char k = s[i + 1];
      if (k == '[') {
        i += 2;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      } else if (k == ']') {
        i += 2;
        while (i < s.size() && s[i] != '\x07' && !(s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == '\\'))
          ++i;
        if (i < s.size() && s[i] == 0x1B) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c < 0x20 && c != '\n' && c != '\t') continue;
    if (c == 0x7F) continue;
    out += static_cast<char>(c);
  }
  return out;
}

std::string last_lines(const std::string& text, std::uint64_t lines) {
  if (lines == 0) return {};
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // a final line feed ends the last line
  std::size_t pos = end;
  std::uint64_t seen = 0;
  while (pos > 0) {
    const auto nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) {
      pos = 0;
      break;
    }
    if (++seen == lines) {
      pos = nl + 1;
      break;
    }
    pos = nl;
  }
  return text.substr(pos, end - pos);
}

}  // namespace

struct Broker::State {
  BrokerOptions options;
  int listen_fd = -1;
  int lock_fd = -1;
  int signal_fd = -1;
  // Every live terminal, edge-triggered. A terminal's master is never polled or read while it
  // holds nothing: the kernel then first waits for its worker to hand over pending output, a
  // wait of a whole scheduling delay on a busy machine, with every request and echo behind it.
  int term_ep = -1;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  bool stop = false;
  std::uint64_t next_conn = 1;
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
  // serve_urgent's scratch, kept to spare an allocation per busy terminal
  std::vector<pollfd> urgent_fds;
  std::vector<std::uint64_t> urgent_conns;
  std::vector<Session*> urgent_sessions;
  std::map<std::string, std::unique_ptr<Session>> sessions;
  // Killed sessions replaced by a new spawn of the same id, until their program has gone.
  std::vector<std::unique_ptr<Session>> dying;

  template <class F>
  void for_each_session(F f) {
    for (auto& [id, s] : sessions) f(*s);
    for (auto& s : dying) f(*s);
  }

  ~State() {
    for (auto& [id, c] : conns) close_fd(c->fd);
    for_each_session([](Session& s) { close_fd(s.master); });
    close_fd(listen_fd);
    close_fd(signal_fd);
    close_fd(term_ep);
    close_fd(lock_fd);
  }

  // ---- connections ------------------------------------------------------------------------

  void flush(Conn& c) {
    while (c.unsent() > 0) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.unsent(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      c.dead = true;
      return;
    }
    if (c.out_off == c.out.size()) {
      c.out.clear();
      c.out_off = 0;
    } else if (c.out_off > 65536 && c.out_off > c.out.size() / 2) {
      c.out.erase(0, c.out_off);
      c.out_off = 0;
    }
  }

  void queue_line(Conn& c, std::string_view line) {
    if (c.dead) return;
    c.out.append(line);
    flush(c);
  }

  void reply(Conn& c, const proto::Response& r) {
    if (auto line = proto::encode_line(r)) queue_line(c, *line);
  }

  void reply_error(Conn& c, std::string message) {
    reply(c, proto::Error{utf8::lossy(message)});
  }

  void detach(Conn& c) {
    if (c.attached) c.attached->attached.erase(c.id);
    c.attached = nullptr;
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors: the rest waits in the backlog
      }
      // Only the user this broker runs as may drive its terminals.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid() ||
          conns.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->id = next_conn++;
      c->fd = fd;
      conns.emplace(c->id, std::move(c));
    }
  }

  void read_conn(Conn& c) {
    char buf[65536];
    for (int rounds = 0; rounds < 16; ++rounds) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) {
        c.dead = true;
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
        return;
      }
      c.in.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      while (auto line = c.in.next()) {
        if (c.dead) return;
        if (line->oversized) {
          reply_error(c, "request line too long");
          continue;
        }
        if (line->text.empty()) continue;
        auto request = proto::decode_request(line->text);
        if (!request) {
          reply_error(c, "bad request: " + request.error());
          continue;
        }
        handle(c, std::move(*request));
      }
      if (static_cast<std::size_t>(n) < sizeof buf) return;
    }
  }

  // ---- requests ---------------------------------------------------------------------------

  void handle(Conn& c, proto::Request request) {
    std::visit([&](auto& r) { on(c, r); }, request);
  }

  void on(Conn& c, const proto::HelloRequest&) {
    reply(c, proto::Hello{PLORIN_BROKER_VERSION, static_cast<std::uint32_t>(::getpid())});
  }

  void on(Conn& c, const proto::SpawnRequest& r) {
    if (auto it = sessions.find(r.session_id); it != sessions.end()) {
      Session& s = *it->second;
      if (!s.ended && !s.killed) {
        // A live session stays as it is: the caller reattaches to it.
        reply(c, proto::Spawned{s.id, static_cast<std::uint32_t>(s.pid)});
        return;
      }
      if (s.ended) {
        forget(it);
      } else {
        // Still going after "kill": it ends on its own, and tells whoever is attached.
        dying.push_back(std::move(it->second));
        sessions.erase(it);
      }
    }
    auto started = start_session(r);
    if (!started) {
      reply_error(c, started.error());
      return;
    }
    const auto pid = static_cast<std::uint32_t>((*started)->pid);
    sessions.emplace(r.session_id, std::move(*started));
    reply(c, proto::Spawned{r.session_id, pid});
  }

  void on(Conn& c, const proto::AttachRequest& r) {
    auto it = sessions.find(r.session_id);
    if (it == sessions.end()) {
      reply_error(c, fmt::format("no session {}", r.session_id));
      return;
    }
    detach(c);
    Session& s = *it->second;
    const std::string_view recent = replay_view(s);
    for (std::size_t off = 0; off < recent.size();) {
      const std::size_t n =
          std::max<std::size_t>(1, utf8::boundary_before(recent.substr(off), kReplayChunk));
      if (auto line = proto::encode_line(proto::Output{s.id, std::string(recent.substr(off, n))}))
        c.out.append(*line);
      off += n;
    }
    if (s.ended) {
      if (auto line = proto::encode_line(proto::Closed{s.id})) c.out.append(*line);
    } else {
      s.attached.insert(c.id);
      c.attached = &s;
    }
    flush(c);
  }

  void on(Conn& c, const proto::WriteRequest& r) {
    Session* s = live_session(c, r.session_id);
    if (!s) return;
    if (s->input.size() - s->input_off + r.data.size() > kMaxInput) {
      reply_error(c, "pane input queue full");
      return;
    }
    s->input.append(r.data);
    s->last_input = Clock::now();
    write_input(*s);
  }

  void on(Conn& c, const proto::ResizeRequest& r) {
    Session* s = live_session(c, r.session_id);
    if (!s) return;
    winsize ws{};
    ws.ws_col = r.cols;
    ws.ws_row = r.rows;
    if (s->master >= 0 && ::ioctl(s->master, TIOCSWINSZ, &ws) != 0) {
      reply_error(c, fmt::format("resize {}: {}", s->id, os_error(errno)));
      return;
    }
    reply(c, proto::Ok{});
  }

  void on(Conn& c, const proto::ListRequest&) {
    proto::List list;
    for (const auto& [id, s] : sessions)
      list.sessions.push_back({id, static_cast<std::uint32_t>(s->pid), !s->ended});
    reply(c, list);
  }

  void on(Conn& c, const proto::CaptureRequest& r) {
    auto it = sessions.find(r.session_id);
    if (it == sessions.end()) {
      reply_error(c, fmt::format("no session {}", r.session_id));
      return;
    }
    reply(c, proto::Captured{r.session_id,
                             last_lines(plain_text(replay_view(*it->second)), r.lines)});
  }

  void on(Conn& c, const proto::KillRequest& r) {
    auto it = sessions.find(r.session_id);
    if (it == sessions.end()) {
      reply_error(c, fmt::format("no session {}", r.session_id));
      return;
    }
    Session& s = *it->second;
    reply(c, proto::Ok{});
    if (s.ended) {
      forget(it);
      return;
    }
    hang_up(s);
  }

  Session* live_session(Conn& c, const std::string& id) {
    auto it = sessions.find(id);
    if (it == sessions.end()) {
      reply_error(c, fmt::format("no session {}", id));
      return nullptr;
    }
    if (it->second->ended || it->second->reaped) {
      reply_error(c, fmt::format("session {} has ended", id));
      return nullptr;
    }
    return it->second.get();
  }

  // ---- sessions ---------------------------------------------------------------------------

  std::expected<std::unique_ptr<Session>, std::string> start_session(const proto::SpawnRequest& r) {
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<std::string> args{r.program};
    args.insert(args.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The broker's own environment (the application's when it started the broker) with the
    // request's entries on top, as a local pane starts from the application's; minus what
    // describes the broker's place rather than the session's.
    std::vector<std::string> env;
    std::optional<std::string> home;
    std::set<std::string, std::less<>> given;
    for (const auto& [name, value] : r.env)
      if (!name.empty() && name.find('=') == std::string::npos) given.insert(name);
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (given.contains(name) || name == "TMUX" || name == "TMUX_PANE" || name == "PWD" ||
          name == "OLDPWD")
        continue;
      env.emplace_back(entry);
    }
    std::map<std::string, std::size_t, std::less<>> at;  // a repeated name: the last one wins
    for (const auto& [name, value] : r.env) {
      if (!given.contains(name)) continue;
      if (name == "HOME") home = value;
      if (auto it = at.find(name); it != at.end()) {
        env[it->second] = name + "=" + value;
      } else {
        at.emplace(name, env.size());
        env.push_back(name + "=" + value);
      }
    }
    if (!home)
      if (const char* own = std::getenv("HOME")) home = own;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* cwd = r.cwd ? r.cwd->c_str() : nullptr;
    const char* home_dir = home ? home->c_str() : nullptr;
    if (r.program.empty()) return std::unexpected(std::string("cannot start a session: no program"));

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    winsize ws{};
    ws.ws_col = r.cols ? r.cols : 80;
    ws.ws_row = r.rows ? r.rows : 24;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return std::unexpected(fmt::format("cannot open a terminal: {}", os_error(err)));
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      if (!(cwd && ::chdir(cwd) == 0) && !(home_dir && ::chdir(home_dir) == 0))
        [[maybe_unused]] int rc = ::chdir("/");
      // The broker's sockets and other sessions' terminals must not leak into the session.
      if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 65536; ++fd)
          if (fd != report[1]) ::close(fd);
      environ = envp.data();
      ::execvp(argv[0], argv.data());
      const int err = errno;
      [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    int exec_errno = 0;
    ssize_t n;
    while ((n = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(master);
      return std::unexpected(fmt::format("cannot start {}: {}", r.program, os_error(exec_errno)));
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    auto s = std::make_unique<Session>();
    s->id = r.session_id;
    s->master = master;
    s->pid = pid;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = s.get();
    if (::epoll_ctl(term_ep, EPOLL_CTL_ADD, master, &ev) != 0) {
      const int err = errno;
      // The program runs, but its output could never be read: end it rather than leave it.
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(master);
      return std::unexpected(fmt::format("cannot watch the terminal: {}", os_error(err)));
    }
    return s;
  }

  // Where the replay of `all` starts: at most the bound from its end, on a character and, when
  // one is near, at the start of a line.
  std::size_t replay_start(std::string_view all) const {
    if (all.size() <= options.replay_bytes) return 0;
    std::size_t start = all.size() - options.replay_bytes;
    while (start < all.size() && (static_cast<unsigned char>(all[start]) & 0xC0) == 0x80) ++start;
    const auto nl = all.find('\n', start);
    if (nl != std::string_view::npos && nl - start < 4096) start = nl + 1;
    return start;
  }

  std::string_view replay_view(const Session& s) const {
    return std::string_view(s.replay).substr(replay_start(s.replay));
  }

  void publish(Session& s, std::string text) {
    if (text.empty()) return;
    s.replay.append(text);
    // Trimmed only now and then, so output is not moved on every chunk.
    if (s.replay.size() > 2 * options.replay_bytes) s.replay.erase(0, replay_start(s.replay));
    if (s.attached.empty()) return;
    auto line = proto::encode_line(proto::Output{s.id, std::move(text)});
    if (!line) return;
    for (const auto id : s.attached)
      if (auto it = conns.find(id); it != conns.end()) queue_line(*it->second, *line);
  }

  bool paused(const Session& s) const {
    for (const auto id : s.attached)
      if (auto it = conns.find(id); it != conns.end() && it->second->unsent() > kConnHighWater)
        return true;
    return false;
  }

  // Reads what the terminal has (up to kMaxPublish, so one busy session cannot starve the
  // others) and sends it as one message: a terminal hands its output over in small pieces,
  // and each message costs the client an event. Notes the terminal's end. Only what the
  // terminal already holds is read (its count asked first), so the read never waits for the
  // kernel to move more; the next edge says when there is more. `to_the_end` reads on until
  // the terminal says it has nothing, for a terminal whose program has gone.
  void read_master(Session& s, bool to_the_end = false, std::size_t most = kMaxPublish) {
    std::string bytes;
    char buf[kReadChunk];
    const bool drain = to_the_end || s.hung_up;
    while (bytes.size() < most) {
      std::size_t want = std::min(sizeof buf, most - bytes.size());
      if (!drain) {
        int held = 0;
        if (::ioctl(s.master, FIONREAD, &held) == 0) {
          if (held <= 0) {
            s.readable = false;
            break;
          }
          want = std::min(want, static_cast<std::size_t>(held));
        }
      }
      const ssize_t n = ::read(s.master, buf, want);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        s.readable = false;
        break;
      }
      // EIO once no process holds the terminal's other side any more.
      s.master_eof = true;
      s.readable = false;
      break;
    }
    if (!bytes.empty()) publish(s, s.decoder.decode(bytes));
  }

  // The terminals that have signalled output since the last look.
  void collect_ready() {
    epoll_event evs[64];
    for (;;) {
      const int n = ::epoll_wait(term_ep, evs, 64, 0);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        auto* sess = static_cast<Session*>(evs[i].data.ptr);
        if (evs[i].events & EPOLLIN) sess->readable = true;
        if (evs[i].events & (EPOLLHUP | EPOLLERR)) sess->readable = sess->hung_up = true;
      }
      if (n < 64) return;
    }
  }

  // Ready to be read now: output waiting, and room for it on every attached connection.
  bool ready_to_read(const Session& s) const {
    return s.master >= 0 && !s.master_eof && s.readable && !paused(s);
  }

  void close_master(Session& s) {
    if (s.master < 0) return;
    // Out of the set before the descriptor goes: a child between fork and exec may still hold
    // the terminal, which would keep it (and this session's address) registered.
    ::epoll_ctl(term_ep, EPOLL_CTL_DEL, s.master, nullptr);
    close_fd(s.master);
  }

  void write_input(Session& s) {
    while (s.input_off < s.input.size() && s.master >= 0) {
      const ssize_t n = ::write(s.master, s.input.data() + s.input_off, s.input.size() - s.input_off);
      if (n > 0) {
        s.input_off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      s.input.clear();  // the terminal is gone; its end is noticed by the reader
      s.input_off = 0;
      return;
    }
    s.input.clear();
    s.input_off = 0;
  }

  void hang_up(Session& s) {
    s.killed = true;
    if (s.reaped) return;
    if (::kill(-s.pid, SIGHUP) != 0) ::kill(s.pid, SIGHUP);
    if (!s.kill_at) s.kill_at = Clock::now() + kHangupGrace;
  }

  void reap() {
    for (;;) {
      int status;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      for_each_session([&](Session& s) {
        if (s.pid == pid && !s.reaped) {
          s.reaped = true;
          s.kill_at.reset();
          s.drain_until = Clock::now() + kDrainAfterExit;
        }
      });
    }
  }

  bool drained(const Session& s, Clock::time_point now) const {
    return !s.ended && s.reaped && (s.master_eof || (s.drain_until && now >= *s.drain_until));
  }

  void end(Session& s, Clock::time_point now) {
    if (s.master >= 0 && !s.master_eof) read_master(s, true);
    publish(s, s.decoder.finish());
    close_master(s);
    s.ended = true;
    s.ended_at = now;
    s.input.clear();
    s.input_off = 0;
    s.replay = std::string(replay_view(s));
    if (auto line = proto::encode_line(proto::Closed{s.id}))
      for (const auto id : s.attached)
        if (auto c = conns.find(id); c != conns.end()) {
          queue_line(*c->second, *line);
          c->second->attached = nullptr;
        }
    s.attached.clear();
  }

  // A session whose program has ended and whose terminal is drained (or has had its time) says
  // "closed" to everyone attached.
  void finish_ended(Clock::time_point now) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      Session& s = *it->second;
      if (!drained(s, now)) {
        ++it;
        continue;
      }
      end(s, now);
      if (s.killed) it = sessions.erase(it);
      else ++it;
    }
    std::erase_if(dying, [&](const std::unique_ptr<Session>& s) {
      if (!drained(*s, now)) return false;
      end(*s, now);
      return true;
    });
    // Sessions that ended on their own are kept for a reattach to show how they ended; only
    // the most recent few.
    std::vector<decltype(sessions)::iterator> ended;
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
      if (it->second->ended) ended.push_back(it);
    if (ended.size() > kKeptEndedSessions) {
      std::sort(ended.begin(), ended.end(),
                [](auto a, auto b) { return a->second->ended_at < b->second->ended_at; });
      for (std::size_t i = 0; i + kKeptEndedSessions < ended.size(); ++i) forget(ended[i]);
    }
  }

  void forget(decltype(sessions)::iterator it) {
    Session& s = *it->second;
    for (const auto id : s.attached)
      if (auto c = conns.find(id); c != conns.end()) c->second->attached = nullptr;
    close_master(s);
    sessions.erase(it);
  }

  bool interactive(const Session& sess, Clock::time_point now) const {
    return now - sess.last_input < kInteractive;
  }

  bool anyone_typing(Clock::time_point now) {
    bool typing = false;
    for_each_session([&](const Session& sess) {
      typing = typing || (sess.master >= 0 && !sess.master_eof && interactive(sess, now));
    });
    return typing;
  }

  // A terminal not typed into, while another is: waiting for its next frame.
  bool held_back(const Session& sess, bool typing, Clock::time_point now) const {
    return typing && !sess.hung_up && !interactive(sess, now) && now < sess.next_bulk;
  }

  // Between two busy terminals: requests that have come in meanwhile, and the output of the
  // terminals typed into lately, so a key and its echo never wait for every other terminal's
  // bulk output to be read and sent.
  void serve_urgent(Clock::time_point now) {
    urgent_fds.clear();
    urgent_conns.clear();
    urgent_sessions.clear();
    for (auto& [id, c] : conns) {
      if (c->dead || c->unsent() > 4 * kConnHighWater) continue;
      urgent_fds.push_back({c->fd, POLLIN, 0});
      urgent_conns.push_back(id);
    }
    for_each_session([&](Session& sess) {
      if (sess.master >= 0 && !sess.master_eof && interactive(sess, now))
        urgent_sessions.push_back(&sess);
    });
    if (!urgent_fds.empty() && ::poll(urgent_fds.data(), urgent_fds.size(), 0) > 0) {
      for (std::size_t i = 0; i < urgent_conns.size(); ++i) {
        if (urgent_fds[i].revents == 0) continue;
        if (auto it = conns.find(urgent_conns[i]); it != conns.end() && !it->second->dead)
          read_conn(*it->second);
      }
    }
    if (urgent_sessions.empty()) return;
    collect_ready();
    for (Session* sess : urgent_sessions)
      if (ready_to_read(*sess)) read_master(*sess);
  }

  void timers(Clock::time_point now) {
    for_each_session([&](Session& s) {
      if (s.kill_at && now >= *s.kill_at && !s.reaped) {
        if (::kill(-s.pid, SIGKILL) != 0) ::kill(s.pid, SIGKILL);
        s.kill_at.reset();
      }
    });
  }

  std::chrono::milliseconds next_timeout(Clock::time_point now) {
    auto until = now + kSocketCheck;
    for_each_session([&](const Session& s) {
      if (s.kill_at) until = std::min(until, *s.kill_at);
      if (s.drain_until && !s.ended) until = std::min(until, *s.drain_until);
    });
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }

  bool socket_still_ours() const {
    struct stat st {};
    if (::lstat(options.socket.c_str(), &st) != 0) return false;
    return st.st_dev == socket_dev && st.st_ino == socket_ino;
  }

  void read_signals() {
    signalfd_siginfo si{};
    while (::read(signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGCHLD) reap();
      else stop = true;
    }
  }
};

Broker::Broker(std::unique_ptr<State> state) : s_(std::move(state)) {}

Broker::~Broker() = default;

std::expected<std::unique_ptr<Broker>, std::string> Broker::open(const BrokerOptions& options,
                                                                 bool* already_running) {
  if (already_running) *already_running = false;
  auto state = std::make_unique<State>();
  state->options = options;
  const fs::path& sock = options.socket;
  const fs::path folder = sock.parent_path().empty() ? fs::path(".") : sock.parent_path();
  if (sock.string().size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(fmt::format("socket path too long: {}", sock.string()));

  // The folder is the socket's only protection besides the peer check: 0700 and ours.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    fs::create_directories(folder.parent_path().empty() ? fs::path(".") : folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), os_error(errno)));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(fmt::format("{}: {}", folder.string(), os_error(errno)));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("cannot narrow {}: {}", folder.string(), os_error(errno)));

  // One broker per socket: a second one started at the same time finds the lock taken. A
  // broker that is just exiting still holds it for a moment, so the lock is retried briefly.
  const std::string lock_path = sock.string() + ".lock";
  state->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (state->lock_fd < 0)
    return std::unexpected(fmt::format("cannot open {}: {}", lock_path, os_error(errno)));
  for (int tries = 0;; ++tries) {
    if (::flock(state->lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(fmt::format("cannot lock {}: {}", lock_path, os_error(errno)));
    if (tries >= 20) {
      if (already_running) *already_running = true;
      return std::unexpected(std::string("another broker serves this socket"));
    }
    std::this_thread::sleep_for(50ms);
  }

  // Holding the lock, a socket file left here belongs to a broker that is gone.
  if (::lstat(sock.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(fmt::format("{} exists and is not a socket", sock.string()));
    ::unlink(sock.c_str());
  }
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return std::unexpected(fmt::format("socket: {}", os_error(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.string().size() + 1);
  const mode_t old_mask = ::umask(077);  // the socket file is the owner's only
  const int bound = ::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0)
    return std::unexpected(fmt::format("cannot bind {}: {}", sock.string(), os_error(bind_errno)));
  if (::listen(state->listen_fd, 64) != 0)
    return std::unexpected(fmt::format("listen: {}", os_error(errno)));
  if (::lstat(sock.c_str(), &st) != 0)
    return std::unexpected(fmt::format("{}: {}", sock.string(), os_error(errno)));
  state->socket_dev = st.st_dev;
  state->socket_ino = st.st_ino;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  state->signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (state->signal_fd < 0) return std::unexpected(fmt::format("signalfd: {}", os_error(errno)));
  state->term_ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->term_ep < 0) return std::unexpected(fmt::format("epoll: {}", os_error(errno)));
  return std::unique_ptr<Broker>(new Broker(std::move(state)));
}

int Broker::run() {
  State& s = *s_;
  auto last_check = Clock::now();
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> conn_of;  // pollfd index -> connection, from index 3
  std::vector<Session*> writing;       // pollfd index -> session with input queued, after those
  std::vector<Session*> live;          // the sessions whose terminal is open, this round
  while (!s.stop) {
    const auto now = Clock::now();
    fds.clear();
    conn_of.clear();
    writing.clear();
    live.clear();
    fds.push_back({s.listen_fd, POLLIN, 0});
    fds.push_back({s.signal_fd, POLLIN, 0});
    fds.push_back({s.term_ep, POLLIN, 0});
    for (auto& [id, c] : s.conns) {
      short ev = 0;
      if (c->unsent() <= 4 * kConnHighWater) ev |= POLLIN;
      if (c->unsent() > 0) ev |= POLLOUT;
      fds.push_back({c->fd, ev, 0});
      conn_of.push_back(id);
    }
    bool pending = false;  // output known to be waiting: look, but do not sleep
    const bool typing = s.anyone_typing(now);
    auto wake = now + kSocketCheck;  // the next frame of a terminal held back
    s.for_each_session([&](Session& sess) {
      // A terminal that reported its end would report a hang-up on every poll.
      if (sess.master < 0 || sess.master_eof) return;
      live.push_back(&sess);
      if (s.ready_to_read(sess)) {
        if (s.held_back(sess, typing, now)) wake = std::min(wake, sess.next_bulk);
        else pending = true;
      }
      if (sess.input_off < sess.input.size()) {
        fds.push_back({sess.master, POLLOUT, 0});
        writing.push_back(&sess);
      }
    });
    const auto until_frame = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    const int wait =
        pending ? 0 : static_cast<int>(std::min(s.next_timeout(now), std::max(0ms, until_frame)).count());
    const int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready < 0 && errno != EINTR) return 1;

    if (fds[1].revents) s.read_signals();
    // Requests first, so a key reaches its terminal before any bulk output is read. Output
    // produced before a program ended still goes out before "closed", which is only sent below.
    for (std::size_t i = 0; i < conn_of.size(); ++i) {
      const pollfd& p = fds[3 + i];
      auto it = s.conns.find(conn_of[i]);
      if (it == s.conns.end() || p.revents == 0) continue;
      Conn& c = *it->second;
      if (p.revents & POLLOUT) s.flush(c);
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) s.read_conn(c);
    }
    for (std::size_t i = 0; i < writing.size(); ++i) {
      const pollfd& p = fds[3 + conn_of.size() + i];
      Session& sess = *writing[i];
      if (sess.master < 0 || p.revents == 0) continue;
      if (p.revents & POLLOUT) s.write_input(sess);
      if (p.revents & (POLLHUP | POLLERR)) sess.readable = sess.hung_up = true;
    }
    s.collect_ready();
    // Terminals typed into lately first; after each busy one, whatever urgent came in meanwhile.
    const auto polled = Clock::now();
    const bool typing_now = s.anyone_typing(polled);
    for (const bool typed : {true, false}) {
      for (Session* sess : live) {
        if (s.interactive(*sess, polled) != typed || !s.ready_to_read(*sess)) continue;
        if (typed) {
          s.read_master(*sess);
          continue;
        }
        if (s.held_back(*sess, typing_now, polled)) continue;
        if (typing_now) {
          s.read_master(*sess, false, kBulkPerFrame);
          sess->next_bulk = polled + kBulkFrame;
        } else {
          s.read_master(*sess);
        }
        s.serve_urgent(Clock::now());
      }
    }
    if (fds[0].revents & POLLIN) s.accept_all();

    const auto after = Clock::now();
    s.timers(after);
    s.finish_ended(after);
    for (auto it = s.conns.begin(); it != s.conns.end();) {
      if (!it->second->dead) {
        ++it;
        continue;
      }
      s.detach(*it->second);
      close_fd(it->second->fd);
      it = s.conns.erase(it);
    }
    if (after - last_check >= kSocketCheck) {
      last_check = after;
      // Removed or replaced: no client can reach this broker again.
      if (!s.socket_still_ours()) break;
    }
  }
  if (s.socket_still_ours()) ::unlink(s.options.socket.c_str());
  s.for_each_session([](Session& sess) {
    if (!sess.reaped && ::kill(-sess.pid, SIGHUP) != 0) ::kill(sess.pid, SIGHUP);
  });
  return 0;
}

}  // namespace session_broker
