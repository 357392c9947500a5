// One plain-text mail: built with GMime (RFC 2047 subjects, UTF-8 body, CR LF lines) and
// handed to an SMTP relay over implicit TLS through libcurl, with connect and total time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace smtp_send {

struct Settings {
  std::string default_host = "smtp.gmail.com";  // when SMTP_HOST gives none
  std::uint16_t port = 465;
  std::string ca_file;  // PEM trust anchors used instead of the system's; empty: the system's
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds timeout{60000};  // the whole exchange
};
// The process-wide settings. Their first value takes PLORIN_SMTP_PORT and PLORIN_SMTP_CA_FILE
// from the environment when set.
Settings settings();
void set_settings(Settings value);

struct Draft {
  std::string from;     // one mailbox
  std::string to;       // one mailbox
  std::string cc;       // one mailbox, or empty for none
  std::string subject;
  std::string body;
  std::string in_reply_to;  // a "<…>" Message-ID, or empty
  std::string references;   // "<…>" ids separated by blanks, or empty
  std::string message_id;   // the "<…>" Message-ID to give the mail; empty: a fresh one
};

struct Built {
  std::string data;                     // the whole message, CR LF line ends
  std::string envelope_from;            // the From address
  std::vector<std::string> recipients;  // the To and Cc addresses
};

// Builds the message: From, To, optional Cc, Subject, Date, Message-ID, the optional threading
// headers, MIME-Version and "text/plain; charset=utf-8". Errors, in this order: "build
// message: …" for a CR or LF in `to`, `cc` or `subject` (a header could be injected), "build
// message: bad Message-ID" for a `message_id` that is not one "<…>" token, "bad from address: …", "bad recipient address: …", "bad cc address: …", "build message: …".
std::expected<Built, std::string> build(const Draft& draft);

struct Relay {
  std::string host;
  std::uint16_t port = 465;
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds timeout{60000};
};

// Ends the error of a send that failed after the whole message was handed over: the relay may
// have taken it before the failure (a lost final answer), so it may be on its way.
inline constexpr const char* kMayHaveGone = " — the whole message was handed over, so it may have gone";

// Logs in with `user` and `password` and sends `message` over smtps://. Errors: "smtp relay
// {host}: …" when the transport cannot be set up, "smtp send: …" for the connection, TLS,
// login or delivery (ending in kMayHaveGone when it failed after the whole message was read).
// The password never appears in an error.
std::expected<void, std::string> send(const Relay& relay, const std::string& user,
                                      const std::string& password, const Built& message);

}  // namespace smtp_send
