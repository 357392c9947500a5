/*
 * Speaks IMAP over TLS on a non-blocking socket, while each call blocks its caller until it has an
 * answer, fails or runs out of time. A session starts in Session::connect, which needs a
 * TlsContext made beforehand and goes from address lookup through TCP connect and TLS handshake to
 * the server's greeting. The later methods each send one tagged command through State::command,
 * which passes untagged answers to the method's callback, where a Parser takes them apart. Reads
 * share one buffer in State, and waits on the socket go through State::wait, which applies the
 * time limits. Failures come back as text in std::expected.
 */
#include "sources/imap_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "support/text.hpp"

namespace imap_client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// --- settings ----------------------------------------------------------------------------

std::optional<std::uint64_t> env_number(const char* name, std::uint64_t max) {
  // Unset, empty, zero, too large or not purely digits all give nothing, so the caller's default
  // stays. "993x" fails because parsing stops at the "x" and not at the closing NUL.
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *end != '\0' || n == 0 || n > max) return std::nullopt;
  return n;
}

// Starts from the defaults in Settings and replaces just those values whose variable holds
// something usable.
Settings from_environment() {
  Settings s;
  if (auto port = env_number("PLORIN_IMAP_PORT", 65535)) s.port = static_cast<std::uint16_t>(*port);
  if (const char* ca = std::getenv("PLORIN_IMAP_CA_FILE"); ca && *ca) s.ca_file = ca;
  if (auto ms = env_number("PLORIN_IMAP_TIMEOUT_MS", 24ULL * 3600 * 1000)) {
    s.call_timeout = milliseconds(*ms);
    // The narrower limits may not exceed the whole call's: with 2000 ms set, both are cut to at
    // most 2000 ms, while a large value leaves them at their defaults.
    s.io_timeout = std::min(s.io_timeout, s.call_timeout);
    s.connect_timeout = std::min(s.connect_timeout, s.call_timeout);
  }
  return s;
}

// Guards the value behind settings_value(); settings() and set_settings() copy in or out while
// holding it.
std::mutex g_settings_mutex;
// Call with g_settings_mutex held, and don't let the reference outlive the lock. The environment
// is read once, on the first call, so later changes to the variables have no effect.
Settings& settings_value() {
  static Settings value = from_environment();
  return value;
}

// --- TLS helpers -------------------------------------------------------------------------

// The queued OpenSSL errors as one text (the first reason is the useful one), queue cleared.
std::string tls_error_text(std::string_view fallback) {
  // The loop runs until the queue is empty even after a reason is found: SSL_get_error consults
  // the same per-thread queue, so a leftover entry could distort the result of a later operation.
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    if (!out.empty()) continue;  // drain the rest
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    out = reason ? reason : buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that closes mid-write must give EPIPE,
// not a SIGPIPE that ends the whole program.
int bio_write(BIO* b, const char* data, int len) {
  // SSL_get_error derives its WANT_READ and WANT_WRITE answers from these flags, so one left from
  // an earlier call must not survive into this one.
  BIO_clear_retry_flags(b);
  // connect stores the descriptor itself in the BIO's data pointer, as an integer. The BIO does
  // not own it; State closes it.
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  for (;;) {
    const ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // A full send buffer is not a failure: the flag makes drive() wait for the socket and repeat
    // the operation.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

// Counterpart of bio_write. A 0 from recv is the peer's close and is passed up without a retry
// flag, so it counts as end of stream and not as a reason to wait.
int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  for (;;) {
    const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

// OpenSSL flushes the BIO during the handshake and takes 0 as failure. Nothing is buffered here,
// so a flush has succeeded at once; other requests are answered as unsupported.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO whose init flag is not set.
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  // Built once, on first use, and shared by all sessions; it is never freed, since a live BIO
  // keeps pointing to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plorin-socket");
    if (!m) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Server text placed into an error: valid UTF-8, one line, not unbounded.
std::string server_text(std::string_view s) {
  // The cut comes before the UTF-8 pass, so a character split at byte 300 is still dealt with by
  // it.
  std::string t = text::utf8_lossy(s.substr(0, 300));
  for (char& c : t)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return t;
}

// Changes ASCII letters only, whatever the locale. IMAP keywords are case-insensitive, so they are
// compared in this form.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// --- responses ---------------------------------------------------------------------------

// One server response: its text with each literal's "{n}" marker kept and the literal's bytes
// set apart, in order (absent when over kMaxLiteral).
struct Response {
  // For a message body of five bytes the text reads "* 1 FETCH (BODY[] {5})" and literals holds
  // those five bytes as its one entry.
  std::string text;
  std::vector<std::optional<std::string>> literals;
};

// One parsed item; kind tells which field counts. Atom and String use text, List uses items, and
// Literal uses literal, an index into Response::literals, so the bytes stay in the response until
// a caller moves them out.
struct Value {
  enum class Kind { Atom, String, Nil, List, Literal } kind = Kind::Atom;
  std::string text;
  std::size_t literal = 0;
  std::vector<Value> items;
};

// Parses the values of a response text (atoms with their [sections] and <partials>, quoted
// strings, NIL, literals and parenthesised lists).
class Parser {
 public:
  // Keeps a reference, so the response must outlive the parser. A start of 2 skips the "* " of an
  // untagged answer.
  explicit Parser(const Response& r, std::size_t start) : r_(r), p_(start) {}

  void skip_spaces() {
    while (p_ < r_.text.size() && r_.text[p_] == ' ') ++p_;
  }
  bool at_end() const { return p_ >= r_.text.size(); }

  // Recursive descent: reads one value at the current position and leaves the position just behind
  // it. Lists call back into this method with a greater depth.
  std::expected<Value, std::string> value(int depth = 0) {
    // The server decides how deep lists nest, so the limit keeps its answer from using up the
    // stack.
    if (depth > 32) return std::unexpected(std::string("answer nested too deeply"));
    skip_spaces();
    if (at_end()) return std::unexpected(std::string("answer ended early"));
    const char c = r_.text[p_];
    if (c == '(') {
      ++p_;
      Value list{Value::Kind::List, {}, 0, {}};
      for (;;) {
        skip_spaces();
        if (at_end()) return std::unexpected(std::string("unclosed list in the answer"));
        if (r_.text[p_] == ')') {
          ++p_;
          return list;
        }
        auto item = value(depth + 1);
        if (!item) return item;
        list.items.push_back(std::move(*item));
      }
    }
    if (c == '"') {
      ++p_;
      Value s{Value::Kind::String, {}, 0, {}};
      while (p_ < r_.text.size() && r_.text[p_] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string. The bounds test keeps a backslash at the very end from stepping past the text.
        if (r_.text[p_] == '\\' && p_ + 1 < r_.text.size()) ++p_;
        s.text += r_.text[p_++];
      }
      if (at_end()) return std::unexpected(std::string("unclosed quoted string in the answer"));
      ++p_;
      return s;
    }
    if (c == '{') {
      const auto close = r_.text.find('}', p_);
      if (close == std::string::npos) return std::unexpected(std::string("bad literal in the answer"));
      // The count in the braces is not needed here: State::response has already used it to read
      // the bytes. The marker just claims the next literal in order.
      p_ = close + 1;
      if (next_literal_ >= r_.literals.size())
        return std::unexpected(std::string("literal without its bytes in the answer"));
      return Value{Value::Kind::Literal, {}, next_literal_++, {}};
    }
    if (c == ')') return std::unexpected(std::string("unexpected ')' in the answer"));
    Value atom{Value::Kind::Atom, {}, 0, {}};
    while (p_ < r_.text.size()) {
      const char d = r_.text[p_];
      if (d == ' ' || d == '(' || d == ')') break;
      // A section is copied whole because it may hold blanks and parentheses: "BODY[HEADER.FIELDS
      // (DATE)]" has to stay one atom and would otherwise break at the blank.
      if (d == '[') {
        const auto close = r_.text.find(']', p_);
        if (close == std::string::npos)
          return std::unexpected(std::string("unclosed section in the answer"));
        atom.text.append(r_.text, p_, close + 1 - p_);
        p_ = close + 1;
        continue;
      }
      atom.text += d;
      ++p_;
    }
    // Applies to unquoted text only; a quoted "NIL" was returned above as a String.
    if (upper(atom.text) == "NIL") atom.kind = Value::Kind::Nil;
    return atom;
  }

  // The next space-delimited word.
  std::string word() {
    // Breaks at blanks only, with no regard for quotes or parentheses. At the end of the text it
    // returns an empty string, which search_header uses to stop its loop.
    skip_spaces();
    const auto start = p_;
    while (p_ < r_.text.size() && r_.text[p_] != ' ') ++p_;
    return r_.text.substr(start, p_ - start);
  }
  std::string rest() {
    skip_spaces();
    return p_ < r_.text.size() ? r_.text.substr(p_) : std::string();
  }

 private:
  const Response& r_;
  std::size_t p_;
  // Advances only in value(). A literal marker passed over with word() would leave this behind and
  // pair later markers with the wrong bytes.
  std::size_t next_literal_ = 0;
};

// The whole text must be a decimal number that fits 32 bits: "", "12a" and "4294967296" give
// nothing. fetch and select use this to tell "* 12 FETCH" from answers such as "* OK".
std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The byte count of a line's trailing literal marker "{n}" or "{n+}".
std::optional<std::uint64_t> trailing_literal(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  // Nineteen digits always fit 64 bits, so the parse below cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Limit, in bytes, on the text of one response. Literals don't count towards it; kMaxLiteral
// bounds those.
constexpr std::size_t kMaxLineText = 1u << 20;

}  // namespace

Settings settings() {
  std::lock_guard lock(g_settings_mutex);
  return settings_value();
}

// Replaces all settings at once. A session already connected keeps its limits, which connect took
// from its Endpoint.
void set_settings(Settings value) {
  std::lock_guard lock(g_settings_mutex);
  settings_value() = std::move(value);
}

// Makes an IMAP quoted string, for example a"b becomes "a\"b". A line break would end the command
// and let the rest run as another one, and NUL is not allowed in IMAP strings, so such text gives
// nothing and the caller must refuse it.
std::optional<std::string> quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// --- TLS context -------------------------------------------------------------------------

std::expected<TlsContext, std::string> TlsContext::create(const std::string& ca_file) {
  // Errors queued by earlier work on this thread would otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::unexpected(tls_error_text("cannot create a TLS context"));
  // Takes ownership at once, so that the error returns below free the context.
  TlsContext owned(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Makes the handshake fail on a certificate chain that does not verify. Matching the host is set
  // up per session, in connect.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // IMAP frames its own answers; a peer that drops the connection without close_notify is a
  // closed connection, not a TLS error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    return std::unexpected(tls_error_text("cannot load the system's trust store"));
  // The file's certificates are added to the system's trust store and do not replace it.
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
    return std::unexpected(fmt::format("CA file {}: {}", ca_file, tls_error_text("cannot be read")));
  ERR_clear_error();
  return owned;
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}
TlsContext::TlsContext(TlsContext&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
TlsContext& TlsContext::operator=(TlsContext&& o) noexcept {
  // Without this test, assigning an object to itself would free the context it goes on holding.
  if (this != &o) {
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

// --- session -----------------------------------------------------------------------------

struct Session::State {
  // Owned; -1 means no socket.
  int fd = -1;
  SSL* ssl = nullptr;
  // Fixed in connect and not renewed by later commands, so it bounds the session as a whole.
  // logout can only bring it nearer.
  Clock::time_point call_end;
  Clock::time_point stage_end = Clock::time_point::max();  // the connect stage's bound
  milliseconds io{60000};
  // Received bytes; those before pos are consumed, those from pos on are still unread.
  std::string in;
  std::size_t pos = 0;
  // Number of the last command sent; each command raises it first, giving a1, a2 and so on.
  unsigned tag = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The SSL object goes first, together with its BIO, which still refers to the descriptor
    // closed next.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Waits until the socket is ready, within the nearest of the three bounds.
  std::expected<void, std::string> wait(bool for_write) {
    const auto now = Clock::now();
    // The io bound starts anew with each wait, the other two are fixed moments. With io at 60 s
    // and 5 s left for the session, this waits 5 s.
    const auto end = std::min({now + io, call_end, stage_end});
    if (end <= now) return std::unexpected(timeout_text(end));
    // The conversion rounds down, so the extra millisecond keeps a remainder of 0.4 ms from
    // becoming a zero timeout and poll from returning before the limit.
    const auto left = std::chrono::duration_cast<milliseconds>(end - now).count() + 1;
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
      if (rc > 0) return {};
      if (rc == 0) return std::unexpected(timeout_text(end));
      if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
  }

  std::string timeout_text(Clock::time_point end) const {
    // `end` is a copy of one of the bounds, so equality tells which one ran out. When the connect
    // stage was cut to the session's end both are equal, and the session's limit is named.
    if (end == call_end) return "timed out: the session took longer than its limit";
    if (end == stage_end) return "timed out connecting";
    return fmt::format("timed out: no answer from the server within {} ms", io.count());
  }

  // Drives one TLS operation until it completes; `op` returns SSL_*'s result.
  std::expected<int, std::string> drive(const std::function<int()>& op, bool* eof) {
    for (;;) {
      // SSL_get_error looks at the thread's error queue as well as at the result, so the queue
      // must be empty before the operation.
      ERR_clear_error();
      const int n = op();
      if (n > 0) return n;
      const int e = SSL_get_error(ssl, n);
      // TLS may need the opposite direction from the one asked for, such as a write during a read,
      // so the wait follows what OpenSSL wants. The operation is then repeated unchanged.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto ok = wait(e == SSL_ERROR_WANT_WRITE); !ok) return std::unexpected(ok.error());
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
        // Only a caller that passes `eof` accepts the end of the stream; the handshake and send
        // pass null and get an error.
        if (eof) {
          *eof = true;
          return 0;
        }
        return std::unexpected(std::string("connection closed by the server"));
      }
      if (e == SSL_ERROR_SYSCALL)
        return std::unexpected(std::string(std::strerror(errno)));
      // After a rejected certificate this names the cause, such as an expired certificate, more
      // exactly than the queued error.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        return std::unexpected(
            fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
      return std::unexpected(tls_error_text("TLS failure"));
    }
  }

  std::expected<void, std::string> send(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes its length as an int. The chunk is fixed outside the lambda because
      // OpenSSL expects a retried write to have the same buffer and length.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      auto n = drive([&] { return SSL_write(ssl, data.data(), chunk); }, nullptr);
      if (!n) return std::unexpected(n.error());
      data.remove_prefix(static_cast<std::size_t>(*n));
    }
    return {};
  }

  // Appends what arrives to `in`; false at the end of the stream.
  std::expected<bool, std::string> fill() {
    // A fully read buffer is simply emptied. Otherwise the unread tail is moved to the front only
    // once more than 64 KiB are consumed, which avoids a move for every line. Either way pos
    // changes, so offsets a caller holds into `in` must be adjusted.
    if (pos > 0 && pos == in.size()) {
      in.clear();
      pos = 0;
    } else if (pos > (1u << 16)) {
      in.erase(0, pos);
      pos = 0;
    }
    char buf[16384];
    bool eof = false;
    auto n = drive([&] { return SSL_read(ssl, buf, sizeof buf); }, &eof);
    if (!n) return std::unexpected(n.error());
    if (eof) return false;
    in.append(buf, static_cast<std::size_t>(*n));
    return true;
  }

  // One line without its CR LF (a bare LF is accepted too).
  std::expected<std::string, std::string> line(std::size_t budget) {
    // Marks how far the search has come, so a long line arriving in many pieces is not searched
    // from its start each time.
    std::size_t scanned = pos;
    for (;;) {
      const auto nl = in.find('\n', scanned);
      if (nl != std::string::npos) {
        std::string out = in.substr(pos, nl - pos);
        pos = nl + 1;
        if (out.ends_with('\r')) out.pop_back();
        return out;
      }
      // Checked before reading more, so a server that never ends its line cannot grow the buffer
      // without bound.
      if (in.size() - pos > budget) return std::unexpected(std::string("server line too long"));
      scanned = in.size();
      const auto before = pos;
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(std::string("connection closed by the server"));
      // For example, with pos 70000 and 70010 bytes buffered, fill drops 70000 bytes and sets pos
      // to 0, and scanned goes from 70010 to 10.
      scanned -= before - pos;  // fill may have moved the unread bytes to the front
    }
  }

  // Exactly `n` bytes, kept in `out` when given, else read past.
  std::expected<void, std::string> exact(std::uint64_t n, std::string* out) {
    // The count comes from the server. response() passes a string only for counts up to
    // kMaxLiteral, which bounds this reservation.
    if (out) out->reserve(static_cast<std::size_t>(n));
    while (n > 0) {
      if (pos == in.size()) {
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(std::string("connection closed by the server"));
      }
      // Takes no more than the literal itself; what follows it in the buffer is left for the next
      // line().
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, in.size() - pos));
      if (out) out->append(in, pos, take);
      pos += take;
      n -= take;
    }
    return {};
  }

  // Joins the lines of one answer: as long as a line ends in a literal marker, the literal's bytes
  // are read and the next line continues the same text. What `r` held before is discarded.
  std::expected<void, std::string> response(Response& r) {
    r.text.clear();
    r.literals.clear();
    for (;;) {
      // The budget is the room left in the text, but at least 1: after 1000 bytes it is 1047576,
      // and with the text full the inner minimum keeps it from reaching 0.
      auto l = line(kMaxLineText - std::min(kMaxLineText - 1, r.text.size()));
      if (!l) return std::unexpected(l.error());
      r.text += *l;
      if (r.text.size() > kMaxLineText) return std::unexpected(std::string("server answer too long"));
      const auto n = trailing_literal(*l);
      if (!n) return {};
      if (*n > kMaxLiteral) {
        // An oversized literal must still be read past, or its bytes would be taken for the next
        // line. The empty entry keeps later markers matched to their own literals.
        if (auto ok = exact(*n, nullptr); !ok) return std::unexpected(ok.error());
        r.literals.emplace_back(std::nullopt);
        continue;
      }
      std::string bytes;
      if (auto ok = exact(*n, &bytes); !ok) return std::unexpected(ok.error());
      r.literals.emplace_back(std::move(bytes));
    }
  }

  // Sends one tagged command and reads to its tagged answer, handing every untagged response
  // to `untagged`. A NO or BAD answer is the error, with the server's text.
  std::expected<void, std::string> command(std::string_view cmd,
                                           const std::function<std::expected<void, std::string>(Response&)>& untagged) {
    const std::string tag_text = fmt::format("a{}", ++tag);
    if (auto ok = send(fmt::format("{} {}\r\n", tag_text, cmd)); !ok) return ok;
    // A BYE is remembered, not returned: on LOGOUT the server sends it before the tagged OK. If
    // the connection ends instead, its text explains why.
    std::optional<std::string> bye;
    Response r;
    for (;;) {
      if (auto ok = response(r); !ok) {
        if (bye) return std::unexpected(fmt::format("server closed the session: {}", *bye));
        return ok;
      }
      // The blank belongs to the comparison, so that "a1" does not match an answer tagged "a12".
      if (r.text.starts_with(tag_text + " ")) {
        Parser p(r, tag_text.size() + 1);
        const std::string status = upper(p.word());
        const std::string rest = server_text(p.rest());
        if (status == "OK") return {};
        return std::unexpected(rest.empty() ? status : rest);
      }
      if (r.text.starts_with("* ")) {
        // The length and blank tests accept BYE only as a whole word.
        if (upper(std::string_view(r.text).substr(2, 3)) == "BYE" &&
            (r.text.size() == 5 || r.text[5] == ' ')) {
          // For a bare "* BYE" of five characters the minimum gives offset 5, hence an empty text;
          // offset 6 would make substr throw.
          bye = server_text(std::string_view(r.text).substr(std::min<std::size_t>(6, r.text.size())));
          continue;
        }
        if (untagged)
          if (auto ok = untagged(r); !ok) return ok;
        continue;
      }
      // A server asks for continuation when a command announces a literal; the commands here are
      // sent whole, with quoted strings.
      if (r.text.starts_with("+")) return std::unexpected(std::string("unexpected continuation request"));
      return std::unexpected(fmt::format("unexpected answer: {}", server_text(r.text)));
    }
  }
};

Session::Session(std::unique_ptr<State> s) noexcept : s_(std::move(s)) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

std::expected<Session, std::string> Session::connect(const TlsContext& tls, const Endpoint& where) {
  auto s = std::make_unique<State>();
  // Taken before the lookup, so time spent resolving the name counts against both limits.
  const auto start = Clock::now();
  s->call_end = start + where.call_timeout;
  s->stage_end = std::min(s->call_end, start + where.connect_timeout);
  s->io = where.io_timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  if (const int rc = ::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(fmt::format("cannot resolve {}: {}", where.host, ::gai_strerror(rc)));
  // Frees the address list on every way out, including the early returns below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

  std::string last = "no address";
  // Tries the addresses in the resolver's order until one connects. They share one stage_end, and
  // `last` keeps the most recent failure for the error text.
  for (const addrinfo* a = found; a && s->fd < 0; a = a->ai_next) {
    // Non-blocking, so that connect, reads and writes can be bounded by poll; close-on-exec keeps
    // the socket out of programs started later.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Must be set before wait(), which polls this member.
    s->fd = fd;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS) {
      if (auto ready = s->wait(true); !ready) {
        last = ready.error();
      } else {
        // A writable socket only means that the attempt has finished; SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) break;
        last = std::strerror(err);
      }
    } else {
      last = std::strerror(errno);
    }
    ::close(fd);
    // Lets the loop go on to the next address and keeps the destructor from closing the descriptor
    // a second time.
    s->fd = -1;
  }
  if (s->fd < 0) return std::unexpected(fmt::format("{}:{}: {}", where.host, where.port, last));

  s->ssl = SSL_new(static_cast<SSL_CTX*>(tls.native()));
  if (!s->ssl) return std::unexpected(tls_error_text("cannot create a TLS session"));
  BIO* bio = BIO_new(socket_method());
  if (!bio) return std::unexpected(tls_error_text("cannot create a TLS session"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(s->fd)));
  // The SSL object now owns the BIO and uses it for both directions, so it is not freed
  // separately.
  SSL_set_bio(s->ssl, bio, bio);
  if (is_ip_literal(where.host)) {
    // The certificate must then list this very address. No server name is sent, since that TLS
    // extension carries host names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), where.host.c_str());
  } else {
    SSL_set_tlsext_host_name(s->ssl, where.host.c_str());
    // A certificate for "*.example.com" is still accepted, one for "f*.example.com" is not.
    SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(s->ssl, where.host.c_str());
  }
  if (auto shaken = s->drive([&] { return SSL_connect(s->ssl); }, nullptr); !shaken)
    return std::unexpected(fmt::format("TLS handshake: {}", shaken.error()));

  // The greeting comes unasked and carries no tag, so it is read directly and not through
  // command().
  Response greeting;
  if (auto ok = s->response(greeting); !ok)
    return std::unexpected(fmt::format("greeting: {}", ok.error()));
  const std::string head = upper(std::string_view(greeting.text).substr(0, 10));
  if (head.starts_with("* BYE"))
    return std::unexpected(fmt::format("server refused the session: {}",
                                       server_text(std::string_view(greeting.text).substr(5))));
  if (!head.starts_with("* OK") && !head.starts_with("* PREAUTH"))
    return std::unexpected(fmt::format("unexpected greeting: {}", server_text(greeting.text)));
  // The connect limit covered TCP, TLS and the greeting; from here on only the io limit and the
  // session's end apply.
  s->stage_end = Clock::time_point::max();
  return Session(std::move(s));
}

std::expected<void, std::string> Session::login(std::string_view user, std::string_view password) {
  // Both values go through quoted(), so neither can break out of its place in the LOGIN line; one
  // that cannot be quoted is refused before anything is sent.
  const auto u = quoted(user);
  const auto p = quoted(password);
  if (!u || !p)
    return std::unexpected(std::string("the user name or password holds a line break"));
  return s_->command(fmt::format("LOGIN {} {}", *u, *p), nullptr);
}

std::expected<std::uint32_t, std::string> Session::select(std::string_view mailbox) {
  const auto box = quoted(mailbox);
  if (!box) return std::unexpected(std::string("bad mailbox name"));
  // Filled from an answer like "* 172 EXISTS", giving 172. Answers such as FLAGS fail the number
  // test and are passed over; if the count comes twice, the later one holds.
  std::optional<std::uint32_t> exists;
  auto ok = s_->command(fmt::format("SELECT {}", *box), [&](Response& r) -> std::expected<void, std::string> {
    Parser p(r, 2);
    const auto n = number(p.word());
    if (n && upper(p.word()) == "EXISTS") exists = *n;
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  if (!exists) return std::unexpected(std::string("the answer holds no EXISTS count"));
  return *exists;
}

// The sequence set and the items go into the command unquoted, so the caller must pass valid IMAP
// syntax.
std::expected<std::vector<FetchedMessage>, std::string> Session::fetch(std::string_view sequence_set,
                                                                      std::string_view items) {
  std::vector<FetchedMessage> out;
  // Maps a sequence number to its place in `out`, so that several answers about one message, say
  // flags and body apart, fill one entry. Positions stay valid when `out` grows; pointers would
  // not.
  std::map<std::uint32_t, std::size_t> index;
  auto ok = s_->command(
      fmt::format("FETCH {} {}", sequence_set, items),
      [&](Response& r) -> std::expected<void, std::string> {
        Parser p(r, 2);
        const auto seq = number(p.word());
        if (!seq) return {};  // another untagged answer (OK, FLAGS, …)
        const std::string what = upper(p.word());
        if (what != "FETCH") return {};  // EXISTS, EXPUNGE, RECENT arriving meanwhile
        auto list = p.value();
        if (!list) return std::unexpected(list.error());
        // The list alternates names and values, so an odd count cannot be paired.
        if (list->kind != Value::Kind::List || list->items.size() % 2 != 0)
          return std::unexpected(fmt::format("malformed FETCH answer for message {}", *seq));
        auto [it, fresh] = index.try_emplace(*seq, out.size());
        if (fresh) out.push_back(FetchedMessage{*seq, std::nullopt, std::nullopt});
        FetchedMessage& m = out[it->second];
        for (std::size_t i = 0; i + 1 < list->items.size(); i += 2) {
          const Value& name = list->items[i];
          Value& value = list->items[i + 1];
          if (name.kind != Value::Kind::Atom) continue;
          const std::string key = upper(name.text);
          // The prefix test also admits a partial body such as "BODY[]<0>".
          if (key == "BODY[]" || key.starts_with("BODY[]<") || key == "RFC822") {
            // Moving avoids copying a large body; the response is cleared before its next use
            // anyway. A literal over kMaxLiteral has no bytes, so m.body stays without a value.
            if (value.kind == Value::Kind::Literal) m.body = std::move(r.literals[value.literal]);
            else if (value.kind == Value::Kind::String) m.body = std::move(value.text);
          } else if (key == "FLAGS" && value.kind == Value::Kind::List) {
            std::vector<std::string> flags;
            for (const auto& f : value.items)
              if (f.kind == Value::Kind::Atom) flags.push_back(f.text);
            m.flags = std::move(flags);
          }
        }
        return {};
      });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::vector<Session::Mailbox>, std::string> Session::list() {
  std::vector<Mailbox> out;
  auto ok = s_->command("LIST \"\" \"*\"", [&](Response& r) -> std::expected<void, std::string> {
    Parser p(r, 2);
    if (upper(p.word()) != "LIST") return {};
    auto attributes = p.value();
    if (!attributes) return std::unexpected(attributes.error());
    // Not used, but it must be parsed to reach the name behind it.
    auto separator = p.value();
    if (!separator) return std::unexpected(separator.error());
    auto name = p.value();
    if (!name) return std::unexpected(name.error());
    Mailbox box;
    if (name->kind == Value::Kind::Literal) {
      // A mailbox whose name was too long to keep is left out, and the rest of the listing goes
      // on.
      if (!r.literals[name->literal]) return {};
      box.name = *r.literals[name->literal];
    } else if (name->kind == Value::Kind::String || name->kind == Value::Kind::Atom) {
      box.name = name->text;
    } else {
      return {};
    }
    if (attributes->kind == Value::Kind::List)
      for (const auto& a : attributes->items)
        if (a.kind == Value::Kind::Atom) box.attributes.push_back(a.text);
    out.push_back(std::move(box));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::vector<std::uint32_t>, std::string> Session::search_header(std::string_view name,
                                                                             std::string_view value) {
  const auto n = quoted(name);
  const auto v = quoted(value);
  if (!n || !v) return std::unexpected(std::string("bad search text"));
  std::vector<std::uint32_t> out;
  auto ok = s_->command(fmt::format("SEARCH HEADER {} {}", *n, *v),
                        [&](Response& r) -> std::expected<void, std::string> {
                          Parser p(r, 2);
                          if (upper(p.word()) != "SEARCH") return {};
                          // "* SEARCH 2 84" yields 2 and 84, a bare "* SEARCH" nothing. These are
                          // sequence numbers, the kind fetch takes, because the command is not a
                          // UID SEARCH.
                          for (std::string w = p.word(); !w.empty(); w = p.word())
                            if (const auto seq = number(w)) out.push_back(*seq);
                          return {};
                        });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// An attribute on any mailbox wins over every name. Failing that, the names are tried in the order
// listed, not in the server's order; they must be written in upper case here to match. The result
// keeps the server's spelling.
std::optional<std::string> sent_mailbox(const std::vector<Session::Mailbox>& boxes) {
  for (const auto& b : boxes)
    for (const auto& a : b.attributes)
      if (upper(a) == "\\SENT") return b.name;
  for (const char* wanted : {"[GMAIL]/SENT MAIL", "SENT", "SENT ITEMS", "SENT MESSAGES", "INBOX.SENT"})
    for (const auto& b : boxes)
      if (upper(b.name) == wanted) return b.name;
  return std::nullopt;
}

void Session::logout() {
  // A moved-from session has no state and nothing to log out of.
  if (!s_) return;
  // A server that does not answer LOGOUT must not keep the caller: a few seconds at most.
  s_->call_end = std::min(s_->call_end, Clock::now() + std::chrono::seconds(5));
  (void)s_->command("LOGOUT", nullptr);
}

}  // namespace imap_client
