/*
 * Answers one question about a project file by running an agent's command-line program once and
 * returning its trimmed output. `code_ask` drives the rest: `ask_prompt` gathers the file text,
 * related memory and the question, the prompt's size decides between an argument and stdin,
 * `ask_argv` lays out the command for the provider, and the child's result becomes the answer or
 * an error text. The size must be known before the arguments are built, as both the command and
 * the refusal for `agy` depend on it.
 */
#include "tools/code_ask.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "agents/agent_inline.hpp"
#include "agents/transcript_text.hpp"
#include "graph/agent_reason.hpp"
#include "graph/memory_recall.hpp"
#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "tools/code_files.hpp"

namespace code_panel {
namespace {

constexpr std::size_t kFileChars = 16000;
constexpr std::size_t kHistoryNodes = 6;
constexpr std::size_t kStderrChars = 300;

// A blank optional counts as absent, so a model of "  " adds no flag; what remains is trimmed.
std::optional<std::string> given(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = transcript_text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string ask_prompt(paths::PathAllowlist& allowlist, capture::GraphStore& store,
                       const AskRequest& request) {
  std::string prompt;
  if (auto rel = given(request.rel_path)) {
    // A file that cannot be read is left out without an error and the question is still asked; the
    // memory lookup below does not depend on the read.
    if (auto file = read_file_in(allowlist, request.startup_id, *rel)) {
      prompt += "Here is the file `" + file->path + "` the user is currently viewing:";
      prompt += "\n```\n";
      prompt += transcript_text::first_chars(file->text, kFileChars);
      prompt += "\n```\n\n";
    }
    const auto nodes = memory::file_history_nodes(store, request.startup_id, *rel, kHistoryNodes);
    if (!nodes.empty()) {
      const auto bundle = memory::build_bundle(nodes);
      if (auto md = bundle.find("markdown"); md != bundle.end() && md->is_string()) {
        prompt +=
            "The following is our operating memory related to this file (past decisions, "
            "issues, commits). Use it as evidence when explaining WHY the code is the way it "
            "is, and cite the `node_id` for any fact you draw from it:";
        prompt += "\n";
        prompt += md->get<std::string>();
        prompt += "\n\n";
      }
    }
  }
  prompt += "Question: " + request.question;
  prompt += "\n\n";
  prompt +=
      "Answer concisely and precisely. Focus on the key and risky parts of the code; mark any "
      "guess as a guess.";
  return prompt;
}

std::vector<std::string> ask_argv(const AskRequest& request, const std::string& prompt,
                                  bool prompt_on_stdin) {
  std::vector<std::string> argv;
  const auto model = given(request.model);
  if (request.provider == "codex") {
    argv = {"codex", "exec", prompt_on_stdin ? std::string("-") : prompt};
  } else if (request.provider == "agy") {
    // The prompt is an argument here whatever `prompt_on_stdin` says, so the caller must refuse
    // one that is too long.
    argv = {"agy", "-p", prompt};
  } else {
    // Any other provider name, even an empty one, runs Claude.
    argv = {agent_inline::find_claude(), "-p"};
    if (!prompt_on_stdin) argv.push_back(prompt);
  }
  if (model) {
    argv.push_back("--model");
    argv.push_back(*model);
  }
  if (request.provider != "codex" && request.provider != "agy") {
    if (auto effort = given(request.effort)) {
      argv.push_back("--effort");
      argv.push_back(*effort);
    }
    argv.push_back("--strict-mcp-config");
  }
  return argv;
}

std::expected<std::string, std::string> code_ask(paths::PathAllowlist& allowlist,
                                                 capture::GraphStore& store,
                                                 const AskRequest& request,
                                                 const AskOptions& options) {
  std::string prompt = ask_prompt(allowlist, store, request);
  // A prompt of exactly `arg_limit` bytes still goes as an argument: with the default, 131071
  // bytes stay there and 131072 go to stdin.
  const bool on_stdin = prompt.size() > options.arg_limit;
  if (on_stdin && request.provider == "agy")
    return std::unexpected(fmt::format(
        "the question and file are too long for agy ({} bytes; at most {} fit in one argument) "
        "— ask Claude or Codex, or ask without the file",
        prompt.size(), options.arg_limit));
  auto argv = ask_argv(request, prompt, on_stdin);
  // Copied now, because `argv` is moved into the spec below and the failure message still needs
  // the name.
  const std::string program = argv.front();

  auto spec = env_support::child_spec(std::move(argv));
  // The two ANTHROPIC variables would take precedence over Claude Code's own login if the child
  // saw them.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "VESKEL_PANE_ID"})
    spec.env.erase(name);
  const char* home = std::getenv("HOME");
  spec.cwd = std::filesystem::path(home && *home ? home : ".");
  env_support::RunOptions run;
  // The arguments were built without the prompt in this case and nothing reads it afterwards, so
  // it can be moved.
  if (on_stdin) run.stdin_data = std::move(prompt);
  run.timeout = options.timeout;
  run.kill_grace = options.kill_grace;
  logging::event(logging::Level::Info, "code_panel", "code_ask",
                 {{"provider", request.provider}, {"stdin", on_stdin}});
  auto r = env_support::run(std::move(spec), run);
  if (!r)
    return std::unexpected(
        fmt::format("Failed to run {} ({}). Check it is installed / on PATH.", program, r.error()));
  // Tested before `success()`, so a run that was cut off gets its own message. The limit is
  // rounded up to whole seconds: 1500 ms reads as 2s.
  if (r->timed_out)
    return std::unexpected(fmt::format(
        "Timed out ({}s)", std::chrono::ceil<std::chrono::seconds>(options.timeout).count()));
  if (!r->success())
    return std::unexpected(fmt::format("{} failed: {}", request.provider,
                                       agent_reason::failure_reason(*r, kStderrChars)));
  return std::string(transcript_text::trim(text::utf8_lossy(r->out)));
}

}  // namespace code_panel
