/*
 * Turns a failed agent run into a short reason by handing env_support the graph text redaction as
 * a callback.
 */
#include "graph/agent_reason.hpp"

#include <string_view>

#include "graph/graph_index.hpp"

namespace agent_reason {

std::string failure_reason(const env_support::RunResult& result, std::size_t max_chars) {
  return env_support::failure_reason(result, max_chars,
                                     [](std::string_view s) { return graph_index::redact_graph_text(s); });
}

}  // namespace agent_reason
