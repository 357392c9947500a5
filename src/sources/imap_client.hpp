// A small IMAP4rev1 client over TLS (OpenSSL): implicit TLS from the first byte, the server
// name sent (SNI) and verified against the certificate, LOGIN with quoted strings, SELECT,
// one FETCH with literals, LOGOUT. Every wait is bounded: the connect, each read or write, and
// the whole session, so a peer that accepts and then stays silent ends the call with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imap_client {

struct Settings {
  std::string default_host = "imap.gmail.com";  // when IMAP_HOST gives none
  std::uint16_t port = 993;
  std::string ca_file;  // extra trust anchors (PEM) beside the system's; empty: none
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds io_timeout{60000};     // the longest silence of the peer
  std::chrono::milliseconds call_timeout{180000};  // connect to logout
};
// The process-wide settings. Their first value takes PLORIN_IMAP_PORT, PLORIN_IMAP_CA_FILE and
// PLORIN_IMAP_TIMEOUT_MS (the whole call) from the environment when set.
Settings settings();
void set_settings(Settings value);

// A TLS client context: TLS 1.2 or newer, peer verification on, the system's trust store plus
// `ca_file`. Error: the TLS library's message.
class TlsContext {
 public:
  static std::expected<TlsContext, std::string> create(const std::string& ca_file);
  ~TlsContext();
  TlsContext(TlsContext&&) noexcept;
  TlsContext& operator=(TlsContext&&) noexcept;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  void* native() const noexcept { return ctx_; }

 private:
  explicit TlsContext(void* ctx) noexcept : ctx_(ctx) {}
  void* ctx_ = nullptr;
};

struct Endpoint {
  std::string host;  // DNS name or IP literal; the name verified in the certificate
  std::uint16_t port = 993;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds io_timeout{60000};
  std::chrono::milliseconds call_timeout{180000};
};

struct FetchedMessage {
  std::uint32_t seq = 0;
  std::optional<std::string> body;  // BODY[] (or RFC822); absent: NIL, not sent, or too large
  std::optional<std::vector<std::string>> flags;  // FLAGS when the answer carried them
};

// Largest message body kept; a bigger literal is read past and its body left absent.
inline constexpr std::size_t kMaxLiteral = 64u << 20;

// One connection. Errors are plain texts without a prefix; the caller names the step. After
// any error the session is unusable and is dropped without LOGOUT.
class Session {
 public:
  // TCP connect, TLS handshake (SNI, host-name verification), the server's greeting.
  static std::expected<Session, std::string> connect(const TlsContext& tls, const Endpoint& where);
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // LOGIN as quoted strings ('\' and '"' escaped); a CR, LF or NUL in either is refused
  // before anything is sent. The error is the server's text for a refusal.
  std::expected<void, std::string> login(std::string_view user, std::string_view password);
  // SELECT; the message count of its EXISTS answer.
  std::expected<std::uint32_t, std::string> select(std::string_view mailbox);
  // FETCH `sequence_set` `items` (e.g. "(BODY.PEEK[])"); one entry per message number, in the
  // order of the answer (later data for the same number merges into its entry).
  std::expected<std::vector<FetchedMessage>, std::string> fetch(std::string_view sequence_set,
                                                               std::string_view items);
  // LIST "" "*": every mailbox with its attributes (\Sent, \HasNoChildren, …).
  struct Mailbox {
    std::string name;
    std::vector<std::string> attributes;
  };
  std::expected<std::vector<Mailbox>, std::string> list();
  // SEARCH HEADER `name` `value` in the selected mailbox (a substring match, as IMAP has it):
  // the message numbers. A CR, LF or NUL in either is refused before anything is sent.
  std::expected<std::vector<std::uint32_t>, std::string> search_header(std::string_view name,
                                                                       std::string_view value);
  // LOGOUT, waiting at most a few seconds; the outcome does not matter to the caller.
  void logout();

 private:
  struct State;
  explicit Session(std::unique_ptr<State> s) noexcept;
  std::unique_ptr<State> s_;
};

// The account's sent mail among `boxes`: the one marked \Sent, else the first named (case
// aside) "[Gmail]/Sent Mail", "Sent", "Sent Items", "Sent Messages" or "INBOX.Sent".
std::optional<std::string> sent_mailbox(const std::vector<Session::Mailbox>& boxes);

// `text` as an IMAP quoted string, or nothing when it holds a CR, LF or NUL.
std::optional<std::string> quoted(std::string_view text);

}  // namespace imap_client
