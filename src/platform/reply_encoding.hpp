// The JSON text a shell sends back for one answer, the same in both shells.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "commands/context.hpp"

namespace httplib {
struct Response;
}

namespace platform {

// Compact JSON; text that is not UTF-8 is replaced rather than failing.
std::string dump_safe(const nlohmann::json& j);

// {"ok": value} or {"err": text}; a value that cannot be serialised answers the serialisation
// error's text instead; a reply written ahead (reply_body::pass_through) is its own text. The
// result is also a valid JavaScript expression.
std::string encode_reply(commands::Reply reply);

// For a reply that lists a store's records (reply_body::store_list): sets `res` to send it as a
// 200 answer written a piece at a time while it is sent (chunked), and answers true; false for
// any other reply, which is left as it was.
bool stream_reply(commands::Reply& reply, httplib::Response& res);

}  // namespace platform
