/*
 * Handles a request for a missing tool in two ways. run_install tests whether the tool is present
 * and, if not, hands simulate to a background thread that reports through "install:log" and
 * "install:done" events. install_in_pane starts the real apt-get under sudo on a pseudo-terminal
 * and files it with the panes. Both take their package list from the preflight and refuse a key
 * that has none. install should run first to register the Settings; without them run_install falls
 * back to default settings and a thread set of this module.
 */
#include "tools/installer.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "panes/pty.hpp"
#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "tools/preflight.hpp"

namespace installer {
namespace {

constexpr const char* kTarget = "installer";
constexpr const char* kAlreadyInstalled = "$ Already installed \u2014 leaving it untouched.";

// Installer threads when no runtime was registered (tests that call the module directly).
runtime::ThreadSet& own_threads() {
  // Static, so the set outlives the run_install call that put a thread into it.
  static runtime::ThreadSet threads;
  return threads;
}

void log_line(events::Emitter& emitter, const std::string& key, std::string line) {
  emitter.emit("install:log", nlohmann::json{{"key", key}, {"line", std::move(line)}});
}

// Each line of `bytes` without its "\n" or "\r\n"; a last line without a break counts too.
void emit_lines(events::Emitter& emitter, const std::string& key, const std::string& bytes) {
  // Decoded as a whole before the split, because nlohmann::json by default throws when it
  // serialises a string that is not valid UTF-8.
  const std::string decoded = text::utf8_lossy(bytes);
  std::size_t start = 0;
  // "a\r\nb" gives "a" and "b". "a\n" gives just "a", since start then equals the size, while an
  // empty line in the middle is sent as an empty string.
  while (start < decoded.size()) {
    auto end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view line(decoded.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    log_line(emitter, key, std::string(line));
    start = end + 1;
  }
}

// Runs on the installer thread. Both ways out send "install:done" as the last event, after the
// hint line, so a page can treat it as the end of the log.
void simulate(events::Emitter& emitter, const std::string& key,
              const std::vector<std::string>& packages, std::chrono::milliseconds limit,
              std::stop_token stop) {
  const std::string command = preflight::install_command(packages);
  log_line(emitter, key, "$ " + command);
  // The packages are passed as separate arguments. The "$ " line logged above shows the command
  // meant for the user, not this simulation.
  std::vector<std::string> argv{"apt-get", "--simulate", "install"};
  argv.insert(argv.end(), packages.begin(), packages.end());
  auto spec = env_support::child_spec(std::move(argv));
  env_support::RunOptions options;
  // Three bounds on the child: the time limit, 4 MiB as the output cap, and the thread's stop
  // token, through which a shutdown reaches the run.
  options.timeout = limit;
  options.output_cap = 4 * 1024 * 1024;
  options.stop = stop;
  auto run = env_support::run(std::move(spec), options);
  // This branch is for a run that gave no result. An apt-get that ran and failed goes on below and
  // is reported with ok false and its output.
  if (!run) {
    logging::event(logging::Level::Warn, kTarget, "apt-get could not be started",
                   {{"key", key}, {"error", run.error()}});
    log_line(emitter, key, hint_line(command));
    emitter.emit("install:done",
                 nlohmann::json{{"error", run.error()}, {"key", key}, {"ok", false}});
    return;
  }
  // The two streams were collected apart, so their original interleaving is lost and the errors
  // follow the normal output.
  emit_lines(emitter, key, run->out);
  emit_lines(emitter, key, run->err);
  // The limit is rounded up to whole seconds: 60000 ms reads as 60 s, 1500 ms as 2 s, and a limit
  // below one second does not read as 0.
  if (run->timed_out)
    log_line(emitter, key,
             fmt::format("apt-get did not finish within {} s and was stopped",
                         (limit.count() + 999) / 1000));
  log_line(emitter, key, hint_line(command));
  logging::event(logging::Level::Info, kTarget, "install check finished",
                 {{"key", key}, {"ok", run->success()}});
  emitter.emit("install:done", nlohmann::json{{"key", key}, {"ok", run->success()}});
}

}  // namespace

void install(app_state::StateRegistry& states, runtime::Runtime& runtime) {
  auto settings = std::make_shared<Settings>();
  // A plain pointer without ownership: the runtime must outlive the use of these Settings by
  // run_install.
  settings->runtime = &runtime;
  states.manage(std::move(settings));
}

std::string hint_line(const std::string& command) {
  return fmt::format(
      "Plorin does not run installers as root: run `{}` in a terminal, then \u21bb Re-check.",
      command);
}

// Success means that the tool was present or that a thread was started, not that the simulation
// went well; that arrives with "install:done". The events may reach the pages before this call
// returns.
std::expected<void, std::string> run_install(const app_state::AppHandle& app,
                                             const std::string& key) {
  bool present = false;
  // Python counts as present only if the preflight finds one capable of venv; the other listed
  // tools need just to be found. An unlisted key stays absent and is left to packages_for.
  if (key == "python3")
    present = preflight::venv_capable_python().has_value();
  else if (key == "tmux" || key == "node" || key == "claude" || key == "codex")
    present = preflight::which(key).has_value();
  if (present) {
    log_line(app.emitter, key, kAlreadyInstalled);
    app.emitter.emit("install:done", nlohmann::json{{"key", key}, {"ok", true}});
    return {};
  }
  auto packages = preflight::packages_for(key);
  if (!packages)
    return std::unexpected(fmt::format("no auto-installer for '{}' (it's bring-your-own)", key));

  const Settings* registered = app.states.try_get<Settings>();
  // Copied with defaults when nothing was registered, which leaves runtime null and selects
  // own_threads below.
  const Settings settings = registered ? *registered : Settings{};
  events::Emitter& emitter = app.emitter;
  // The thread outlives this call, so key, packages and limit are held by value. The emitter is
  // held by reference and must still exist when the thread sends its last event.
  auto body = [&emitter, key, packages = std::move(*packages), limit = settings.simulate_timeout](
                  std::stop_token stop) { simulate(emitter, key, packages, limit, stop); };
  const bool started = settings.runtime ? settings.runtime->spawn_thread(std::move(body))
                                        : own_threads().spawn(std::move(body));
  // No event has been sent on this path, so the returned error is the one sign of the failure that
  // the caller gets.
  if (!started) return std::unexpected(std::string("failed to spawn thread"));
  logging::event(logging::Level::Info, kTarget, "install check started", {{"key", key}});
  return {};
}

namespace {

// The prefix has 8 characters, so a valid id has 9 to 64: "install-node" passes, "install-" alone
// and "install-a_b" do not.
bool install_pane_id(const std::string& id) {
  constexpr std::string_view prefix = "install-";
  if (id.size() <= prefix.size() || id.size() > 64 || !id.starts_with(prefix)) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

}  // namespace

// Unlike run_install, this makes no presence test. The key, the id and sudo are checked before a
// process is started, and the panes are touched only after the start has succeeded.
std::expected<void, std::string> install_in_pane(pty::PtyState& panes, events::Emitter& emitter,
                                                 const std::string& key, const std::string& id,
                                                 std::uint16_t cols, std::uint16_t rows) {
  auto packages = preflight::packages_for(key);
  if (!packages)
    return std::unexpected(fmt::format("no auto-installer for '{}' (it's bring-your-own)", key));
  if (!install_pane_id(id)) return std::unexpected(std::string("invalid install pane id"));

  // execve takes a path: sudo as the preflight finds programs.
  const auto sudo = preflight::which("sudo");
  if (!sudo)
    return std::unexpected(fmt::format("sudo was not found: run `{}` as root in a terminal",
                                       preflight::install_command(*packages)));
  pty::PtySession::Spec spec;
  spec.program = sudo->string();
  spec.args = {"apt-get", "install", "-y"};
  spec.args.insert(spec.args.end(), packages->begin(), packages->end());
  std::vector<std::string> inherited;
  // environ ends with a null pointer; the first test covers an environ that is itself null.
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  spec.env = pty::pane_environment(inherited, std::nullopt);
  // With HOME unset or empty, cwd keeps the default of the Spec.
  if (const char* home = std::getenv("HOME"); home && *home) spec.cwd = std::string(home);
  // A size of 0 is replaced separately for columns and rows, giving 80 by 24 when neither is
  // known.
  spec.cols = cols == 0 ? 80 : cols;
  spec.rows = rows == 0 ? 24 : rows;

  auto session = pty::PtySession::start(emitter, id, std::move(spec));
  if (!session) {
    logging::event(logging::Level::Warn, kTarget, "install pane could not be opened",
                   {{"key", key}, {"error", session.error().reason}});
    // exec_failed marks a failure to start the program itself, so that text names sudo; otherwise
    // the reason is passed on as it is.
    return std::unexpected(session.error().exec_failed
                               ? fmt::format("sudo could not be started ({})", session.error().reason)
                               : session.error().reason);
  }
  // The session is moved into the panes here and must not be used through this variable
  // afterwards.
  auto old = panes.file(id, pty::PtyState::Handle(std::move(*session)));
  if (!old) return std::unexpected(old.error());
  logging::event(logging::Level::Info, kTarget, "install pane opened", {{"key", key}, {"id", id}});
  return {};
}

}  // namespace installer
