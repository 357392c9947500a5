// The one blocking HTTP client of the online services (libcurl): every request has a connect and
// a total time-out, headers go out in the order given, query pairs are percent-encoded, the
// answer body is capped, and outcomes are told apart: a transport failure, an answer with an
// error status (its body still readable), a success.
//
// Only https is spoken, except plain http to 127.0.0.1 (the stand-ins of tests and local
// services). Redirects are followed only when a request asks for them, a bounded number of
// times, by this client rather than by curl, so the Authorization header never reaches another
// scheme, host or port. No header value appears in any log line or error text.
//
// Thread-safe: each call has its own curl handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_client {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute; may already carry a query, `query` is appended to it
  Pairs headers;    // sent in this order; a name or value with CR, LF or NUL is refused
  Pairs query;      // each key and value percent-encoded, in this order
  std::optional<std::string> body;  // sent as is (POST with none sends an empty body)
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};  // per hop when redirects are followed
  std::size_t body_cap = 8 * 1024 * 1024;           // an answer body over this is a failure
  int max_redirects = 0;                            // 0: a 3xx answer is returned as it is
};

struct Response {
  long status = 0;
  std::string body;
  std::string url;  // where the answer came from (after redirects)
  std::optional<std::string> location;  // a 3xx answer's Location, when not followed
};

struct Failure {
  enum class Kind { Transport, Status };
  Kind kind = Kind::Transport;
  long status = 0;      // Status: the HTTP status (400 or above)
  std::string message;  // Transport: what went wrong; Status: "HTTP {status}"
  std::string body;     // Status: the answer body as text (lossy UTF-8), capped like any body

  // "{message}" for a transport failure, "HTTP {status}: {first `body_chars` scalar values of
  // the body}" for an error status (no colon part when the body is empty).
  std::string describe(std::size_t body_chars = 200) const;
};

// Sends the request. An URL that is not https (or http to 127.0.0.1) fails as a transport
// failure before anything is sent: "refused URL scheme or host: only https (or http to
// 127.0.0.1) is allowed".
std::expected<Response, Failure> send(const Request& request);

// RFC 3986 unreserved bytes (ASCII letters, digits, "-", ".", "_", "~") kept, every other byte
// "%XX" with upper-case hex.
std::string percent_encode(std::string_view text);

// key=value pairs joined with "&", both sides percent-encoded: a form body or a query.
std::string encode_pairs(const Pairs& pairs);

// The first `n` Unicode scalar values of `text` (invalid bytes made U+FFFD first).
std::string first_chars(std::string_view text, std::size_t n);

// A service's base URL: the variable `env_name` when set and not blank (trailing "/" removed),
// else `fallback`. Read afresh on each call, so tests point a running program at stand-ins.
std::string service_url(const char* env_name, std::string_view fallback);

// Whether `host` (as a URL holds it: a name, an IPv4 address or a bracketed IPv6 one) is this
// machine: "localhost", 127.0.0.0/8 or [::1].
bool loopback_host(std::string_view host);

// The rule for a base URL the user configures for a service that carries secrets or titles:
// https, or plain http to a loopback host; no user name or password, query or fragment. Answers
// whether it is loopback http, or why not, each reason prefixed with "{who}: " ("not a URL:
// {url}", "credentials in the URL are not allowed", "the URL may not carry a query or fragment:
// {url}", "only https (or http to a loopback address) is allowed: {url}").
std::expected<bool, std::string> check_base_url(std::string_view url, std::string_view who);

// The variable naming a CA bundle (PEM) to verify servers with instead of the system's.
inline constexpr const char* kCaFileEnv = "PLORIN_HTTP_CA_FILE";

}  // namespace http_client
