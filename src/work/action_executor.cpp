#include "work/action_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "agents/verify.hpp"
#include "graph/graph_index.hpp"
#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace work_items {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Words = std::vector<std::string>;
using Check = std::expected<void, std::string>;

constexpr std::string_view kTarget = "workitem";
constexpr std::string_view kOutside =
    "cwd is outside this startup's granted project folder \u2014 grant the folder first";

Check refuse(std::string detail) {
  return std::unexpected(std::string(kFormRefused) + std::move(detail));
}

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// `word` is `flag` or `flag=…`.
bool is_flag(std::string_view word, std::string_view flag) {
  return word == flag || (word.size() > flag.size() && word.starts_with(flag) &&
                          word[flag.size()] == '=');
}

// The part of an option word before "=".
std::string_view option_name(std::string_view word) { return word.substr(0, word.find('=')); }

Words tail_of(const Words& words, std::size_t from) {
  return from >= words.size() ? Words{} : Words(words.begin() + static_cast<long>(from), words.end());
}

// Absolute, home, traversing and credential-store paths, as a verification re-run refuses
// them. Go's package pattern "./..." names every package below a folder, not a parent.
Check path_words(const Words& args, bool go_patterns) {
  for (const auto& w : args) {
    std::string_view word = w;
    if (go_patterns) {
      if (word == "..." || word == "./...") continue;
      if (word.ends_with("/...")) word.remove_suffix(4);
    }
    if (auto ok = verify::check_path_word(word); !ok) return refuse(ok.error());
  }
  return {};
}

bool is_test_script(std::string_view s) {
  return in(s, {"test", "lint", "check", "typecheck"}) || (s.starts_with("test:") && s.size() > 5);
}

// npm test | npm run <script>; pnpm, yarn and bun also <script>. Options only after "--",
// where they belong to the script.
Check package_form(const std::string& prog, const Words& args) {
  if (args.empty()) return refuse(fmt::format("{} needs test or run <script>", prog));
  std::size_t rest = 1;
  const std::string& sub = args[0];
  if (sub == "run") {
    if (args.size() < 2 || !is_test_script(args[1]))
      return refuse(fmt::format("{} run allows only the scripts test, test:*, lint, check, typecheck",
                                prog));
    rest = 2;
  } else if (sub != "test" && (prog == "npm" || !is_test_script(sub))) {
    return refuse(fmt::format("{} {} is not a test, lint, check or typecheck script", prog, sub));
  }
  for (std::size_t i = rest; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i].starts_with("-"))
      return refuse(fmt::format("{} option before \"--\": {}", prog, verify::quote_text(args[i])));
  }
  return {};
}

Check go_form(const Words& args) {
  if (args.empty() || args[0] != "test") return refuse("go runs only `go test`");
  for (const auto& a : args)
    for (const auto flag : {"-exec", "--exec", "-toolexec", "--toolexec"})
      if (is_flag(a, flag)) return refuse(fmt::format("go test {}", verify::quote_text(a)));
  return {};
}

// --basetemp is emptied before the run, so "--basetemp=." would wipe the project. Python's
// option parser takes unambiguous abbreviations, so those count too.
Check pytest_form(const Words& args) {
  constexpr std::string_view kBasetemp = "--basetemp";
  for (const auto& a : args) {
    const auto name = option_name(a);
    if (name.size() >= 4 && kBasetemp.starts_with(name))
      return refuse(fmt::format("pytest {}", verify::quote_text(a)));
  }
  return {};
}

// A script: the first argument names a regular file canonically inside the granted folder.
bool is_script_inside(const std::string& word, const fs::path& folder, const fs::path& granted) {
  if (word.empty() || word.starts_with("-")) return false;
  std::error_code ec;
  const fs::path file = fs::canonical(folder / word, ec);
  if (ec || !fs::is_regular_file(file, ec) || ec) return false;
  return paths::is_within(granted, file);
}

Check python_form(const std::string& prog, const Words& args, const fs::path& folder,
                  const fs::path& granted) {
  if (args.size() >= 2 && args[0] == "-m" && in(args[1], {"pytest", "unittest"}))
    return args[1] == "pytest" ? pytest_form(tail_of(args, 2)) : Check{};
  if (!args.empty() && is_script_inside(args[0], folder, granted)) return {};
  return refuse(fmt::format("{} runs only -m pytest, -m unittest or a script of the project", prog));
}

Check node_form(const Words& args, const fs::path& folder, const fs::path& granted) {
  if (!args.empty() && args[0] == "--test") {
    // Options that run code of their own beside the test files.
    for (const auto& a : tail_of(args, 1)) {
      if (a == "--") break;
      for (const auto flag : {"-e", "--eval", "-p", "--print", "-r", "--require", "--import",
                              "--loader", "--experimental-loader"})
        if (is_flag(a, flag)) return refuse(fmt::format("node --test {}", verify::quote_text(a)));
    }
    return {};
  }
  if (!args.empty() && is_script_inside(args[0], folder, granted)) return {};
  return refuse("node runs only --test or a script of the project");
}

// A git branch that lists: all, remote or verbose listings, the current branch, or --list
// with patterns. Anything else creates, renames, copies, deletes or reconfigures.
Check branch_form(const Words& args) {
  const bool listing = std::any_of(args.begin(), args.end(),
                                   [](const std::string& a) { return a == "--list" || a == "-l"; });
  for (const auto& a : args) {
    const bool option = a.starts_with("-") && a != "--";
    if (option) {
      if (in(a, {"--all", "--remotes", "--verbose", "--show-current", "--list", "-l"})) continue;
      if (a.size() > 1 && a[1] != '-' &&
          std::all_of(a.begin() + 1, a.end(), [](char c) { return c == 'a' || c == 'r' || c == 'v'; }))
        continue;
    } else if (listing) {
      continue;
    }
    return refuse(fmt::format("git branch may only list: {}", verify::quote_text(a)));
  }
  return {};
}

Check git_form(const Words& args) {
  for (const auto& a : args) {
    if (a.starts_with("--output") || is_flag(a, "--ext-diff") || is_flag(a, "--textconv") ||
        is_flag(a, "--no-index"))
      return refuse(fmt::format("git {}", verify::quote_text(a)));
  }
  if (!args.empty() && args[0] == "branch") return branch_form(tail_of(args, 1));
  return {};
}

// The text of a timeout: whole seconds when it is a whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// Decoded, redacted and, when the runner cut it at the cap, marked as cut.
std::string stream_text(const std::string& raw, bool truncated) {
  std::string out = graph_index::redact_graph_text(text::utf8_lossy(raw));
  if (truncated) out += kTruncatedSuffix;
  return out;
}

}  // namespace

std::expected<Words, std::string> validate_executor_command(std::string_view command) {
  const std::string_view trimmed = graph_index::trim_unicode_space(command);
  if (trimmed.empty()) return std::unexpected(std::string("command required"));
  if (trimmed.size() > 300) return std::unexpected(std::string("command too long"));
  for (const std::string_view op : {";", "&&", "||", "|", "`", "$(", ">", "<"})
    if (trimmed.find(op) != std::string_view::npos)
      return std::unexpected(std::string("shell operators are not allowed in action executor v0"));
  Words words;
  for (std::size_t i = 0; i < trimmed.size();) {
    if (const std::size_t n = white_space_at(trimmed, i)) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < trimmed.size() && white_space_at(trimmed, i) == 0) ++i;
    words.emplace_back(trimmed.substr(start, i - start));
  }
  if (words.empty()) return std::unexpected(std::string("command required"));
  static constexpr std::string_view kPrograms[] = {
      "go",   "ls",   "npm",   "bun",    "git",    "pwd",    "pnpm",
      "yarn", "node", "echo",  "cargo",  "pytest", "python", "python3"};
  if (std::find(std::begin(kPrograms), std::end(kPrograms), words[0]) == std::end(kPrograms))
    return std::unexpected(std::string("command program is not allowed for action executor v0"));
  if (words[0] == "git" &&
      (words.size() < 2 || !in(words[1], {"log", "diff", "show", "status", "branch"})))
    return std::unexpected(std::string("git executor is read-only in v0"));
  return words;
}

std::expected<void, std::string> check_command_form(const Words& words, const fs::path& folder,
                                                    const fs::path& granted) {
  if (words.empty()) return refuse("no program");
  const std::string& prog = words[0];
  const Words args = tail_of(words, 1);
  if (prog == "echo" || prog == "pwd") return {};
  if (prog == "git") return git_form(args);
  if (auto ok = path_words(args, prog == "go"); !ok) return ok;
  if (prog == "ls") return {};
  if (in(prog, {"npm", "pnpm", "yarn", "bun"})) return package_form(prog, args);
  if (prog == "cargo") {
    if (auto ok = verify::validate_command(words); !ok) return refuse(ok.error());
    return {};
  }
  if (prog == "go") return go_form(args);
  if (prog == "pytest") return pytest_form(args);
  if (prog == "python" || prog == "python3") return python_form(prog, args, folder, granted);
  if (prog == "node") return node_form(args, folder, granted);
  return refuse(fmt::format("{} has no allowed form", prog));
}

std::expected<json, std::string> workitem_execute_action(capture::GraphStore& store,
                                                         paths::PathAllowlist& allowlist,
                                                         const ExecuteAction& r,
                                                         const ExecutorOptions& options) {
  if (r.action_kind != "run_tests")
    return std::unexpected(std::string("executor v0 only supports run_tests actions"));
  const std::string title(graph_index::trim_unicode_space(r.title));
  if (title.empty()) return std::unexpected(std::string("action title required"));
  auto words = validate_executor_command(r.command);
  if (!words) return std::unexpected(std::move(words.error()));
  const std::string command(graph_index::trim_unicode_space(r.command));

  // The working folder, canonical once: the child runs in exactly the folder that was checked,
  // so a link swapped afterwards cannot move it.
  fs::path folder, granted;
  const std::string cwd = r.cwd ? std::string(graph_index::trim_unicode_space(*r.cwd)) : "";
  if (!cwd.empty()) {
    if (!fs::path(cwd).is_absolute())
      return std::unexpected(std::string("cwd must be an absolute path"));
    std::error_code ec;
    if (!fs::is_directory(cwd, ec) || ec)
      return std::unexpected(std::string("cwd must be an existing directory"));
    folder = fs::canonical(cwd, ec);
    if (ec) return std::unexpected(std::string(kOutside));
    auto grant = allowlist.authorize(r.startup_id);
    if (!grant) return std::unexpected(std::string(kOutside));
    granted = fs::canonical(*grant, ec);
    if (ec || !paths::is_within(granted, folder)) return std::unexpected(std::string(kOutside));
  } else {
    auto grant = allowlist.authorize(r.startup_id);
    if (!grant) return std::unexpected(std::move(grant.error()));
    std::error_code ec;
    granted = fs::canonical(*grant, ec);
    if (ec || !fs::is_directory(granted, ec))
      return std::unexpected(fmt::format("granted folder unavailable: {}", paths::os_error(ec.value())));
    folder = granted;
  }

  {
    const auto nodes = store.records();
    if (!find_work_item(*nodes, r.startup_id, r.work_item_id))
      return std::unexpected(std::string("work item not found"));
  }
  if (auto ok = check_command_form(*words, folder, granted); !ok)
    return std::unexpected(std::move(ok.error()));

  const std::string shown_command = graph_index::redact_graph_text(command);
  logging::event(logging::Level::Info, kTarget, "execute_action_started",
                 {{"startup_id", r.startup_id},
                  {"work_item_id", r.work_item_id},
                  {"command", shown_command},
                  {"cwd", folder.string()}});

  env_support::ChildSpec spec;
  spec.argv = std::move(*words);
  spec.cwd = folder;
  spec.env = env_support::rerun_environment(folder);
  env_support::RunOptions run;
  run.timeout = options.timeout;
  run.kill_grace = options.kill_grace;
  run.output_cap = options.output_cap;
  run.hygiene = false;  // rerun_environment is complete
  auto result = env_support::run(std::move(spec), run);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->timed_out)
    return std::unexpected(fmt::format("command timed out after {}", limit_text(options.timeout)));

  const int exit_code = result->exit_code ? *result->exit_code : -1;
  const std::string status_after = exit_code == 0 ? "remembered" : "needs_user";
  const std::string out = stream_text(result->out, result->out_truncated);
  const std::string err = stream_text(result->err, result->err_truncated);
  const std::string cwd_text = folder.string();

  const std::string created_at = rfc3339(now_of(options.clock));
  const std::string action_title = fmt::format("{} ({})", title, shown_command);
  json action = {
      {"action_kind", r.action_kind},
      {"body", fmt::format("Executed command: `{}`\nCWD: `{}`\nExit code: {}\nStatus after: {}",
                           shown_command, cwd_text, exit_code, status_after)},
      {"created_at", created_at},
      {"evidence",
       {{"detail", "local action executor ran an approved command"},
        {"occurred_at", created_at},
        {"source", "veskel"}}},
      {"node_type", "action"},
      {"provenance", "confirmed"},
      {"schema_version", 1},
      {"startup_id", r.startup_id},
      {"title", action_title},
      {"work_item_status_after", status_after}};
  auto action_id = capture::append_with_fresh_id(
      store, r.startup_id, action,
      fmt::format("{}/action/executed-{}-{}", r.startup_id, millis(now_of(options.clock)),
                  compact_slug(action_title)));
  if (!action_id) return std::unexpected(std::move(action_id.error()));

  const std::string artifact_title = fmt::format("{} command output", title);
  json artifact = {
      {"artifact_type", "command_output"},
      {"body", fmt::format("Command: `{}`\nCWD: `{}`\nExit code: {}\n\nSTDOUT:\n{}\n\nSTDERR:\n{}",
                           shown_command, cwd_text, exit_code,
                           truncate_text(out, kArtifactStreamChars),
                           truncate_text(err, kArtifactStreamChars))},
      {"command", shown_command},
      {"created_at", created_at},
      {"cwd", cwd_text},
      {"evidence",
       {{"detail", "captured stdout/stderr from local action executor"},
        {"occurred_at", created_at},
        {"source", "veskel"}}},
      {"exit_code", exit_code},
      {"node_type", "artifact"},
      {"provenance", "confirmed"},
      {"schema_version", 1},
      {"startup_id", r.startup_id},
      {"title", artifact_title}};
  auto artifact_id = capture::append_with_fresh_id(
      store, r.startup_id, artifact,
      fmt::format("{}/artifact/executed-{}-{}", r.startup_id, millis(now_of(options.clock)),
                  compact_slug(artifact_title)));
  if (!artifact_id) return std::unexpected(std::move(artifact_id.error()));

  json edges = json::array();
  for (auto& e : {edge_at(options.clock, r.startup_id, *action_id, "created_from", r.work_item_id,
                          "executed action recorded from WorkItem"),
                  edge_at(options.clock, r.startup_id, r.work_item_id, "answered_by",
                          *artifact_id, "command output answered WorkItem"),
                  edge_at(options.clock, r.startup_id, *artifact_id, "created_from",
                          r.work_item_id, "command output created from WorkItem")}) {
    if (auto ok = store.append_edge(r.startup_id, e); !ok) return std::unexpected(ok.error());
    edges.push_back(e);
  }

  logging::event(logging::Level::Info, kTarget, "execute_action_finished",
                 {{"startup_id", r.startup_id},
                  {"work_item_id", r.work_item_id},
                  {"exit_code", exit_code},
                  {"status_after", status_after}});
  return json{{"action", std::move(action)},
              {"artifact", std::move(artifact)},
              {"edges", std::move(edges)},
              {"exit_code", exit_code},
              {"status_after", status_after},
              {"stderr", err},
              {"stdout", out}};
}

}  // namespace work_items
