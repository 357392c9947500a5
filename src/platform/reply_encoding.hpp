// The JSON text a shell sends back for one answer, the same in both shells.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "commands/context.hpp"

namespace platform {

// Compact JSON; text that is not UTF-8 is replaced rather than failing.
std::string dump_safe(const nlohmann::json& j);

// {"ok": value} or {"err": text}; a value that cannot be serialised answers the serialisation
// error's text instead; a reply written ahead (reply_body::pass_through) is its own text. The
// result is also a valid JavaScript expression.
std::string encode_reply(commands::Reply reply);

}  // namespace platform
