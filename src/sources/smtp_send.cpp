/*
 * Turns a draft into the bytes of one mail and hands them to an SMTP relay. build checks the
 * fields, parses the addresses, assembles the message and returns it with its envelope addresses;
 * send takes that result, sets up the TLS transfer and feeds it the bytes through read_upload. How
 * far read_upload got decides whether a failure says the mail may have gone. The settings sit
 * behind a mutex, and neither build nor send reads them: the caller passes a Relay.
 */
#include "sources/smtp_send.hpp"

#include <curl/curl.h>
#include <gmime/gmime.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>

#include "sources/mail_parse.hpp"

namespace smtp_send {
namespace {

using std::chrono::milliseconds;

// Drops one GObject reference, so a Ref may only take a pointer that came with its own reference,
// as from a GMime constructor; pointers borrowed from a getter stay raw.
struct Unref {
  void operator()(void* p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Starts from the defaults and replaces only what parses in full. As a port "2465" is taken, while
// "465x" stops before the end and "70000" is above the range, so both leave 465 in place.
Settings from_environment() {
  Settings s;
  if (const char* v = std::getenv("PLORIN_SMTP_PORT"); v && *v) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
    if (ec == std::errc() && *end == '\0' && n > 0 && n <= 65535) s.port = static_cast<std::uint16_t>(n);
  }
  if (const char* ca = std::getenv("PLORIN_SMTP_CA_FILE"); ca && *ca) s.ca_file = ca;
  return s;
}

std::mutex g_settings_mutex;
// Reads the environment on the first call, even when that comes from set_settings, which then
// overwrites the result. Callers hold g_settings_mutex while they use the reference.
Settings& settings_value() {
  static Settings value = from_environment();
  return value;
}

// NUL counts too: GMime gets the subject as a C string, which would end there.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// An address we can put in an envelope: local part, "@", domain, nothing that breaks the
// SMTP command it goes into.
bool plain_address(std::string_view a) {
  const auto at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
  // refused as control characters.
  for (const char c : a)
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == 0x7f) return false;
  return true;
}

// `text` as exactly one mailbox; its address on success, else the reason.
std::expected<Ref<InternetAddressList>, std::string> one_mailbox(const std::string& text,
                                                                 std::string* address) {
  Ref<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
  if (!list || internet_address_list_length(list.get()) == 0)
    return std::unexpected(fmt::format("'{}' is not a mailbox", text));
  if (internet_address_list_length(list.get()) != 1)
    return std::unexpected(fmt::format("'{}' names more than one address", text));
  InternetAddress* a = internet_address_list_get_address(list.get(), 0);
  // A group such as "team: a@b, c@d;" is one entry of the list, so it passes the length check and
  // needs this test.
  if (!INTERNET_ADDRESS_IS_MAILBOX(a))
    return std::unexpected(fmt::format("'{}' is a group, not a mailbox", text));
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  if (!addr || !plain_address(addr))
    return std::unexpected(fmt::format("'{}' is not a mail address", text));
  *address = addr;
  return list;
}

// The ids of a References or In-Reply-To text that are well-formed "<…>" tokens.
std::string message_ids(std::string_view text) {
  // Joins the good tokens with one blank: "x <a@b> <c d> <e@f>" gives "<a@b> <e@f>". A "<" with no
  // ">" after it ends the scan, and what was found before is kept.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('<', i);
    if (open == std::string_view::npos) break;
    const auto close = text.find('>', open);
    if (close == std::string_view::npos) break;
    const std::string_view id = text.substr(open, close - open + 1);
    bool ok = id.size() > 2;
    for (const char c : id.substr(1, id.size() - 2))
      if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == 0x7f) ok = false;
    if (ok) {
      if (!out.empty()) out += ' ';
      out.append(id);
    }
    i = close + 1;
  }
  return out;
}

struct Upload {
  std::string_view data;
  std::size_t pos = 0;
};

// libcurl calls this for the next piece. With 100 bytes left and room for 64 it returns 64, then
// 36, then 0, which means end of data. send looks at pos after a failure, so pos must count every
// byte handed over.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, u->data.size() - u->pos);
  std::memcpy(buffer, u->data.data() + u->pos, n);
  u->pos += n;
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

Settings settings() {
  std::lock_guard lock(g_settings_mutex);
  return settings_value();
}

void set_settings(Settings value) {
  std::lock_guard lock(g_settings_mutex);
  settings_value() = std::move(value);
}

std::expected<Built, std::string> build(const Draft& draft) {
  // Checked before anything is parsed: a line break here would start a header of its own
  // (a "Bcc:" the user never approved).
  for (const auto& [name, value] : {std::pair{"to", &draft.to}, std::pair{"cc", &draft.cc},
                                    std::pair{"subject", &draft.subject}})
    if (has_line_break(*value))
      return std::unexpected(fmt::format("build message: the {} field holds a line break", name));

  std::string given_id;
  if (!draft.message_id.empty()) {
    // message_ids drops all that is not a token, so a result equal to the input means nothing else
    // was there. "<a@b> <c@d>" passes that test too, hence the search for a blank.
    given_id = message_ids(draft.message_id);
    if (given_id != draft.message_id || given_id.find(' ') != std::string::npos ||
        given_id.find('@') == std::string::npos)
      return std::unexpected(std::string("build message: bad Message-ID"));
  }

  mail_parse::init();
  Built built;
  std::string to_address, cc_address;
  auto from = one_mailbox(draft.from, &built.envelope_from);
  if (!from) return std::unexpected("bad from address: " + from.error());
  auto to = one_mailbox(draft.to, &to_address);
  if (!to) return std::unexpected("bad recipient address: " + to.error());
  std::optional<Ref<InternetAddressList>> cc;
  if (!draft.cc.empty()) {
    auto parsed = one_mailbox(draft.cc, &cc_address);
    if (!parsed) return std::unexpected("bad cc address: " + parsed.error());
    cc = std::move(*parsed);
  }
  built.recipients.push_back(to_address);
  if (cc) built.recipients.push_back(cc_address);

  Ref<GMimeMessage> message(g_mime_message_new(FALSE));
  // The append takes its own references to the addresses, so our lists still free theirs; the list
  // from the getter belongs to the message.
  internet_address_list_append(g_mime_message_get_from(message.get()), from->get());
  internet_address_list_append(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO),
                               to->get());
  if (cc)
    internet_address_list_append(
        g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC), cc->get());
  g_mime_message_set_subject(message.get(), draft.subject.c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_utc();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  const std::string domain = built.envelope_from.substr(built.envelope_from.rfind('@') + 1);
  if (!given_id.empty()) {
    // GMime writes the brackets itself.
    g_mime_message_set_message_id(message.get(), given_id.substr(1, given_id.size() - 2).c_str());
  } else if (char* id = g_mime_utils_generate_message_id(domain.c_str())) {
    g_mime_message_set_message_id(message.get(), id);
    g_free(id);
  }
  // Both threading headers depend on exactly one usable id here: with none or two, References is
  // left out as well.
  if (const std::string id = message_ids(draft.in_reply_to); !id.empty() && id.find(' ') == std::string::npos) {
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "In-Reply-To", id.c_str(), nullptr);
    if (const std::string refs = message_ids(draft.references); !refs.empty())
      g_mime_object_set_header(GMIME_OBJECT(message.get()), "References", refs.c_str(), nullptr);
  }

  // The body goes in as UTF-8 bytes: GMime's own text setter would re-encode it into the
  // narrowest charset it finds, while the header must say utf-8.
  Ref<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(draft.body.data(), draft.body.size()));
  Ref<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part.get()), content.get());
  g_mime_text_part_set_charset(part.get(), "utf-8");
  // Must follow the setting of the content, which is scanned to make the choice. The 7-bit limit
  // turns non-ASCII text into quoted-printable or base64, so the relay need not accept 8-bit data.
  g_mime_part_set_content_encoding(
      GMIME_PART(part.get()),
      g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  char* text = g_mime_object_to_string(GMIME_OBJECT(message.get()), format);
  g_mime_format_options_free(format);
  if (!text) return std::unexpected(std::string("build message: the message could not be written"));
  built.data = text;
  g_free(text);
  return built;
}

std::expected<void, std::string> send(const Relay& relay, const std::string& user,
                                      const std::string& password, const Built& message) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto relay_error = [&](std::string_view why) {
    return std::unexpected(fmt::format("smtp relay {}: {}", relay.host, why));
  };
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (!url) return relay_error("out of memory");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_SCHEME, "smtps", 0); rc != CURLUE_OK)
    return relay_error(curl_url_strerror(rc));
  // Such characters would end the host part of a URL or mark a user part, so "mail.example/x" is
  // refused rather than cut.
  if (relay.host.empty() || relay.host.find_first_of("/@?# \t\r\n") != std::string::npos)
    return relay_error("not a host name");
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_HOST, relay.host.c_str(), 0); rc != CURLUE_OK)
    return relay_error(curl_url_strerror(rc));
  const std::string port = std::to_string(relay.port);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0); rc != CURLUE_OK)
    return relay_error(curl_url_strerror(rc));
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return relay_error("cannot create the transport");

  std::unique_ptr<curl_slist, CurlFree> recipients;
  // Append returns the head of the list, or null with the old list intact and still owned here. On
  // success the old pointer is released first: it is the same head from the second recipient on,
  // and reset would free it.
  for (const auto& r : message.recipients) {
    curl_slist* next = curl_slist_append(recipients.get(), ("<" + r + ">").c_str());
    if (!next) return relay_error("out of memory");
    (void)recipients.release();
    recipients.reset(next);
  }
  const std::string from = "<" + message.envelope_from + ">";
  Upload upload{message.data, 0};
  char errors[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  // libcurl copies the string options but only points at the URL handle, recipient list, upload
  // state and error buffer, so these must outlive curl_easy_perform.
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtps");
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // Checks the certificate chain, and the 2 below also that the certificate names this host,
  // before the login is sent.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!relay.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, relay.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.data.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(relay.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(relay.timeout.count()));
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  const CURLcode rc = curl_easy_perform(c);
  // An empty message is left out of the hand-over test, since pos equals its size, 0, before
  // anything is read.
  if (rc != CURLE_OK) {
    std::string why = curl_easy_strerror(rc);
    // The buffer's detail is added only when it differs, so no error reads "X (X)".
    if (errors[0] && why != errors) why += fmt::format(" ({})", errors);
    // Until the last byte is read the relay cannot have the end of the data; after it, only
    // its final answer was missing.
    if (!message.data.empty() && upload.pos == message.data.size()) why += kMayHaveGone;
    return std::unexpected("smtp send: " + why);
  }
  return {};
}

}  // namespace smtp_send
