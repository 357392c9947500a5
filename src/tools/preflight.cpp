/*
 * Checks which outside programs are present and usable, and builds one row for each with a hint
 * for what is missing. Plain tools are looked up by name through `which`; Python candidates are
 * also run for their version, and agent programs are asked whether they are signed in. The brain
 * row comes from a health request on a background thread, with a bounded wait. A failed lookup,
 * run or request ends as text in a row rather than as an error to the caller. The settings, shared
 * by all threads, are copied out under a mutex, so no lock is held while a child process or the
 * service is awaited.
 */
#include "tools/preflight.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <memory>
#include <mutex>

#include "graph/ai_brain.hpp"
#include "graph/memory.hpp"
#include "graph/onnx_model.hpp"
#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"

namespace preflight {
namespace fs = std::filesystem;
namespace {

// Guards g_settings, which is touched only in settings() and set_settings().
std::mutex g_settings_mutex;
Settings g_settings;

// The result is a view into `s`, so it must not outlive the text behind it. Text that is empty or
// all blanks gives an empty view; past that check the second search is sure to find a character.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

std::string replace_all(std::string s, std::string_view what) {
  // `what` must not be empty: it would be found at once, erase nothing, and the loop would not
  // end. The search goes on from the same index because the erase moved the following text there.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at))
    s.erase(at, what.size());
  return s;
}

// File names on Linux are plain bytes, while the row's text ends up in JSON, whose serialiser
// throws on invalid UTF-8 by default.
std::string shown(const fs::path& p) {
  return text::utf8_lossy(p.native());
}

// The health probes' threads: a probe that outlives its wait (a service that accepted the
// connection but does not answer) ends within the client's own time-out, on a thread that
// is joined at exit rather than left detached.
runtime::ThreadSet& probe_threads() {
  // A probe still in the brain's health request at exit reads the client's threads: made first,
  // they go after this set has joined its probes.
  ai_brain::prepare_background();
  static runtime::ThreadSet threads;
  return threads;
}

// The built-in embedding model is complete in the models folder: the service leaves
// embeddings to the in-process model, so a warm model there is what "model warm" means.
bool local_model_present() {
  const fs::path app = paths::app_dir();
  // A relative folder would be resolved against the working folder, so it counts as no model.
  if (!app.is_absolute()) return false;
  const fs::path folder = memory::model_folder(app / "models");
  // One missing file is enough to say no; a file that cannot be examined counts as missing, since
  // the error code form does not throw.
  for (const auto& file : onnx_model::kRemoteFiles) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / file.local, ec)) return false;
  }
  return true;
}

// What a status command's words say, when they are not the JSON Claude Code answers.
enum class Said { In, Out, Unknown };

// The signed-out phrases are tried first because they contain the signed-in ones: "not logged in"
// also holds "logged in". They count whatever the exit status, while a signed-in phrase needs a
// successful run too.
Said said_in_words(const env_support::RunResult& run) {
  // The line break keeps the end of one stream and the start of the other from forming a phrase
  // together.
  const std::string words = text::ascii_lower(text::utf8_lossy(run.out) + "\n" + text::utf8_lossy(run.err));
  for (std::string_view out : {"not logged in", "not signed in", "not authenticated", "please run /login",
                               "please log in", "please login"})
    if (words.find(out) != std::string::npos) return Said::Out;
  if (run.success() && (words.find("logged in") != std::string::npos ||
                        words.find("signed in") != std::string::npos))
    return Said::In;
  return Said::Unknown;
}

// "claude auth status" prints {"loggedIn": …, …} and exits 1 when signed out.
Said claude_said(const env_support::RunResult& run) {
  // Takes the text from the first "{" to the last "}", so words printed around the object do no
  // harm: `note {"loggedIn": true} done` still gives In. Parsing does not throw; bad JSON gives a
  // value that is not an object, and the words are judged instead. The exit status is not looked
  // at when the boolean is there.
  const std::string out = text::utf8_lossy(run.out);
  const auto open = out.find('{');
  const auto close = out.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    const auto status = nlohmann::json::parse(out.substr(open, close - open + 1), nullptr, false);
    if (status.is_object())
      if (const auto in = status.find("loggedIn"); in != status.end() && in->is_boolean())
        return in->get<bool>() ? Said::In : Said::Out;
  }
  return said_in_words(run);
}

// A variable that is set but blank counts as not set.
bool nonblank_env(const char* name) {
  const char* v = std::getenv(name);
  return v && !trim(v).empty();
}

std::string_view way_name(SignInWay way) {
  switch (way) {
    case SignInWay::Status: return "status";
    case SignInWay::Credentials: return "credentials";
    case SignInWay::ApiKey: return "api_key";
    case SignInWay::None: break;
  }
  return "none";
}

DepStatus tool_row(std::string key, std::string label, std::string severity, std::string missing,
                   std::string fix_hint, std::string install_cmd, std::string help_url) {
  DepStatus row{std::move(key),
                std::move(label),
                false,
                std::move(severity),
                {},
                std::move(fix_hint),
                std::move(install_cmd),
                std::move(help_url),
                false,
                std::nullopt};
  // Looks up row.key, as the `key` parameter has been moved from by now.
  if (auto found = which(row.key)) {
    row.ok = true;
    row.detail = "found at " + shown(*found);
  } else {
    row.detail = std::move(missing);
  }
  return row;
}

// A found agent program that cannot answer is not ready: its hint says how to sign in.
DepStatus agent_row(DepStatus row) {
  // Set before the early return, so that a missing agent still gets its sign-in fields in the
  // JSON, as null and "".
  row.agent = true;
  if (!row.ok) return row;
  const auto program = which(row.key);
  if (!program) return row;  // gone since the row looked
  row.sign_in = agent_sign_in(row.key, *program);
  if (row.sign_in->signed_in) return row;
  // `detail` keeps its "found at" text, so the row shows a program that is present yet not ready.
  row.ok = false;
  row.fix_hint = row.key == "claude"
                     ? "Claude Code is installed but not signed in, so it cannot answer: run `claude` in "
                       "a pane and sign in (/login), or set ANTHROPIC_API_KEY; then \u21bb Re-check."
                     : "Codex is installed but not signed in, so it cannot answer: run `codex login` in a "
                       "pane, or set OPENAI_API_KEY; then \u21bb Re-check.";
  return row;
}

}  // namespace

nlohmann::ordered_json DepStatus::to_json() const {
  nlohmann::ordered_json j;
  j["key"] = key;
  j["label"] = label;
  j["ok"] = ok;
  j["severity"] = severity;
  j["detail"] = detail;
  j["fix_hint"] = fix_hint;
  j["install_cmd"] = install_cmd;
  j["help_url"] = help_url;
  if (agent) {
    j["signed_in"] = sign_in ? nlohmann::ordered_json(sign_in->signed_in) : nlohmann::ordered_json(nullptr);
    j["sign_in"] = sign_in ? std::string(way_name(sign_in->way)) : std::string();
  }
  return j;
}

nlohmann::ordered_json to_json(const std::vector<DepStatus>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

// Hands out a copy, so a caller can go on using it while another thread sets new settings.
Settings settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void set_settings(Settings value) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(value);
}

// preflight_check dereferences the answer for these three keys without a test, so a key removed
// here must go there as well. On Debian the venv module's support comes in a package of its own,
// hence two names for Python.
std::optional<std::vector<std::string>> packages_for(std::string_view key) {
  if (key == "tmux") return std::vector<std::string>{"tmux"};
  if (key == "node") return std::vector<std::string>{"nodejs"};
  if (key == "python3") return std::vector<std::string>{"python3", "python3-venv"};
  return std::nullopt;
}

std::string install_command(const std::vector<std::string>& packages) {
  return fmt::format("sudo apt-get install -y {}", fmt::join(packages, " "));
}

std::optional<fs::path> which(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string path = env_support::augmented_path();
  std::size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) `start` goes 0, 9, 14 and the loop ends. A trailing colon
  // makes `start` equal to the size, which gives one last empty entry that is skipped.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view dir(path.data() + start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // an empty entry would mean the working folder
    const fs::path candidate = fs::path(std::string(dir)) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::optional<Python> venv_capable_python() {
  const auto limit = settings().version_timeout;
  // The order is the preference: with both 3.12 and 3.13 installed, 3.12 is taken. A candidate
  // that fails to run or exits with an error only passes the turn to the next. The time limit
  // holds for each run, not for the whole search.
  for (const char* candidate :
       {"python3.12", "python3.11", "python3.10", "python3.13", "python3", "python3.9", "python"}) {
    const auto found = which(candidate);
    if (!found) continue;
    env_support::RunOptions options;
    options.timeout = limit;
    options.output_cap = 64 * 1024;
    auto run = env_support::run(env_support::child_spec({found->string(), "--version"}), options);
    if (!run || !run->success()) continue;
    // "Python 3.12.4\n" is trimmed, then loses "Python ", which leaves "3.12.4".
    return Python{*found, replace_all(std::string(trim(text::utf8_lossy(run->out))), "Python ")};
  }
  return std::nullopt;
}

SignIn agent_sign_in(std::string_view key, const fs::path& program) {
  // Every key other than "claude" is handled as Codex.
  const bool claude = key == "claude";
  auto spec = env_support::child_spec(
      {program.string(), claude ? "auth" : "login", "status"});
  spec.env.erase("VESKEL_PANE_ID");
  const char* home = std::getenv("HOME");
  std::error_code ec;
  if (home && *home && fs::is_directory(home, ec)) spec.cwd = fs::path(home);
  env_support::RunOptions options;
  options.timeout = settings().sign_in_timeout;
  options.output_cap = 64 * 1024;
  // Each return goes through here, so one verdict is logged per call, without any of the program's
  // output.
  const auto verdict = [&](SignIn s) {
    logging::event(logging::Level::Info, "preflight", "agent sign-in",
                   {{"key", std::string(key)}, {"signed_in", s.signed_in}, {"way", std::string(way_name(s.way))}});
    return s;
  };
  // Output of a run that was cut off by the time limit is not judged, as it may be incomplete; the
  // credentials decide then.
  if (auto run = env_support::run(std::move(spec), options); run && !run->timed_out) {
    const Said said = claude ? claude_said(*run) : said_in_words(*run);
    // A clear "signed out" ends the search too, with the way Status; the file and the key are
    // looked at only when the answer is Unknown.
    if (said != Said::Unknown) return verdict({said == Said::In, SignInWay::Status});
  }
  // No status command that answers (an older program): its credentials tell instead.
  if (home && *home) {
    const fs::path file = fs::path(home) / (claude ? ".claude/.credentials.json" : ".codex/auth.json");
    // Only the file's presence counts; it is not opened.
    if (fs::is_regular_file(file, ec)) return verdict({true, SignInWay::Credentials});
  }
  if (nonblank_env(claude ? "ANTHROPIC_API_KEY" : "OPENAI_API_KEY")) return verdict({true, SignInWay::ApiKey});
  return verdict({false, SignInWay::None});
}

DepStatus brain_row() {
  DepStatus row{"brain",
                "AI brain (semantic memory)",
                false,
                "recommended",
                {},
                "Starts automatically once Python is installed; the first launch downloads the "
                "model (needs internet once).",
                "",
                "",
                false,
                std::nullopt};
  // Shared by this call and the probe's thread. `answer` starts as an error and means something
  // only once `done` is true; both are written under `mutex`.
  struct Probe {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::expected<std::string, std::string> answer = std::unexpected(std::string());
  };
  // Owned jointly with the thread, which may still write its answer after this function has given
  // up and returned.
  auto probe = std::make_shared<Probe>();
  const bool started = probe_threads().spawn([probe](std::stop_token) {
    // Asked before the lock is taken: a timed wait must get the mutex back before it returns, so
    // holding it during the request would stretch the wait to the request's full length.
    auto answer = ai_brain::ai_brain_health();
    std::lock_guard lock(probe->mutex);
    probe->answer = std::move(answer);
    probe->done = true;
    probe->cv.notify_all();
  });
  std::optional<std::expected<std::string, std::string>> answer;
  if (started) {
    std::unique_lock lock(probe->mutex);
    // The predicate covers an answer that came before the wait began and wake-ups without one. On
    // a time-out `answer` stays empty.
    if (probe->cv.wait_for(lock, settings().brain_timeout, [&] { return probe->done; }))
      answer = probe->answer;
  }
  // A thread that did not start, a time-out and a failed request all read as "not running".
  if (!answer || !*answer) {
    row.detail = "not running (starts after Python is ready; first run downloads a ~90MB model)";
    return row;
  }
  const auto body = nlohmann::json::parse(**answer, nullptr, false);
  const bool loaded = body.is_object() && body.contains("model_loaded") &&
                      body["model_loaded"].is_boolean() && body["model_loaded"].get<bool>();
  // The model files are looked at only when the service answered without reporting a loaded model.
  // An answer that is not JSON still counts as running.
  row.ok = loaded || local_model_present();
  row.detail = row.ok ? "online, model warm" : "running, model still warming / not downloaded";
  return row;
}

// The rows are made one after another on the calling thread. With the default limits the waits can
// add up to 7 × 5 s for Python, 2 × 10 s for the agents and 0.8 s for the brain, 55.8 s in all, so
// a thread that must stay responsive should not call this.
std::vector<DepStatus> preflight_check() {
  const Settings s = settings();
  std::vector<DepStatus> rows;
  rows.reserve(6);
  rows.push_back(tool_row(
      "tmux", "Terminal engine (tmux)", "required", "not found on PATH",
      "Plorin's panes run on tmux. Install it to get splits, persistence, and agent panes.",
      install_command(*packages_for("tmux")), s.tmux_help));
  rows.push_back(tool_row(
      "node", "Memory tools runtime (node)", "recommended", "not found on PATH",
      "Node runs Plorin's operating-memory tools. Without it the agent loses its memory context.",
      install_command(*packages_for("node")), s.node_help));
  {
    // Built by hand rather than by tool_row, because Python may be found under several names and
    // must also run.
    DepStatus py{"python3",
                 "AI brain runtime (Python 3)",
                 false,
                 "recommended",
                 {},
                 "Python powers semantic memory (meaning-based search). Without it, search runs "
                 "on keywords only.",
                 install_command(*packages_for("python3")),
                 s.python_help,
                 false,
                 std::nullopt};
    if (auto found = venv_capable_python()) {
      py.ok = true;
      py.detail = fmt::format("Python {} at {}", found->version, shown(found->path));
    } else {
      py.detail = "no venv-capable python3 found";
    }
    rows.push_back(std::move(py));
  }
  rows.push_back(agent_row(tool_row(
      "claude", "Claude Code (your agent)", "required", "not found on PATH",
      "Plorin runs YOUR Claude Code in the panes \u2014 bring your own. Install it to use agents.",
      "", s.claude_help)));
  rows.push_back(agent_row(tool_row("codex", "Codex (optional agent)", "optional", "not found",
                                    "Optional \u2014 only if you use Codex instead of (or with) Claude.",
                                    "", s.codex_help)));
  rows.push_back(brain_row());
  return rows;
}

}  // namespace preflight
