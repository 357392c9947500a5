// Mail as source items: a raw RFC 5322 message parsed with GMime into the item the inbox sync
// stores (or nothing, for list, bulk and machine-sent mail and mail without a usable date),
// and the readable text of a MIME part tree. Every text handed out is valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sources/connector.hpp"

struct _GMimeObject;

namespace mail_parse {

// Sets GMime up once for the process; every function here calls it itself.
void init();

// The item of one fetched message, or nothing when it is skipped: it cannot be parsed, it
// carries List-Unsubscribe or List-Id, a Precedence of bulk, list or junk, an Auto-Submitted
// other than "no", an automated sender (no-reply@ and the like), or no Date that parses.
std::optional<connector::SourceItem> source_item(std::string_view raw);

// The readable text of a part tree: in a container the first non-blank text of a direct
// text/plain child wins, else the first non-blank text of any child; an HTML leaf is reduced
// to its text; a leaf that is not text/* gives nothing. Parts marked as attachments count only
// when nothing inline gives text. Never fails; may be empty.
std::string readable_body(_GMimeObject* part);
// The same for raw message bytes (empty when they do not parse).
std::string readable_body_of(std::string_view raw);

// HTML reduced to text: tags dropped, runs of white space one blank; entities left as written.
std::string html_text(std::string_view html);

// "imap-hash-" and the SipHash-1-3 (zero key) of From, 0xFF, Subject, 0xFF, Date, 0xFF as 16
// hexadecimal digits: the id of a mail without a Message-ID.
std::string hash_id(std::string_view from, std::string_view subject, std::string_view date);

// Unix seconds as RFC 3339 UTC with whole seconds and "Z"; years 1 to 9999 only.
std::optional<std::string> rfc3339_from_unix(std::int64_t seconds);

}  // namespace mail_parse
