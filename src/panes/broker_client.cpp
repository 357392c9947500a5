#include "panes/broker_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "panes/pty.hpp"
#include "support/text.hpp"

namespace broker_client {
namespace {

namespace fs = std::filesystem;
namespace proto = session_broker::protocol;
using namespace std::chrono_literals;

constexpr const char* kTarget = "corvane_lib::broker_client";
// One "output" message carries up to 64 KiB of text: a read takes it in one piece.
constexpr std::size_t kReadBuffer = 96 * 1024;
// A broker that takes no request for this long is treated as gone; without it a stuck broker
// would hold every pane command that writes to it.
constexpr auto kSendTimeout = 5s;
constexpr auto kLastOutputWait = 1000ms;  // after kill(): time for the closing line

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::expected<unique_fd::UniqueFd, std::string> open_socket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(paths::os_error(ENAMETOOLONG));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unique_fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(paths::os_error(errno));
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) return std::unexpected(paths::os_error(errno));
  return fd;
}

std::expected<void, std::string> write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return std::unexpected(std::string("the session broker stopped taking requests"));
    return std::unexpected(paths::os_error(n < 0 ? errno : EIO));
  }
  return {};
}

fs::path executable_dir() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

}  // namespace

bool broker_enabled() {
  const char* v = std::getenv("PLORIN_USE_BROKER");
  if (!v) return false;
  const std::string_view s(v);
  return s == "1" || text::ascii_lower(s) == "true";
}

std::string socket_path() {
  const fs::path app = paths::app_dir();
  if (!app.is_absolute()) return fmt::format("/tmp/plorin-broker-{}/broker.sock", ::geteuid());
  return text::utf8_lossy((app / "broker" / "broker.sock").string());
}

std::expected<fs::path, std::string> find_broker_program() {
  const auto not_found = [] {
    return std::unexpected(std::string(
        "session-broker binary not found (build it with: cmake --build <build folder> --target "
        "plorin-session-broker)"));
  };
  if (const char* forced = std::getenv(kBrokerBinaryVariable)) {
    if (is_file(forced)) return fs::path(forced);
    return not_found();
  }
  if (const auto dir = executable_dir(); !dir.empty()) {
    const fs::path beside = dir / kBrokerProgram;
    if (is_file(beside)) return beside;
    // The development fall-back, found from the program's own path rather than compiled in: test
    // and bench programs live in <build>/tests and <build>/bench, the broker in <build>/bin.
    const fs::path built = dir.parent_path() / "bin" / kBrokerProgram;
    if (is_file(built)) return built;
  }
  return not_found();
}

std::expected<void, std::string> check_peer(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(paths::os_error(errno));
  if (cred.uid != uid)
    return std::unexpected(
        fmt::format("peer runs as uid {}, not as this user (uid {})", cred.uid, uid));
  return {};
}

std::expected<unique_fd::UniqueFd, std::string> connect(const std::string& path) {
  auto fd = open_socket(path);
  if (!fd) return std::unexpected(fmt::format("broker connect: {}", fd.error()));
  // Terminal input goes nowhere before the other end is known to be this user's own broker.
  if (auto peer = check_peer(fd->get(), ::geteuid()); !peer)
    return std::unexpected(fmt::format("broker connect: {}", peer.error()));
  return std::move(*fd);
}

std::expected<void, std::string> ensure_broker(const std::string& path, int tries,
                                               std::chrono::milliseconds pause) {
  if (auto probe = open_socket(path)) {
    if (auto peer = check_peer(probe->get(), ::geteuid()); !peer)
      return std::unexpected(fmt::format("broker connect: {}", peer.error()));
    return {};  // up; the probe closes here without a message
  }
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  ::mkdir(folder.c_str(), 0700);

  auto program = find_broker_program();
  if (!program) return std::unexpected(program.error());
  if (auto started = env_support::spawn_detached(env_support::child_spec({program->string(), path}));
      !started)
    return std::unexpected(fmt::format("spawn broker: {}", started.error()));
  logging::event(logging::Level::Info, kTarget, "started session broker",
                 {{"program", program->string()}, {"socket", path}});
  for (int i = 0; i < tries; ++i) {
    if (auto probe = open_socket(path)) {
      if (auto peer = check_peer(probe->get(), ::geteuid()); !peer)
        return std::unexpected(fmt::format("broker connect: {}", peer.error()));
      return {};
    }
    std::this_thread::sleep_for(pause);
  }
  return std::unexpected(std::string("broker did not bind its socket in time"));
}

std::expected<void, std::string> send(int fd, const proto::Request& request) {
  auto line = proto::encode_line(request);
  if (!line) return std::unexpected(line.error());
  return write_line(fd, *line);
}

proto::SpawnRequest spawn_request(const std::string& pane_id, std::uint16_t cols,
                                  std::uint16_t rows, const std::optional<std::string>& cwd,
                                  const std::optional<std::string>& wrapper_dir) {
  proto::SpawnRequest r;
  r.session_id = pane_id;
  const auto shell = env_text("SHELL");
  r.program = shell && !shell->empty() ? *shell : "/bin/bash";
  r.args = {"-l"};
  if (cwd) {
    std::error_code ec;
    if (fs::is_directory(*cwd, ec)) r.cwd = *cwd;
  }
  r.env.emplace_back("TERM", "xterm-256color");
  r.env.emplace_back("COLORTERM", "truecolor");
  const std::string path = env_support::augmented_path();
  r.env.emplace_back("PATH", wrapper_dir ? *wrapper_dir + ":" + path : path);
  r.env.emplace_back("VESKEL_PANE_ID", pane_id);
  bool locale = false;
  for (const char* name :
       {"HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "SHELL", "TMPDIR"}) {
    auto value = env_text(name);
    if (!value) continue;
    if (std::string_view(name) == "LANG" || std::string_view(name) == "LC_ALL") locale = true;
    r.env.emplace_back(name, std::move(*value));
  }
  if (!locale) r.env.emplace_back("LANG", "en_US.UTF-8");
  r.cols = cols;
  r.rows = rows;
  return r;
}

// ---- the pane handle -------------------------------------------------------------------------

BrokerPtySession::BrokerPtySession(events::Emitter& emitter, std::string id,
                                   unique_fd::UniqueFd write_side, unique_fd::UniqueFd read_side)
    : emitter_(emitter),
      id_(std::move(id)),
      writer_(Writer{std::move(write_side), std::nullopt, false}),
      read_side_(std::move(read_side)) {}

std::expected<std::unique_ptr<BrokerPtySession>, std::string> BrokerPtySession::spawn(
    events::Emitter& emitter, std::string id, std::uint16_t cols, std::uint16_t rows,
    const std::optional<std::string>& cwd) {
  const proto::Request spawn_req = spawn_request(id, cols, rows, cwd, pty::install_wrapper());
  const proto::Request attach_req = proto::AttachRequest{id};

  const std::string path = socket_path();
  if (auto up = ensure_broker(path); !up) return std::unexpected(up.error());
  auto conn = connect(path);
  if (!conn) return std::unexpected(conn.error());
  const timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kSendTimeout).count(), 0};
  ::setsockopt(conn->get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  unique_fd::UniqueFd read_side(::fcntl(conn->get(), F_DUPFD_CLOEXEC, 0));
  if (!read_side) return std::unexpected(paths::os_error(errno));

  // Both go out before the reader starts; the broker's answers wait in the socket meanwhile.
  if (auto sent = send(conn->get(), spawn_req); !sent) return std::unexpected(sent.error());
  if (auto sent = send(conn->get(), attach_req); !sent) return std::unexpected(sent.error());

  std::unique_ptr<BrokerPtySession> s(
      new BrokerPtySession(emitter, std::move(id), std::move(*conn), std::move(read_side)));
  try {
    s->reader_ = std::thread([p = s.get()] { p->reader_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("cannot start the pane's reader: {}", e.what()));
  }
  logging::event(logging::Level::Info, kTarget, "broker pane spawned",
                 {{"id", s->id_}, {"cols", cols}, {"rows", rows}, {"socket", path}});
  return s;
}

BrokerPtySession::~BrokerPtySession() {
  bool killed = false;
  if (auto w = writer_.lock()) killed = (*w)->killed;
  if (killed && reader_.joinable()) {
    std::unique_lock lock(done_mutex_);
    done_cv_.wait_for(lock, kLastOutputWait, [&] { return reader_done_; });
  }
  releasing_ = true;  // a reader waiting for a slow page stops waiting
  // Ends the connection for both descriptors: the reader's recv returns at once.
  ::shutdown(read_side_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

std::expected<void, std::string> BrokerPtySession::request(const proto::Request& r) {
  auto w = writer_.lock();
  if (!w) return std::unexpected(w.error());
  Writer& writer = **w;
  if (writer.broken) return std::unexpected(*writer.broken);
  auto line = proto::encode_line(r);
  if (!line) return std::unexpected(line.error());
  if (auto sent = write_line(writer.fd.get(), *line); !sent) {
    // Part of a line may have gone out: nothing after it could be read correctly.
    writer.broken = sent.error();
    ::shutdown(writer.fd.get(), SHUT_WR);
    logging::event(logging::Level::Warn, kTarget, "broker connection failed",
                   {{"id", id_}, {"error", sent.error()}});
    return std::unexpected(sent.error());
  }
  if (std::holds_alternative<proto::KillRequest>(r)) writer.killed = true;
  return {};
}

std::expected<void, std::string> BrokerPtySession::write(std::string_view data) {
  if (!data.empty()) emitter_.typed_into(id_);
  return request(proto::WriteRequest{id_, text::utf8_lossy(data)});
}

std::expected<void, std::string> BrokerPtySession::resize(std::uint16_t cols, std::uint16_t rows) {
  return request(proto::ResizeRequest{id_, cols, rows});
}

std::expected<void, std::string> BrokerPtySession::kill() { return request(proto::KillRequest{id_}); }

void BrokerPtySession::reader_loop() {
  const std::function<bool()> released = [this] { return releasing_.load(); };
  proto::LineSplitter lines;
  const auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  bool done = false;
  while (!done) {
    const ssize_t n = ::recv(read_side_.get(), buf.get(), kReadBuffer, 0);
    if (n == 0) break;  // the broker, or our own release, ended the connection
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    lines.feed(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    while (auto line = lines.next()) {
      if (line->oversized) continue;
      // Text that is not UTF-8 cannot be read as a reply at all: the stream is not trusted on.
      if (!text::is_valid_utf8(line->text)) {
        logging::event(logging::Level::Warn, kTarget, "broker sent a line that is not UTF-8",
                       {{"id", id_}});
        done = true;
        break;
      }
      auto reply = proto::decode_response(line->text);
      if (!reply) continue;
      // Everything on this connection belongs to this pane, whatever "session_id" says.
      if (auto* out = std::get_if<proto::Output>(&*reply)) {
        emitter_.emit_paced(pty::kOutputEvent, pty::output_event(id_, out->data), id_, released);
      } else if (std::holds_alternative<proto::Closed>(*reply)) {
        emitter_.emit(pty::kOutputEvent, pty::output_event(id_, pty::closing_line(id_)));
        done = true;
        break;
      }
    }
  }
  std::lock_guard lock(done_mutex_);
  reader_done_ = true;
  done_cv_.notify_all();
}

}  // namespace broker_client
