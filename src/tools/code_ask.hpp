// A question about the file open in the code drawer, answered once by an agent's command-line
// program in its non-interactive mode. Nothing is kept between questions.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "graph/capture.hpp"
#include "support/paths.hpp"

namespace code_panel {

struct AskRequest {
  std::string startup_id{};
  std::string provider{};
  std::string question{};
  std::optional<std::string> rel_path{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
};

struct AskOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
  // Linux refuses one argument longer than this (MAX_ARG_STRLEN less its NUL).
  std::size_t arg_limit = 131071;
};

// The prompt: file block, memory block, question block, in this order.
std::string ask_prompt(paths::PathAllowlist& allowlist, capture::GraphStore& store,
                       const AskRequest& request);

// The program and arguments for the provider; `prompt_on_stdin` leaves the prompt out of the
// arguments (Claude Code reads stdin under `-p` alone, Codex under the prompt `-`).
std::vector<std::string> ask_argv(const AskRequest& request, const std::string& prompt,
                                  bool prompt_on_stdin);

std::expected<std::string, std::string> code_ask(paths::PathAllowlist& allowlist,
                                                 capture::GraphStore& store,
                                                 const AskRequest& request,
                                                 const AskOptions& options = {});

}  // namespace code_panel
