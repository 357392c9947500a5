/*
 * Turns a request into a chain of single libcurl transfers and keeps the redirect decisions out of
 * curl. `send` vets the headers and the URL, then loops over `perform`, which does one hop on a
 * fresh handle; method, body, headers and URL carry over between hops and are adjusted after a
 * redirect. Transport problems and statuses of 400 or above come back as `Failure`, the rest as
 * `Response`. The URL, encoding and text helpers at the end are callable on their own. No handle
 * is shared between calls; the one-time curl initialisation is the common state.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "support/text.hpp"

namespace http_client {
namespace {

// `call_once` makes concurrent first callers wait until the global set-up is done, so no thread
// creates a handle halfway through it.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Scheme and host are held in lower case and the port is always filled in, so plain string
// comparison is enough in `allowed` and `same_origin`.
struct Target {
  std::string scheme, host, port;
};

// Scheme, host and effective port of an absolute URL, or nothing when curl cannot parse it.
std::optional<Target> target_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Target t;
  auto part = [&](CURLUPart which, std::string& out, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK) return false;
    out = value;
    curl_free(value);
    return true;
  };
  if (!part(CURLUPART_SCHEME, t.scheme, 0) || !part(CURLUPART_HOST, t.host, 0) ||
      !part(CURLUPART_PORT, t.port, CURLU_DEFAULT_PORT))
    return std::nullopt;
  t.scheme = text::ascii_lower(t.scheme);
  t.host = text::ascii_lower(t.host);
  return t;
}

// The host is compared as text, without a name lookup, and is the same literal that `perform`
// exempts from proxies.
bool allowed(const Target& t) {
  return t.scheme == "https" || (t.scheme == "http" && t.host == "127.0.0.1");
}

bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it. A NUL matters because headers reach curl as C strings and would be cut
// there.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Failure transport(std::string message) {
  return Failure{Failure::Kind::Transport, 0, std::move(message), {}};
}

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool over = false;
};

// Called by curl for each piece of the decoded body, so the cap counts bytes after decompression.
// A body of exactly `cap` bytes passes: with a cap of 10 and 8 held, 2 more are stored, while 3
// more set `over` and end the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  if (sink->body.size() + bytes > sink->cap) {
    sink->over = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, bytes);
  return bytes;
}

struct Hop {
  long status = 0;
  std::string body;
  std::optional<std::string> location;
};

// Does one request and follows nothing. An error status is still a successful hop here; `send`
// does the sorting. `url`, `body` and the header list must outlive the transfer, since curl keeps
// pointers to the body and list instead of copying them.
std::expected<Hop, Failure> perform(const std::string& method, const std::string& url,
                                    const Pairs& headers, const std::optional<std::string>& body,
                                    const Request& r, bool loopback) {
  init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(transport("could not start a request"));
  CURL* c = curl.get();
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers)
    // "Name;" is curl's spelling of a header sent with an empty value.
    list = curl_slist_append(list, value.empty() ? (name + ";").c_str()
                                                 : (name + ": " + value).c_str());
  // An empty "Expect:" stops curl from adding "Expect: 100-continue" to larger bodies and pausing
  // for the server's go-ahead.
  if (body) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);

  char error[CURL_ERROR_SIZE] = {0};
  Sink sink{{}, r.body_cap, false};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which would be process-wide and unsuitable
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  // Set on each hop's own handle, so a chain of three hops may take up to three times this long.
  // Curl reads 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
  // Without this a proxy set in the environment would receive requests meant for this machine.
  if (loopback) curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1");
  if (const char* ca = std::getenv(kCaFileEnv); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A POST without a body still needs a field pointer, or curl would read the data from its
  // default input, stdin. The explicit size lets bodies with NUL bytes go out whole.
  if (body || method == "POST") {
    static const std::string kEmpty;
    const std::string& b = body ? *body : kEmpty;
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  // Tested before `rc`, because the aborted write also makes `rc` an error, whose generic message
  // would hide the cap.
  if (sink.over)
    return std::unexpected(transport(fmt::format("answer body over {} bytes", r.body_cap)));
  if (rc != CURLE_OK) {
    // curl's messages name hosts and ports, never header values.
    std::string message = *error ? error : curl_easy_strerror(rc);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return std::unexpected(transport(std::move(message)));
  }
  Hop hop;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.status >= 300 && hop.status < 400) {
    char* location = nullptr;
    // Curl resolves a relative Location against the request URL, so `send` gets an absolute one.
    // The string belongs to the handle and is copied before the handle goes.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      hop.location = location;
  }
  hop.body = std::move(sink.body);
  return hop;
}

}  // namespace

std::string Failure::describe(std::size_t body_chars) const {
  if (kind == Kind::Transport) return message;
  const std::string start = first_chars(body, body_chars);
  if (start.empty()) return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {}: {}", status, start);
}

// Every hop's URL passes `target_of` and `allowed` before it is requested. With `max_redirects` 2,
// hops 0 and 1 may be followed and a redirect on hop 2 is a failure, so at most three requests go
// out; with 0 the 3xx itself is returned.
std::expected<Response, Failure> send(const Request& request) {
  for (const auto& [name, value] : request.headers)
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos)
      return std::unexpected(transport(fmt::format("refused header {}: bad name or line break in value",
                                                   has_line_break(name) ? "(unprintable)" : name)));
  std::string url = request.url;
  if (!request.query.empty())
    url += (url.find('?') == std::string::npos ? "?" : "&") + encode_pairs(request.query);

  std::string method = request.method;
  std::optional<std::string> body = request.body;
  Pairs headers = request.headers;
  const auto first = target_of(url);
  if (!first || !allowed(*first))
    return std::unexpected(
        transport("refused URL scheme or host: only https (or http to 127.0.0.1) is allowed"));
  // `origin` stays at the first target throughout. Headers dropped on leaving it are gone from the
  // working copy, so a later redirect back does not restore them.
  Target origin = *first;
  Target current = *first;
  for (int hops = 0;; ++hops) {
    auto hop = perform(method, url, headers, body, request, current.scheme == "http");
    if (!hop) return std::unexpected(std::move(hop.error()));
    const bool redirect = hop->status >= 300 && hop->status < 400 && hop->location;
    if (redirect && hops < request.max_redirects) {
      const auto next = target_of(*hop->location);
      if (!next || !allowed(*next))
        return std::unexpected(transport(
            "refused redirect: only https (or http to 127.0.0.1) is allowed"));
      // Credentials stay with the origin they were given for.
      if (!same_origin(origin, *next))
        std::erase_if(headers, [](const auto& h) {
          return text::ascii_lower(h.first) == "authorization" ||
                 text::ascii_lower(h.first) == "cookie";
        });
      // 307 and 308 keep the method and body; every other redirect becomes a GET.
      if (hop->status != 307 && hop->status != 308) {
        method = "GET";
        body.reset();
        std::erase_if(headers, [](const auto& h) {
          return text::ascii_lower(h.first) == "content-type";
        });
      }
      url = *hop->location;
      current = *next;
      continue;
    }
    if (redirect && request.max_redirects > 0)
      return std::unexpected(
          transport(fmt::format("too many redirects (more than {})", request.max_redirects)));
    if (hop->status >= 400)
      return std::unexpected(Failure{Failure::Kind::Status, hop->status,
                                     fmt::format("HTTP {}", hop->status),
                                     text::utf8_lossy(hop->body)});
    return Response{hop->status, std::move(hop->body), url, std::move(hop->location)};
  }
}

// Works byte by byte, so a multi-byte character becomes several escapes: "a/é" gives "a%2F%C3%A9".
// The unsigned copy keeps `c >> 4` within 0 to 15 as an index.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Each pair adds at least "=", so `out` is empty only before the first one. The pairs (a, "1 2")
// and (b, "") give "a=1%202&b="; a space is never "+".
std::string encode_pairs(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(k);
    out += '=';
    out += percent_encode(v);
  }
  return out;
}

// Steps from lead byte to lead byte, which relies on `utf8_lossy` having made the text valid. For
// "aé€" and n = 2, `i` goes 0, 1, 3 and the result is the three bytes of "aé".
std::string first_chars(std::string_view s, std::size_t n) {
  const std::string valid = text::utf8_lossy(s);
  std::size_t i = 0, count = 0;
  while (i < valid.size() && count < n) {
    const auto c = static_cast<unsigned char>(valid[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++count;
  }
  return valid.substr(0, std::min(i, valid.size()));
}

std::string service_url(const char* env_name, std::string_view fallback) {
  const char* v = std::getenv(env_name);
  std::string_view value = v ? std::string_view(v) : std::string_view();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '/'))
    value.remove_suffix(1);
  return std::string(value.empty() ? fallback : value);
}

bool loopback_host(std::string_view name) {
  const std::string host = text::ascii_lower(name);
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

// True means plain http to this machine, false means https; both are acceptances, so callers must
// test for the error separately from the value.
std::expected<bool, std::string> check_base_url(std::string_view url, std::string_view who) {
  init_once();
  const std::string base(url);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  if (!u || base.empty() || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return std::unexpected(fmt::format("{}: not a URL: {}", who, base));
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::unexpected(fmt::format("{}: not a URL: {}", who, base));
  // `part` is empty when the URL lacks that component, so presence alone decides. This message
  // leaves the URL out because it holds the credentials.
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
    return std::unexpected(fmt::format("{}: credentials in the URL are not allowed", who));
  if (part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT))
    return std::unexpected(fmt::format("{}: the URL may not carry a query or fragment: {}", who, base));
  const std::string s = text::ascii_lower(*scheme);
  if (s == "https") return false;
  if (s == "http" && loopback_host(*host)) return true;
  return std::unexpected(
      fmt::format("{}: only https (or http to a loopback address) is allowed: {}", who, base));
}

}  // namespace http_client
