// Why an agent program that ran and failed failed, for the error texts, log lines and pages that
// report it. Apart from graph_index, which the store's parsers (and their fuzz target) link alone.
#pragma once

#include <cstddef>
#include <string>

#include "support/env_support.hpp"

namespace agent_reason {

// env_support::failure_reason, at most `max_chars`, redacted as graph text is
// (graph_index::redact_graph_text): the agent's output leaves the program through it.
std::string failure_reason(const env_support::RunResult& result, std::size_t max_chars);

}  // namespace agent_reason
