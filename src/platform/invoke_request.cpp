#include "platform/invoke_request.hpp"

#include <fmt/format.h>

#include "support/strict_json.hpp"

namespace platform {
namespace {

using json = nlohmann::json;

InvokeFault envelope_fault(std::string message, std::string_view body) {
  return {InvokeFault::Kind::Envelope, std::move(message), json::parse(body, nullptr, false)};
}

// A repeat is named as the decoder names it; anything else is not JSON.
InvokeFault refused(const strict_json::Error& e, std::string_view body) {
  if (e.kind == strict_json::Error::Kind::Duplicate) return envelope_fault(e.message, body);
  return envelope_fault(fmt::format("body is not JSON: {}", e.message), body);
}

// The shape checks of a decoded body, the same for both passes.
std::expected<InvokeRequest, InvokeFault> shaped(json&& body, std::string_view text) {
  if (!body.is_object()) return std::unexpected(envelope_fault("body must be a JSON object", text));
  auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string())
    return std::unexpected(envelope_fault("`cmd` must be a string", text));
  InvokeRequest request;
  request.cmd = cmd->get<std::string>();
  request.args = json::object();
  if (auto args = body.find("args"); args != body.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(envelope_fault("`args` must be an object", text));
    request.args = std::move(*args);
  }
  request.envelope = std::move(body);
  return request;
}

}  // namespace

std::expected<InvokeRequest, InvokeFault> read_invoke_request(std::string_view body) {
  strict_json::Options strict;
  strict.max_depth = kMaxInvokeDepth;
  auto doc = strict_json::decode(body, strict);
  if (doc) return shaped(std::move(doc->value), body);

  const strict_json::Error& fault = doc.error();
  const bool in_args = fault.kind == strict_json::Error::Kind::Duplicate && !fault.path.empty() &&
                       fault.path.front() == "args";
  if (!in_args) return std::unexpected(refused(fault, body));

  // A repeat inside `args` is the command's error, but only once the rest of the body is known
  // to be sound: a second pass refuses repeats outside `args` only, and reads the envelope.
  strict_json::Options outer = strict;
  outer.unique_key = [](const strict_json::Path& path, std::string_view) {
    return path.empty() || path.front() != "args";
  };
  auto envelope = strict_json::decode(body, outer);
  if (!envelope) return std::unexpected(refused(envelope.error(), body));
  auto request = shaped(std::move(envelope->value), body);
  if (!request) return std::unexpected(std::move(request.error()));
  return std::unexpected(InvokeFault{InvokeFault::Kind::Arguments,
                                     fmt::format("duplicate field `{}`", fault.key),
                                     std::move(request->envelope)});
}

}  // namespace platform
