/*
 * Runs a companion server that detaches from this process, so it is tracked by pid and checked
 * through /proc instead of being waited for as a child. There are two records of it: one in memory
 * behind the state's mutex, and a pid file that outlives the application. A start stops whatever
 * the pid file names, obtains a token, launches the program, reads the pid from its output, writes
 * the pid file, and fills the memory record only after a last check. Stop and status work from the
 * same records, and signals go out only after check_process answers Ours.
 */
#include "panes/remote.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#include "support/env_support.hpp"
#include "support/locked_file.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using unique_fd::UniqueFd;

constexpr const char* kTarget = "corvane_lib::remote";
// Used for two measures: new_token draws this many random bytes, which become 16 hex characters,
// and obtain_token accepts stored text of at least this many bytes. A generated token therefore
// passes when it is read back.
constexpr std::size_t kMinTokenBytes = 8;
// With the next constant this bounds stop_process: up to 1.5 s after TERM and 1 s after KILL, so
// about 2.5 s for a process that lingers.
constexpr std::chrono::milliseconds kTermGrace{1500};
constexpr std::chrono::milliseconds kKillGrace{1000};
constexpr std::chrono::milliseconds kPollInterval{20};

// The application folder, absolute: the program is handed paths in it and may not share our
// working folder's meaning of a relative one (HOME unset).
fs::path app_folder() {
  std::error_code ec;
  auto dir = fs::absolute(paths::app_dir(), ec);
  return ec ? paths::app_dir() : dir;
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // The result is a view into the argument, so the caller's string must outlive it. For " 42\n", b
  // is 1 and the last kept index is 2, which gives a length of 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Reads until end of file without asking for the size first, because /proc files report a size of
// 0. An empty file gives an empty string; only a failed open, a failed read or too much content
// gives nullopt.
std::optional<std::string> read_all(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      // Tested after the append, so a file of exactly 1 MiB still passes.
      if (out.size() > 1024 * 1024) return std::nullopt;  // not a token or pid file
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return out;
  }
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Compares device and inode, so a symlink or hard link to the program matches under another name.
// A path that cannot be examined matches nothing.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A descriptor of the process, so that signals sent through it cannot reach a process that
// took over the pid after it was checked. Absent where pidfds are unsupported.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  (void)pid;
  return UniqueFd();
}

// Both routes return 0, or -1 with errno set, so stop_process can test for ESRCH without knowing
// which one was used.
int send_signal(const UniqueFd& pidfd, pid_t pid, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd)
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0));
#endif
  (void)pidfd;
  return ::kill(pid, sig);
}

// Looks before it tests the deadline, so even a zero bound gets one check. Unknown counts as still
// running and keeps the loop going until the bound.
bool wait_not_ours(pid_t pid, const fs::path& program, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (check_process(pid, program) == ProcessCheck::NotOurs) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Ends `pid` when /proc shows it runs `program`: TERM, then KILL if it lingers. The server is
// not our child (it detached), so its end is observed through /proc, not waited for. Returns
// false only when a signal was refused.
bool stop_process(pid_t pid, const fs::path& program) {
  // Must be opened before the check. Opened afterwards, it could refer to a process that took over
  // the pid in between.
  const UniqueFd pidfd = open_pidfd(pid);
  // Unknown also returns true here, without a signal, so true does not prove that the process is
  // gone.
  if (check_process(pid, program) != ProcessCheck::Ours) return true;
  // ESRCH means the process ended between the check and the signal, which is the wanted result.
  if (send_signal(pidfd, pid, SIGTERM) != 0) return errno == ESRCH;
  if (wait_not_ours(pid, program, kTermGrace)) return true;
  if (send_signal(pidfd, pid, SIGKILL) != 0) return errno == ESRCH;
  // The outcome is not reported: the KILL was delivered, and a caller that must know whether the
  // process is gone has to check again.
  wait_not_ours(pid, program, kKillGrace);
  return true;
}

// Compares the pid first, so a file that meanwhile names another copy is kept.
void remove_pid_file_if(pid_t pid) {
  auto rec = read_pid_file();
  if (!rec || rec->pid != pid) return;
  std::error_code ec;
  fs::remove(pid_file(), ec);
}

// Stops the program a pid file names (a leftover of an earlier run, or of this one), then
// forgets the file once that process is gone.
void stop_recorded_leftover(std::string_view warning) {
  const auto rec = read_pid_file();
  if (!rec) return;
  if (!stop_process(rec->pid, rec->program)) {
    logging::event(logging::Level::Warn, kTarget, std::string(warning),
                   {{"pid", rec->pid}, {"error", paths::os_error(errno)}});
    return;
  }
  // Checked again because stop_process also returns true for Unknown and for a process that
  // outlasted both waits. In those cases the file stays, so a later run can try again.
  if (check_process(rec->pid, rec->program) == ProcessCheck::NotOurs) remove_pid_file_if(rec->pid);
}

std::optional<std::string> new_token() {
  unsigned char bytes[kMinTokenBytes];
  std::size_t got = 0;
  if (UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC)); fd) {
    while (got < sizeof bytes) {
      // A read may return fewer bytes than asked for, so the loop continues at the offset reached.
      // End of file or a real error leaves it, and the shortfall triggers the fallback below.
      const ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
      if (n > 0)
        got += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else
        break;
    }
  }
  if (got < sizeof bytes) {
    logging::event(logging::Level::Warn, kTarget,
                   "failed to read entropy for cockpit token — token may be weak");
    // The kernel's generator without the device node; a predictable token is never used.
    got = 0;
    // Starts again from the first byte, so the token comes wholly from one source. Failure here
    // yields no token at all, and remote_start then gives up.
    while (got < sizeof bytes) {
      const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n > 0)
        got += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR)
        continue;
      else
        return std::nullopt;
    }
  }
  std::string hex;
  // Two digits per byte keep the length fixed: 0x0a becomes "0a", not "a".
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The stable token: the token file's trimmed content when it has at least 8 bytes, else a
// fresh one written back (0600). `persisted` tells whether the file now holds the token.
std::optional<std::string> obtain_token(bool& persisted) {
  persisted = false;
  if (auto content = read_all(token_file())) {
    const auto t = trim(*content);
    if (t.size() >= kMinTokenBytes) {
      persisted = true;
      // Copied because t points into content, which ends with this block.
      return std::string(t);
    }
  }
  auto token = new_token();
  if (!token) return std::nullopt;
  locked_file::LockOptions lock;
  lock.subject = "cockpit token file";
  // A failed write is not fatal. The token still serves this run, and persisted stays false so
  // that remote_start does not point the server at a file without it.
  if (auto w = locked_file::write_atomically(token_file(), *token, lock, 0600); !w)
    logging::event(logging::Level::Warn, kTarget,
                   "failed to persist stable cockpit token — remote URL will change next restart",
                   {{"error", w.error()}});
  else
    persisted = true;
  return token;
}

void write_pid_file(pid_t pid, const fs::path& program) {
  locked_file::LockOptions lock;
  lock.subject = "cockpit pid file";
  // Pid 4321 is stored as "4321", a newline, the program path and a newline; read_pid_file splits
  // at the first newline. A failure is only logged, since the memory record still lets this run
  // stop the server.
  if (auto w = locked_file::write_atomically(
          pid_file(), fmt::format("{}\n{}\n", pid, program.string()), lock, 0600);
      !w)
    logging::event(logging::Level::Warn, kTarget,
                   "failed to record cockpit pid — a later run cannot stop this copy",
                   {{"pid", pid}, {"error", w.error()}});
}

// Tells only that the path resolves to something, not that it can be executed.
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An empty variable counts as unset. With neither variable usable the result is an empty path,
// which cockpit_binary takes as no build folder.
fs::path cockpit_build_dir() {
  if (const char* dir = std::getenv(kCockpitDirVar); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return fs::path(home) / "plorin-cockpit" / "target";
}

std::string not_found_text() {
  // In the format string, doubled braces print one brace, so "${{{}}}" becomes
  // "${PLORIN_COCKPIT_DIR}".
  return fmt::format(
      "콕핏 바이너리를 못 찾음 — 빌드 폴더(${{{}}}, 기본 ~/plorin-cockpit/target)에 "
      "release/{} 또는 debug/{} 를 빌드하거나, 리소스 폴더의 remote-terminal/{} 를 설치하세요",
      kCockpitDirVar, kProgramName, kProgramName, kProgramName);
}

constexpr const char* kExitedAtStart =
    "콕핏이 시작 직후 종료됨 (포트 7682 충돌일 수 있음). 다시 시도.";

}  // namespace

bool is_private_ipv4(const std::string& text) {
  in_addr addr{};
  // inet_pton takes only the full dotted form, so "10.1" or an address with trailing text is
  // rejected.
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  const std::uint32_t a = ntohl(addr.s_addr);
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) ||   // 10/8
         in(0xAC100000, 12) ||  // 172.16/12
         in(0xC0A80000, 16) ||  // 192.168/16
         in(0x64400000, 10) ||  // 100.64/10, Tailscale's range
         in(0xA9FE0000, 16) ||  // 169.254/16, link-local
         in(0x7F000000, 8);     // 127/8, this machine
}

fs::path token_file() { return app_folder() / kTokenFileName; }
fs::path pid_file() { return app_folder() / kPidFileName; }

std::optional<PidRecord> read_pid_file() {
  const auto content = read_all(pid_file());
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  const auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  const auto pid_text = trim(rest.substr(0, nl));
  const auto program = trim(rest.substr(nl + 1));
  pid_t pid = 0;
  // from_chars reports overflow through ec but stops quietly at the first non-digit, so end must
  // also be compared: "12x" parses as 12 with end before the "x".
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Never 0 or 1, or a signal would reach a process group or init.
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 1 ||
      program.empty() || program.front() != '/')
    return std::nullopt;
  return PidRecord{pid, fs::path(std::string(program))};
}

ProcessCheck check_process(pid_t pid, const fs::path& program) {
  // This process itself is excluded too, so a stale record whose pid is now ours cannot make the
  // application signal itself.
  if (pid <= 1 || pid == ::getpid()) return ProcessCheck::NotOurs;
  const fs::path dir = fmt::format("/proc/{}", pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return errno == ENOENT ? ProcessCheck::NotOurs : ProcessCheck::Unknown;
  // The owner of the /proc folder shows whose process it is; another user's cannot be the server
  // started here.
  if (st.st_uid != ::geteuid()) return ProcessCheck::NotOurs;
  const auto stat_text = read_all(dir / "stat");
  if (!stat_text)
    return errno == ENOENT || errno == ESRCH ? ProcessCheck::NotOurs : ProcessCheck::Unknown;
  // The process name stands in parentheses and may itself contain spaces or ")". In "4321 (a) b) S
  // 1" only the last ")" marks the end of the name, and the state letter is two characters after
  // it.
  const auto close = stat_text->rfind(')');
  if (close == std::string::npos || close + 2 >= stat_text->size()) return ProcessCheck::Unknown;
  const char state = (*stat_text)[close + 2];
  // A zombie keeps its /proc entry until its parent reaps it, so the folder's existence alone
  // would make an ended server look alive.
  if (state == 'Z' || state == 'X' || state == 'x') return ProcessCheck::NotOurs;

  // A native program is its own executable; a script runs under its interpreter, whose first
  // non-option argument is the script's path.
  if (same_file(dir / "exe", program)) return ProcessCheck::Ours;
  const auto cmdline = read_all(dir / "cmdline");
  if (!cmdline) return ProcessCheck::Unknown;
  std::vector<std::string_view> argv;
  // Arguments are separated by NUL bytes. The NUL that ends the last one leaves rest empty, so no
  // extra empty argument is added.
  for (std::string_view rest = *cmdline; !rest.empty();) {
    const auto nul = rest.find('\0');
    argv.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].starts_with("-")) continue;
    // A relative script path depends on that process's working folder, which is not looked up, so
    // it counts as no match.
    if (!argv[i].starts_with("/")) break;
    // The first absolute argument decides. A program that merely receives our path as a later
    // argument is not taken for the server.
    return same_file(fs::path(std::string(argv[i])), program) ? ProcessCheck::Ours
                                                              : ProcessCheck::NotOurs;
  }
  return ProcessCheck::NotOurs;
}

// Absent values are written as null, so all six keys are present, and the ordered type keeps them
// in this sequence.
nlohmann::ordered_json RemoteStatus::to_json() const {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["running"] = running;
  j["token"] = opt(token);
  j["tailscale_ip"] = opt(tailscale_ip);
  j["local_url"] = opt(local_url);
  j["remote_url"] = opt(remote_url);
  j["binary_missing"] = binary_missing;
  return j;
}

std::optional<fs::path> cockpit_binary(const Settings& settings) {
  if (const auto dir = cockpit_build_dir(); !dir.empty())
    for (const char* build : {"release", "debug"})
      if (auto p = dir / build / kProgramName; metadata_readable(p)) return p;
  if (settings.resource_dir)
    if (auto p = *settings.resource_dir / "remote-terminal" / kProgramName; metadata_readable(p))
      return p;
  return std::nullopt;
}

std::optional<std::string> tailscale_ip(const Settings& settings) {
  for (const auto& candidate : settings.tailscale_candidates) {
    env_support::RunOptions o;
    o.timeout = settings.tailscale_timeout;
    o.output_cap = 64 * 1024;
    auto r = env_support::run(env_support::child_spec({candidate, "ip", "-4"}), o);
    // Moves on to the next candidate when this one cannot be run. Each may use the whole time-out,
    // so the defaults allow about 15 s in total, and callers of status wait that long.
    if (!r) continue;
    const std::string out = text::utf8_lossy(r->out);
    // Without a newline, find gives npos and substr takes the whole output. The view points into
    // out, which must stay a named variable.
    const auto line = trim(std::string_view(out).substr(0, out.find('\n')));
    if (line.empty()) continue;
    // Only a private address goes into a URL (the program listens on no other); a message
    // printed on stdout does not.
    const std::string candidate_ip(line);
    if (is_private_ipv4(candidate_ip)) return candidate_ip;
  }
  return std::nullopt;
}

RemoteStatus status(const Settings& settings, std::optional<std::string> token, bool running,
                    bool binary_missing) {
  RemoteStatus s;
  s.running = running;
  s.binary_missing = binary_missing;
  s.tailscale_ip = tailscale_ip(settings);
  if (token) {
    s.local_url = fmt::format("http://localhost:{}/?t={}", settings.port, *token);
    if (s.tailscale_ip)
      s.remote_url = fmt::format("http://{}:{}/?t={}", *s.tailscale_ip, settings.port, *token);
  }
  // Moved last, because the URLs above are built from it.
  s.token = std::move(token);
  return s;
}

std::expected<RemoteStatus, std::string> remote_start(RemoteState& state) {
  const Settings& settings = state.settings();
  // Held until return, so two concurrent starts cannot both launch a server; the second finds the
  // first one's record.
  auto lock = state.proc().lock();
  if (!lock) return std::unexpected(std::string("lock"));
  auto& record = **lock;
  // Unknown counts as running, so a doubtful answer does not lead to a second copy on the same
  // port.
  if (record && check_process(record->pid, record->program) != ProcessCheck::NotOurs)
    return status(settings, record->token, true, false);

  // Looked up before anything is stopped, so a missing program leaves a running leftover alone.
  const auto program = cockpit_binary(settings);
  if (!program) return std::unexpected(not_found_text());

  // A copy left by an earlier run (or one whose record was lost) holds the port.
  stop_recorded_leftover("stray cockpit could not be stopped before start");
  // The wait gives a stopped copy time to release the port; it also runs when there was nothing to
  // stop.
  std::this_thread::sleep_for(settings.settle_after_stop);

  std::error_code ec;
  // Must come before the token and pid files are written. An error is not reported here but
  // surfaces as a failed write later.
  fs::create_directories(app_folder(), ec);
  ::chmod(app_folder().c_str(), 0700);
  bool persisted = false;
  const auto token = obtain_token(persisted);
  if (!token)
    return std::unexpected(
        fmt::format("콕핏 실행 실패: {}", "no random bytes for the access token"));

  // This resolved path is launched, written to the pid file and compared with /proc later, so all
  // three name the same file. read_pid_file accepts only an absolute one.
  const fs::path exe = canonical_or_self(*program);
  auto spec = env_support::child_spec({exe.string(), "--detach"});
  // Handed over in the environment, so the token does not appear among the command-line arguments
  // that /proc shows.
  spec.env["COCKPIT_TOKEN"] = *token;
  spec.env["COCKPIT_PORT"] = std::to_string(settings.port);
  // The panes' tmux server lives under the application's TMUX_TMPDIR when one is set.
  const char* tmux_tmpdir = std::getenv("TMUX_TMPDIR");
  spec.env["TMUX_TMPDIR"] = tmux_tmpdir && *tmux_tmpdir ? tmux_tmpdir : "/tmp";
  // The server ends itself once this file stops holding its token, so it never outlives the
  // application folder that authorises it.
  if (persisted)
    spec.env["COCKPIT_TOKEN_FILE"] = token_file().string();
  else
    spec.env.erase("COCKPIT_TOKEN_FILE");
  env_support::RunOptions o;
  o.timeout = settings.launch_timeout;
  o.output_cap = 64 * 1024;
  // Waits for the launcher only, which exits once the server has detached; launch_timeout does not
  // limit the server's life.
  auto r = env_support::run(std::move(spec), o);
  if (!r) return std::unexpected(fmt::format("콕핏 실행 실패: {}", r.error()));
  if (r->timed_out)
    return std::unexpected(fmt::format("콕핏 실행 실패: {}", "no answer from the launcher"));
  if (!r->success()) {
    logging::event(logging::Level::Warn, kTarget, "cockpit exited at start",
                   {{"code", r->exit_code ? nlohmann::json(*r->exit_code) : nlohmann::json()},
                    {"stderr", std::string(trim(text::utf8_lossy(r->err.substr(0, 2000))))}});
    return std::unexpected(std::string(kExitedAtStart));
  }
  pid_t pid = 0;
  // The launcher's first output line must be nothing but the server's pid, which is not the pid of
  // the launcher itself.
  const auto line = trim(std::string_view(r->out).substr(0, r->out.find('\n')));
  const auto [end, perr] = std::from_chars(line.data(), line.data() + line.size(), pid);
  if (perr != std::errc() || end != line.data() + line.size() || pid <= 1)
    return std::unexpected(fmt::format("콕핏 실행 실패: {}", "the launcher reported no pid"));
  // Written before the wait below, so if the application ends meanwhile, a later run can still
  // find the server.
  write_pid_file(pid, exe);

  std::this_thread::sleep_for(settings.settle_after_start);
  // Catches a server that detached and then died. Unknown passes as started, as elsewhere.
  if (check_process(pid, exe) == ProcessCheck::NotOurs) {
    remove_pid_file_if(pid);
    return std::unexpected(std::string(kExitedAtStart));
  }
  // An earlier record names a program that has exited; it is not signalled.
  record = RemoteProc{pid, exe, *token};
  logging::event(logging::Level::Info, kTarget, "cockpit started",
                 {{"pid", pid}, {"port", settings.port}});
  return status(settings, *token, true, false);
}

RemoteStatus remote_stop(RemoteState& state) {
  const Settings& settings = state.settings();
  std::optional<RemoteProc> taken;
  if (auto lock = state.proc().lock()) {
    // Moving from an optional leaves it engaged, so it must be reset as well, or status would
    // still see a record. The stop runs under the lock; if the lock cannot be had, the pid file is
    // still followed below.
    taken = std::move(**lock);
    (*lock)->reset();
    if (taken && !stop_process(taken->pid, taken->program))
      logging::event(logging::Level::Warn, kTarget, "cockpit could not be stopped",
                     {{"pid", taken->pid}, {"error", paths::os_error(errno)}});
  }
  // Copies started by an earlier run of the application end too.
  stop_recorded_leftover("stray cockpit could not be stopped");
  if (taken)
    logging::event(logging::Level::Info, kTarget, "cockpit stopped", {{"pid", taken->pid}});
  // The lookup here only fills binary_missing, which tells whether a new start could find the
  // program.
  return status(settings, std::nullopt, false, !cockpit_binary(settings));
}

RemoteStatus remote_status(RemoteState& state) {
  const Settings& settings = state.settings();
  auto lock = state.proc().lock();
  // Without the lock nothing is known about the record, so the answer is a plain not running and
  // the program is not looked for.
  if (!lock) return status(settings, std::nullopt, false, false);
  auto& record = **lock;
  if (record) {
    if (check_process(record->pid, record->program) != ProcessCheck::NotOurs)
      return status(settings, record->token, true, false);
    // Both records are dropped together once the server is gone. A server named only by the pid
    // file is not considered here and shows as not running.
    remove_pid_file_if(record->pid);
    record.reset();
  }
  return status(settings, std::nullopt, false, !cockpit_binary(settings));
}

}  // namespace remote
