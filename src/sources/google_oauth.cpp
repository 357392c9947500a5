/*
 * Runs Google's OAuth sign-in through the user's browser and later trades the stored refresh token
 * for access tokens. authorize opens a loopback listener, sends the browser to the consent page,
 * waits for the redirect that carries its state value, exchanges the code and stores the refresh
 * token in the vault. access_token reads the same vault key, so authorize must have succeeded for
 * that key first. The vault is the only link between the two: access tokens are handed to the
 * caller and not kept here. The PKCE verifier and the state live only as long as one authorize
 * call.
 */
#include "sources/google_oauth.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "graph/graph_index.hpp"
#include "sources/connector.hpp"
#include "sources/opener.hpp"
#include "sources/vault.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace google_oauth {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "corvane_lib::google_oauth";

constexpr const char* kNoClientId = "GOOGLE_OAUTH_CLIENT_ID not set (~/.secrets/api-keys.env)";
constexpr const char* kNoClientSecret = "GOOGLE_OAUTH_CLIENT_SECRET not set (~/.secrets/api-keys.env)";

// The pages are answers to the redirect. This one is sent only after the refresh token has been
// stored.
constexpr std::string_view kSuccessPage =
    "<html><body style='font-family:system-ui;text-align:center;padding-top:60px'><h2>✅ Connected "
    "to Plorin</h2><p>You can close this tab.</p></body></html>";
constexpr std::string_view kNoCodePage =
    "<html><body><h2>No authorization code received.</h2></body></html>";
// Gives no details, because the actual error goes to the log and to the caller of authorize.
constexpr std::string_view kFailedPage =
    "<html><body><h2>Sign-in failed.</h2><p>Plorin shows what went wrong.</p></body></html>";

// The unpadded URL-safe alphabet lets the result go into a query without further encoding, and
// authorize relies on that. The computed length includes a closing NUL, which the resize cuts off:
// 32 bytes need a buffer of 44 and give 43 characters.
std::string base64url(const unsigned char* bytes, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from where it stopped until the buffer is full.
void random_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
    else if (errno != EINTR) std::abort();  // no randomness: no guessable state or verifier
  }
}

// The buffer sets the limit: bytes must not be more than 64. The callers ask for 32 and 24, which
// give 43 and 32 characters.
std::string random_text(std::size_t bytes) {
  unsigned char buf[64];
  random_bytes(buf, bytes);
  return base64url(buf, bytes);
}

// Turns the parser's exception into an error text, so callers deal with std::expected alone. The
// what argument names the source, as in "token json: ...".
std::expected<json, std::string> parse_json(std::string_view body, std::string_view what) {
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("{} json: {}", what, e.what()));
  }
}

// Content-Length counts bytes, which is what page.size() gives even for the non-ASCII mark in the
// success page. The connection is closed by its owner, not here.
void send_page(int fd, int status, std::string_view page) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, page.size(), page);
  timeval tv{2, 0};  // a browser that stops reading does not hold the flow
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < answer.size()) {
    // MSG_NOSIGNAL matters: without it, writing to a browser that has already closed the
    // connection would raise SIGPIPE and by default end the program. A send may also take only
    // part of the text, hence the loop.
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the page is a courtesy; the flow's outcome does not depend on it
    sent += static_cast<std::size_t>(n);
  }
}

// Reads a request up to the end of its headers. Nothing when the peer is too slow, too long,
// closes early or the deadline comes first.
std::optional<std::string> read_request_head(int fd, Clock::time_point deadline,
                                             const AuthorizeOptions& options) {
  std::string head;
  // Connections are served one at a time, so a silent one must not use up the whole sign-in. It
  // gets request_wait, or less if the overall deadline is nearer.
  const auto until = std::min(deadline, Clock::now() + options.request_wait);
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The size is tested before each read, so the text can pass the limit by at most one buffer of
    // 2048 bytes.
    if (head.size() > options.max_request_bytes) return std::nullopt;
    // Recomputed on every turn from a fixed end point, so a peer that sends one byte at a time
    // gains no extra time. Less than a millisecond left rounds to 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // May hold bytes after the blank line as well; request_line looks only at the first line.
  return head;
}

// Owns copies of both parts, so it can outlive the request text. The target is kept raw, with its
// query and percent escapes.
struct RequestLine {
  std::string method, target;
};

// Cuts the line at its first two spaces: "GET /?code=x HTTP/1.1" gives "GET" and "/?code=x". A
// line with fewer than two spaces gives nothing, and the protocol version is not checked.
std::optional<RequestLine> request_line(std::string_view head) {
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  return RequestLine{std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))};
}

// Constant-time comparison, so the wait for the right state leaks nothing about it.
bool same_secret(std::string_view a, std::string_view b) {
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths have to match
  // first. The early exit tells only the length, which is the same 32 characters for every state
  // made here.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An empty result covers both a missing and a non-text token. authorize treats it as a failure and
// does not write it to the vault.
std::string stored_refresh_token(const json& answer) {
  const auto it = answer.find("refresh_token");
  if (it == answer.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string auth_base() { return http_client::service_url(kAuthUrlEnv, "https://accounts.google.com"); }
std::string token_base() { return http_client::service_url(kTokenUrlEnv, "https://oauth2.googleapis.com"); }
// Has no scheme because it is text for the error message in authorize, not an address that is
// opened here.
std::string account_page() { return "myaccount.google.com/permissions"; }
// The path needs its own leading slash, since nothing is put between it and the host.
std::string scope_uri(std::string_view path) { return fmt::format("https://www.googleapis.com{}", path); }

std::optional<std::string> secret(std::string_view name) { return connector::secret(name); }

std::string percent_encode(std::string_view text) { return http_client::percent_encode(text); }

// Decodes form-style query text, so a plus becomes a space: "a%41+b" gives "aA b". A percent sign
// without two hex digits after it is kept as it stands, and so "%zz" comes back unchanged.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // The two digits form one byte: "%41" gives 4 * 16 + 1 = 65, the letter A. The index then
      // skips both digits, and the loop's own step passes the percent sign.
      bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  // UTF-8 is checked only once all bytes are joined, because one character may be spread over
  // several escapes, as in "%C3%A9".
  return text::utf8_lossy(bytes);
}

// Returns the decoded value of the first piece whose name equals key exactly; names are compared
// without decoding. "code=" gives an empty text, while a bare "code" gives nothing and ends the
// search.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // A second question mark ends the query, so "/?a=1?b=2" holds only a=1.
  if (const auto next = query.find('?'); next != std::string_view::npos) query = query.substr(0, next);
  std::size_t start = 0;
  // start may equal the size, which is still a valid place for an empty last piece. After the last
  // piece it becomes size + 1 and the loop stops.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const auto eq = piece.find('=');
    if (piece.substr(0, eq) == key) {
      if (eq == std::string_view::npos) return std::nullopt;
      return percent_decode(piece.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Hashes the verifier's text, not the random bytes it was made from, since the text is what the
// token endpoint later receives and hashes. sodium_init may be called repeatedly and returns a
// negative value only on failure.
std::string s256(std::string_view verifier) {
  if (sodium_init() < 0) std::abort();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

// 32 random bytes give a verifier of 43 characters, the shortest length PKCE allows. Only the
// challenge goes into the browser's URL; the verifier follows in exchange_code.
Pkce make_pkce() {
  Pkce p;
  p.verifier = random_text(32);
  p.challenge = s256(p.verifier);
  return p;
}

// Success means only that the body was valid JSON, so callers must still check its shape and the
// field they need. Errors start with "token endpoint: " for a failed send and "token json: " for a
// body that does not parse.
std::expected<json, std::string> post_token(const http_client::Pairs& pairs) {
  http_client::Request r;
  r.method = "POST";
  r.url = token_base() + "/token";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  r.body = http_client::encode_pairs(pairs);
  auto answer = http_client::send(r);
  if (!answer) return std::unexpected("token endpoint: " + answer.error().describe());
  return parse_json(answer->body, "token");
}

// redirect_uri must be the same text that was put into the consent URL, and verifier the one
// behind its challenge, or Google refuses the code. Both credentials are read anew at this point.
std::expected<json, std::string> exchange_code(const std::string& code, const std::string& redirect_uri,
                                               const std::string& verifier) {
  const auto id = secret("GOOGLE_OAUTH_CLIENT_ID");
  if (!id) return std::unexpected(std::string(kNoClientId));
  const auto client_secret = secret("GOOGLE_OAUTH_CLIENT_SECRET");
  if (!client_secret) return std::unexpected(std::string(kNoClientSecret));
  return post_token({{"code", code},
                     {"client_id", *id},
                     {"client_secret", *client_secret},
                     {"redirect_uri", redirect_uri},
                     {"grant_type", "authorization_code"},
                     {"code_verifier", verifier}});
}

// Every call makes a request to the token endpoint, as nothing is cached here. The vault entry is
// only read, and a blank one counts as not authorized.
std::expected<std::string, std::string> access_token(const std::string& vault_key) {
  const auto stored = vault::get_value(vault_key);
  if (!stored || graph_index::trim_unicode_space(*stored).empty())
    return std::unexpected(std::string("not authorized yet — run Authorize first"));
  const auto id = secret("GOOGLE_OAUTH_CLIENT_ID");
  if (!id) return std::unexpected(std::string(kNoClientId));
  const auto client_secret = secret("GOOGLE_OAUTH_CLIENT_SECRET");
  if (!client_secret) return std::unexpected(std::string(kNoClientSecret));
  auto answer = post_token({{"refresh_token", *stored},
                            {"client_id", *id},
                            {"client_secret", *client_secret},
                            {"grant_type", "refresh_token"}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto it = answer->find("access_token");
  // The json find returns end() for a value that is not an object, so calling it before the
  // is_object test does no harm.
  if (!answer->is_object() || it == answer->end() || !it->is_string())
    return std::unexpected(std::string("refresh returned no access_token (re-authorize?)"));
  return it->get<std::string>();
}

// Blocks the calling thread until the token is stored, an error occurs or options.deadline passes.
// Both sockets are owned by UniqueFd, so each return closes them.
std::expected<void, std::string> authorize(const std::string& scope, const std::string& vault_key,
                                           const AuthorizeOptions& options) {
  const auto id = secret("GOOGLE_OAUTH_CLIENT_ID");
  if (!id) return std::unexpected(std::string(kNoClientId));
  // The secret is not used until exchange_code, but checking it now avoids sending the user
  // through consent for a sign-in that could not be completed.
  if (!secret("GOOGLE_OAUTH_CLIENT_SECRET")) return std::unexpected(std::string(kNoClientSecret));

  // Non-blocking, because a connection announced by poll can be gone before accept4 runs, and a
  // blocking accept would then wait past the deadline.
  unique_fd::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected("bind loopback: " + paths::os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to the loopback address only, so other machines cannot connect. The port was left at 0
  // by the initialiser, which makes the kernel pick a free one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0)
    return std::unexpected("bind loopback: " + paths::os_error(errno));
  // Reads back the port the kernel chose, which must be known before the redirect address can be
  // built.
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(paths::os_error(errno));
  const int port = ntohs(addr.sin_port);
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", port);

  const Pkce pkce = make_pkce();
  const std::string state = random_text(24);
  // state and the challenge are already URL-safe base64 and go in unencoded, unlike the other
  // values. access_type=offline asks Google for a refresh token, and prompt=consent makes it issue
  // one again to a user who agreed earlier.
  const std::string url = fmt::format(
      "{}/o/oauth2/v2/auth?client_id={}&redirect_uri={}&response_type=code&scope={}"
      "&access_type=offline&prompt=consent&state={}&code_challenge={}&code_challenge_method=S256",
      auth_base(), percent_encode(*id), percent_encode(redirect_uri), percent_encode(scope), state,
      pkce.challenge);
  logging::event(logging::Level::Info, kTarget, "google authorization started",
                 {{"scope", scope}, {"vault_key", vault_key}, {"port", port}});

  // The listener is already accepting at this point, so even an immediate redirect waits in its
  // queue and is not refused.
  auto opened = options.open_browser ? options.open_browser(url) : opener::open(url);
  if (!opened) return std::unexpected("could not open browser: " + opened.error());

  // The clock starts once the browser call has returned, so time spent in that call is not
  // counted.
  const auto deadline = Clock::now() + options.deadline;
  const auto timed_out = [&] {
    return std::unexpected(fmt::format(
        "timed out waiting for Google authorization ({}s)",
        std::chrono::duration_cast<std::chrono::seconds>(options.deadline).count()));
  };
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    pollfd p{listener.get(), POLLIN, 0};
    // Waits at most 60 seconds per turn, which also keeps the value within the int that poll
    // takes. A turn without a connection goes back to the deadline check above.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected("loopback accept: " + paths::os_error(errno));
    if (ready == 0) continue;
    unique_fd::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // These errors concern one connection or one interrupted call, not the listener, so the wait
      // goes on. Others end the flow.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
          errno == EPROTO)
        continue;
      return std::unexpected("loopback accept: " + paths::os_error(errno));
    }
    const auto head = read_request_head(conn.get(), deadline, options);
    if (!head) continue;  // too slow, too long or closed: not the browser's redirect
    const auto line = request_line(*head);
    // The path must be exactly "/", with or without a query; "/favicon.ico" does not pass.
    const bool redirect = line && line->method == "GET" &&
                          std::string_view(line->target).substr(0, line->target.find('?')) == "/";
    const auto got_state = line ? query_value(line->target, "state") : std::nullopt;
    if (!redirect || !got_state || !same_secret(*got_state, state)) {
      // A favicon request, a stale tab or another local process: not ours to end the flow.
      send_page(conn.get(), 404, "<html><body>Not found</body></html>");
      continue;
    }
    // From here on the state has matched, so this request decides the outcome and each path below
    // returns. A refused consent comes back without a code.
    const auto code = query_value(line->target, "code");
    if (!code) {
      send_page(conn.get(), 200, kNoCodePage);
      logging::event(logging::Level::Warn, kTarget, "google authorization carried no code",
                     {{"vault_key", vault_key}});
      return std::unexpected(std::string("redirect carried no ?code= (consent denied?)"));
    }
    // Gives every later failure the same three steps: page, log entry, returned error. It uses
    // conn by reference and so works only within this turn of the loop.
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
      send_page(conn.get(), 200, kFailedPage);
      logging::event(logging::Level::Warn, kTarget, "google authorization failed",
                     {{"vault_key", vault_key}, {"error", error}});
      return std::unexpected(std::move(error));
    };
    // The browser gets no answer until the exchange and the vault write are done, so the page it
    // shows matches the real outcome.
    auto answer = exchange_code(*code, redirect_uri, pkce.verifier);
    if (!answer) return fail(std::move(answer.error()));
    const std::string refresh = answer->is_object() ? stored_refresh_token(*answer) : std::string();
    if (refresh.empty())
      return fail(fmt::format("Google returned no refresh_token — revoke prior access at {} and retry",
                              account_page()));
    if (auto stored = vault::vault_set(vault_key, refresh); !stored) return fail(std::move(stored.error()));
    send_page(conn.get(), 200, kSuccessPage);
    logging::event(logging::Level::Info, kTarget, "google authorization stored", {{"vault_key", vault_key}});
    return {};
  }
}

}  // namespace google_oauth
