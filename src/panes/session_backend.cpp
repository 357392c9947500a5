/*
 * Turns pane operations into tmux command lines and turns tmux's text output back into values. A
 * query on one pane maps the pane id through session_name(), executes tmux on the private socket
 * through run(), and reads what was printed. terminal_spawn_plan() is different: it runs nothing
 * itself and hands the caller a bash script to start. Pane queries and listings degrade to an
 * empty answer when tmux cannot be run, while capture, scroll and kill report error text.
 * gc_orphan_sessions() is built on list_sessions() and kill_session(), so it inherits how each of
 * them treats failure.
 */
#include "panes/session_backend.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unordered_set>

#include "panes/pane_identity.hpp"
#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace session_backend {
namespace {

constexpr const char* kTarget = "session_backend";
constexpr std::uint32_t kMinCapture = 20;
constexpr std::uint32_t kMaxCapture = 500;

// Returns a view into the argument, so the underlying text must outlive the result. Blank input
// returns early because the length arithmetic below needs a real first and last position.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

template <class I>
std::optional<I> parse_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  I v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty fields, so column positions stay fixed: "a\t\tb" gives "a", "" and "b". The result
// has at least one element, even for empty input.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto line : split(s, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  // Text ending in a newline splits into one extra empty piece, which is dropped here. Only one
  // goes: "a\n\n" still yields "a" and "". Empty input yields no lines.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string_view strip_prefix(std::string_view name) {
  if (name.starts_with(kSessionPrefix)) name.remove_prefix(kSessionPrefix.size());
  return name;
}

std::string operation_failed(std::string_view op, std::string_view message) {
  return SessionBackendError{SessionBackendError::Kind::OperationFailed, std::string(op),
                             std::string(message), {}}
      .text();
}

std::string command_failed(std::string_view op, std::string_view message) {
  return SessionBackendError{SessionBackendError::Kind::CommandFailed, std::string(op),
                             std::string(message), {}}
      .text();
}

}  // namespace

// Both results are string literals, so the view stays valid for the life of the program.
std::string_view type_text(SessionBackendType type) noexcept {
  return type == SessionBackendType::TmuxLocal ? "tmux-local" : "platform-unavailable";
}

std::string SessionBackendError::text() const {
  switch (kind) {
    case Kind::UnsupportedBackend:
      return fmt::format("unsupported session backend '{}'; supported backends: {}", a,
                         fmt::join(list, ", "));
    case Kind::Unavailable:
      return fmt::format(
          "session backend '{}' is not available on {}; Windows session backend is not "
          "available in this build",
          a, b);
    case Kind::UnsupportedOperation:
      return fmt::format("session backend '{}' does not support operation '{}'", a, b);
    // Both kinds produce the same wording, so a caller holding only the text cannot tell a tmux
    // that did not run from one that reported failure.
    case Kind::OperationFailed:
    case Kind::CommandFailed:
      return fmt::format("session backend operation '{}' failed: {}", a, b);
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

// Nothing is special inside single quotes except the quote itself, so each one closes the word,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty string becomes '', which
// still counts as one argument.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Expects the column order that list_panes() asks tmux for: session name, pid, command, activity.
// The two format strings and these indexes must change together.
std::vector<SessionBackendPane> parse_list_panes(std::string_view out) {
  std::vector<SessionBackendPane> rows;
  for (auto line : lines_of(out)) {
    const auto f = split(line, '\t');
    // A line with too few columns or an unreadable pid is skipped, and the remaining lines are
    // still parsed. The activity column is optional and falls back to 0.
    if (f.size() < 3) continue;
    std::string_view pid_text = f[1];
    // A leading '+' is accepted like '-' is.
    auto pid = parse_int<std::int32_t>(pid_text);
    if (!pid) continue;
    SessionBackendPane row;
    row.pane_id = std::string(strip_prefix(f[0]));
    row.pid = *pid;
    row.command = std::string(f[2]);
    if (f.size() >= 4) row.activity = parse_int<std::int64_t>(trim(f[3])).value_or(0);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Sessions without the prefix are left out, which also keeps gc_orphan_sessions() from considering
// them.
std::vector<SessionBackendSession> parse_list_sessions(std::string_view out) {
  std::vector<SessionBackendSession> rows;
  for (auto line : lines_of(out)) {
    const auto tab = line.find('\t');
    const std::string_view name = line.substr(0, tab);
    if (name.empty() || !name.starts_with(kSessionPrefix)) continue;
    SessionBackendSession row;
    row.pane_id = std::string(name.substr(kSessionPrefix.size()));
    row.full_name = std::string(name);
    // tmux prints the number of attached clients, so "2" counts as attached just like "1". Any
    // text other than "0" after the tab counts as attached, which makes garbage collection spare a
    // session whose count is unclear.
    row.attached = tab != std::string_view::npos && trim(line.substr(tab + 1)) != "0";
    rows.push_back(std::move(row));
  }
  return rows;
}

TmuxSessionBackend::TmuxSessionBackend(std::string tmux, std::chrono::milliseconds timeout)
    : tmux_(std::move(tmux)), timeout_(timeout) {}

// A non-zero exit is not an error at this level. It comes back in Output, and each caller decides
// whether it matters; only a failed start or a time-out takes the error path.
std::expected<TmuxSessionBackend::Output, std::string> TmuxSessionBackend::run(
    std::vector<std::string> args) const {
  std::vector<std::string> argv = {tmux_, "-L", std::string(kSocketName)};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  env_support::RunOptions options;
  options.timeout = timeout_;
  auto r = env_support::run(env_support::child_spec(std::move(argv)), options);
  if (!r) return std::unexpected(r.error());
  if (r->timed_out)
    return std::unexpected(fmt::format("tmux did not answer within {} ms", timeout_.count()));
  return Output{r->exit_code, std::move(r->out), std::move(r->err)};
}

// Every method that targets a session uses this mapping, and so does the spawn script. They must
// agree, or a session created under one name would be looked up under another.
std::string TmuxSessionBackend::session_name(std::string_view pane_id) const {
  // tmux stores ':' and '.' in a session name as '_' (they are target separators), so a name
  // built with them would never match its own session again.
  std::string name = std::string(kSessionPrefix) + std::string(pane_id);
  for (char& c : name)
    if (c == ':' || c == '.') c = '_';
  return name;
}

Result<std::optional<std::uint32_t>> TmuxSessionBackend::pane_pid(std::string_view pane_id) const {
  auto r = run({"display-message", "-p", "-t", session_name(pane_id), "#{pane_pid}"});
  // A tmux that could not be run gives an empty optional, not an error. Output that is not a plain
  // number, such as an empty line, ends the same way through parse_int().
  if (!r) return std::optional<std::uint32_t>{};
  return parse_int<std::uint32_t>(trim(text::utf8_lossy(r->out)));
}

Result<std::optional<std::string>> TmuxSessionBackend::pane_current_command(
    std::string_view pane_id) const {
  auto r = run({"display-message", "-p", "-t", session_name(pane_id), "#{pane_current_command}"});
  // Failure to run tmux is reported as an empty command name rather than as nullopt.
  if (!r) return std::optional<std::string>{std::string()};
  return std::optional<std::string>{text::utf8_lossy(r->out)};
}

Result<std::string> TmuxSessionBackend::capture_text(std::string_view pane_id,
                                                     std::uint32_t lines) const {
  // A request for 5 lines becomes 20 and one for 900 becomes 500. The lower bound also means the
  // start argument built below is never "-0".
  lines = std::clamp(lines, kMinCapture, kMaxCapture);
  // A negative -S value starts the capture that many lines up in the scrollback, so 50 is passed
  // as "-50".
  auto r = run({"capture-pane", "-pt", session_name(pane_id), "-S", fmt::format("-{}", lines)});
  if (!r)
    return std::unexpected(operation_failed(
        "tmux capture-pane", fmt::format("failed to capture tmux pane {}: {}", pane_id, r.error())));
  // An empty exit_code also compares unequal to 0, so a child without an exit code is treated as
  // failed. tmux's own stderr is preferred as the message, with a generic text when it is blank.
  if (r->exit_code != 0) {
    const auto err = std::string(trim(text::utf8_lossy(r->err)));
    return std::unexpected(command_failed(
        "tmux capture-pane",
        err.empty() ? fmt::format("tmux capture-pane failed for {}", pane_id) : err));
  }
  return text::utf8_lossy(r->out);
}

// With -a, tmux lists the panes of all sessions on this socket. Both failure branches log a
// warning and return an empty list, so callers cannot distinguish "no panes" from "tmux failed" by
// the result.
Result<std::vector<SessionBackendPane>> TmuxSessionBackend::list_panes() const {
  auto r = run({"list-panes", "-a", "-F",
                "#{session_name}\t#{pane_pid}\t#{pane_current_command}\t#{window_activity}"});
  if (!r) {
    logging::event(logging::Level::Warn, kTarget, "tmux list-panes spawn failed — returning empty",
                   {{"error", r.error()}});
    return std::vector<SessionBackendPane>{};
  }
  if (r->exit_code != 0) {
    logging::event(logging::Level::Warn, kTarget, "tmux list-panes non-zero exit — returning empty",
                   {{"code", r->exit_code ? nlohmann::json(*r->exit_code) : nlohmann::json()},
                    {"stderr", std::string(trim(text::utf8_lossy(r->err)))}});
    return std::vector<SessionBackendPane>{};
  }
  return parse_list_panes(text::utf8_lossy(r->out));
}

// Follows the same rule as list_panes(): failure is logged and looks like an empty list. For
// gc_orphan_sessions() this means that nothing is killed when the listing fails.
Result<std::vector<SessionBackendSession>> TmuxSessionBackend::list_sessions() const {
  auto r = run({"list-sessions", "-F", "#{session_name}\t#{session_attached}"});
  if (!r) {
    logging::event(logging::Level::Warn, kTarget,
                   "tmux list-sessions spawn failed — returning empty", {{"error", r.error()}});
    return std::vector<SessionBackendSession>{};
  }
  if (r->exit_code != 0) {
    logging::event(logging::Level::Warn, kTarget,
                   "tmux list-sessions non-zero exit — returning empty",
                   {{"code", r->exit_code ? nlohmann::json(*r->exit_code) : nlohmann::json()},
                    {"stderr", std::string(trim(text::utf8_lossy(r->err)))}});
    return std::vector<SessionBackendSession>{};
  }
  return parse_list_sessions(text::utf8_lossy(r->out));
}

Result<SessionBackendSpawnPlan> TmuxSessionBackend::terminal_spawn_plan(
    std::string_view pane_id, const std::optional<std::string>& cwd) const {
  // Values are quoted once here and then pasted into the script as complete shell words. Any new
  // value added to the script needs the same treatment.
  const std::string t = shell_quote(tmux_);
  const std::string s = shell_quote(session_name(pane_id));
  // Without a cwd this is empty and the script merely gets an extra space, so tmux picks the
  // directory.
  const std::string c = cwd ? "-c " + shell_quote(*cwd) : std::string();
  std::string script;
  // Removes npm_config_ variables from the server's global environment, which new sessions
  // inherit. cut keeps the name before '=', and each name is unset with -gu. The socket name is
  // spelled out in these script lines and must stay equal to kSocketName, or the script would talk
  // to a different server than run().
  script += t + " -L veskel show-environment -g 2>/dev/null | grep '^npm_config_' | cut -d= -f1 "
                "| while read v; do " +
            t + " -L veskel set-environment -gu \"$v\"; done; ";
  script += t + " -L veskel set -g mouse off 2>/dev/null; ";
  script += t + " -L veskel set -g status off 2>/dev/null; ";
  // The two settings above fail while no server runs yet (the first pane after boot), so they
  // are repeated once the new session has started the server.
  // The session runs the user's shell as an interactive, non-login shell, as Linux terminals
  // do: a login shell reads /etc/profile, which on Debian sets PATH afresh and so drops the
  // agent wrapper's folder that the pane's environment puts first.
  script += t + " -L veskel new-session -A -D -s " + s + " " + c +
            " -e VESKEL_PANE_ID=" + shell_quote(pane_id) +
            " -e VESKEL_SESSION_NAME=" + shell_quote(pane_identity::session_name(pane_id)) +
            " \"${SHELL:-/bin/bash}\" \\; set -g mouse off \\; set -g status off 2>&1; ";
  // $? must be read directly after the tmux command, before another command overwrites it. The
  // final exec stands outside the if, so the terminal continues as a plain shell whether tmux
  // failed or ended normally. The quoted tmux path is appended right after a closing quote, and
  // the shell joins the two into one echo argument.
  script += "status=$?; if [ $status -ne 0 ]; then echo ''; echo '\xE2\x9A\xA0\xEF\xB8\x8F  tmux "
            "exited with code '$status'. tmux_path='" +
            t +
            "; echo 'Falling back to interactive shell. Try: tmux ls'; echo ''; fi; exec "
            "${SHELL:-/bin/bash}";
  return SessionBackendSpawnPlan{"/bin/bash", {"-c", std::move(script)},
                                 session_name(pane_id), tmux_};
}

Result<void> TmuxSessionBackend::toggle_scroll_mode(std::string_view pane_id) const {
  const std::string s = session_name(pane_id);
  auto q = run({"display-message", "-p", "-t", s, "#{pane_in_mode}"});
  // If the query fails, the pane is taken as not being in a mode, so the call goes on to enter
  // copy mode.
  const bool in_mode = q && trim(q->out) == "1";
  auto r = in_mode ? run({"send-keys", "-t", s, "-X", "cancel"}) : run({"copy-mode", "-u", "-t", s});
  if (!r) return std::unexpected(operation_failed("tmux scroll-mode", r.error()));
  return {};
}

Result<void> TmuxSessionBackend::kill_session(std::string_view pane_id) const {
  auto r = run({"kill-session", "-t", session_name(pane_id)});
  if (!r) return std::unexpected(operation_failed("tmux kill-session", r.error()));
  return {};
}

// A session survives if a client is attached or if its name is derived from an id in keep. An
// empty keep list therefore removes all unattached prefixed sessions.
Result<std::uint32_t> TmuxSessionBackend::gc_orphan_sessions(
    const std::vector<std::string>& keep) const {
  auto sessions = list_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  // Compared by the names tmux holds: a kept "codeterm:x" lives as "veskel-codeterm_x".
  std::unordered_set<std::string> kept;
  for (const auto& id : keep) kept.insert(session_name(id));
  std::uint32_t killed = 0;
  for (const auto& s : *sessions) {
    if (s.attached || kept.contains(s.full_name)) continue;
    // The pane id goes through session_name() again inside kill_session(). That rebuilds the same
    // name, since names from tmux no longer contain ':' or '.'. One failure is logged and the loop
    // carries on.
    if (auto r = kill_session(s.pane_id); r) {
      logging::event(logging::Level::Info, kTarget, "gc orphan session",
                     {{"backend", type_text(name())}, {"session", s.full_name}});
      ++killed;
    } else {
      logging::event(logging::Level::Warn, kTarget,
                     "gc failed to kill orphan session — it survives",
                     {{"backend", type_text(name())}, {"session", s.full_name},
                      {"error", r.error()}});
    }
  }
  return killed;
}

Result<std::unique_ptr<SessionBackend>> current_backend() {
  std::string tmux = "tmux";
  for (const char* c :
       {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux", "/opt/local/bin/tmux"}) {
    // The error_code overload keeps exists() from throwing; a path that cannot be checked counts
    // as absent and the next one is tried.
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) {
      tmux = c;
      break;
    }
  }
  return std::unique_ptr<SessionBackend>(std::make_unique<TmuxSessionBackend>(std::move(tmux)));
}

}  // namespace session_backend
