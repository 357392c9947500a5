// The inbox over IMAP against a real dovecot on loopback: what a sync reads, that it leaves
// the mail unread, the windows of 0 to 26 messages, and the ways a connection fails.
#include "sources/imap_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "sources/connector.hpp"
#include "support/eventually.hpp"
#include "support/mail/peers.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace imap_client_test {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::mail::Dovecot;

const fs::path kMail = fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures" / "sources" / "mail";

std::string numbered(int n) {
  return "From: Person " + std::to_string(n) + " <p" + std::to_string(n) +
         "@customer.example>\r\nSubject: Mail " + std::to_string(n) +
         "\r\nDate: Tue, 03 Mar 2026 10:00:00 +0000\r\nMessage-ID: <n" + std::to_string(n) +
         "@customer.example>\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

class ImapTest : public ::testing::Test {
 protected:
  // A password with both characters a quoted string must escape.
  Dovecot server{"me@x.example", "pa\"ss\\word"};
  test_support::TempHome home;
  ScopedEnv host{"IMAP_HOST", "localhost"};
  imap_client::Settings saved = imap_client::settings();

  void SetUp() override {
    auto s = saved;
    s.port = server.port();
    s.ca_file = server.ca_file().string();
    s.connect_timeout = std::chrono::seconds(10);
    s.io_timeout = std::chrono::seconds(10);
    s.call_timeout = std::chrono::seconds(30);
    imap_client::set_settings(s);
  }
  void TearDown() override { imap_client::set_settings(saved); }

  auto fetch() { return connector::fetch_imap_items_for(server.user(), server.password()); }

  std::vector<std::string> ids(const std::vector<connector::SourceItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
  }

  // The flags of every message, read over a session of our own.
  std::vector<imap_client::FetchedMessage> flags() {
    auto tls = imap_client::TlsContext::create(server.ca_file().string());
    EXPECT_TRUE(tls);
    auto session = imap_client::Session::connect(*tls, {"localhost", server.port()});
    EXPECT_TRUE(session) << session.error();
    EXPECT_TRUE(session->login(server.user(), server.password()));
    auto n = session->select("INBOX");
    EXPECT_TRUE(n);
    auto got = session->fetch("1:" + std::to_string(*n), "(FLAGS)");
    EXPECT_TRUE(got) << got.error();
    session->logout();
    return *got;
  }
};

TEST_F(ImapTest, ReadsTheMailPeopleWroteAndLeavesItUnread) {
  int n = 0;
  for (const char* f : {"alternative.eml", "list.eml", "html_only.eml", "bulk.eml", "korean.eml",
                        "no_reply.eml", "no_date.eml", "no_message_id.eml", "image_attachment.eml",
                        "auto_replied.eml", "text_attachment.eml"})
    server.add(++n, test_support::read_file(kMail / f));
  auto items = fetch();
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 6u);
  EXPECT_EQ((*items)[0].id, "<alt-1@customer.example>");
  EXPECT_EQ((*items)[0].content,
            "From: Dana Kim <dana@customer.example>\n\nHello, I would like a refund for order 1042 café.");
  EXPECT_EQ((*items)[1].id, "<html-1@customer.example>");
  EXPECT_EQ((*items)[2].summary, "환불 문의 드립니다");
  EXPECT_EQ((*items)[3].id.rfind("imap-hash-", 0), 0u);
  EXPECT_EQ((*items)[4].id, "<img-1@customer.example>");
  EXPECT_EQ((*items)[5].id, "<att-1@customer.example>");

  const auto seen = flags();
  ASSERT_EQ(seen.size(), 11u);
  for (const auto& m : seen) {
    ASSERT_TRUE(m.flags) << m.seq;
    EXPECT_EQ(std::count(m.flags->begin(), m.flags->end(), "\\Seen"), 0) << m.seq;
  }
}

TEST_F(ImapTest, ReadsTheNewest25) {
  auto none = fetch();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // An empty inbox still logs out (and sends no FETCH). Dovecot writes that line after the
  // client has gone, so it is waited for.
  const auto logged_out = [&] { return server.log().find("Logged out") != std::string::npos; };
  EXPECT_TRUE(test_support::eventually(logged_out)) << server.log();

  const std::pair<int, int> steps[] = {{10, 10}, {25, 25}, {26, 25}};  // {messages, items}
  int added = 0;
  for (const auto& [total, want] : steps) {
    for (; added < total; ++added) server.add(added + 1, numbered(added + 1));
    auto items = fetch();
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), static_cast<std::size_t>(want)) << total;
    EXPECT_EQ(items->back().id, "<n" + std::to_string(total) + "@customer.example>");
    EXPECT_EQ(items->front().id, "<n" + std::to_string(total - want + 1) + "@customer.example>");
  }
}

TEST_F(ImapTest, FailuresNameTheirStep) {
  server.add(1, numbered(1));
  auto wrong = connector::fetch_imap_items_for(server.user(), "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind("imap login: ", 0), 0u) << wrong.error();
  EXPECT_NE(wrong.error().find("AUTHENTICATIONFAILED"), std::string::npos) << wrong.error();

  // A line break cannot be sent inside a quoted string: refused before it is sent.
  auto broken = connector::fetch_imap_items_for(server.user(), "pass\r\na2 LOGOUT");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "imap login: the user name or password holds a line break");

  // A trust anchor that did not sign the server's certificate.
  test_support::TempDir other;
  const auto stranger = test_support::mail::make_certificate(other.path(), "stranger");
  auto s = imap_client::settings();
  s.ca_file = stranger.cert.string();
  imap_client::set_settings(s);
  auto untrusted = fetch();
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().rfind("imap connect: TLS handshake: certificate verify failed", 0), 0u)
      << untrusted.error();

  s.ca_file = (other.path() / "missing.pem").string();
  imap_client::set_settings(s);
  auto no_ca = fetch();
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().rfind("tls build: CA file ", 0), 0u) << no_ca.error();

  // Nothing listens.
  s.ca_file = server.ca_file().string();
  s.port = test_support::unused_loopback_port();
  imap_client::set_settings(s);
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("imap connect: localhost:", 0), 0u) << refused.error();
}

TEST_F(ImapTest, ASilentPeerEndsTheCallWithinItsTimeOut) {
  test_support::mail::SilentListener silent;
  auto s = imap_client::settings();
  s.port = silent.port();
  s.connect_timeout = std::chrono::milliseconds(700);
  imap_client::set_settings(s);
  const auto start = std::chrono::steady_clock::now();
  auto items = fetch();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), "imap connect: TLS handshake: timed out connecting");
  EXPECT_LT(took, std::chrono::seconds(5));

  // The same bound holds once connected: the whole call is cut at its limit.
  s.port = server.port();
  s.connect_timeout = std::chrono::seconds(10);
  s.call_timeout = std::chrono::milliseconds(1);
  imap_client::set_settings(s);
  auto cut = fetch();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("imap connect: ", 0), 0u) << cut.error();
  EXPECT_NE(cut.error().find("timed out"), std::string::npos) << cut.error();
}

TEST(ImapQuoting, EscapesAndRefuses) {
  EXPECT_EQ(imap_client::quoted("plain"), "\"plain\"");
  EXPECT_EQ(imap_client::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(imap_client::quoted(""), "\"\"");
  EXPECT_EQ(imap_client::quoted("a\rb"), std::nullopt);
  EXPECT_EQ(imap_client::quoted("a\nb"), std::nullopt);
  EXPECT_EQ(imap_client::quoted(std::string("a\0b", 3)), std::nullopt);
}

TEST_F(ImapTest, FindsAMailInTheSentFolderByItsMessageId) {
  const auto sent = [](const std::string& id) {
    return "From: me@x.example\r\nTo: dana@customer.example\r\nSubject: Re: refund\r\nMessage-ID: " + id +
           "\r\n\r\nRefunded.\r\n";
  };
  server.add(1, numbered(1));
  server.add_to(".Sent", 1, sent("<aa.bb@x.example>"));
  server.add_to(".Sent", 2, sent("<cc.dd@x.example>"));
  auto tls = imap_client::TlsContext::create(server.ca_file().string());
  ASSERT_TRUE(tls);
  auto session = imap_client::Session::connect(*tls, {"localhost", server.port()});
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(session->login(server.user(), server.password()));
  auto boxes = session->list();
  ASSERT_TRUE(boxes) << boxes.error();
  EXPECT_EQ(imap_client::sent_mailbox(*boxes), "Sent");
  ASSERT_TRUE(session->select("Sent"));
  struct Case {
    std::string id;
    std::vector<std::uint32_t> found;
  } cases[] = {
      {"<cc.dd@x.example>", {2}},
      {"<aa.bb@x.example>", {1}},
      {"<ee.ff@x.example>", {}},
      {"<n1@customer.example>", {}},  // an inbox mail is not sent mail
  };
  for (const auto& c : cases) {
    auto got = session->search_header("Message-ID", c.id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.found) << c.id;
  }
  // A line break cannot start a command of its own.
  EXPECT_FALSE(session->search_header("Message-ID", "<a@b>\r\nA1 DELETE INBOX"));
}

TEST(ImapSentMailbox, TheMarkedFolderFirstThenTheUsualNames) {
  using Box = imap_client::Session::Mailbox;
  struct Case {
    std::vector<Box> boxes;
    std::optional<std::string> sent;
  } cases[] = {
      {{{"INBOX", {}}, {"[Gmail]/Sent Mail", {"\\HasNoChildren", "\\Sent"}}}, "[Gmail]/Sent Mail"},
      {{{"Sent", {}}, {"Gesendet", {"\\sent"}}}, "Gesendet"},
      {{{"INBOX", {}}, {"sent items", {}}}, "sent items"},
      {{{"INBOX.Sent", {}}}, "INBOX.Sent"},
      {{{"INBOX", {}}, {"Drafts", {"\\Drafts"}}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_client::sent_mailbox(c.boxes), c.sent);
}

}  // namespace
}  // namespace imap_client_test
