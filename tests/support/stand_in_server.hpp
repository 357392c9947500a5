// A stand-in for an online service on 127.0.0.1 (cpp-httplib): routes and answers come from a
// small JSON document, and every request is recorded (method, target, headers, body).
// Used in-process by the C++ tests and as the program `plorin-stand-in` by browser tests.
//
// Routes: {"routes": [route, ...]} or the bare array. The first route that matches answers;
// a route matches on "method" (any when absent) and on "path" (exact) or "prefix". A route
// answers with "status" (200), "json" (a value, sent as application/json) or "body" (text,
// "content_type" or text/plain), extra "headers", after "delay_ms"; "redirect" answers 302 to
// that URL; "times" limits how many requests it answers before it stops matching. Unmatched
// requests get 404 {"error": "no stand-in route"}.
//
// OAuth routes ("oauth": "authorize" | "token") act as Google's endpoints with PKCE:
// - authorize remembers the request's redirect_uri, state and code_challenge and answers 302 to
//   "{redirect_uri}?code={code}&state={state}&scope=…", or with "deny": true to
//   "{redirect_uri}?error=access_denied&state={state}";
// - token checks a code exchange (the issued "code", the remembered redirect_uri, the verifier
//   against the S256 challenge, "client_id" and "client_secret" when the route names them) and
//   answers {"access_token", "expires_in", "refresh_token" (left out when the route's
//   "refresh_token" is null), "token_type"}; a refresh grant must carry the route's
//   "refresh_token" and gets {"access_token", ...}. Anything else: 400 {"error": "invalid_grant"}.
//
// GET /__stand_in/requests answers the recorded requests as JSON and is not recorded itself.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // by name (httplib keeps no order)
  std::string body;

  // The first header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The query pairs (decoded); a repeated key keeps its first value.
  std::map<std::string, std::string> query() const;
  // The body read as a form (decoded), in order.
  std::vector<std::pair<std::string, std::string>> form() const;
  nlohmann::json to_json() const;
};

// base64url without padding of SHA-256 of `text`: a PKCE S256 challenge.
std::string pkce_challenge(std::string_view verifier);

// Percent-decoding of a query or form value ("+" is a blank).
std::string url_decode(std::string_view text);

class StandInServer {
 public:
  // Starts serving on a free loopback port (or `port`) before returning.
  explicit StandInServer(nlohmann::json routes = nlohmann::json::array(), int port = 0);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  static nlohmann::json load_routes(const std::filesystem::path& file);

  void set_routes(nlohmann::json routes);
  int port() const;
  std::string url() const;  // http://127.0.0.1:{port}
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // Blocks until stop() (the program's main loop).
  void wait();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
