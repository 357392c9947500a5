// The mail commands through the real headless program, against dovecot and an SMTP server on
// loopback: the inbox sync on demand and over the connections, and replies refused without a
// receipt the program itself minted; a reply proposed, approved and sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/ipc_call.hpp"
#include "support/mail/peers.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace mail_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kMail = fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures" / "sources" / "mail";

TEST(MailEndToEnd, InboxSyncAndRefusedReplies) {
  test_support::TempDir work;
  test_support::mail::Dovecot imap{"me@x.example", "abcdefghijklmnop"};
  test_support::mail::SmtpPeer smtp{work.path(), "me@x.example", "abcdefghijklmnop"};
  int n = 0;
  for (const char* f : {"alternative.eml", "list.eml", "korean.eml", "no_reply.eml", "no_message_id.eml"})
    imap.add(++n, test_support::read_file(kMail / f));

  test_support::PlorinProcess plorin{
      PLORIN_BINARY, {},
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string()},
       {"GMAIL_ADDRESS", "me@x.example"},
       {"GMAIL_APP_PASSWORD", "abcd efgh ijkl mnop"},
       // An IP literal: the certificate's address is what gets verified.
       {"IMAP_HOST", "127.0.0.1"},
       {"PLORIN_IMAP_PORT", std::to_string(imap.port())},
       {"PLORIN_IMAP_CA_FILE", imap.ca_file().string()},
       {"SMTP_HOST", "127.0.0.1"},
       {"PLORIN_SMTP_PORT", std::to_string(smtp.port())},
       {"PLORIN_SMTP_CA_FILE", smtp.ca_file().string()}}};
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const auto invoke = [&](const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 60);
  };

  EXPECT_EQ(invoke("connector_sync", {{"startupId", "acme"}, {"source", "imap"}}),
            (json{{"ok", {{"added", 3}}}}));
  // Already stored: nothing twice.
  EXPECT_EQ(invoke("connector_sync", {{"startupId", "acme"}, {"source", "imap"}}),
            (json{{"ok", {{"added", 0}}}}));

  // The connection's company receives the same mails under the connection's label.
  EXPECT_EQ(invoke("connection_add", {{"kind", "imap"}, {"id", "me@x.example"}, {"company", "beta"}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("sync_now"), (json{{"ok", {{"added", 3}, {"scopes", {"beta"}}}}}));
  EXPECT_EQ(invoke("list_scopes"),
            (json{{"ok", {{{"count", 3}, {"id", "acme"}}, {{"count", 3}, {"id", "beta"}}}}}));

  // Replies: no receipt, a forged one; nothing reaches the server.
  const json reply = {{"startupId", "acme"}, {"to", "dana@customer.example"}, {"subject", "Re: refund"},
                      {"body", "Done."}, {"inReplyTo", "acme/imap/<alt-1@customer.example>"}};
  EXPECT_EQ(invoke("send_reply", reply),
            (json{{"err", "send_reply requires a human approval receipt id"}}));
  json forged = reply;
  forged["approvalReceiptId"] = "human_approval:acme:send_reply:manual:1700000000000";
  EXPECT_EQ(invoke("send_reply", forged),
            (json{{"err", "approval receipt human_approval:acme:send_reply:manual:1700000000000 is not valid for this action"}}));
  EXPECT_EQ(invoke("send_reply", {{"startupId", "acme"}, {"to", "x@y.example"}})["err"],
            "invalid args `subject` for command `send_reply`: command send_reply missing required key subject");
  EXPECT_TRUE(smtp.entries("auth").empty());
  EXPECT_TRUE(smtp.entries("data").empty());
  EXPECT_EQ(plorin.stop(), 0);
}

TEST(MailEndToEnd, AProposedReplyLeavesOnceApproved) {
  test_support::TempDir work;
  test_support::mail::SmtpPeer smtp{work.path(), "me@x.example", "abcdefghijklmnop"};
  test_support::PlorinProcess plorin{
      PLORIN_BINARY, {},
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string()},
       {"GMAIL_ADDRESS", "me@x.example"},
       {"GMAIL_APP_PASSWORD", "abcd efgh ijkl mnop"},
       {"SMTP_HOST", "127.0.0.1"},
       {"PLORIN_SMTP_PORT", std::to_string(smtp.port())},
       {"PLORIN_SMTP_CA_FILE", smtp.ca_file().string()}}};
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const auto invoke = [&](const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 60);
  };

  const json proposed = invoke("propose_send_reply", {{"startupId", "acme"}, {"to", " dana@customer.example "},
                                                      {"subject", "Re: refund"}, {"body", "Refunded."}});
  ASSERT_TRUE(proposed.contains("ok")) << proposed.dump();
  const std::string id = proposed["ok"]["proposal_id"];
  EXPECT_EQ(proposed["ok"]["status"], "pending");
  const json listed = invoke("list_proposals", {{"startupId", "acme"}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["node_id"], id);
  EXPECT_EQ(listed["ok"][0]["title"], "Reply to dana@customer.example");
  EXPECT_EQ(invoke("list_all_proposals")["ok"], listed["ok"]);
  EXPECT_TRUE(smtp.entries("data").empty());

  const json approved = invoke("approve_proposal", {{"startupId", "acme"}, {"proposalId", id}});
  ASSERT_TRUE(approved.contains("ok")) << approved.dump();
  EXPECT_EQ(approved["ok"]["executed"], true);
  EXPECT_EQ(approved["ok"]["result"]["sent"], true);
  const auto data = smtp.entries("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["rcpt_tos"], (json{"dana@customer.example"}));
  EXPECT_EQ(data[0]["headers"]["Subject"], "Re: refund");

  // Approved: no longer pending, and a second approval sends nothing.
  EXPECT_EQ(invoke("list_proposals", {{"startupId", "acme"}}), (json{{"ok", json::array()}}));
  EXPECT_EQ(invoke("approve_proposal", {{"startupId", "acme"}, {"proposalId", id}}),
            (json{{"err", "proposal not found or already resolved"}}));
  EXPECT_EQ(smtp.entries("data").size(), 1u);
  // The receipt the program minted was spent by the send.
  EXPECT_EQ(invoke("calendar_quick_add", {{"text", "Lunch"}, {"approvalReceiptId", approved["ok"]["receipt_id"]}}),
            (json{{"err", "approval receipt " + approved["ok"]["receipt_id"].get<std::string>() +
                              " is not valid for this action"}}));

  // An event proposal and a second reply, both rejected: they leave the list and nothing is sent.
  const json event = invoke("propose_calendar_event", {{"startupId", "acme"}, {"text", " Lunch tomorrow 12:00 "}});
  ASSERT_TRUE(event.contains("ok")) << event.dump();
  const json second = invoke("propose_send_reply", {{"startupId", "acme"}, {"to", "eve@customer.example"},
                                                    {"subject", "Re: other"}, {"body", "No."}});
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(invoke("list_proposals", {{"startupId", "acme"}})["ok"].size(), 2u);
  EXPECT_EQ(invoke("reject_proposal", {{"startupId", "acme"}, {"proposalId", event["ok"]["proposal_id"]}}),
            (json{{"ok", {{"rejected", true}}}}));
  EXPECT_EQ(invoke("reject_proposal", {{"startupId", "acme"}, {"proposalId", second["ok"]["proposal_id"]},
                                       {"reason", "wrong tone"}}),
            (json{{"ok", {{"rejected", true}}}}));
  EXPECT_EQ(invoke("list_proposals", {{"startupId", "acme"}}), (json{{"ok", json::array()}}));
  EXPECT_EQ(invoke("approve_proposal", {{"startupId", "acme"}, {"proposalId", second["ok"]["proposal_id"]}}),
            (json{{"err", "proposal not found or already resolved"}}));
  EXPECT_EQ(smtp.entries("data").size(), 1u);
  EXPECT_EQ(plorin.stop(), 0);
}

}  // namespace
}  // namespace mail_e2e_test
