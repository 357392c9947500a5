#include "platform/reply_encoding.hpp"

#include <httplib.h>

#include "graph/reply_body.hpp"

namespace platform {

using nlohmann::json;

constexpr const char* kStreamedType = "application/json; charset=utf-8";

std::string dump_safe(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_reply(commands::Reply reply) {
  if (!reply) return dump_safe(json{{"err", std::move(reply.error())}});
  // Written by the command's own writer, without a tree of the whole answer.
  if (auto text = reply_body::encoded_reply(*reply)) return std::move(*text);
  try {
    json body = json::object();
    body["ok"] = std::move(*reply);
    return body.dump();
  } catch (const json::exception& e) {
    return dump_safe(json{{"err", e.what()}});
  }
}

bool stream_reply(commands::Reply& reply, httplib::Response& res) {
  if (!reply) return false;
  const auto list = reply_body::store_list_of(*reply);
  if (!list) return false;
  auto writer = std::make_shared<reply_body::ListWriter>(list->snapshot());
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // cpp-httplib compresses a chunked answer whenever the browser accepts it and the type is
  // exactly "application/json", with brotli at its slowest setting: a 10,000-record listing then
  // took ten seconds of a core to shrink for loopback. With the charset named the type is not
  // on its list, and the stream goes out as it is, like every other answer.
  res.set_chunked_content_provider(kStreamedType, [writer](std::size_t, httplib::DataSink& sink) {
    std::string piece;
    if (!writer->next(piece, std::size_t{1} << 20)) {
      sink.done();
      return true;
    }
    return sink.write(piece.data(), piece.size());
  });
  return true;
}

}  // namespace platform
