// Approved replies against a real SMTP server on loopback (aiosmtpd over implicit TLS): what
// leaves, what is recorded, and every refusal that must keep the mail from leaving.
#include <gtest/gtest.h>

#include <filesystem>

#include "graph/capture.hpp"
#include "sources/connector.hpp"
#include "sources/proposals.hpp"
#include "sources/smtp_send.hpp"
#include "sources/stamped_ids.hpp"
#include "support/mail/peers.hpp"
#include "support/temp_home.hpp"

namespace send_reply_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScopedEnv;

std::string repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

class SendReplyTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::mail::SmtpPeer peer{home.path(), "me@x.example", "abcdefghijklmnop"};
  ScopedEnv account{"GMAIL_ADDRESS", "me@x.example"};
  // Pasted as Google shows it: four groups of four.
  ScopedEnv password{"GMAIL_APP_PASSWORD", "abcd efgh ijkl mnop"};
  ScopedEnv relay{"SMTP_HOST", "localhost"};
  capture::GraphStore store;
  proposals::ReceiptLedger ledger;
  smtp_send::Settings saved = smtp_send::settings();

  void SetUp() override {
    auto s = saved;
    s.port = peer.port();
    s.ca_file = peer.ca_file().string();
    s.connect_timeout = std::chrono::seconds(10);
    s.timeout = std::chrono::seconds(30);
    smtp_send::set_settings(s);
  }
  void TearDown() override { smtp_send::set_settings(saved); }

  // A request with a receipt minted for exactly its payload.
  connector::ReplyRequest approved(connector::ReplyRequest r) {
    r.approval_receipt_id = ledger.mint(
        "send_reply", r.startup_id,
        proposals::send_reply_payload(r.to, r.cc.value_or(""), r.subject, r.body, r.in_reply_to.value_or("")));
    return r;
  }
  static connector::ReplyRequest request(std::string to = "Dana Kim <dana@customer.example>") {
    return {"acme", std::move(to), std::nullopt, "Re: refund", "We refunded order 1042.", std::nullopt, std::nullopt, std::nullopt};
  }
  std::vector<json> nodes() {
    std::vector<json> out;
    for (const auto& n : *store.read_all()) out.push_back(n);
    return out;
  }
};

TEST_F(SendReplyTest, SendsTheApprovedMailAndRecordsIt) {
  auto r = request();
  r.cc = "  Ops <ops@x.example>  ";
  r.subject = "Re: 환불 " + repeat("s", 200);
  const std::string opening = "안녕하세요,\n.\nA line that is only a dot stays.\n";  // 42 characters
  r.body = opening + repeat("b", 1000);
  r.in_reply_to = "acme/imap:me@x.example/<not-stored@x>";
  r = approved(r);
  const std::string receipt = *r.approval_receipt_id;
  r.approval_receipt_id = "  " + receipt + " ";
  auto sent = connector::send_reply(store, ledger, r, [] { return std::string("2026-03-04T05:06:07Z"); });
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (json{{"node_id", "acme/reply/2026-03-04T05-06-07Z"}, {"sent", true}}));

  const auto auth = peer.entries("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["login"], "me@x.example");
  EXPECT_EQ(auth[0]["password"], "abcdefghijklmnop");
  const auto data = peer.entries("data");
  ASSERT_EQ(data.size(), 1u);
  const json& m = data[0];
  EXPECT_EQ(m["mail_from"], "me@x.example");
  EXPECT_EQ(m["rcpt_tos"], (json{"dana@customer.example", "ops@x.example"}));
  EXPECT_EQ(m["headers"]["From"], "me@x.example");
  EXPECT_EQ(m["headers"]["To"], "Dana Kim <dana@customer.example>");
  EXPECT_EQ(m["headers"]["Cc"], "Ops <ops@x.example>");
  EXPECT_EQ(m["headers"]["Subject"], r.subject);
  EXPECT_EQ(m["content_type"], "text/plain");
  EXPECT_EQ(m["charset"], "utf-8");
  EXPECT_TRUE(m["headers"].contains("Date"));
  EXPECT_TRUE(m["headers"].contains("Message-ID"));
  // The in-reply-to names no stored mail: no threading headers, and no Bcc ever.
  EXPECT_FALSE(m["headers"].contains("In-Reply-To"));
  EXPECT_FALSE(m["headers"].contains("References"));
  EXPECT_FALSE(m["headers"].contains("Bcc"));
  std::string body = m["body"];
  std::erase(body, '\r');
  EXPECT_EQ(body, r.body + "\n");

  const auto stored = nodes();
  ASSERT_EQ(stored.size(), 1u);
  const json& n = stored[0];
  EXPECT_EQ(n["node_id"], "acme/reply/2026-03-04T05-06-07Z");
  EXPECT_EQ(n["node_type"], "change");
  EXPECT_EQ(n["action_kind"], "send_reply");
  EXPECT_EQ(n["approval_receipt_id"], receipt);
  EXPECT_EQ(n["title"], "Replied: Re: 환불 " + repeat("s", 160 - 7));
  EXPECT_EQ(n["body"], "To Dana Kim <dana@customer.example>:\n\n" + opening + repeat("b", 800 - 42));
  EXPECT_EQ(n["evidence"], (json{{"approval_receipt_id", receipt},
                                 {"in_reply_to", "acme/imap:me@x.example/<not-stored@x>"},
                                 {"sent_at", "2026-03-04T05:06:07Z"},
                                 {"source", "gmail_smtp"}}));
  EXPECT_EQ(n["provenance"], "confirmed");
  EXPECT_EQ(n["domain"], "support");

  // The receipt is spent.
  auto again = connector::send_reply(store, ledger, r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "approval receipt " + receipt + " is not valid for this action");
  EXPECT_EQ(peer.entries("data").size(), 1u);
}

TEST_F(SendReplyTest, AReplyToAStoredMailCarriesItsThread) {
  connector::SourceItem mail{"<m1@customer.example>", "2026-03-03T01:00:00Z", "Refund", "From: Dana\n\nhi",
                             "<m0@x.example>", "<root@x.example> <m0@x.example>", "", ""};
  json node = connector::item_node("acme", "imap:me@x.example", mail);
  ASSERT_TRUE(store.append("acme", node));
  auto r = request();
  r.in_reply_to = node["node_id"].get<std::string>();
  auto sent = connector::send_reply(store, ledger, approved(r));
  ASSERT_TRUE(sent) << sent.error();
  const auto data = peer.entries("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["headers"]["In-Reply-To"], "<m1@customer.example>");
  EXPECT_EQ(data[0]["headers"]["References"], "<root@x.example> <m0@x.example> <m1@customer.example>");
  EXPECT_FALSE(data[0]["headers"].contains("Cc"));
}

TEST_F(SendReplyTest, RefusalsSendNothing) {
  const auto minted_for = [&](connector::ReplyRequest r) { return *approved(r).approval_receipt_id; };
  struct Case {
    const char* what;
    connector::ReplyRequest request;
    std::string error;
  };
  auto base = request();
  auto with_receipt = [&](connector::ReplyRequest r, std::optional<std::string> id) {
    r.approval_receipt_id = std::move(id);
    return r;
  };
  auto other_body = base;
  other_body.body = "A different text than the one approved.";
  auto other_startup = base;
  other_startup.startup_id = "beta";
  auto blank_to = approved(base);
  blank_to.to = " ";
  blank_to.startup_id = " ";
  auto blank_startup = approved(base);
  blank_startup.startup_id = "  ";
  auto unsafe_startup = approved(base);
  unsafe_startup.startup_id = "../acme";
  auto injected = base;
  injected.subject = "Hi\r\nBcc: evil@attacker.example";
  auto injected_to = base;
  injected_to.to = "dana@customer.example\nBcc: evil@attacker.example";
  auto bad_to = base;
  bad_to.to = "Dana without an address";
  auto two_cc = base;
  two_cc.cc = "a@x.example, b@x.example";

  const std::string used = minted_for(base);
  {
    auto spend = base;
    spend.approval_receipt_id = used;
    auto sent = connector::send_reply(store, ledger, spend);
    ASSERT_TRUE(sent) << sent.error();
  }
  const std::size_t before = peer.entries("data").size();
  ASSERT_EQ(before, 1u);

  const Case cases[] = {
      {"blank recipient first", blank_to, "recipient is empty"},
      {"blank startup", blank_startup, "startup_id is empty"},
      {"unsafe startup", unsafe_startup, capture::check_startup_id("../acme").error()},
      {"no receipt", with_receipt(base, std::nullopt), "send_reply requires a human approval receipt id"},
      {"blank receipt", with_receipt(base, " \t"), "send_reply requires a human approval receipt id"},
      {"forged receipt", with_receipt(base, "approval-0123456789abcdef"),
       "approval receipt approval-0123456789abcdef is not valid for this action"},
      {"used receipt", with_receipt(base, used), "approval receipt " + used + " is not valid for this action"},
      {"receipt for another body", with_receipt(other_body, minted_for(base)), ""},
      {"receipt for another startup", with_receipt(other_startup, minted_for(base)), ""},
      {"header injection in the subject", approved(injected),
       "build message: the subject field holds a line break"},
      {"header injection in the recipient", approved(injected_to),
       "build message: the to field holds a line break"},
      {"not a mailbox", approved(bad_to), "bad recipient address: 'Dana without an address' is not a mailbox"},
      {"two copy recipients", approved(two_cc), "bad cc address: 'a@x.example, b@x.example' names more than one address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = connector::send_reply(store, ledger, c.request);
    ASSERT_FALSE(got);
    if (c.error.empty())
      EXPECT_EQ(got.error(), "approval receipt " + *c.request.approval_receipt_id + " is not valid for this action");
    else
      EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(peer.entries("data").size(), before);
  EXPECT_EQ(peer.entries("auth").size(), 1u) << "no refused call even logged in";
  EXPECT_EQ(nodes().size(), 1u);
}

TEST_F(SendReplyTest, FailuresAfterTheReceiptSpendIt) {
  {
    ScopedEnv wrong{"GMAIL_APP_PASSWORD", "wrong password"};
    auto r = approved(request());
    auto got = connector::send_reply(store, ledger, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("smtp send: ", 0), 0u) << got.error();
    EXPECT_EQ(got.error().find("wrong"), std::string::npos) << "no password in the error";
    const auto auth = peer.entries("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["ok"], false);
    EXPECT_EQ(auth[0]["password"], "wrongpassword");
    // Approving again mints a new receipt; the old one is gone.
    auto retry = connector::send_reply(store, ledger, r);
    ASSERT_FALSE(retry);
    EXPECT_NE(retry.error().find("is not valid for this action"), std::string::npos);
  }
  {
    ScopedEnv no_account{"GMAIL_ADDRESS", std::nullopt};
    auto got = connector::send_reply(store, ledger, approved(request()));
    EXPECT_EQ(got.error(), "no connected Gmail account — connect one in the Connect panel (or set GMAIL_ADDRESS)");
  }
  {
    ScopedEnv bad_host{"SMTP_HOST", "relay/with a path"};
    auto got = connector::send_reply(store, ledger, approved(request()));
    EXPECT_EQ(got.error(), "smtp relay relay/with a path: not a host name");
  }
  {
    // A relay whose certificate the configured trust anchors did not sign.
    test_support::TempDir other;
    const auto stranger = test_support::mail::make_certificate(other.path(), "stranger");
    auto s = smtp_send::settings();
    s.ca_file = stranger.cert.string();
    smtp_send::set_settings(s);
    auto got = connector::send_reply(store, ledger, approved(request()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("smtp send: ", 0), 0u) << got.error();
    EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
  }
  {
    // A relay that accepts and never answers ends the call at its time-out.
    test_support::mail::SilentListener silent;
    auto s = smtp_send::settings();
    s.port = silent.port();
    s.ca_file = peer.ca_file().string();
    s.timeout = std::chrono::milliseconds(800);
    smtp_send::set_settings(s);
    const auto start = std::chrono::steady_clock::now();
    auto got = connector::send_reply(store, ledger, approved(request()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("smtp send: Timeout was reached", 0), 0u) << got.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_TRUE(peer.entries("data").empty());
  EXPECT_TRUE(nodes().empty());
}

TEST_F(SendReplyTest, TwoRepliesInOneSecondAreTwoRecordsAndAFailedRecordIsReported) {
  const auto at = [] { return std::string("2026-03-04T05:06:07Z"); };
  auto first = connector::send_reply(store, ledger, approved(request()), at);
  auto second = connector::send_reply(store, ledger, approved(request("ops@x.example")), at);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*first)["node_id"], "acme/reply/2026-03-04T05-06-07Z");
  EXPECT_EQ((*second)["node_id"], "acme/reply/2026-03-04T05-06-07Z-2");
  EXPECT_EQ(nodes().size(), 2u);

  // The node file cannot be written: the mail has left, the call says the record failed.
  fs::create_directories(store.node_file_for("beta"));
  auto r = request();
  r.startup_id = "beta";
  auto got = connector::send_reply(store, ledger, approved(r), at);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("remember sent reply: ", 0), 0u) << got.error();
  EXPECT_EQ(peer.entries("data").size(), 3u);
}

TEST(SmtpBuild, HeadersAndAddresses) {
  smtp_send::Draft d{"Me <me@x.example>", "dana@customer.example", "", "Plain subject", "Body", "", "", ""};
  auto built = smtp_send::build(d);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->envelope_from, "me@x.example");
  EXPECT_EQ(built->recipients, (std::vector<std::string>{"dana@customer.example"}));
  EXPECT_NE(built->data.find("\r\nSubject: Plain subject\r\n"), std::string::npos) << built->data;
  EXPECT_NE(built->data.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(built->data.find("Cc:"), std::string::npos);
  EXPECT_EQ(built->data.find("In-Reply-To"), std::string::npos);

  // Threading headers take only well-formed ids.
  d.in_reply_to = "<a@b>";
  d.references = "junk <r@b> <bad id> <a@b>";
  built = smtp_send::build(d);
  ASSERT_TRUE(built);
  EXPECT_NE(built->data.find("In-Reply-To: <a@b>\r\n"), std::string::npos) << built->data;
  EXPECT_NE(built->data.find("References: <r@b> <a@b>\r\n"), std::string::npos) << built->data;

  const std::pair<smtp_send::Draft, std::string> bad[] = {
      {{"not-an-address", "a@b.example", "", "s", "b", "", "", ""}, "bad from address: 'not-an-address' is not a mail address"},
      {{"me@x.example", "Team: a@b.example, c@d.example;", "", "s", "b", "", "", ""},
       "bad recipient address: 'Team: a@b.example, c@d.example;' is a group, not a mailbox"},
      {{"me@x.example", "a@b.example", "x", "s", "b", "", "", ""}, "bad cc address: 'x' is not a mail address"},
      {{"me@x.example", "a@b.example", "c@d.example\r\nBcc: e@f.example", "s", "b", "", "", ""},
       "build message: the cc field holds a line break"},
  };
  for (const auto& [draft, error] : bad) {
    auto r = smtp_send::build(draft);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(SmtpBuild, TheMessageIdGivenOrAFreshOne) {
  smtp_send::Draft d{"me@x.example", "dana@customer.example", "", "s", "b", "", "", ""};
  const auto id_of = [](const smtp_send::Built& b) {
    std::string lower = "\r\n" + b.data;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\nmessage-id: ");
    if (at == std::string::npos) return std::string();
    const auto start = at + 14 - 2;
    return b.data.substr(start, b.data.find("\r\n", start) - start);
  };
  auto fresh = smtp_send::build(d);
  ASSERT_TRUE(fresh);
  const std::string first = id_of(*fresh);
  EXPECT_TRUE(first.starts_with("<") && first.ends_with("@x.example>")) << first;
  EXPECT_NE(id_of(*smtp_send::build(d)), first) << "each build its own";

  d.message_id = "<0123.4567@x.example>";
  auto given = smtp_send::build(d);
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(id_of(*given), "<0123.4567@x.example>");
  for (const char* bad : {"0123@x.example", "<a b@x>", "<a@x> <b@x>", "<nohost>", "<a@x>\r\nBcc: e@f.example", "<>"}) {
    d.message_id = bad;
    auto r = smtp_send::build(d);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "build message: bad Message-ID") << bad;
  }
}

}  // namespace
}  // namespace send_reply_test
