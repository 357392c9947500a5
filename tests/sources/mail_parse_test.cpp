// Mail as source items: fixtures of the shapes an inbox holds, the skip rules, the readable
// text of part trees, ids without a Message-ID, dates.
#include "sources/mail_parse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "graph/graph_index.hpp"
#include "support/temp_home.hpp"
#include "support/text.hpp"

namespace mail_parse_test {
namespace {

namespace fs = std::filesystem;
using connector::SourceItem;

const fs::path kMail = fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures" / "sources" / "mail";

std::string fixture(const std::string& name) { return test_support::read_file(kMail / name); }

std::string plain(const std::string& headers, const std::string& body = "Hello") {
  return "From: Dana <dana@customer.example>\r\nSubject: Hi\r\n"
         "Date: Tue, 03 Mar 2026 10:00:00 +0000\r\nMessage-ID: <p@customer.example>\r\n" +
         headers + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

TEST(MailParse, FixturesBecomeItemsOrAreSkipped) {
  struct Case {
    const char* file;
    std::optional<SourceItem> want;
  };
  const Case cases[] = {
      {"alternative.eml",
       SourceItem{"<alt-1@customer.example>", "2026-03-03T01:00:00Z", "Refund for order 1042",
                  "From: Dana Kim <dana@customer.example>\n\nHello, I would like a refund for order 1042 café.",
                  "<earlier@x.example>", "<root@x.example> <earlier@x.example>", "", ""}},
      {"html_only.eml",
       SourceItem{"<html-1@customer.example>", "2026-03-04T08:30:00Z", "HTML only",
                  "From: \"Lee, Jun\" <jun@customer.example>\n\nT Café is open &amp; ready", "", "", "", ""}},
      {"korean.eml",
       SourceItem{"<ko-1@customer.example>", "2026-03-05T00:15:00Z", "환불 문의 드립니다",
                  "From: 김민지 <minji@customer.example>\n\n안녕하세요, 환불 문의드립니다.", "", "", "", ""}},
      // The only other part is an image: no text, never its bytes.
      {"image_attachment.eml",
       SourceItem{"<img-1@customer.example>", "2026-03-06T13:00:00Z", "Screenshot",
                  "From: Ana <ana@customer.example>\n\n", "", "", "", ""}},
      // The inline text wins over a text attachment that comes later.
      {"text_attachment.eml",
       SourceItem{"<att-1@customer.example>", "2026-03-06T14:00:00Z", "Log attached",
                  "From: Ana <ana@customer.example>\n\nThe app crashes, log attached.", "", "", "", ""}},
      {"list.eml", std::nullopt},
      {"bulk.eml", std::nullopt},
      {"no_reply.eml", std::nullopt},
      {"no_date.eml", std::nullopt},
      {"auto_replied.eml", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto got = mail_parse::source_item(fixture(c.file));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->id, c.want->id);
    EXPECT_EQ(got->occurred_at, c.want->occurred_at);
    EXPECT_EQ(got->summary, c.want->summary);
    EXPECT_EQ(got->content, c.want->content);
    EXPECT_EQ(got->in_reply_to, c.want->in_reply_to);
    EXPECT_EQ(got->references, c.want->references);
    EXPECT_EQ(got->node_type, "");
    EXPECT_EQ(got->domain, "");
  }
}

TEST(MailParse, SkipRulesLookAtTheHeadersAsWritten) {
  const std::pair<const char*, bool> cases[] = {
      // {extra headers, kept}
      {"", true},
      {"List-Unsubscribe:\r\n", false},
      {"List-Id: <team.lists.example>\r\n", false},
      {"Precedence: Bulk \r\n", false},
      {"Precedence: junk\r\n", false},
      {"Precedence: first-class\r\n", true},
      {"Auto-Submitted: No\r\n", true},
      {"Auto-Submitted:\r\n", true},
      {"Auto-Submitted: auto-generated\r\n", false},
  };
  for (const auto& [headers, kept] : cases) {
    SCOPED_TRACE(headers);
    EXPECT_EQ(mail_parse::source_item(plain(headers)).has_value(), kept);
  }
  const std::pair<const char*, bool> senders[] = {
      {"Dana <dana@customer.example>", true},
      {"Alerts <NOTIFICATIONS@service.example>", false},
      {"<notification-center@service.example>", true},
      {"do-not-reply@bank.example", false},
      {"MAILER-DAEMON@mx.example", false},
  };
  for (const auto& [from, kept] : senders) {
    SCOPED_TRACE(from);
    const std::string raw = std::string("From: ") + from +
                            "\r\nSubject: s\r\nDate: Tue, 03 Mar 2026 10:00:00 +0000\r\n\r\nbody\r\n";
    EXPECT_EQ(mail_parse::source_item(raw).has_value(), kept);
  }
  // A Date that does not parse drops the mail like a missing one.
  EXPECT_FALSE(mail_parse::source_item("From: a@b.example\r\nDate: someday\r\n\r\nx\r\n"));
  EXPECT_FALSE(mail_parse::source_item(""));
}

TEST(MailParse, MailWithoutMessageIdGetsAStableHashId) {
  const auto item = mail_parse::source_item(fixture("no_message_id.eml"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id.size(), 26u);
  EXPECT_EQ(item->id.rfind("imap-hash-", 0), 0u);
  EXPECT_EQ(item->id, mail_parse::hash_id("Sam <sam@customer.example>", "No message id",
                                          "Fri, 6 Mar 2026 12:00:00 +0000"));
  // Same three headers, same id; another subject, another id.
  EXPECT_EQ(mail_parse::source_item(fixture("no_message_id.eml"))->id, item->id);
  EXPECT_NE(mail_parse::hash_id("Sam <sam@customer.example>", "No message id!",
                                "Fri, 6 Mar 2026 12:00:00 +0000"),
            item->id);
  // The separators keep moved bytes apart.
  EXPECT_NE(mail_parse::hash_id("ab", "c", ""), mail_parse::hash_id("a", "bc", ""));
}

TEST(MailParse, ReadableBodyPicksTheTextAPersonWrote) {
  const auto multipart = [](const std::string& parts) {
    return "From: a@b.example\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"x\"\r\n\r\n" +
           parts + "--x--\r\n";
  };
  const std::pair<std::string, std::string> cases[] = {
      // A text attachment is used when nothing inline has text.
      {multipart("--x\r\nContent-Type: text/plain\r\n\r\n \r\n"
                 "--x\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nattached words\r\n"),
       "attached words"},
      // A direct text/plain child beats an earlier nested container's text.
      {multipart("--x\r\nContent-Type: multipart/alternative; boundary=\"y\"\r\n\r\n"
                 "--y\r\nContent-Type: text/html\r\n\r\n<i>nested</i>\r\n--y--\r\n"
                 "--x\r\nContent-Type: text/plain\r\n\r\ndirect\r\n"),
       "direct"},
      // Only non-text leaves: nothing.
      {multipart("--x\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: base64\r\n\r\nUEsDBA==\r\n"),
       ""},
      // Latin-1 text is decoded to UTF-8.
      {"From: a@b.example\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nna\xefve\r\n", "naïve"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    const std::string got = mail_parse::readable_body_of(raw);
    EXPECT_EQ(graph_index::trim_unicode_space(got), want);
    EXPECT_TRUE(text::is_valid_utf8(got));
  }
}

TEST(MailParse, HtmlTextDropsTagsAndFoldsWhiteSpace) {
  EXPECT_EQ(mail_parse::html_text("<p>a  <b>b</b>\n\n c</p>"), "a b c");
  EXPECT_EQ(mail_parse::html_text("x > y < z"), "x y");
  EXPECT_EQ(mail_parse::html_text("&nbsp;caf\xc3\xa9\xe3\x80\x80" "end"), "&nbsp;café end");  // U+3000
  EXPECT_EQ(mail_parse::html_text("   "), "");
}

TEST(MailParse, BodyIsCutAt2000CharactersThenTrimmed) {
  std::string body;
  for (int i = 0; i < 1998; ++i) body += "가";
  body += "  tail beyond the cut";
  const auto item = mail_parse::source_item(plain("", body));
  ASSERT_TRUE(item);
  const std::string prefix = "From: Dana <dana@customer.example>\n\n";
  ASSERT_EQ(item->content.rfind(prefix, 0), 0u);
  // 1998 characters, then two blanks that the trim removes.
  EXPECT_EQ(item->content.substr(prefix.size()), body.substr(0, 1998 * 3));
}

TEST(MailParse, DatesBecomeUtcSeconds) {
  EXPECT_EQ(mail_parse::rfc3339_from_unix(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(mail_parse::rfc3339_from_unix(1772499600), "2026-03-03T01:00:00Z");
  EXPECT_EQ(mail_parse::rfc3339_from_unix(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(mail_parse::rfc3339_from_unix(253402300800), std::nullopt);
  const auto item = mail_parse::source_item(
      "From: a@b.example\r\nDate: Sun, 1 Mar 2026 23:30:00 -0500\r\n\r\nx\r\n");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->occurred_at, "2026-03-02T04:30:00Z");
  EXPECT_EQ(item->summary, "");
}

}  // namespace
}  // namespace mail_parse_test
