/*
 * Runs the terminal program of a pane on a pseudo-terminal and carries out the commands that act
 * on panes. pty_spawn starts a session, by fork and exec here or through the broker, and files its
 * handle in PtyState under the pane id; the other pane commands find or take it there. In a
 * PtySession, input passes through a bounded queue to a writer thread, while a reader thread
 * decodes output and emits it as events. Release stops the writer, then the reader, then ends the
 * child and closes the descriptors, since the threads use them. The rest builds the pane's
 * environment and opens source locations in an editor.
 */
#include "panes/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fmt/format.h>

#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "panes/pane_identity.hpp"
#include "panes/session_backend.hpp"
#include "support/text.hpp"

extern char** environ;

namespace pty {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTarget = "pty";
// U+FFFD, the Unicode replacement character, in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Used twice: as the time end_child leaves between SIGHUP and SIGKILL, and as the time the reader
// keeps trying to collect a program that ended on its own.
constexpr auto kHangupGrace = 1000ms;
constexpr auto kReapPoll = 5ms;
constexpr auto kLastOutputWait = 1000ms;  // after kill(): time for the closing line

// The zero timeout makes this a plain question that does not block. It leaves the eventfd unread,
// and nothing else reads it either, so a wake stays visible to every later check.
bool signalled(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// An eventfd takes writes of exactly eight bytes and adds the value to its counter. Waking twice
// is harmless, which stop_reader relies on.
void wake(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

bool is_npm_config(std::string_view name) {
  return text::starts_with_ascii_ci(name, "npm_config_");
}

// An entry without "=" counts as a name as a whole.
std::string_view name_of(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// An existing entry is replaced where it stands. Only the first match changes, which is enough
// because pane_environment has already dropped duplicates.
void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& e : env)
    if (name_of(e) == name) {
      e = std::move(entry);
      return;
    }
  env.push_back(std::move(entry));
}

void remove_var(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
}

}  // namespace

// ---- text -------------------------------------------------------------------------------

std::string drain_utf8(std::string& carry, std::string_view chunk) {
  // `carry` brings the start of a character cut off by the previous read, at most three bytes. For
  // example, "\xE2\x82" returns "" and stays in `carry`; the next chunk "\xAC" completes it and
  // returns the euro sign.
  carry.append(chunk);
  // `s` looks into `carry`, so `carry` must stay unchanged until the last byte has been copied to
  // `out`.
  const std::string_view s = carry;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      // Runs of ASCII are the common case.
      std::size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only. Raising `lo` after E0 and F0 refuses overlong
    // forms, lowering `hi` after ED refuses surrogates, and lowering it after F4 refuses values
    // above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) len = 3, lo = 0xA0;
    else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) len = 3;
    else if (b0 == 0xED) len = 3, hi = 0x9F;
    else if (b0 == 0xF0) len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) len = 4, hi = 0x8F;
    // No character can start with this byte: it is a stray continuation byte, C0, C1 or above F4.
    // One byte becomes one replacement character.
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool bad = false;
    for (; k < len && i + k < s.size(); ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
        bad = true;
        break;
      }
    }
    if (bad) {
      // The well-formed start of a sequence that breaks off counts as one bad character.
      out.append(kReplacement);
      // The byte that broke the sequence is not skipped, as it may start a character itself:
      // "\xE2" followed by "A" gives the replacement character and then "A".
      i += k;
      continue;
    }
    if (k < len) {
      // Cut by the read boundary: keep it for the next read.
      carry.erase(0, i);
      return out;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  // The loop ran to the end, so no cut character is left to keep.
  carry.clear();
  return out;
}

std::string closing_line(std::string_view id) {
  return fmt::format("\r\n\x1b[33m[pane {} closed]\x1b[0m\r\n", id);
}

// The JSON library by default throws on invalid UTF-8 when it writes text out, so `data` must
// already be decoded; the reader passes it through drain_utf8 or utf8_lossy.
nlohmann::json output_event(std::string_view id, std::string_view data) {
  return nlohmann::json{{"id", id}, {"data", data}};
}

// Tab, carriage return and newline go as well, so the result cannot submit a line. Just the
// control characters are removed, not the sequence they open: "\x1b[31mhi\r" becomes "[31mhi".
std::string strip_control(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < in.size()) {
      const auto d = static_cast<unsigned char>(in[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// ---- the session ------------------------------------------------------------------------

PtySession::PtySession(events::Emitter& emitter, std::string id, int master, pid_t pid)
    : emitter_(emitter), id_(std::move(id)), master_(master), pid_(pid) {}

// Returns once the program has been executed or has failed to. The error's first member is true
// only when execve itself failed, which lets spawn word that case differently.
std::expected<std::unique_ptr<PtySession>, PtySession::StartError> PtySession::start(
    events::Emitter& emitter, std::string id, Spec spec) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv;
  // These pointers look into the strings of `spec`, which must stay unchanged until the fork.
  // execve needs both lists to end in a null pointer.
  argv.push_back(spec.program.data());
  for (auto& a : spec.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : spec.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = spec.cwd ? spec.cwd->c_str() : nullptr;

  // This pipe tells the parent how execve went. Both ends close on exec, so success shows as end
  // of file with no bytes, and failure as the errno the child writes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(StartError{false, paths::os_error(errno)});
  // The report end must not land on 0-2, which the child replaces with the slave.
  if (report[1] <= 2) {
    // The new descriptor is the lowest free one from 3 up. A low number can turn up when the
    // application itself runs with a standard stream closed.
    const int lifted = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    ::close(report[1]);
    report[1] = lifted;
  }

  // The size is set as the terminal is created, so the program reads the right one from its first
  // moment.
  winsize ws{};
  ws.ws_col = spec.cols;
  ws.ws_row = spec.rows;
  int master = -1;
  // forkpty makes the child leader of a new session with the slave as its terminal and as
  // descriptors 0-2. Its process group id therefore equals its pid, which end_child needs to
  // signal the whole group.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    // Saved first, because the close calls below may overwrite errno.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(StartError{false, paths::os_error(err)});
  }
  if (pid == 0) {
    // A signal mask and ignored signals survive execve, so without this reset the program would
    // inherit the application's. sigaction refuses SIGKILL and SIGSTOP, and that result is
    // ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // A failed change is ignored: the program then starts in the application's own directory.
    if (cwd) [[maybe_unused]] int rc = ::chdir(cwd);
    // The application holds sockets, logs and other panes' masters: none of them may leak.
    const int fd = report[1];
    // The two ranges spare `fd` itself, which must still carry the errno. With fd 7 they close 3-6
    // and everything from 8 up; with fd 3 the first range would be empty.
    if (fd > 3) ::close_range(3, static_cast<unsigned>(fd - 1), 0);
    ::close_range(static_cast<unsigned>(fd + 1), ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    // execve returns only on failure. _exit then leaves without running the exit handlers and
    // stream flushes copied from the parent.
    const int err = errno;
    [[maybe_unused]] auto n = ::write(fd, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  int exec_errno = 0;
  ssize_t n;
  // This blocks until the child executes or fails. The parent's own write end had to be closed
  // before it, or the end of file would not come.
  while ((n = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // The child is on its way out through _exit, so the wait is short and leaves no zombie behind.
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return std::unexpected(StartError{true, paths::os_error(exec_errno)});
  }

  // From here the session owns the master and the child, and an early return cleans both up
  // through the destructor.
  std::unique_ptr<PtySession> s(new PtySession(emitter, std::move(id), master, pid));
  s->reader_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->writer_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->reader_wake_ < 0 || s->writer_wake_ < 0)
    return std::unexpected(StartError{false, paths::os_error(errno)});  // ~PtySession reaps
  // std::thread throws when the system cannot create a thread. If the second one fails, the first
  // is already running, and destroying `s` stops and joins it.
  try {
    s->reader_ = std::thread([p = s.get()] { p->reader_loop(); });
    s->writer_ = std::thread([p = s.get()] { p->writer_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(StartError{false, e.what()});
  }
  return s;
}

// The last release of a session can take a while: up to kLastOutputWait for the closing line after
// a kill, and up to kHangupGrace for a child that ignores SIGHUP. PtyState therefore hands handles
// out of its lock before they are dropped.
PtySession::~PtySession() {
  {
    // Setting the flag under the mutex keeps the writer from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(writer_mutex_);
    writer_stop_ = true;
  }
  writer_cv_.notify_all();
  // The writer may be waiting on the condition variable or, with a pane that does not read, in
  // poll; each wait needs its own signal.
  if (writer_wake_ >= 0) wake(writer_wake_);
  if (writer_.joinable()) writer_.join();

  if (killed_.load()) {
    // kill() ended the child: let the reader hand over the last output and the closing line.
    std::unique_lock lock(done_mutex_);
    done_cv_.wait_for(lock, kLastOutputWait, [&] { return reader_done_; });
  } else {
    // A released pane says nothing more: a newer pane may already own this id.
    stop_reader();
  }
  // After a kill the wait above may have timed out with the reader still running, so it is stopped
  // here. In the other case it is already joined and this changes nothing.
  stop_reader();
  // Both threads are joined by now, so nothing else uses the descriptors closed below. After an
  // earlier kill the child is already reaped and this returns at once.
  end_child(false);
  if (reader_wake_ >= 0) ::close(reader_wake_);
  if (writer_wake_ >= 0) ::close(writer_wake_);
  ::close(master_);
}

// The wake ends the reader's poll, its paced emit and its reaping loop, because all three look at
// the same eventfd.
void PtySession::stop_reader() {
  if (reader_wake_ >= 0) wake(reader_wake_);
  if (reader_.joinable()) reader_.join();
}

// The caller holds child_mutex_. Once the child is reaped the kernel may give its pid to another
// process, so `reaped_` must be checked before any signal is sent. ECHILD means there is no child
// left to collect, which counts as reaped.
bool PtySession::try_reap() {
  if (reaped_) return true;
  int status;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void PtySession::end_child(bool remember_kill) {
  std::lock_guard lock(child_mutex_);
  // Recorded before the early return, so the destructor waits for the closing line even when the
  // program had ended by itself.
  if (remember_kill) killed_.store(true);
  if (try_reap()) return;
  // The child leads its own session and process group: the tmux client and anything else on
  // the pane's terminal go with it, while the tmux server (a session of its own) stays.
  if (::kill(-pid_, SIGHUP) != 0) ::kill(pid_, SIGHUP);
  // The lock stays held through the grace period, so a reader trying to reap meanwhile waits for
  // this to finish.
  const auto deadline = std::chrono::steady_clock::now() + kHangupGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (try_reap()) return;
    std::this_thread::sleep_for(kReapPoll);
  }
  // SIGKILL cannot be caught or ignored, so the wait below has no deadline.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// Success means queued, not delivered. A failure in the writer thread shows up here on a later
// call, and even an empty write reports it.
std::expected<void, std::string> PtySession::write(std::string_view data) {
  {
    std::lock_guard lock(writer_mutex_);
    if (write_error_) return std::unexpected(*write_error_);
    // Input that does not fit is refused whole, so the pane does not receive half of a paste.
    if (queued_ + data.size() > kMaxQueuedInput) return std::unexpected(std::string(kQueueFull));
    if (data.empty()) return {};
    queue_.emplace_back(data);
    queued_ += data.size();
  }
  writer_cv_.notify_one();
  // Called after the queue's lock is released, so the emitter's work does not hold up the writer
  // thread.
  emitter_.typed_into(id_);
  return {};
}

// When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
// group, and the program redraws.
std::expected<void, std::string> PtySession::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(master_mutex_);
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return std::unexpected(paths::os_error(errno));
  return {};
}

// This ends the child alone. The reader then meets the end of file and emits the closing line, and
// the threads and descriptors go with the destructor.
std::expected<void, std::string> PtySession::kill() {
  end_child(true);
  return {};
}

void PtySession::writer_loop() {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(writer_mutex_);
      writer_cv_.wait(lock, [&] { return writer_stop_ || !queue_.empty(); });
      if (writer_stop_) return;
      // The chunk leaves the queue but still counts in `queued_` until it is dealt with, so the
      // limit covers input in flight. The lock is dropped during the write, so callers can go on
      // queueing while the pane is slow.
      chunk = std::move(queue_.front());
      queue_.pop_front();
    }
    std::size_t off = 0;
    int error = 0;
    while (off < chunk.size() && error == 0) {
      // The master does not block and may take part of the chunk: if it accepts 4 of 10 bytes,
      // `off` becomes 4 and the next round offers the other 6.
      const ssize_t n = ::write(master_, chunk.data() + off, chunk.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        error = errno;
        break;
      }
      // The pane is not reading: wait for room, or for the session to be released.
      pollfd fds[2] = {{master_, POLLOUT, 0}, {writer_wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) error = errno;
      // The session is being released, so the rest of the chunk is given up.
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) error = EIO;
    }
    std::lock_guard lock(writer_mutex_);
    // Taking this chunk off first makes the logged "dropped" figure count just the chunks still
    // waiting.
    queued_ -= chunk.size();
    if (error != 0) {
      // Nothing clears this again: from now on write() refuses all input with this text, and the
      // emptied queue stays empty.
      write_error_ = paths::os_error(error);
      logging::event(logging::Level::Warn, kTarget, "write failed",
                     {{"id", id_}, {"error", *write_error_}, {"dropped", queued_}});
      queue_.clear();
      queued_ = 0;
    }
  }
}

// The loop waits on the terminal and on the wake descriptor together. Every way out calls finish()
// once, or a destructor waiting after a kill would sit out its full time.
void PtySession::reader_loop() {
  char buf[kReadChunk];
  std::string carry;
  std::uint64_t total_bytes = 0;
  auto finish = [&] {
    std::lock_guard lock(done_mutex_);
    reader_done_ = true;
    done_cv_.notify_all();
  };
  // A page that cannot keep up slows the reader (and so the program) down; releasing the
  // session ends that wait at once.
  const std::function<bool()> released = [this] { return signalled(reader_wake_); };
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {reader_wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the terminal is read, so a released pane emits no further output even when
    // more is waiting.
    if (fds[1].revents) break;
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      total_bytes += static_cast<std::uint64_t>(n);
      auto text = drain_utf8(carry, std::string_view(buf, static_cast<std::size_t>(n)));
      // The text is empty when the read held just the start of a character, which is now in
      // `carry`.
      if (!text.empty()) emitter_.emit_paced(kOutputEvent, output_event(id_, text), id_, released);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO is let through on purpose, to join a read of 0 bytes in the end-of-file handling below.
    // There a character still cut in `carry` can no longer be completed and is emitted in lossy
    // form.
    if (n < 0 && errno != EIO) {
      logging::event(logging::Level::Error, kTarget, "read error",
                     {{"id", id_}, {"total_bytes", total_bytes}, {"error", paths::os_error(errno)}});
      break;
    }
    // End of file: Linux answers EIO once the last holder of the slave side is gone.
    if (!carry.empty()) emitter_.emit(kOutputEvent, output_event(id_, text::utf8_lossy(carry)));
    logging::event(logging::Level::Warn, kTarget, "PTY EOF — session closed",
                   {{"id", id_}, {"total_bytes", total_bytes}});
    emitter_.emit(kOutputEvent, output_event(id_, closing_line(id_)));
    // After the closing line, so a waiting destructor knows that the line was handed over, and
    // before the reaping, so it does not wait for that as well.
    finish();
    // Reap a program that ended on its own, unless the session is being released meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kHangupGrace;
    while (std::chrono::steady_clock::now() < deadline && !signalled(reader_wake_)) {
      {
        // The lock is taken anew for each attempt rather than for the whole second, which lets
        // end_child in between.
        std::lock_guard lock(child_mutex_);
        if (try_reap()) break;
      }
      std::this_thread::sleep_for(kReapPoll);
    }
    return;
  }
  finish();
}

// ---- spawning -----------------------------------------------------------------------------

namespace {
// Set and read with release and acquire order, so a thread that sees the installer also sees what
// was written before it was stored.
std::atomic<WrapperInstaller> g_wrapper_installer{nullptr};
}  // namespace

void set_wrapper_installer(WrapperInstaller install) noexcept {
  g_wrapper_installer.store(install, std::memory_order_release);
}

// No installer and a failed installation look the same to the caller: the pane starts without the
// wrapper directory in its PATH.
std::optional<std::string> install_wrapper() {
  const WrapperInstaller install = g_wrapper_installer.load(std::memory_order_acquire);
  if (!install) return std::nullopt;
  auto dir = install();
  if (!dir) return std::nullopt;
  return dir->string();
}

// The first entry of a repeated name wins, which is also the one getenv finds. Duplicates go
// first, since set_var replaces a single entry and a later twin would keep the old value.
std::vector<std::string> pane_environment(const std::vector<std::string>& inherited,
                                          const std::optional<std::string>& wrapper_dir,
                                          std::size_t* scrubbed) {
  std::vector<std::string> env;
  std::vector<std::string> seen;
  for (const auto& e : inherited) {
    const auto name = name_of(e);
    bool dup = false;
    for (const auto& s : seen)
      if (s == name) dup = true;
    if (dup) continue;
    seen.emplace_back(name);
    env.push_back(e);
  }
  set_var(env, "TERM", "xterm-256color");
  set_var(env, "COLORTERM", "truecolor");
  const std::string path = env_support::augmented_path();
  // The wrapper directory stands first, so a program in it is found before one of the same name
  // further along.
  set_var(env, "PATH", wrapper_dir ? *wrapper_dir + ":" + path : path);
  std::size_t removed = 0;
  std::erase_if(env, [&](const std::string& e) {
    if (!is_npm_config(name_of(e))) return false;
    ++removed;
    return true;
  });
  if (scrubbed) *scrubbed = removed;
  std::optional<std::string> lang;
  for (const auto& e : inherited)
    if (name_of(e) == "LANG") {
      lang = e.substr(5);
      break;
    }
  // Capitals make both spellings match: "de_DE.utf8" becomes "DE_DE.UTF8" and is kept. A missing
  // LANG, or one such as "C", is replaced. LC_CTYPE is set with it because it overrides LANG for
  // character handling.
  bool utf8 = false;
  if (lang && text::is_valid_utf8(*lang)) {
    std::string upper = *lang;
    for (auto& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    utf8 = upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos;
  }
  if (!utf8) {
    set_var(env, "LANG", "en_US.UTF-8");
    set_var(env, "LC_CTYPE", "en_US.UTF-8");
  }
  // Started from inside a tmux session, the pane's tmux client would refuse to nest.
  remove_var(env, "TMUX");
  remove_var(env, "TMUX_PANE");
  return env;
}

std::expected<std::unique_ptr<PtySession>, std::string> spawn(events::Emitter& emitter,
                                                              const std::string& id,
                                                              std::uint16_t cols,
                                                              std::uint16_t rows,
                                                              const std::optional<std::string>& cwd) {
  if (cols == 0) cols = 80;
  if (rows == 0) rows = 24;
  // Written before the program starts, so the name is there for an agent wrapper that reads it
  // early.
  pane_identity::write_pane_session_name(id);

  std::optional<std::string> kept_cwd;
  if (cwd) {
    std::error_code ec;
    // A path that is missing or no directory is dropped without an error, and the pane starts in
    // HOME instead. The backend's plan sees just the kept directory, not the HOME fallback.
    if (fs::is_directory(*cwd, ec)) kept_cwd = *cwd;
  }
  auto backend = session_backend::current_backend();
  if (!backend) return std::unexpected(backend.error());
  const std::string backend_kind(session_backend::type_text((*backend)->name()));
  auto plan = (*backend)->terminal_spawn_plan(id, kept_cwd);
  if (!plan) return std::unexpected(plan.error());

  const std::optional<std::string> wrapper_dir = install_wrapper();
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  std::size_t scrubbed = 0;
  PtySession::Spec spec;
  // Copied rather than moved, because the error text below still names plan->program after `spec`
  // is gone.
  spec.program = plan->program;
  spec.args = plan->args;
  spec.env = pane_environment(inherited, wrapper_dir, &scrubbed);
  if (scrubbed > 0)
    logging::event(logging::Level::Info, kTarget,
                   "scrubbed npm_config_* from pane env (nvm hygiene)",
                   {{"id", id}, {"scrubbed", scrubbed}});
  if (kept_cwd) spec.cwd = kept_cwd;
  else if (const char* home = std::getenv("HOME")) spec.cwd = std::string(home);
  spec.cols = cols;
  spec.rows = rows;

  const std::string binary = plan->backend_binary.value_or("");
  auto session = PtySession::start(emitter, id, std::move(spec));
  if (!session) {
    const auto& err = session.error();
    // Only a failed execve gets the hint about availability; a failed fork, pipe or thread returns
    // the bare system text.
    if (err.exec_failed) {
      logging::event(logging::Level::Error, kTarget, "spawn failed",
                     {{"id", id}, {"error", err.reason}, {"backend", backend_kind},
                      {"backend_binary", binary}});
      return std::unexpected(fmt::format("Failed to spawn {} wrapper ({}). Is it available?",
                                         plan->program, err.reason));
    }
    return std::unexpected(err.reason);
  }
  logging::event(logging::Level::Info, kTarget, "spawned terminal backend",
                 {{"id", id}, {"cols", cols}, {"rows", rows}, {"backend", backend_kind},
                  {"backend_binary", binary}, {"session", plan->session}});
  return std::move(*session);
}

// ---- the pane map -------------------------------------------------------------------------

std::expected<PtyState::Handle, std::string> PtyState::file(const std::string& id, Handle handle) {
  // Forgets the terminal reports given to an earlier pane of this id; otherwise the new pane's
  // first answers could be dropped as repeats. This lock is released before the next is taken, so
  // the two are not held together.
  if (auto reports = reports_.lock()) (*reports)->erase(id);
  auto lock = panes_.lock();
  if (!lock) return std::unexpected(lock.error());
  Handle old;
  auto& slot = (**lock)[id];
  // The replaced handle goes back to the caller, so its destructor, which may wait for a child,
  // runs after the map's lock is released.
  old = std::exchange(slot, std::move(handle));
  return old;
}

std::expected<PtyState::Handle, std::string> PtyState::find(const std::string& id) {
  auto lock = panes_.lock();
  if (!lock) return std::unexpected(lock.error());
  auto it = (*lock)->find(id);
  // The caller gets its own copy of the handle, which keeps the session alive if another thread
  // takes the pane out meanwhile. An unknown id gives an empty handle, not an error.
  return it == (*lock)->end() ? Handle{} : it->second;
}

std::expected<PtyState::Handle, std::string> PtyState::take(const std::string& id) {
  if (auto reports = reports_.lock()) (*reports)->erase(id);
  auto lock = panes_.lock();
  if (!lock) return std::unexpected(lock.error());
  auto it = (*lock)->find(id);
  if (it == (*lock)->end()) return Handle{};
  // Moved out before the entry is erased, so ending the session is left to the caller, outside the
  // lock.
  Handle h = std::move(it->second);
  (*lock)->erase(it);
  return h;
}

std::expected<std::vector<std::string>, std::string> PtyState::ids() {
  auto lock = panes_.lock();
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> out;
  for (const auto& [id, h] : **lock) out.push_back(id);
  return out;
}

// ---- the commands -------------------------------------------------------------------------

std::expected<void, std::string> pty_spawn(PtyState& state, events::Emitter& emitter,
                                           const std::string& id, std::uint16_t cols,
                                           std::uint16_t rows,
                                           const std::optional<std::string>& cwd) {
  logging::event(logging::Level::Info, "cmd", "pty_spawn",
                 {{"id", id}, {"cols", cols}, {"rows", rows},
                  {"cwd", cwd ? nlohmann::json(*cwd) : nlohmann::json()}});
  PtyState::Handle handle;
  if (broker_client::broker_enabled()) {
    // The broker road: the broker runs the pane's login shell itself, without tmux, and the
    // sizes go to it as received (it treats zeros itself).
    auto session = broker_client::BrokerPtySession::spawn(emitter, id, cols, rows, cwd);
    if (!session) return std::unexpected(session.error());
    handle = std::move(*session);
  } else {
    auto session = spawn(emitter, id, cols, rows, cwd);
    if (!session) return std::unexpected(session.error());
    handle = std::move(*session);
  }
  // Filing under a used id replaces the earlier pane. The new session is already running by then,
  // so a failed spawn leaves the old pane in place.
  auto old = state.file(id, std::move(handle));
  // On a poisoned map the new handle is released here; the old one outside the lock either way.
  if (!old) return std::unexpected(old.error());
  return {};
}

// True when the input as a whole is one answer a terminal gives to a query: "\x1b[?1;2c",
// "\x1b[12;40R" or "\x1b]11;x\a". Keys such as "\x1b[A", and a report with other text around it,
// are not.
bool is_terminal_report(std::string_view in) {
  if (in.size() < 3 || in[0] != '\x1b') return false;
  if (in[1] == ']' || in[1] == 'P') {
    // OSC ends with BEL or ST, DCS with ST; nothing of either may stand inside.
    const bool bel = in[1] == ']' && in.back() == '\a';
    const bool st = in.size() >= 4 && in.substr(in.size() - 2) == "\x1b\\";
    if (!bel && !st) return false;
    // Cuts the two opening bytes and the terminator, one byte for BEL or two for ST: "\x1b]11;x\a"
    // leaves "11;x".
    const std::string_view body = in.substr(2, in.size() - 2 - (bel ? 1 : 2));
    return body.find_first_of("\x1b\a") == std::string_view::npos;
  }
  if (in[1] != '[') return false;
  std::string_view body = in.substr(2);
  // The length check at the top leaves at least one byte after "\x1b[", so back() has something to
  // read.
  const char final = body.back();
  body.remove_suffix(1);
  std::size_t i = 0;
  if (i < body.size() && (body[i] == '?' || body[i] == '>')) ++i;
  const bool prefixed = i == 1;
  bool dollar = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    // "$" counts only as the last byte before the final letter, as in "\x1b[?7;1$y"; anywhere else
    // it refuses the input.
    if (c == '$' && i + 1 == body.size()) dollar = true;
    else if (!(c >= '0' && c <= '9') && c != ';') return false;
  }
  // Without the prefix, "\x1b[c" is the query itself and not an answer. A position needs both row
  // and column, so "\x1b[5R" is refused.
  if (final == 'c') return prefixed && !dollar;
  if (final == 'R') return !prefixed && !dollar && body.find(';') != std::string_view::npos;
  if (final == 'y') return dollar;
  return false;
}

bool PtyState::admit_input(const std::string& id, std::string_view input,
                           std::chrono::steady_clock::time_point now) {
  // Everything that is not a report passes without a record, so typing the same key twice is
  // unaffected. A poisoned lock also lets input through rather than losing it.
  if (!is_terminal_report(input)) return true;
  auto lock = reports_.lock();
  if (!lock) return true;
  auto& given = (**lock)[id];
  // Old entries are cleared on the way in, so the record holds just the recent reports of a pane.
  std::erase_if(given, [&](const auto& g) { return now - g.second >= kReportRepeatWindow; });
  const auto window = input.back() == 'R' ? kPositionRepeatWindow : kReportRepeatWindow;
  // try_emplace leaves the time of a known report as it was. A dropped repeat does not renew it
  // either, so the window runs from the last report let through, and a steady stream of repeats
  // still gets one through per window.
  auto [at, fresh] = given.try_emplace(std::string(input), now);
  if (!fresh && now - at->second < window) return false;
  at->second = now;
  return true;
}

std::expected<void, std::string> pty_write(PtyState& state, const std::string& id,
                                           std::string_view input,
                                           std::chrono::steady_clock::time_point now) {
  auto h = state.find(id);
  if (!h) return std::unexpected(h.error());
  // Input for a pane that is gone is dropped quietly. Testing this before admit_input also keeps
  // unknown ids from leaving a record there.
  if (!*h) return {};
  if (!state.admit_input(id, input, now)) return {};
  return (*h)->write(input);
}

// With its escape characters stripped the text cannot look like a terminal report, so the repeat
// filter lets it pass. Line ends are stripped too, so it is typed but not submitted.
std::expected<void, std::string> type_on_behalf(PtyState& state, const std::string& id,
                                                std::string_view text) {
  return pty_write(state, id, strip_control(text));
}

std::expected<void, std::string> pty_resize(PtyState& state, const std::string& id,
                                            std::uint16_t cols, std::uint16_t rows) {
  auto h = state.find(id);
  if (!h) return std::unexpected(h.error());
  // A resize may arrive after its pane has closed, and that counts as success.
  if (!*h) return {};
  return (*h)->resize(cols, rows);
}

// The pane leaves the map first, so later writes no longer find it. Then the local client ends,
// and last the backend's session, which is killed even when no client was filed here. Both kill
// failures are logged and the call still succeeds; errors come from the map's lock or a missing
// backend.
std::expected<void, std::string> pty_kill(PtyState& state, const std::string& id) {
  logging::event(logging::Level::Info, "cmd", "pty_kill", {{"id", id}});
  auto h = state.take(id);
  if (!h) return std::unexpected(h.error());
  if (*h) {
    if (auto k = (*h)->kill(); !k)
      logging::event(logging::Level::Warn, kTarget,
                     "pty client kill failed — possible leaked pty process",
                     {{"id", id}, {"error", k.error()}});
    // Lets go of the handle before the backend is asked. If it is the last one, the destructor
    // runs here and waits for the pane's closing line.
    h->reset();
  }
  auto backend = session_backend::current_backend();
  if (!backend) return std::unexpected(backend.error());
  const std::string kind(session_backend::type_text((*backend)->name()));
  const std::string session = (*backend)->session_name(id);
  if (auto k = (*backend)->kill_session(id); k)
    logging::event(logging::Level::Info, "session_backend", "killed",
                   {{"backend", kind}, {"session", session}});
  else
    logging::event(logging::Level::Warn, "session_backend", "kill failed",
                   {{"backend", kind}, {"session", session}, {"error", k.error()}});
  return {};
}

void register_pane_startup(pane_identity::PaneStartups& startups, const std::string& pane_id,
                           const std::string& startup_id) {
  startups.register_pane(pane_id, startup_id);
}

std::expected<void, std::string> scroll_mode(const std::string& id) {
  auto backend = session_backend::current_backend();
  if (!backend) return std::unexpected(backend.error());
  return (*backend)->toggle_scroll_mode(id);
}

std::expected<std::string, std::string> pane_capture_text(const std::string& id,
                                                          std::optional<std::uint32_t> lines) {
  auto backend = session_backend::current_backend();
  if (!backend) return std::unexpected(backend.error());
  // For example, 5 becomes 20 and 9999 becomes 500; without a number, 160 lines are read.
  const std::uint32_t n = lines ? std::clamp<std::uint32_t>(*lines, 20, 500) : 160;
  return (*backend)->capture_text(id, n);
}

// Unlike pty_kill, this leaves the pane map alone and returns the backend's failure to the caller.
std::expected<void, std::string> close_pane_session(const std::string& pane_id) {
  auto backend = session_backend::current_backend();
  if (!backend) return std::unexpected(backend.error());
  auto r = (*backend)->kill_session(pane_id);
  if (!r) return std::unexpected(r.error());
  logging::event(logging::Level::Info, "cmd", "close_pane_session", {{"pane_id", pane_id}});
  return {};
}

std::expected<std::uint32_t, std::string> gc_orphan_sessions(const std::vector<std::string>& live) {
  auto backend = session_backend::current_backend();
  if (!backend) return std::unexpected(backend.error());
  auto killed = (*backend)->gc_orphan_sessions(live);
  if (!killed) return std::unexpected(killed.error());
  if (*killed > 0)
    logging::event(logging::Level::Info, "cmd", "gc_orphan_sessions", {{"killed", *killed}});
  return *killed;
}

// ---- source locations ---------------------------------------------------------------------

namespace {

std::expected<void, std::string> launch_detached(std::vector<std::string> argv) {
  // Used by open_source_location when the caller passes no launcher of its own.
  return env_support::spawn_detached(env_support::child_spec(std::move(argv)));
}

std::string trim_ws(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  // Blank text comes back empty, which open_source_location then refuses.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// The order of the checks matters: the path is first resolved to its real place and only then
// compared with the project folder. Comparing the text as given would accept "../x" or a link that
// leads out of the folder.
std::expected<nlohmann::json, std::string> open_source_location(
    paths::PathAllowlist& allowlist, const std::string& startup_id, const std::string& path,
    std::uint32_t line, std::optional<std::uint32_t> column, const std::optional<std::string>& editor,
    Launcher launch) {
  if (line == 0) return std::unexpected(std::string("line must be greater than zero"));
  if (column && *column == 0) return std::unexpected(std::string("column must be greater than zero"));
  auto root = allowlist.authorize(startup_id);
  if (!root) return std::unexpected(root.error());
  const std::string trimmed = trim_ws(path);
  if (trimmed.empty()) return std::unexpected(std::string("source path required"));
  fs::path p(trimmed);
  // A relative path is taken from the granted folder, not from the application's working
  // directory.
  if (!p.is_absolute()) p = *root / p;
  std::error_code ec;
  // Resolves links and ".." and fails when the path does not exist, so that case ends here with
  // its own message.
  const fs::path canonical = fs::canonical(p, ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve source path: {}", ec.message()));
  if (!paths::is_within(*root, canonical))
    return std::unexpected(std::string("source path is outside the granted project folder"));
  if (!fs::is_regular_file(canonical, ec))
    return std::unexpected(std::string("source path must be an existing file"));
  const std::string name = editor ? text::ascii_lower(*editor) : "cursor";
  std::vector<std::string> candidates;
  if (name == "code") candidates = {"/opt/homebrew/bin/code", "/usr/local/bin/code", "code"};
  else if (name == "cursor") candidates = {"/usr/local/bin/cursor", "/opt/homebrew/bin/cursor", "cursor"};
  else return std::unexpected(std::string("editor must be cursor or code"));
  std::optional<std::string> program;
  // The first full path that exists wins. The bare name at the end is taken untested and left to
  // the search path when it is launched.
  for (const auto& c : candidates)
    if (c.find('/') == std::string::npos || fs::exists(c, ec)) {
      program = c;
      break;
    }
  if (!program) return std::unexpected(fmt::format("{} command not found", name));
  // For example "/p/a.cpp:12:5", or "/p/a.cpp:12" without a column.
  const std::string location = column ? fmt::format("{}:{}:{}", canonical.string(), line, *column)
                                      : fmt::format("{}:{}", canonical.string(), line);
  auto started = (launch ? launch : launch_detached)(
      {*program, "-r", root->string(), "-g", location});
  if (!started) {
    // The bare name is the last resort; when the search path does not have it either, say so
    // in the words the screens translate instead of the exec error.
    if (*program == name && started.error().find("No such file or directory") != std::string::npos)
      return std::unexpected(fmt::format("{} command not found", name));
    return std::unexpected(fmt::format("failed to open source location: {}", started.error()));
  }
  logging::event(logging::Level::Info, "source_jump", "opened",
                 {{"startup_id", startup_id}, {"editor", name}, {"path", canonical.string()},
                  {"line", line}, {"column", column ? nlohmann::json(*column) : nlohmann::json()}});
  return nlohmann::json{{"column", column ? nlohmann::json(*column) : nlohmann::json()},
                        {"editor", name},
                        {"line", line},
                        {"path", canonical.string()}};
}

std::expected<nlohmann::json, std::string> open_terminal_source_location(
    paths::PathAllowlist& allowlist, pane_identity::PaneStartups& startups,
    const std::string& pane_id, const std::string& path, std::uint32_t line,
    std::optional<std::uint32_t> column, const std::optional<std::string>& editor,
    Launcher launch) {
  auto startup = startups.startup_of(pane_id);
  if (!startup) return std::unexpected(startup.error());
  // The lookup can succeed without finding a startup. There is then no folder to check the path
  // against, so the request is refused.
  if (!*startup) return std::unexpected(fmt::format("no startup registered for pane {}", pane_id));
  return open_source_location(allowlist, **startup, path, line, column, editor, launch);
}

}  // namespace pty
