#include "support/env_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace env_support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNpmConfigPrefix = "npm_config_";
constexpr const char* kDefaultPath = "/usr/bin:/bin";
constexpr std::size_t kChunk = 64 * 1024;
// Without a pidfd the child's exit is noticed by polling at this interval.
constexpr std::chrono::milliseconds kExitPollInterval{10};
// After KILL, how long to wait for the group's members to actually die (D-state processes
// can take a moment); SIGKILL cannot be caught, so this bound is only reached by the kernel.
constexpr std::chrono::milliseconds kGroupGoneBound{2000};

std::string describe(int err) { return std::generic_category().message(err); }

using unique_fd::UniqueFd;

// Keeps `fd` above the standard descriptors, so that the child's dup2 onto 0-2 can never
// overwrite one of our own ends (possible when the application runs with 0-2 closed).
std::expected<UniqueFd, int> lift_above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return std::unexpected(errno);
  return UniqueFd(lifted);
}

struct Pipe {
  UniqueFd read, write;
};

// A close-on-exec pipe whose parent end (the read end when `parent_reads`) is non-blocking; the
// child's end stays blocking, as programs expect.
std::expected<Pipe, int> make_pipe(bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd r(fds[0]), w(fds[1]);
  auto lr = lift_above_stdio(std::move(r));
  if (!lr) return std::unexpected(lr.error());
  auto lw = lift_above_stdio(std::move(w));
  if (!lw) return std::unexpected(lw.error());
  const int parent_fd = parent_reads ? lr->get() : lw->get();
  const int flags = ::fcntl(parent_fd, F_GETFL);
  if (flags < 0 || ::fcntl(parent_fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(errno);
  return Pipe{std::move(*lr), std::move(*lw)};
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

int waitpid_retry(pid_t pid, int* status, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

// A started child, leader of its own process group. If it is still unreaped when the owner
// goes (an exception unwinding), the whole group is killed and the child reaped, so no path
// leaves a process or a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    // Without one (kernel before 5.3, descriptor limit) the exit is polled for.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) pidfd_ = UniqueFd(static_cast<int>(fd));
#endif
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      waitpid_retry(pid_, &status, 0);
    }
  }
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        pidfd_(std::move(o.pidfd_)),
        reaped_(std::exchange(o.reaped_, true)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has exited; absent without pidfd support.
  int pidfd() const { return pidfd_.get(); }

  // Whether the child has exited, without reaping it: while it is an unreaped zombie its pid
  // (and so the group id) cannot be reused, which keeps signals to the group safe.
  bool exited_unreaped() const {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid_;
      if (errno != EINTR) return true;  // ECHILD: gone already, nothing to wait for
    }
  }

  void signal_group(int sig) const { ::kill(-pid_, sig); }

  // Reaps the child (blocking). Returns the wait status, or the errno when it was taken.
  std::expected<int, int> reap() {
    int status = 0;
    const pid_t r = waitpid_retry(pid_, &status, 0);
    reaped_ = true;
    if (r < 0) return std::unexpected(errno);
    return status;
  }

  // For spawn_detached: hands the pid over to the background reaper.
  pid_t release() {
    reaped_ = true;
    return pid_;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

// Where argv[0] resolves on `path_var`, as execvp would, checked in the parent so that the
// child's PATH (not ours) decides. The returned path is resolved by the child after its chdir,
// so a relative entry is checked against `cwd` but returned as is.
std::expected<std::string, int> resolve_program(const std::string& prog,
                                                const std::string& path_var,
                                                const std::optional<std::filesystem::path>& cwd) {
  if (prog.empty()) return std::unexpected(ENOENT);
  if (prog.find('/') != std::string::npos) return prog;
  bool saw_denied = false;
  std::string_view rest = path_var;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::string candidate = entry.empty() ? prog : std::string(entry) + "/" + prog;
    std::string probe = candidate;
    if (cwd && candidate.front() != '/') probe = (*cwd / candidate).string();
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, probe.c_str(), X_OK, AT_EACCESS) == 0)
        return candidate;
      saw_denied = true;
    } else if (errno == EACCES) {
      saw_denied = true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(saw_denied ? EACCES : ENOENT);
}

// Descriptors the child gets as 0, 1, 2; -1 means /dev/null.
struct Stdio {
  int in = -1, out = -1, err = -1;
};

std::expected<Child, std::string> start(const ChildSpec& spec, Stdio stdio) {
  if (spec.argv.empty()) return std::unexpected(describe(EINVAL));
  const auto path_it = spec.env.find("PATH");
  const auto program = resolve_program(
      spec.argv.front(), path_it != spec.env.end() ? path_it->second : kDefaultPath, spec.cwd);
  if (!program) return std::unexpected(describe(program.error()));

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(spec.env.size());
  for (const auto& [k, v] : spec.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return std::unexpected(describe(ENOMEM));
  int rc = 0;
  auto add_stdio = [&](int target, int fd, int null_flags) {
    if (rc != 0) return;
    rc = fd >= 0 ? ::posix_spawn_file_actions_adddup2(fa.get(), fd, target)
                 : ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", null_flags, 0);
  };
  add_stdio(0, stdio.in, O_RDONLY);
  add_stdio(1, stdio.out, O_WRONLY);
  add_stdio(2, stdio.err, O_WRONLY);
  if (rc == 0 && spec.cwd) rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), spec.cwd->c_str());
  // Nothing of ours leaks into the child, not even descriptors another thread opened without
  // O_CLOEXEC.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  // Own process group so a time-out reaches every descendant; defaults for every signal and an
  // empty mask, since ignored and blocked signals survive exec and our threads block some.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc != 0) return std::unexpected(describe(rc));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program->c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(describe(rc));
  return Child(pid);
}

// Blocks SIGPIPE in this thread while we write to a child's stdin, so a child that stops
// reading yields EPIPE instead of killing the application; a SIGPIPE raised meanwhile is
// consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (was_blocked_) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_blocked_ = false;
};

// One output stream of the child, captured up to the cap.
struct Capture {
  UniqueFd fd;
  std::string* data;
  bool* truncated;
  std::size_t cap;
  bool keep_tail = false;

  void keep(const char* p, std::size_t n) {
    if (keep_tail) {
      data->append(p, n);
      // Dropping the front only once twice the cap is held keeps the copying linear.
      if (data->size() > 2 * cap + kChunk) trim_front();
      return;
    }
    const std::size_t room = cap - std::min(cap, data->size());
    if (n > room) *truncated = true;
    data->append(p, std::min(n, room));
  }

  // The last `cap` bytes, in tail mode; called once more when the stream is done.
  void trim_front() {
    if (!keep_tail || data->size() <= cap) return;
    data->erase(0, data->size() - cap);
    *truncated = true;
  }

  // Reads once. Closes on end of file or a hard error; returns the bytes read.
  std::size_t read_once(char* buf) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, kChunk);
      if (n > 0) {
        keep(buf, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      fd.reset();
      return 0;
    }
  }

  // After the child has exited: takes what is already in the pipe, without waiting for a
  // grandchild that may still hold the write end. Bounded by the pipe's capacity, so a
  // grandchild writing without pause cannot keep us here.
  void drain_ready(char* buf) {
    if (!fd) return;
    const int size = ::fcntl(fd.get(), F_GETPIPE_SZ);
    std::size_t budget = size > 0 ? static_cast<std::size_t>(size) : 1024 * 1024;
    while (fd && budget > 0) {
      const std::size_t n = read_once(buf);
      if (n == 0) break;
      budget -= std::min(budget, n);
    }
    fd.reset();
  }
};

// True while some process other than a zombie is still in group `pgid`.
bool group_has_live_member(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  // Zombies stay in the group until their (new) parent reaps them, which we cannot do.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return true;
  while (const dirent* e = ::readdir(proc.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat_path = std::string("/proc/") + e->d_name + "/stat";
    UniqueFd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[1024];
    ssize_t n;
    do n = ::read(fd.get(), buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

void await_group_gone(pid_t pgid) {
  const auto until = Clock::now() + kGroupGoneBound;
  while (group_has_live_member(pgid) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int ms_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

// Children started detached whose reaper thread could not be created; swept on later starts.
std::mutex& orphan_mutex() {
  static std::mutex m;
  return m;
}
std::vector<pid_t>& orphans() {
  static std::vector<pid_t> v;
  return v;
}

void sweep_orphans() {
  std::lock_guard lock(orphan_mutex());
  auto& v = orphans();
  std::erase_if(v, [](pid_t pid) {
    int status = 0;
    return waitpid_retry(pid, &status, WNOHANG) != 0;
  });
}

}  // namespace

std::string augmented_path() {
  const char* home_raw = std::getenv("HOME");
  const std::string home = home_raw && text::is_valid_utf8(home_raw) ? home_raw : "";
  std::vector<std::string> entries{home + "/.local/bin", home + "/.cargo/bin", "/opt/homebrew/bin",
                                   "/usr/local/bin"};
  const char* path_raw = std::getenv("PATH");
  // A list entry holding ":" cannot be joined; only HOME can bring one.
  if (home.find(':') != std::string::npos) {
    if (path_raw && text::is_valid_utf8(path_raw)) return path_raw;
    return kDefaultPath;
  }
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ':';
    out += e;
  }
  if (path_raw) {
    out += ':';
    out += path_raw;
  }
  return text::utf8_lossy(out);
}

std::vector<std::string> npm_config_keys() {
  std::vector<std::string> keys;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (text::starts_with_ascii_ci(name, kNpmConfigPrefix)) keys.emplace_back(name);
  }
  return keys;
}

ChildSpec child_spec(std::vector<std::string> argv) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    spec.env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return spec;
}

void apply_hygiene(ChildSpec& spec) {
  spec.env["PATH"] = augmented_path();
  for (const auto& key : npm_config_keys()) spec.env.erase(key);
}

bool is_credential_variable(std::string_view name) {
  std::string up(name);
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::string_view kParts[] = {
      "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE", "CREDENTIAL", "API_KEY", "APIKEY",
      "ACCESS_KEY", "PRIVATE_KEY", "_KEY", "AUTH", "COOKIE"};
  static constexpr std::string_view kPrefixes[] = {"AWS_", "AZURE_", "GOOGLE_", "GCLOUD_",
                                                   "ANTHROPIC_", "OPENAI_"};
  static constexpr std::string_view kNames[] = {
      "SSH_AGENT_PID", "GPG_AGENT_INFO", "SSH_ASKPASS", "GIT_ASKPASS", "SUDO_ASKPASS",
      "KUBECONFIG", "DOCKER_CONFIG", "NETRC", "PGPASSFILE", "DATABASE_URL", "VESKEL_PANE_ID"};
  for (const auto p : kParts)
    if (up.find(p) != std::string::npos) return true;
  for (const auto p : kPrefixes)
    if (up.starts_with(p)) return true;
  for (const auto n : kNames)
    if (up == n) return true;
  return false;
}

std::map<std::string, std::string> rerun_environment(const std::filesystem::path& folder) {
  auto spec = child_spec({});
  apply_hygiene(spec);
  auto& env = spec.env;
  std::erase_if(env, [](const auto& kv) {
    const auto& k = kv.first;
    // Programs and repositories chosen by the environment instead of the folder.
    static constexpr std::string_view kRedirects[] = {
        "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
        "GIT_EXEC_PATH", "GIT_EXTERNAL_DIFF", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_CONFIG_PARAMETERS",
        "GIT_CONFIG_COUNT", "RIPGREP_CONFIG_PATH"};
    for (const auto r : kRedirects)
      if (k == r) return true;
    return k.starts_with("GIT_CONFIG_KEY_") || k.starts_with("GIT_CONFIG_VALUE_") ||
           is_credential_variable(k);
  });
  env["PWD"] = folder.string();
  env["GIT_PAGER"] = "cat";
  env["PAGER"] = "cat";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_OPTIONAL_LOCKS"] = "0";  // git status must not rewrite the index
  // A repository's fsmonitor setting is a program git status would start.
  env["GIT_CONFIG_COUNT"] = "1";
  env["GIT_CONFIG_KEY_0"] = "core.fsmonitor";
  env["GIT_CONFIG_VALUE_0"] = "false";
  return env;
}

std::expected<RunResult, std::string> run(ChildSpec spec, const RunOptions& options) {
  RunResult result;
  if (options.stop.stop_requested()) {
    result.stopped = true;
    return result;
  }
  if (options.hygiene) apply_hygiene(spec);

  auto out_pipe = make_pipe(true);
  if (!out_pipe) return std::unexpected(describe(out_pipe.error()));
  auto err_pipe = make_pipe(true);
  if (!err_pipe) return std::unexpected(describe(err_pipe.error()));
  std::optional<Pipe> in_pipe;
  if (options.stdin_data) {
    auto p = make_pipe(false);
    if (!p) return std::unexpected(describe(p.error()));
    in_pipe = std::move(*p);
  }

  auto child = start(spec, Stdio{in_pipe ? in_pipe->read.get() : -1, out_pipe->write.get(),
                                 err_pipe->write.get()});
  if (!child) return std::unexpected(child.error());
  // Only the child may hold the write ends, or end of file would never come.
  out_pipe->write.reset();
  err_pipe->write.reset();
  UniqueFd in_fd;
  if (in_pipe) {
    in_pipe->read.reset();
    in_fd = std::move(in_pipe->write);
  }

  Capture out{std::move(out_pipe->read), &result.out, &result.out_truncated, options.output_cap, options.keep_tail};
  Capture err{std::move(err_pipe->read), &result.err, &result.err_truncated, options.output_cap, options.keep_tail};
  std::string buffer(kChunk, '\0');
  std::string_view pending_in = options.stdin_data ? std::string_view(*options.stdin_data) : "";
  if (in_fd && pending_in.empty()) in_fd.reset();
  std::optional<SigpipeBlock> sigpipe_block;
  if (in_fd) sigpipe_block.emplace();

  // A stop request wakes the wait through this descriptor, which outlives the callback.
  UniqueFd stop_fd;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible()) {
    stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop_fd) {
      const int fd = stop_fd.get();
      on_stop.emplace(options.stop, std::function<void()>([fd] {
                        const std::uint64_t one = 1;
                        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                      }));
    }
  }

  const auto started = Clock::now();
  const std::optional<Clock::time_point> deadline =
      options.timeout ? std::optional(started + *options.timeout) : std::nullopt;
  std::optional<Clock::time_point> kill_at;
  bool kill_sent = false;
  auto ending = [&] { return result.timed_out || result.stopped; };

  for (;;) {
    const auto now = Clock::now();
    if (!ending() && options.stop.stop_requested()) {
      result.stopped = true;
      child->signal_group(SIGTERM);
      kill_at = now + std::max(options.kill_grace, std::chrono::milliseconds(0));
    }
    if (deadline && !ending() && now >= *deadline) {
      result.timed_out = true;
      child->signal_group(SIGTERM);
      kill_at = now + std::max(options.kill_grace, std::chrono::milliseconds(0));
    }
    if (kill_at && !kill_sent && now >= *kill_at) {
      child->signal_group(SIGKILL);
      kill_sent = true;
    }

    int wait_ms = -1;
    auto sooner = [&](int ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
    if (deadline && !ending()) sooner(ms_until(*deadline, now));
    if (kill_at && !kill_sent) sooner(ms_until(*kill_at, now));
    if (child->pidfd() < 0) sooner(static_cast<int>(kExitPollInterval.count()));
    // Without the descriptor a stop is noticed by polling.
    if (!ending() && options.stop.stop_possible() && !stop_fd)
      sooner(static_cast<int>(kExitPollInterval.count()));

    pollfd fds[5];
    nfds_t n = 0;
    auto watch = [&](int fd, short events) -> int {
      if (fd < 0) return -1;
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    const int i_out = watch(out.fd.get(), POLLIN);
    const int i_err = watch(err.fd.get(), POLLIN);
    const int i_in = watch(in_fd.get(), POLLOUT);
    const int i_exit = watch(child->pidfd(), POLLIN);
    if (!ending()) watch(stop_fd.get(), POLLIN);  // only wakes the loop, which reads the token

    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      // Out of memory for poll's tables: back off instead of spinning.
      std::this_thread::sleep_for(kExitPollInterval);
    }
    if (ready > 0) {
      if (i_out >= 0 && fds[i_out].revents != 0) out.read_once(buffer.data());
      if (i_err >= 0 && fds[i_err].revents != 0) err.read_once(buffer.data());
      if (i_in >= 0 && fds[i_in].revents != 0) {
        if (fds[i_in].revents & POLLOUT) {
          const std::size_t len = std::min(pending_in.size(), kChunk);
          ssize_t w;
          do w = ::write(in_fd.get(), pending_in.data(), len);
          while (w < 0 && errno == EINTR);
          if (w > 0) pending_in.remove_prefix(static_cast<std::size_t>(w));
          // EPIPE: the child stopped reading, which is its business.
          if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || pending_in.empty())
            in_fd.reset();
        } else {
          in_fd.reset();
        }
      }
    }
    const bool exited =
        i_exit >= 0 ? ready > 0 && fds[i_exit].revents != 0 : child->exited_unreaped();
    if (exited) break;
  }

  in_fd.reset();
  sigpipe_block.reset();
  on_stop.reset();
  // The exited child is an unreaped zombie, so its group id is still ours: kill whatever of a
  // timed-out or stopped group outlived the leader before reaping it.
  if (ending()) child->signal_group(SIGKILL);
  out.drain_ready(buffer.data());
  err.drain_ready(buffer.data());
  out.trim_front();
  err.trim_front();
  const pid_t pgid = child->pid();
  const auto status = child->reap();
  if (!status) return std::unexpected(describe(status.error()));
  if (WIFEXITED(*status))
    result.exit_code = WEXITSTATUS(*status);
  else if (WIFSIGNALED(*status))
    result.signal = WTERMSIG(*status);
  if (ending()) await_group_gone(pgid);
  return result;
}

namespace {

// The bytes of a stream read for its reason: enough for a long last line, little enough that a
// chatty child costs nothing to explain.
constexpr std::size_t kStdoutWindow = 16 * 1024;
// Bytes redacted past a cut, so a token that runs over the cut is still recognised whole.
constexpr std::size_t kRedactSlack = 512;

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// White space trimmed from both ends of valid UTF-8.
std::string_view trim_space(std::string_view s) {
  std::size_t first = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto step = text::decode_utf8_at(s, i);
    if (!is_space(step.cp)) {
      if (first == s.size()) first = i;
      end = i + step.len;
    }
    i += step.len;
  }
  return first == s.size() ? std::string_view{} : s.substr(first, end - first);
}

// The first / last `n` characters of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += text::decode_utf8_at(s, i).len;
  return s.substr(0, i);
}
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); i += text::decode_utf8_at(s, i).len) starts.push_back(i);
  return starts.size() <= n ? s : s.substr(starts[starts.size() - n]);
}

// What an agent's standard output says of its failure: the envelope's `result`, or the last
// non-blank lines.
std::string stdout_reason(std::string_view raw) {
  const bool cut = raw.size() > kStdoutWindow;
  if (cut) raw = raw.substr(raw.size() - kStdoutWindow);
  const std::string decoded = text::utf8_lossy(raw);
  std::string_view body = decoded;
  if (cut) {
    // The window's first line is a piece of a line.
    const auto nl = body.find('\n');
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
  }
  const std::string_view whole = trim_space(body);
  if (!cut && whole.starts_with('{')) {
    const auto envelope = nlohmann::json::parse(whole, nullptr, false);
    if (envelope.is_object())
      if (const auto r = envelope.find("result"); r != envelope.end() && r->is_string()) {
        const std::string_view said = trim_space(r->get_ref<const std::string&>());
        if (!said.empty()) return std::string(said);
      }
  }
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    auto nl = body.find('\n', at);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = trim_space(body.substr(at, nl - at));
    if (!line.empty()) lines.push_back(line);
    at = nl + 1;
  }
  std::string joined;
  for (std::size_t i = lines.size() > kReasonLines ? lines.size() - kReasonLines : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace

std::string failure_reason(const RunResult& result, std::size_t max_chars, Redactor redact) {
  const std::string_view err = result.err;
  const std::size_t window = max_chars > (std::numeric_limits<std::size_t>::max() - kRedactSlack) / 4
                                 ? err.size()
                                 : std::min(err.size(), max_chars * 4 + kRedactSlack);
  const std::string head = text::utf8_lossy(err.substr(0, window));
  if (!trim_space(head).empty()) {
    const std::string redacted = redact(head);
    return std::string(first_chars(redacted, max_chars));
  }
  const std::string redacted = redact(stdout_reason(result.out));
  return std::string(last_chars(trim_space(redacted), std::min(max_chars, kStdoutReasonChars)));
}

std::expected<void, std::string> spawn_detached(ChildSpec spec, bool hygiene) {
  sweep_orphans();
  if (hygiene) apply_hygiene(spec);
  auto child = start(spec, Stdio{});
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->release();
  try {
    // Reads nothing but its own pid, so it may outlive the program's state (a detached child
    // can run for as long as it likes).
    std::thread([pid] {
      int status = 0;
      waitpid_retry(pid, &status, 0);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(orphan_mutex());
    orphans().push_back(pid);
  }
  return {};
}

}  // namespace env_support
