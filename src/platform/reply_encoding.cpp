#include "platform/reply_encoding.hpp"

#include "graph/reply_body.hpp"

namespace platform {

using nlohmann::json;

std::string dump_safe(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_reply(commands::Reply reply) {
  if (!reply) return dump_safe(json{{"err", std::move(reply.error())}});
  // Written ahead by the command: handed on as it is, never copied.
  if (std::string* text = reply_body::encoded_text(*reply)) return std::move(*text);
  try {
    json body = json::object();
    body["ok"] = std::move(*reply);
    return body.dump();
  } catch (const json::exception& e) {
    return dump_safe(json{{"err", e.what()}});
  }
}

}  // namespace platform
