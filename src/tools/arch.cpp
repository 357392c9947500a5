/*
 * Checks a requested project path against the granted folders, runs a companion Python script on
 * it as a child process and returns the text the script leaves in a file. arch_model and
 * arch_setup_prompt share one course: granted, then run_script, which resolves the script, picks
 * an interpreter and builds the environment, then open_at and read_text_fd for the result. They
 * differ in where that file lies: the model in a folder private to the user, the prompt inside the
 * project, hence the walk down to it. The settings are the shared state, copied out under a mutex.
 * Failures travel back as error text.
 */
#include "tools/arch.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "graph/memory.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace arch {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "arch";

std::mutex g_settings_mutex;
Settings g_settings;

std::string shown(const fs::path& p) {
  return text::utf8_lossy(p.native());
}

// Prepares a script's standard error for an error message. Once one non-blank character is found,
// the backward search must find one too, so the length cannot underflow: for " ab\n" the first is
// at 1, the last at 2, and two characters remain.
std::string trimmed_lossy(const std::string& bytes) {
  const std::string s = text::utf8_lossy(bytes);
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Whole minutes are named as such, the rest as seconds rounded up, so a short limit does not read
// as "0 s": 600000 ms gives "10 min", 90000 ms "90 s" and 1500 ms "2 s".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 60000 == 0) return fmt::format("{} min", limit.count() / 60000);
  return fmt::format("{} s", (limit.count() + 999) / 1000);
}

// The whole of the regular file `fd` as UTF-8 text, or the reason it cannot be had.
std::expected<std::string, std::string> read_text_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(paths::os_error(errno));
  // Asked of the open descriptor, so the answer holds for the very file that is read. Folders are
  // refused, as are pipes and devices, whose reads might block or not end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string out;
  // The size is a hint that saves reallocations; the loop below reads to end of file whatever it
  // said.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(paths::os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Done on the whole text, since a character may straddle two 64 KiB reads.
  if (!text::is_valid_utf8(out))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

// Opens `name` in the folder `dir_fd` without following a link at that last step.
std::expected<unique_fd::UniqueFd, std::string> open_at(int dir_fd, const char* name, int flags) {
  // O_NOFOLLOW covers the last component alone: links earlier in `name` are still followed, so a
  // caller that must exclude them opens one component per call.
  const int fd = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(paths::os_error(errno));
  return unique_fd::UniqueFd(fd);
}

// A script's file name and the opening words of its errors. run_script puts the path after
// `missing`, and a colon and the reason after `spawn` and `failed`.
struct Script {
  std::string_view name;
  std::string_view missing;  // "{} not found at {}" wording
  std::string_view spawn;    // "{} spawn failed (python3?)"
  std::string_view failed;   // "{} failed"
};

constexpr Script kEngine{"archengine.py", "engine not found at",
                         "arch engine spawn failed (python3?)", "arch engine failed"};
constexpr Script kSetup{"archsetup.py", "setup script not found at",
                        "arch setup spawn failed (python3?)", "arch setup failed"};

// Finds and runs `script` with `args`; "" on success, else the error text.
std::expected<void, std::string> run_script(const Script& script, std::vector<std::string> args) {
  const fs::path path = resolve_script(script.name);
  std::error_code ec;
  if (!fs::exists(path, ec))
    return std::unexpected(fmt::format("{} {}", script.missing, shown(path)));
  // One copy serves both the time limit and the message that names it, even if set_settings is
  // called during the run.
  const Settings s = settings();
  // find_python probes afresh here, so newly installed packages are noticed at the next run, at
  // the cost of at least one child process before the script when there are candidates.
  std::vector<std::string> argv{find_python(), path.string()};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  env_support::RunOptions options;
  options.hygiene = false;  // the script's environment is its own (script_spec)
  options.timeout = s.script_timeout;
  options.output_cap = 4 * 1024 * 1024;
  auto run = env_support::run(script_spec(std::move(argv)), options);
  if (!run) return std::unexpected(fmt::format("{}: {}", script.spawn, run.error()));
  // Comes before the exit status, so a script cut off by the limit is reported with that limit and
  // not with its standard error.
  if (run->timed_out)
    return std::unexpected(fmt::format("{}: no answer within {}, stopped", script.failed,
                                       limit_text(s.script_timeout)));
  if (!run->success())
    return std::unexpected(fmt::format("{}: {}", script.failed, trimmed_lossy(run->err)));
  return {};
}

}  // namespace

// Returns a copy, so callers can wait on slow child processes without holding the lock.
Settings settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void set_settings(Settings value) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(value);
}

std::optional<fs::path> resource_dir() {
  if (const char* over = std::getenv("PLORIN_RESOURCE_DIR"); over && *over) return fs::path(over);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // The first parent_path drops the executable's name, the second its folder: /opt/x/bin/app gives
  // /opt/x/share/plorin.
  return exe.parent_path().parent_path() / "share" / "plorin";
}

fs::path resolve_script(std::string_view name) {
  const auto dir = resource_dir();
  return (dir ? *dir : fs::path("share/plorin")) / "scripts" / std::string(name);
}

std::string project_hex(std::string_view path) {
  return fmt::format("{:x}", memory::text_hash(path));
}

std::expected<fs::path, std::string> output_dir() {
  fs::path dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    dir = fs::path(run) / "plorin-arch";
  } else {
    const fs::path app = paths::app_dir();
    if (!app.is_absolute()) return std::unexpected(std::string("no data dir"));
    std::error_code ec;
    // The error code is not looked at: if the parent is still absent, mkdir below fails and
    // supplies the reason.
    fs::create_directories(app, ec);
    dir = app / "arch";
  }
  // An existing entry passes here whatever it is; the checks below decide whether it can be used.
  // mkdir makes one level, so the runtime directory must already be there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", shown(dir), paths::os_error(errno)));
  struct stat st {};
  // lstat and not stat, so a link fails the S_ISDIR test even when it leads to a folder the user
  // owns.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot create {}: {}", shown(dir), paths::os_error(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} is not a private folder of this user", shown(dir)));
  // The mask takes in the set-id and sticky bits, so 02700 is brought to 0700 too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(
        fmt::format("cannot make {} private: {}", shown(dir), paths::os_error(errno)));
  return dir;
}

std::string find_python() {
  const Settings s = settings();
  for (const auto& candidate : s.python_candidates) {
    env_support::RunOptions options;
    options.hygiene = false;  // the application's own environment and PATH
    options.timeout = s.probe_timeout;
    options.output_cap = 64 * 1024;
    auto run = env_support::run(
        env_support::child_spec({candidate, "-c", "import networkx, tree_sitter_language_pack"}),
        options);
    // A candidate that cannot be started or fails an import is passed over. With the three default
    // candidates and 5 s for each probe, the search can take about 15 s.
    if (run && run->success()) return candidate;
  }
  // Returned without a passed probe: if the packages are missing, the script's own failure carries
  // the reason back.
  return "python3";
}

env_support::ChildSpec script_spec(std::vector<std::string> argv) {
  auto spec = env_support::child_spec(std::move(argv));
  std::string inherited;
  if (const char* p = std::getenv("PATH"); p && text::is_valid_utf8(p)) inherited = p;
  // Assigned after child_spec has filled the environment, so these values replace what it put
  // there.
  spec.env["PATH"] = "/usr/local/bin:" + inherited;
  // Debian often has no en_US.UTF-8 locale; C.UTF-8 is always there.
  spec.env["LC_ALL"] = "C.UTF-8";
  for (const auto& key : env_support::npm_config_keys()) spec.env.erase(key);
  return spec;
}

std::expected<fs::path, std::string> granted(paths::PathAllowlist& allowlist,
                                             const std::string& path) {
  std::error_code ec;
  // Needs the path to exist, and resolves links and "..", so a link inside a granted folder is
  // judged by where it leads.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve path: {}", ec.message()));
  for (const auto& [startup, root] : allowlist.snapshot())
    if (paths::is_within(root, canonical)) return canonical;
  return std::unexpected(std::string("path is outside every granted project folder"));
}

std::expected<std::string, std::string> arch_model(paths::PathAllowlist& allowlist,
                                                   const std::string& path,
                                                   const std::string& label,
                                                   const std::string& scope,
                                                   const std::string& meta) {
  if (auto ok = granted(allowlist, path); !ok) return std::unexpected(ok.error());
  // run_script makes the same check, but here it reports a missing engine before output_dir
  // creates a folder.
  if (std::error_code ec; !fs::exists(resolve_script(kEngine.name), ec))
    return std::unexpected(
        fmt::format("{} {}", kEngine.missing, shown(resolve_script(kEngine.name))));
  auto dir = output_dir();
  if (!dir) return std::unexpected(fmt::format("arch output folder unusable: {}", dir.error()));
  // The hash is of `path` as given: the same spelling reuses its file, while another spelling of
  // the same folder gets a different name.
  const fs::path out = *dir / ("arch-" + project_hex(path) + ".html");
  std::vector<std::string> args{path, label, scope, out.string()};
  // Arguments are positional, so an empty `meta` is left out and not passed as an empty fifth.
  if (!meta.empty()) args.push_back(meta);
  if (auto ran = run_script(kEngine, std::move(args)); !ran) {
    logging::event(logging::Level::Warn, kTarget, "arch engine failed", {{"error", ran.error()}});
    return std::unexpected(ran.error());
  }
  // The engine is told the .html path and the model is read from beside it: a hash of 1a2b leads
  // to arch-1a2b.html.model.json. The suffix must match what the engine writes.
  const fs::path model = out.string() + ".model.json";
  auto fd = open_at(AT_FDCWD, model.c_str(), O_RDONLY);
  if (!fd) return std::unexpected("arch model read failed: " + fd.error());
  auto body = read_text_fd(fd->get());
  if (!body) return std::unexpected("arch model read failed: " + body.error());
  logging::event(logging::Level::Info, kTarget, "arch model built", {{"bytes", body->size()}});
  return body;
}

std::expected<std::string, std::string> arch_setup_prompt(paths::PathAllowlist& allowlist,
                                                          const std::string& path,
                                                          const std::string& label,
                                                          const std::string& scope) {
  auto root = granted(allowlist, path);
  if (!root) return std::unexpected(root.error());
  if (auto ran = run_script(kSetup, {path, label, scope}); !ran) {
    logging::event(logging::Level::Warn, kTarget, "arch setup failed", {{"error", ran.error()}});
    return std::unexpected(ran.error());
  }
  // From the canonical folder down, one component at a time and never through a link, so the
  // file read is the one inside the project folder.
  constexpr std::string_view kFailed = "setup prompt read failed: ";
  auto top = open_at(AT_FDCWD, root->c_str(), O_RDONLY | O_DIRECTORY);
  if (!top) return std::unexpected(std::string(kFailed) + top.error());
  // Opened relative to the descriptor and not by path, so renaming a folder above cannot redirect
  // the walk. `top` has to stay open until this call is done, as `veskel` has for the next.
  auto veskel = open_at(top->get(), ".veskel", O_RDONLY | O_DIRECTORY);
  if (!veskel) return std::unexpected(std::string(kFailed) + veskel.error());
  // O_NONBLOCK lets the open return at once when the name is a pipe without a writer; read_text_fd
  // then refuses it as not a regular file.
  auto file = open_at(veskel->get(), "_setup.md", O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(std::string(kFailed) + file.error());
  auto body = read_text_fd(file->get());
  if (!body) return std::unexpected(std::string(kFailed) + body.error());
  return body;
}

}  // namespace arch
