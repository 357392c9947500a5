// How both shells read one invocation from the page: the body is decoded by the strict decoder,
// so a member given twice is refused instead of its last copy silently winning.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace platform {

// Deeper bodies are refused; no command takes arguments anywhere near this deep.
inline constexpr std::size_t kMaxInvokeDepth = 512;

struct InvokeRequest {
  std::string cmd;
  nlohmann::json args;      // always an object (absent or null `args` reads as {})
  nlohmann::json envelope;  // the whole body, for the shell's own members ("page", "seq", "id")
};

struct InvokeFault {
  enum class Kind {
    // The body itself is refused: not JSON, too deep, not an object, a top-level member given
    // twice (anywhere in the body but inside `args`), `cmd` not a string, `args` not an object.
    // The headless shell answers 400.
    Envelope,
    // A well-formed call whose arguments repeat a member (at any depth): answered as that
    // command's error, in the page's order, without running it.
    Arguments,
  };
  Kind kind = Kind::Envelope;
  // Envelope: "body is not JSON: {}", "body must be a JSON object", "duplicate field `{}` at
  // line {} column {}", "`cmd` must be a string", "`args` must be an object".
  // Arguments: "duplicate field `{}`", the member's name in the hole.
  std::string message;
  // The body as the plain parser reads it (the last copy of a repeated member), or null when
  // it is not JSON: where a shell finds its call id or the page's sequence number.
  nlohmann::json envelope;
};

// Reads `{"cmd": "<name>", "args": {…}, …}`. Never throws.
std::expected<InvokeRequest, InvokeFault> read_invoke_request(std::string_view body);

}  // namespace platform
