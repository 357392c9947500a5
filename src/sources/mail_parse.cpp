#include "sources/mail_parse.hpp"

#include <gmime/gmime.h>

#include <array>
#include <date/date.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "graph/graph_index.hpp"
#include "graph/memory_recall.hpp"
#include "support/hashing.hpp"
#include "support/text.hpp"

namespace mail_parse {
namespace {

struct Unref {
  void operator()(void* p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

std::string trimmed(std::string_view s) { return std::string(graph_index::trim_unicode_space(s)); }
bool blank(std::string_view s) { return graph_index::trim_unicode_space(s).empty(); }

// The first header of that name (case ignored), encoded words decoded and folds joined;
// nothing when absent.
std::optional<std::string> header(GMimeHeaderList* list, const char* name) {
  GMimeHeader* h = g_mime_header_list_get_header(list, name);
  if (!h) return std::nullopt;
  const char* v = g_mime_header_get_value(h);
  return text::utf8_lossy(v ? v : "");
}

constexpr std::array<std::string_view, 8> kAutomatedSenders = {
    "no-reply@", "noreply@", "no_reply@", "donotreply@",
    "do-not-reply@", "mailer-daemon@", "notifications@", "notification@"};

bool skipped_by_headers(GMimeHeaderList* list) {
  if (g_mime_header_list_contains(list, "List-Unsubscribe")) return true;
  if (g_mime_header_list_contains(list, "List-Id")) return true;
  if (const auto precedence = header(list, "Precedence")) {
    const std::string p = text::ascii_lower(trimmed(*precedence));
    if (p == "bulk" || p == "list" || p == "junk") return true;
  }
  if (const auto auto_submitted = header(list, "Auto-Submitted")) {
    const std::string a = text::ascii_lower(trimmed(*auto_submitted));
    if (!a.empty() && a != "no") return true;
  }
  if (const auto from = header(list, "From")) {
    const std::string f = text::ascii_lower(*from);
    for (const auto marker : kAutomatedSenders)
      if (f.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool is_attachment(GMimeObject* o) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
  return d && g_mime_content_disposition_is_attachment(d);
}

bool is_type(GMimeObject* o, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// The decoded text of a text/* leaf (transfer encoding and character set undone).
std::string leaf_text(GMimeObject* o) {
  if (!is_type(o, "text", "*")) return {};
  std::string t;
  if (GMIME_IS_TEXT_PART(o)) {
    if (char* s = g_mime_text_part_get_text(GMIME_TEXT_PART(o))) {
      t = s;
      g_free(s);
    }
  } else if (GMIME_IS_PART(o)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
    if (!content) return {};
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    if (bytes) t.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  }
  t = text::utf8_lossy(t);
  if (is_type(o, "text", "html")) return html_text(t);
  return t;
}

std::string walk(GMimeObject* o, bool with_attachments, int depth) {
  if (!o || depth > 64) return {};
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    std::optional<std::string> fallback;
    const int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) {
      GMimeObject* sub = g_mime_multipart_get_part(mp, i);
      std::string t = walk(sub, with_attachments, depth + 1);
      if (blank(t)) continue;
      if (is_type(sub, "text", "plain")) return t;
      if (!fallback) fallback = std::move(t);
    }
    return fallback.value_or(std::string());
  }
  if (!with_attachments && is_attachment(o)) return {};
  return leaf_text(o);
}

Ref<GMimeMessage> parse(std::string_view raw) {
  init();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string html_text(std::string_view html) {
  std::string stripped;
  stripped.reserve(html.size());
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) stripped += c;
  }
  // Split at Unicode white space and join the pieces with one blank.
  std::string out;
  out.reserve(stripped.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < stripped.size();) {
    const auto lead = static_cast<unsigned char>(stripped[i]);
    std::size_t len = std::min(utf8_length(lead), stripped.size() - i);
    char32_t cp = len == 1 ? lead : static_cast<char32_t>(lead & (0xFF >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(stripped[i + k]) & 0x3F);
    if (graph_index::is_unicode_space(cp)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(stripped, i, len);
    }
    i += len;
  }
  return out;
}

std::string hash_id(std::string_view from, std::string_view subject, std::string_view date) {
  hashing::SipHasher13 h(0, 0);
  h.write(from);
  h.write_u8(0xFF);
  h.write(subject);
  h.write_u8(0xFF);
  h.write(date);
  h.write_u8(0xFF);
  return "imap-hash-" + hashing::hex64(h.finish());
}

std::optional<std::string> rfc3339_from_unix(std::int64_t seconds) {
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (seconds < kFirst || seconds > kLast) return std::nullopt;
  const date::sys_seconds t{std::chrono::seconds(seconds)};
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

std::string readable_body(_GMimeObject* part) {
  std::string t = walk(part, false, 0);
  if (blank(t)) t = walk(part, true, 0);
  return t;
}

std::string readable_body_of(std::string_view raw) {
  auto message = parse(raw);
  if (!message) return {};
  return readable_body(g_mime_message_get_mime_part(message.get()));
}

std::optional<connector::SourceItem> source_item(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto message = parse(raw);
  if (!message) return std::nullopt;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  if (!list || skipped_by_headers(list)) return std::nullopt;

  const std::string date = header(list, "Date").value_or("");
  GDateTime* when = g_mime_utils_header_decode_date(date.c_str());
  if (!when) return std::nullopt;
  const std::int64_t unix_seconds = g_date_time_to_unix(when);
  g_date_time_unref(when);
  auto occurred_at = rfc3339_from_unix(unix_seconds);
  if (!occurred_at) return std::nullopt;

  const std::string from = header(list, "From").value_or("");
  const std::string subject = header(list, "Subject").value_or("");
  connector::SourceItem item;
  const auto message_id = header(list, "Message-ID");
  item.id = message_id && !blank(*message_id) ? trimmed(*message_id) : hash_id(from, subject, date);
  item.occurred_at = std::move(*occurred_at);
  item.summary = trimmed(subject);
  const std::string body = readable_body(g_mime_message_get_mime_part(message.get()));
  item.content = fmt::format("From: {}\n\n{}", trimmed(from),
                             trimmed(memory::utf8_prefix(body, 2000)));
  item.in_reply_to = trimmed(header(list, "In-Reply-To").value_or(""));
  item.references = trimmed(header(list, "References").value_or(""));
  return item;
}

}  // namespace mail_parse
