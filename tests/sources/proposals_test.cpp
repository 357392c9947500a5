// The approval receipt ledger and the canonical payload both of its sides compare; proposals,
// their listing and their decisions, approvals against a real SMTP server on loopback.
#include "sources/proposals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "agents/assistant_chat.hpp"
#include "graph/capture.hpp"
#include "sources/calendar.hpp"
#include "sources/connector.hpp"
#include "sources/documents.hpp"
#include "sources/rules.hpp"
#include "sources/smtp_send.hpp"
#include "support/hashing.hpp"
#include "support/keychain.hpp"
#include "support/locked_file.hpp"
#include "support/mail/peers.hpp"
#include "support/temp_home.hpp"

namespace proposals_test {
namespace {

using nlohmann::json;
using proposals::ReceiptLedger;

TEST(CanonicalPayload, CompactSortedAndEscapedOnlyWhereJsonMust) {
  const std::pair<json, std::string> cases[] = {
      {json{{"to", "a@b"}, {"body", "x"}, {"cc", ""}}, R"({"body":"x","cc":"","to":"a@b"})"},
      {json{{"s", "tab\tline\nquote\" back\\ slash/"}}, R"({"s":"tab\tline\nquote\" back\\ slash/"})"},
      {json{{"s", std::string("\x01\x1f", 2)}}, R"({"s":"\u0001\u001f"})"},
      {json{{"s", "안녕 é"}}, "{\"s\":\"안녕 é\"}"},
      {json{{"n", json::array({1, "2"})}}, R"({"n":[1,"2"]})"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(proposals::canonical_payload(value), want);
  // Ill-formed bytes cannot make the dump throw.
  EXPECT_EQ(proposals::canonical_payload(json{{"s", std::string("a\xff")}}), "{\"s\":\"a\xef\xbf\xbd\"}");
}

TEST(CanonicalPayload, SendReplyPayloadTrimsOnlyTheRecipient) {
  EXPECT_EQ(proposals::send_reply_payload("  a@b.example ", " cc ", " Sub ", " body ", ""),
            (json{{"body", " body "}, {"cc", " cc "}, {"in_reply_to", ""}, {"subject", " Sub "},
                  {"to", "a@b.example"}}));
}

TEST(ReceiptLedger, RedeemsOnceForTheSameActionOnly) {
  ReceiptLedger ledger;
  const json payload = proposals::send_reply_payload("a@b.example", "", "Hi", "Body", "");
  const std::string id = ledger.mint("send_reply", "acme", payload);
  EXPECT_EQ(id.rfind("approval-", 0), 0u);
  EXPECT_EQ(id.size(), 9u + 16u);
  EXPECT_TRUE(ledger.redeem(id, "send_reply", "acme", payload));
  EXPECT_FALSE(ledger.redeem(id, "send_reply", "acme", payload)) << "used";

  struct Mismatch {
    const char* what;
    const char* kind;
    const char* startup;
    json payload;
  };
  const Mismatch mismatches[] = {
      {"kind", "calendar_quick_add", "acme", payload},
      {"startup", "send_reply", "beta", payload},
      {"payload", "send_reply", "acme", proposals::send_reply_payload("a@b.example", "", "Hi", "Body!", "")},
      {"split between kind and startup", "send_reply:", "acme", payload},
  };
  for (const auto& m : mismatches) {
    SCOPED_TRACE(m.what);
    const std::string minted = ledger.mint("send_reply", "acme", payload);
    EXPECT_FALSE(ledger.redeem(minted, m.kind, m.startup, m.payload));
    // The failed attempt spent it.
    EXPECT_FALSE(ledger.redeem(minted, "send_reply", "acme", payload));
  }
  EXPECT_FALSE(ledger.redeem("approval-0000000000000000", "send_reply", "acme", payload));
  EXPECT_FALSE(ledger.redeem("", "send_reply", "acme", payload));
}

TEST(ReceiptLedger, ReceiptsExpireAndTheOldestMakeRoom) {
  auto t = std::chrono::steady_clock::time_point{};
  ReceiptLedger ledger(std::chrono::seconds(60), [&] { return t; });
  const json p = json::object();
  const std::string fresh = ledger.mint("k", "s", p);
  const std::string stale = ledger.mint("k", "s", p);
  t += std::chrono::seconds(60);
  EXPECT_TRUE(ledger.redeem(fresh, "k", "s", p)) << "at the limit still valid";
  t += std::chrono::seconds(1);
  EXPECT_FALSE(ledger.redeem(stale, "k", "s", p));

  const std::string first = ledger.mint("k", "s", p);
  t += std::chrono::milliseconds(1);
  std::vector<std::string> later;
  for (std::size_t i = 0; i < ReceiptLedger::kMaxOutstanding; ++i) later.push_back(ledger.mint("k", "s", p));
  EXPECT_FALSE(ledger.redeem(first, "k", "s", p)) << "dropped for the newest";
  EXPECT_TRUE(ledger.redeem(later.front(), "k", "s", p));
  EXPECT_TRUE(ledger.redeem(later.back(), "k", "s", p));
}

TEST(ReceiptLedger, ConcurrentMintsAreDistinctAndEachRedeemsOnce) {
  ReceiptLedger ledger;
  const json p = json{{"x", 1}};
  std::vector<std::vector<std::string>> ids(8);
  {
    std::vector<std::jthread> threads;
    for (auto& mine : ids)
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) mine.push_back(ledger.mint("k", "s", p));
      });
  }
  std::set<std::string> all;
  for (const auto& mine : ids) all.insert(mine.begin(), mine.end());
  ASSERT_EQ(all.size(), 800u);
  std::atomic<int> redeemed{0};
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&] {
        for (const auto& id : all) redeemed += ledger.redeem(id, "k", "s", p) ? 1 : 0;
      });
  }
  EXPECT_EQ(redeemed.load(), 800);
}

// --- Proposals and decisions ----------------------------------------------------------------

namespace fs = std::filesystem;

class ProposalsTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::mail::SmtpPeer peer{home.path(), "me@x.example", "abcdefghijklmnop"};
  test_support::ScopedEnv account{"GMAIL_ADDRESS", "me@x.example"};
  test_support::ScopedEnv password{"GMAIL_APP_PASSWORD", "abcdefghijklmnop"};
  test_support::ScopedEnv relay{"SMTP_HOST", "localhost"};
  capture::GraphStore store{[this] {
    capture::GraphStoreOptions o;
    o.root = home.path() / "graph";
    o.lock_wait = std::chrono::milliseconds(300);
    return o;
  }()};
  ReceiptLedger ledger;
  proposals::DecisionDesk desk;
  smtp_send::Settings saved = smtp_send::settings();
  std::string clock = "2026-03-01T09:15:00Z";
  proposals::DecideOptions at{[this] { return clock; }, {}, {}, false};

  void SetUp() override {
    keychain::install(std::make_shared<keychain::MemoryKeychain>());
    auto s = saved;
    s.port = peer.port();
    s.ca_file = peer.ca_file().string();
    s.connect_timeout = std::chrono::seconds(10);
    s.timeout = std::chrono::seconds(30);
    smtp_send::set_settings(s);
  }
  void TearDown() override {
    smtp_send::set_settings(saved);
    keychain::install(nullptr);
  }

  std::string propose_reply(const std::string& startup = "acme", const std::string& subject = "Re: refund") {
    auto r = proposals::propose_send_reply(store, startup, " dana@customer.example ", subject, "Done.",
                                           std::nullopt, std::nullopt, at);
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["proposal_id"].get<std::string>() : std::string();
  }
  // A node as another writer of the graph folder would append it.
  static json foreign(const std::string& id, const std::string& type, json extra = json::object()) {
    json n{{"schema_version", 1}, {"node_id", id}, {"node_type", type}, {"startup_id", "acme"},
           {"provenance", "inferred"}, {"created_at", "2026-01-01T00:00:00Z"}, {"title", "t"}, {"body", "b"}};
    n.update(extra);
    return n;
  }
  std::vector<json> of_type(const std::string& type) {
    std::vector<json> out;
    for (const auto& n : *store.read_all())
      if (n.value("node_type", "") == type) out.push_back(n);
    return out;
  }
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n["node_id"]);
    return out;
  }
  // Another live writer holds the startup's node file.
  void hold_node_file(const std::string& startup) {
    const fs::path lock = locked_file::lock_path_for(store.node_file_for(startup));
    fs::create_directories(lock.parent_path());
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(lock) << locked_file::lock_content(::getpid(), wall, "x");
  }
  void release_node_file(const std::string& startup) {
    fs::remove(locked_file::lock_path_for(store.node_file_for(startup)));
  }
};

TEST_F(ProposalsTest, ProposalNodesCarryTheirActionAndArguments) {
  auto r = proposals::propose_send_reply(store, "acme", "  dana@customer.example ", " Re: x ", " body ",
                                         std::nullopt, std::nullopt, at);
  ASSERT_TRUE(r) << r.error();
  const json payload{{"body", " body "}, {"cc", ""}, {"in_reply_to", ""}, {"subject", " Re: x "},
                     {"to", "dana@customer.example"}};
  const std::string id =
      "acme/proposal/" + hashing::fnv1a64_hex("send_reply|2026-03-01T09:15:00Z|" + proposals::canonical_payload(payload));
  EXPECT_EQ(*r, (json{{"proposal_id", id}, {"status", "pending"}}));
  const auto nodes = of_type("proposed_action");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0], (json{{"action_kind", "send_reply"},
                            {"body", "Subject:  Re: x \n\n body "},
                            {"created_at", "2026-03-01T09:15:00Z"},
                            {"domain", "support"},
                            {"evidence", {{"occurred_at", "2026-03-01T09:15:00Z"}, {"source", "agent_proposal"}}},
                            {"node_id", id},
                            {"node_type", "proposed_action"},
                            {"payload", payload},
                            {"provenance", "inferred"},
                            {"schema_version", 1},
                            {"startup_id", "acme"},
                            {"status", "pending"},
                            {"title", "Reply to dana@customer.example"}}));
  // The same proposal within the same second is one node, and the same answer.
  EXPECT_EQ(*proposals::propose_send_reply(store, "acme", "  dana@customer.example ", " Re: x ", " body ",
                                           std::nullopt, std::nullopt, at),
            *r);
  EXPECT_EQ(of_type("proposed_action").size(), 1u);

  auto ev = proposals::propose_calendar_event(store, "acme", "  Lunch tomorrow 12:00 ", at);
  ASSERT_TRUE(ev) << ev.error();
  const json event = of_type("proposed_action").at(1);
  EXPECT_EQ(event["payload"], (json{{"text", "Lunch tomorrow 12:00"}}));
  EXPECT_EQ(event["title"], "Add event: Lunch tomorrow 12:00");
  EXPECT_EQ(event["body"], "Lunch tomorrow 12:00");
  EXPECT_EQ(event["domain"], "schedule");
  EXPECT_EQ(event["action_kind"], "calendar_quick_add");
}

TEST_F(ProposalsTest, CreationRefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::expected<json, std::string> got;
    const char* error;
  };
  const Case cases[] = {
      {"blank startup", proposals::propose_send_reply(store, " ", "a@b", "s", "b", {}, {}, at),
       "startup_id and to are required"},
      {"blank recipient", proposals::propose_send_reply(store, "acme", " \t", "s", "b", {}, {}, at),
       "startup_id and to are required"},
      {"blank text", proposals::propose_calendar_event(store, "acme", "  ", at), "startup_id and text are required"},
      {"blank startup for an event", proposals::propose_calendar_event(store, "", "Lunch", at),
       "startup_id and text are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.error);
  }
  // A startup id the store refuses gives its text.
  auto bad = proposals::propose_calendar_event(store, "../x", "Lunch", at);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_TRUE(store.read_all()->empty());
}

TEST_F(ProposalsTest, ListingsKeepPendingProposalsNewestFirst) {
  EXPECT_EQ(proposals::list_proposals(store, "acme"), json::array());
  clock = "2026-03-01T09:00:00Z";
  const std::string old_acme = propose_reply("acme", "a");
  clock = "2026-03-02T09:00:00Z";
  const std::string new_beta = propose_reply("beta", "b");
  const std::string tie_beta = propose_reply("beta", "c");
  clock = "2026-03-01T12:00:00Z";
  const std::string mid_acme = propose_reply("acme", "d");
  // From another writer, older than all, and two within one second: read order is kept.
  ASSERT_TRUE(store.append("acme", foreign("acme/proposal/x1", "proposed_action")));
  ASSERT_TRUE(store.append("acme", foreign("acme/proposal/x2", "proposed_action")));

  EXPECT_EQ(ids(proposals::list_all_proposals(store)),
            (std::vector<std::string>{new_beta, tie_beta, mid_acme, old_acme, "acme/proposal/x1", "acme/proposal/x2"}));
  EXPECT_EQ(ids(proposals::list_proposals(store, "beta")), (std::vector<std::string>{new_beta, tie_beta}));
  EXPECT_EQ(proposals::list_proposals(store, "nobody"), json::array());
  EXPECT_EQ(proposals::list_proposals(store, "ACME"), json::array()) << "exact startup ids";

  // A receipt in another startup's file resolves it; receipts without a text proposal id resolve nothing.
  ASSERT_TRUE(store.append("beta", proposals::build_receipt_node("beta", mid_acme, "send_reply", "rejected",
                                                                 "reject-1", "no", "2026-03-03T00:00:00Z")));
  ASSERT_TRUE(store.append("beta", foreign("beta/action_receipt/z", "action_receipt",
                                            {{"startup_id", "beta"}, {"evidence", {{"proposal_id", 7}}}})));
  ASSERT_TRUE(store.append("beta", foreign("beta/action_receipt/y", "action_receipt",
                                            {{"startup_id", "beta"}, {"evidence", {{"source", "user"}}}})));
  EXPECT_EQ(ids(proposals::list_proposals(store, "acme")),
            (std::vector<std::string>{old_acme, "acme/proposal/x1", "acme/proposal/x2"}));
  EXPECT_FALSE(proposals::find_pending(*store.read_all(), "acme", mid_acme));
  EXPECT_TRUE(proposals::find_pending(*store.read_all(), "acme", old_acme));
  EXPECT_FALSE(proposals::find_pending(*store.read_all(), "beta", old_acme)) << "another startup's id";
}

TEST_F(ProposalsTest, ApprovingAReplySendsItOnceAndRecordsTheReceipt) {
  const std::string id = propose_reply();
  clock = "2026-03-01T10:00:00Z";
  auto approved = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
  ASSERT_TRUE(approved) << approved.error();
  const auto data = peer.entries("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["rcpt_tos"], (json{"dana@customer.example"}));
  EXPECT_EQ(data[0]["headers"]["Subject"], "Re: refund");
  EXPECT_FALSE(data[0]["headers"].contains("Cc"));
  EXPECT_FALSE(data[0]["headers"].contains("In-Reply-To"));

  const std::string receipt_id = (*approved)["receipt_id"];
  EXPECT_TRUE(receipt_id.starts_with("approval-"));
  EXPECT_EQ((*approved)["executed"], true);
  const json result = (*approved)["result"];
  EXPECT_EQ(result["sent"], true);
  const auto receipts = of_type("action_receipt");
  ASSERT_EQ(receipts.size(), 1u);
  const json& r = receipts[0];
  EXPECT_EQ(r["approval_receipt_id"], receipt_id);
  EXPECT_NE(r["node_id"], receipt_id);
  EXPECT_EQ(r["node_id"],
            "acme/action_receipt/" + hashing::fnv1a64_hex(id + "|executed|2026-03-01T10:00:00Z"));
  EXPECT_EQ(r["body"], "executed send_reply: " + proposals::canonical_payload(result));
  EXPECT_EQ(r["evidence"], (json{{"occurred_at", "2026-03-01T10:00:00Z"}, {"proposal_id", id}, {"source", "user"}}));
  EXPECT_EQ(r["status"], "executed");
  EXPECT_EQ(r["title"], "executed: send_reply");
  EXPECT_EQ(r["domain"], "support");
  EXPECT_EQ(r["provenance"], "confirmed");
  // The sent mail's "change" node names the same receipt.
  EXPECT_EQ(of_type("change").at(0)["approval_receipt_id"], receipt_id);
  EXPECT_EQ(proposals::list_proposals(store, "acme"), json::array());

  // Resolved: both decisions refuse it, nothing leaves again.
  for (auto again : {proposals::approve_proposal(store, ledger, desk, "acme", id, at),
                     proposals::reject_proposal(store, desk, "acme", id, std::nullopt, at)}) {
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "proposal not found or already resolved");
  }
  EXPECT_EQ(peer.entries("data").size(), 1u);
  // The receipt was spent by the send.
  EXPECT_FALSE(ledger.redeem(receipt_id, "send_reply", "acme",
                             proposals::send_reply_payload("dana@customer.example", "", "Re: refund", "Done.", "")));
}

TEST_F(ProposalsTest, DecisionRefusalsLeaveTheProposalPending) {
  const std::string reply = propose_reply();
  const std::string event = (*proposals::propose_calendar_event(store, "acme", "Lunch", at))["proposal_id"];
  for (const char* kind : {"archive_everything", ""})
    ASSERT_TRUE(store.append("acme", foreign(std::string("acme/proposal/k-") + kind, "proposed_action",
                                             {{"action_kind", kind}})));
  ASSERT_TRUE(store.append("acme", foreign("acme/proposal/no-kind", "proposed_action", {{"action_kind", 3}})));
  const fs::path doc = home.path() / "notes.md";
  test_support::write_file(doc, "old");
  ASSERT_TRUE(store.append("acme", foreign("acme/proposal/edit", "proposed_action",
                                           {{"action_kind", "edit_document"},
                                            {"payload", {{"path", doc.string()}, {"new_content", "new"}}}})));
  struct Case {
    const char* what;
    std::string startup;
    std::string proposal;
    std::string error;
  };
  const Case cases[] = {
      {"another startup", "beta", reply, "proposal not found or already resolved"},
      {"unknown id", "acme", "acme/proposal/none", "proposal not found or already resolved"},
      {"unknown kind", "acme", "acme/proposal/k-archive_everything", "unknown action_kind 'archive_everything'"},
      {"empty kind", "acme", "acme/proposal/k-", "unknown action_kind ''"},
      {"kind not a text", "acme", "acme/proposal/no-kind", "unknown action_kind ''"},
      {"unconnected document", "acme", "acme/proposal/edit",
       "'" + doc.string() + "' is not a connected document — connect it first"},
      // The calendar redeems the receipt minted for it, then finds no sign-in.
      {"calendar without sign-in", "acme", event, "not authorized yet — run Authorize first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = proposals::approve_proposal(store, ledger, desk, c.startup, c.proposal, at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(test_support::read_file(doc), "old");
  EXPECT_TRUE(of_type("action_receipt").empty());
  EXPECT_EQ(proposals::list_proposals(store, "acme").size(), 6u);
  EXPECT_TRUE(peer.entries("data").empty());

  // A failing send (the server refuses the login) leaves it pending too.
  {
    test_support::ScopedEnv wrong{"GMAIL_APP_PASSWORD", "wrongwrongwrongx"};
    auto r = proposals::approve_proposal(store, ledger, desk, "acme", reply, at);
    ASSERT_FALSE(r);
    EXPECT_TRUE(of_type("action_receipt").empty());
  }
  EXPECT_TRUE(proposals::find_pending(*store.read_all(), "acme", reply));
}

TEST_F(ProposalsTest, AConnectedDocumentEditIsAppliedOnApproval) {
  const fs::path doc = home.path() / "plan.md";
  test_support::write_file(doc, "old plan");
  ASSERT_TRUE(documents::doc_connect(store, "acme", doc.string()));
  // The path as another writer spelled it: normalised before the comparison.
  const std::string spelled = (home.path() / "." / "x" / ".." / "plan.md").string();
  ASSERT_TRUE(store.append("acme", foreign("acme/proposal/edit", "proposed_action",
                                           {{"action_kind", "edit_document"},
                                            {"payload", {{"path", spelled}, {"new_content", "new plan"}}}})));
  auto r = proposals::approve_proposal(store, ledger, desk, "acme", "acme/proposal/edit", at);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test_support::read_file(doc), "new plan");
  EXPECT_TRUE((*r)["result"].contains("backup"));
  const auto receipts = of_type("action_receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["approval_receipt_id"], (*r)["receipt_id"]);
  EXPECT_EQ(receipts[0]["title"], "executed: edit_document");
}

TEST_F(ProposalsTest, AnApprovedRuleChangeSetsTheRuleOnce) {
  // Filed as the assistant chat and the agents' MCP tool file it.
  auto proposal = assistant::rule_set_proposal("acme", " @customer.example ", " support ", clock);
  ASSERT_TRUE(proposal);
  ASSERT_TRUE(store.append("acme", *proposal));
  EXPECT_EQ(rules::list_rules(store), json::array());  // nothing before the approval

  const std::string id = (*proposal)["node_id"];
  auto r = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
  ASSERT_TRUE(r) << r.error();
  const json listed = rules::list_rules(store);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["match_value"], "@customer.example");
  EXPECT_EQ(listed[0]["target_domain"], "support");
  EXPECT_EQ((*r)["result"]["rule_id"], listed[0]["node_id"]);
  const auto receipts = of_type("action_receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["title"], "executed: rule_set");
  EXPECT_EQ(proposals::approve_proposal(store, ledger, desk, "acme", id, at).error(),
            "proposal not found or already resolved");

  // A payload the rule code refuses leaves the proposal pending.
  ASSERT_TRUE(store.append("acme", foreign("acme/proposal/blank-rule", "proposed_action",
                                           {{"action_kind", "rule_set"},
                                            {"payload", {{"sender_pattern", " "}, {"target_domain", "x"}}}})));
  EXPECT_EQ(proposals::approve_proposal(store, ledger, desk, "acme", "acme/proposal/blank-rule", at).error(),
            "startup_id, sender_pattern, target_domain are required");
  EXPECT_EQ(ids(proposals::list_proposals(store, "acme")), std::vector<std::string>{"acme/proposal/blank-rule"});
}

TEST_F(ProposalsTest, RejectionWritesTheReasonOrTheDefault) {
  struct Case {
    std::optional<std::string> reason;
    const char* body;
  };
  const Case cases[] = {{std::nullopt, "rejected by human"}, {"", ""}, {"wrong tone", "wrong tone"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = propose_reply("acme", "s" + std::to_string(++n));
    auto r = proposals::reject_proposal(store, desk, "acme", id, c.reason, at);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"rejected", true}}));
    const json receipt = of_type("action_receipt").back();
    EXPECT_EQ(receipt["body"], c.body);
    EXPECT_EQ(receipt["status"], "rejected");
    EXPECT_EQ(receipt["approval_receipt_id"], "reject-" + hashing::fnv1a64_hex(id + "|2026-03-01T09:15:00Z"));
    EXPECT_EQ(receipt["title"], "rejected: send_reply");
    auto again = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "proposal not found or already resolved");
  }
  EXPECT_TRUE(peer.entries("data").empty());
  // The store's refusal is passed on and nothing is resolved.
  const std::string id = propose_reply("acme", "held");
  hold_node_file("acme");
  auto held = proposals::reject_proposal(store, desk, "acme", id, std::nullopt, at);
  release_node_file("acme");
  ASSERT_FALSE(held);
  EXPECT_TRUE(proposals::find_pending(*store.read_all(), "acme", id));
}

TEST_F(ProposalsTest, TwoApprovesAtOnceSendOneMail) {
  for (int round = 0; round < 3; ++round) {
    const std::string id = propose_reply("acme", "race " + std::to_string(round));
    std::latch go(2);
    std::vector<std::expected<json, std::string>> got(2, std::unexpected(std::string()));
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
          go.arrive_and_wait();
          got[i] = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
        });
    }
    const int ok = (got[0] ? 1 : 0) + (got[1] ? 1 : 0);
    EXPECT_EQ(ok, 1);
    for (const auto& g : got) {
      if (g) continue;
      EXPECT_TRUE(g.error() == "proposal approval already in progress" ||
                  g.error() == "proposal not found or already resolved")
          << g.error();
    }
    EXPECT_EQ(peer.entries("data").size(), static_cast<std::size_t>(round + 1));
  }
  EXPECT_EQ(of_type("action_receipt").size(), 3u);
}

TEST_F(ProposalsTest, AnApprovalRunningRefusesASecondDecision) {
  const std::string id = propose_reply();
  std::atomic<bool> inside{false}, leave{false};
  proposals::DecideOptions slow = at;
  slow.before_receipt = [&] {
    inside = true;
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::jthread first([&] { EXPECT_TRUE(proposals::approve_proposal(store, ledger, desk, "acme", id, slow)); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
  auto reject = proposals::reject_proposal(store, desk, "acme", id, "no", at);
  leave = true;
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "proposal approval already in progress");
  ASSERT_FALSE(reject);
  EXPECT_EQ(reject.error(), "proposal approval already in progress");
  EXPECT_EQ(peer.entries("data").size(), 1u);
  const auto receipts = of_type("action_receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["status"], "executed");
}

TEST_F(ProposalsTest, AnUnrecordedReceiptIsRetriedWithoutRunningTheActionAgain) {
  for (const bool by_reject : {false, true}) {
    SCOPED_TRACE(by_reject ? "retried by a rejection" : "retried by an approval");
    const std::string id = propose_reply("acme", by_reject ? "r" : "a");
    const std::size_t mails = peer.entries("data").size();
    proposals::DecideOptions held = at;
    held.before_receipt = [&] { hold_node_file("acme"); };
    auto first = proposals::approve_proposal(store, ledger, desk, "acme", id, held);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("executed, but the receipt was not recorded: ")) << first.error();
    EXPECT_GT(first.error().size(), std::string("executed, but the receipt was not recorded: ").size());
    EXPECT_EQ(peer.entries("data").size(), mails + 1);
    EXPECT_TRUE(proposals::find_pending(*store.read_all(), "acme", id));

    // Still held: the retry fails the same way and sends nothing.
    auto still = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
    ASSERT_FALSE(still);
    EXPECT_TRUE(still.error().starts_with("executed, but the receipt was not recorded: "));
    release_node_file("acme");

    auto retried = by_reject ? proposals::reject_proposal(store, desk, "acme", id, std::nullopt, at)
                             : proposals::approve_proposal(store, ledger, desk, "acme", id, at);
    if (by_reject) {
      ASSERT_FALSE(retried);
      EXPECT_EQ(retried.error(), "proposal not found or already resolved");
    } else {
      ASSERT_TRUE(retried) << retried.error();
      EXPECT_EQ((*retried)["executed"], true);
      EXPECT_TRUE((*retried)["receipt_id"].get<std::string>().starts_with("approval-"));
    }
    EXPECT_EQ(peer.entries("data").size(), mails + 1) << "the mail left once";
    EXPECT_FALSE(proposals::find_pending(*store.read_all(), "acme", id));
    const json receipt = of_type("action_receipt").back();
    EXPECT_EQ(receipt["status"], "executed");
    EXPECT_EQ(receipt["evidence"]["proposal_id"], id);
    auto after = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "proposal not found or already resolved");
  }
}

TEST_F(ProposalsTest, AReplyWhoseRecordFailedAfterItLeftIsNotSentAgain) {
  const std::string id = propose_reply();
  hold_node_file("acme");  // from before the send: the reply's own "change" node fails too
  auto first = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("executed, but the receipt was not recorded: ")) << first.error();
  EXPECT_EQ(peer.entries("data").size(), 1u);
  release_node_file("acme");
  auto retried = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["result"]["sent"], true);
  EXPECT_TRUE((*retried)["result"]["record_error"].get<std::string>().starts_with("remember sent reply: "));
  EXPECT_EQ(peer.entries("data").size(), 1u);
  EXPECT_EQ(proposals::list_proposals(store, "acme"), json::array());
}

TEST_F(ProposalsTest, ActionsRefuseReceiptsTheLedgerDidNotMint) {
  connector::ReplyRequest r{"acme", "dana@customer.example", std::nullopt, "Re: refund", "Done.", std::nullopt,
                            "approval-0123456789abcdef", std::nullopt};
  auto sent = connector::send_reply(store, ledger, r);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "approval receipt approval-0123456789abcdef is not valid for this action");
  auto added = calendar::calendar_quick_add(ledger, "Lunch", std::string("approval-0123456789abcdef"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "approval receipt approval-0123456789abcdef is not valid for this action");
  // A receipt minted for the reply does not add an event.
  const std::string minted = ledger.mint(
      "send_reply", "acme", proposals::send_reply_payload("dana@customer.example", "", "Re: refund", "Done.", ""));
  EXPECT_FALSE(calendar::calendar_quick_add(ledger, "Lunch", minted));
  EXPECT_TRUE(peer.entries("auth").empty());
  EXPECT_TRUE(peer.entries("data").empty());
  EXPECT_TRUE(store.read_all()->empty());
}

// --- The approvals journal: what a restart finds ----------------------------------------------

// The first run is the fixture's; `restart()` gives a fresh store and desk on the same home, as
// the program started again would have. `freeze(point)` copies the journal and the graph when
// the approval reaches `point`, and `thaw()` puts them back: the disk a SIGKILL there leaves.
class ApprovalJournalTest : public ProposalsTest {
 protected:
  fs::path journal_file() { return paths_app_dir() / "approvals.jsonl"; }
  static fs::path paths_app_dir() { return fs::path(std::getenv("HOME")) / ".local" / "share" / "VeskelAI"; }
  fs::path frozen = home.path() / "frozen";
  std::optional<capture::GraphStore> later_store;
  std::unique_ptr<proposals::DecisionDesk> later_desk;
  std::vector<std::string> asked;                     // Message-IDs the sent mail was asked about
  std::expected<bool, std::string> sent_answer = false;  // what the sent mail says

  proposals::DecideOptions freeze(const std::string& point) {
    proposals::DecideOptions o = at;
    o.at_point = [this, point](std::string_view p) {
      if (p != point) return;
      fs::remove_all(frozen);
      fs::create_directories(frozen);
      if (fs::exists(journal_file())) fs::copy_file(journal_file(), frozen / "approvals.jsonl");
      if (fs::exists(home.path() / "graph")) fs::copy(home.path() / "graph", frozen / "graph", fs::copy_options::recursive);
      // Killed before the intent, nothing would have left: the relay goes away for this run.
      if (p == "before_intent") {
        auto relay = smtp_send::settings();
        relay.port = 9;
        smtp_send::set_settings(relay);
      }
    };
    return o;
  }
  void thaw() {
    auto relay = smtp_send::settings();
    relay.port = peer.port();
    smtp_send::set_settings(relay);
    fs::remove(journal_file());
    if (fs::exists(frozen / "approvals.jsonl")) fs::copy_file(frozen / "approvals.jsonl", journal_file());
    fs::remove_all(home.path() / "graph");
    if (fs::exists(frozen / "graph")) fs::copy(frozen / "graph", home.path() / "graph", fs::copy_options::recursive);
  }
  void restart() {
    later_store.reset();
    later_store.emplace([this] {
      capture::GraphStoreOptions o;
      o.root = home.path() / "graph";
      o.lock_wait = std::chrono::milliseconds(300);
      return o;
    }());
    later_desk = std::make_unique<proposals::DecisionDesk>(
        journal_file(), [this](const std::string& id) -> std::expected<bool, std::string> {
          asked.push_back(id);
          return sent_answer;
        });
  }
  std::vector<json> journal() {
    std::vector<json> out;
    std::ifstream in(journal_file());
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line, nullptr, false); j.is_object()) out.push_back(std::move(j));
    return out;
  }
  std::vector<std::string> message_ids() {
    std::vector<std::string> out;
    for (const auto& d : peer.entries("data")) out.push_back(d["headers"]["Message-ID"]);
    return out;
  }
  // The reply approved and "killed" right after its intent, the mail gone meanwhile.
  std::string sent_but_unrecorded(const std::string& subject = "Re: refund") {
    const std::string id = propose_reply("acme", subject);
    EXPECT_TRUE(proposals::approve_proposal(store, ledger, desk, "acme", id, freeze("after_intent")));
    thaw();
    restart();
    return id;
  }
};

TEST_F(ApprovalJournalTest, TheIntentNamesTheMessageIdTheMailLeavesWith) {
  const std::string id = propose_reply();
  auto approved = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
  ASSERT_TRUE(approved) << approved.error();
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["stage"], "intent");
  EXPECT_EQ(lines[0]["proposal_id"], id);
  EXPECT_EQ(lines[0]["approval_receipt_id"], (*approved)["receipt_id"]);
  EXPECT_EQ(lines[1]["stage"], "executed");
  EXPECT_EQ(message_ids(), (std::vector<std::string>{lines[0]["message_id"]}));
  const std::string mid = lines[0]["message_id"];
  EXPECT_TRUE(mid.starts_with("<") && mid.ends_with("@x.example>")) << mid;
}

TEST_F(ApprovalJournalTest, AfterACrashMidWayTheReplyReadsOutcomeUnknown) {
  const std::string id = sent_but_unrecorded();
  ASSERT_EQ(peer.entries("data").size(), 1u);
  const json listed = proposals::list_proposals(*later_store, *later_desk, "acme");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["outcome"], "unknown");
  const std::string mid = listed[0]["intent"]["message_id"];
  EXPECT_EQ(message_ids(), (std::vector<std::string>{mid}));
  EXPECT_EQ(asked, (std::vector<std::string>{mid})) << "the listing asked the sent mail";
  // Listed again: the sent mail is asked once a run.
  (void)proposals::list_proposals(*later_store, *later_desk, "acme");
  EXPECT_EQ(asked.size(), 1u);
  // The plain listing without the journal still shows it pending: callers must use the desk.
  EXPECT_EQ(proposals::list_proposals(*later_store, "acme").size(), 1u);

  // An approval asks again and refuses, a mark without an intent is refused elsewhere.
  auto refused = proposals::approve_proposal(*later_store, ledger, *later_desk, "acme", id, at);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), proposals::kOutcomeUnknown);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(peer.entries("data").size(), 1u);

  // The sent mail cannot be asked: still the user's decision.
  sent_answer = std::unexpected(std::string("imap connect: refused"));
  EXPECT_EQ(proposals::approve_proposal(*later_store, ledger, *later_desk, "acme", id, at).error(),
            proposals::kOutcomeUnknown);

  // The user sends again: a second mail with a Message-ID of its own, then resolved.
  proposals::DecideOptions again = at;
  again.send_again = true;
  auto sent = proposals::approve_proposal(*later_store, ledger, *later_desk, "acme", id, again);
  ASSERT_TRUE(sent) << sent.error();
  const auto ids = message_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(proposals::list_proposals(*later_store, *later_desk, "acme"), json::array());
  EXPECT_EQ(proposals::approve_proposal(*later_store, ledger, *later_desk, "acme", id, again).error(),
            "proposal not found or already resolved");
}

TEST_F(ApprovalJournalTest, EachWayOfSettlingAnUnknownOutcomeSendsNothingMore) {
  enum class Way { FoundInSentMail, MarkedByTheUser, Rejected };
  for (const Way way : {Way::FoundInSentMail, Way::MarkedByTheUser, Way::Rejected}) {
    SCOPED_TRACE(static_cast<int>(way));
    const std::size_t before = peer.entries("data").size();
    const std::string id = sent_but_unrecorded("way " + std::to_string(static_cast<int>(way)));
    sent_answer = way == Way::FoundInSentMail;
    json listed = proposals::list_proposals(*later_store, *later_desk, "acme");
    if (way == Way::FoundInSentMail) {
      EXPECT_EQ(listed, json::array()) << "settled by the listing's lookup";
    } else {
      ASSERT_EQ(listed.size(), 1u);
      if (way == Way::MarkedByTheUser) {
        auto marked = proposals::mark_proposal_done(*later_store, *later_desk, "acme", id, at);
        ASSERT_TRUE(marked) << marked.error();
        EXPECT_EQ((*marked)["result"]["settled_by"], "user");
        std::string intended;
        for (const auto& line : journal())
          if (line["stage"] == "intent" && line["proposal_id"] == id) intended = line["approval_receipt_id"];
        EXPECT_EQ((*marked)["receipt_id"], intended) << "the receipt of the attempt that ran";
      } else {
        ASSERT_TRUE(proposals::reject_proposal(*later_store, *later_desk, "acme", id, "it went", at));
      }
    }
    const auto receipts = [&] {
      std::vector<json> out;
      const auto all = later_store->read_all();
      for (const auto& n : *all)
        if (n.value("node_type", "") == "action_receipt" && n["evidence"]["proposal_id"] == id) out.push_back(n);
      return out;
    }();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0]["status"], way == Way::Rejected ? "rejected" : "executed");
    // A reply settled as sent gets the record its sender never wrote; a rejected one none.
    std::size_t changes = 0;
    const auto all = later_store->read_all();
    for (const auto& n : *all)
      changes += n.value("node_type", "") == "change" &&
                         n.value("title", "") == "Replied: way " + std::to_string(static_cast<int>(way))
                     ? 1
                     : 0;
    EXPECT_EQ(changes, way == Way::Rejected ? 0u : 1u);
    // Another restart finds nothing open.
    restart();
    EXPECT_EQ(proposals::list_proposals(*later_store, *later_desk, "acme"), json::array());
    EXPECT_EQ(proposals::approve_proposal(*later_store, ledger, *later_desk, "acme", id, at).error(),
              "proposal not found or already resolved");
    EXPECT_EQ(peer.entries("data").size(), before + 1);
  }
}

TEST_F(ApprovalJournalTest, WhatARestartFindsAtEachOtherPoint) {
  // Killed before its intent: nothing left, nothing journaled; pending.
  {
    const std::string id = propose_reply("acme", "before");
    EXPECT_FALSE(proposals::approve_proposal(store, ledger, desk, "acme", id, freeze("before_intent")));
    thaw();
    restart();
    const json listed = proposals::list_proposals(*later_store, *later_desk, "acme");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("outcome"));
    EXPECT_TRUE(asked.empty());
    ASSERT_TRUE(proposals::approve_proposal(*later_store, ledger, *later_desk, "acme", id, at));
    EXPECT_EQ(proposals::list_proposals(*later_store, *later_desk, "acme"), json::array());
  }
  // Killed after its outcome, before the receipt: the restart writes the receipt once.
  {
    const std::string id = propose_reply("acme", "after");
    ASSERT_TRUE(proposals::approve_proposal(store, ledger, desk, "acme", id, freeze("after_outcome")));
    thaw();
    restart();
    EXPECT_EQ(proposals::list_proposals(*later_store, *later_desk, "acme"), json::array());
    restart();
    EXPECT_EQ(proposals::list_proposals(*later_store, *later_desk, "acme"), json::array());
    std::size_t receipts = 0;
    const auto all = later_store->read_all();
    for (const auto& n : *all)
      receipts += n.value("node_type", "") == "action_receipt" && n["evidence"]["proposal_id"] == id ? 1 : 0;
    EXPECT_EQ(receipts, 1u);
    EXPECT_EQ(proposals::reject_proposal(*later_store, *later_desk, "acme", id, std::nullopt, at).error(),
              "proposal not found or already resolved");
  }
  EXPECT_EQ(peer.entries("data").size(), 2u);
}

TEST_F(ApprovalJournalTest, ACutIntentOrAFailedSendLeavesTheProposalPending) {
  // A crash while the intent line was being written: the line is cut short and nothing left.
  const std::string cut = propose_reply("acme", "cut");
  EXPECT_FALSE(proposals::approve_proposal(store, ledger, desk, "acme", cut, freeze("before_intent")));
  thaw();
  {
    std::ofstream(journal_file(), std::ios::app) << R"({"action_kind":"send_reply","key":")";
  }
  // A send the server refused (a wrong password): the journal says it failed.
  const std::string refused = propose_reply("acme", "refused");
  {
    test_support::ScopedEnv wrong{"GMAIL_APP_PASSWORD", "wrongwrongwrongw"};
    auto r = proposals::approve_proposal(store, ledger, desk, "acme", refused, at);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("smtp send: ")) << r.error();
  }
  EXPECT_EQ(journal().back()["stage"], "failed");
  restart();
  const json listed = proposals::list_proposals(*later_store, *later_desk, "acme");
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  for (const auto& p : listed) EXPECT_FALSE(p.contains("outcome")) << p.dump();
  EXPECT_EQ(proposals::mark_proposal_done(*later_store, *later_desk, "acme", refused, at).error(),
            "the outcome of this proposal is not unknown");
  // The next intent is appended after the cut line, on a line of its own.
  ASSERT_TRUE(proposals::approve_proposal(*later_store, ledger, *later_desk, "acme", cut, at));
  ASSERT_TRUE(proposals::approve_proposal(*later_store, ledger, *later_desk, "acme", refused, at));
  restart();
  EXPECT_EQ(proposals::list_proposals(*later_store, *later_desk, "acme"), json::array());
  EXPECT_EQ(peer.entries("data").size(), 2u);
}

TEST_F(ApprovalJournalTest, AnApprovalStillRunningIsNotListedAsUnknown) {
  const std::string id = propose_reply();
  std::atomic<bool> inside{false}, leave{false};
  proposals::DecideOptions slow = at;
  slow.at_point = [&](std::string_view p) {
    if (p != "after_intent") return;
    inside = true;
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::jthread first([&] { EXPECT_TRUE(proposals::approve_proposal(store, ledger, desk, "acme", id, slow)); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const json listed = proposals::list_proposals(store, desk, "acme");
  leave = true;
  first.join();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].contains("outcome")) << listed.dump();
}

TEST_F(ApprovalJournalTest, AJournalThatCannotBeWrittenStopsTheActionBeforeItLeaves) {
  const std::string id = propose_reply();
  fs::create_directories(journal_file());  // a folder where the journal should be
  auto r = proposals::approve_proposal(store, ledger, desk, "acme", id, at);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("approvals journal ")) << r.error();
  EXPECT_TRUE(peer.entries("data").empty());
  EXPECT_EQ(proposals::list_proposals(store, desk, "acme").size(), 1u);
}

// The relay takes the whole message and its final answer never comes in time: the mail may
// have gone, so the reply is neither pending nor sent.
TEST(ApprovalAfterALostAnswer, TheReplyReadsOutcomeUnknownInTheSameRun) {
  test_support::TempHome home;
  // The time-out must come after the whole message has gone, on a loaded machine too, and
  // before the relay's final answer.
  test_support::mail::SmtpPeer slow{home.path(), "me@x.example", "abcdefghijklmnop", std::chrono::seconds(60)};
  test_support::ScopedEnv account{"GMAIL_ADDRESS", "me@x.example"};
  test_support::ScopedEnv password{"GMAIL_APP_PASSWORD", "abcdefghijklmnop"};
  test_support::ScopedEnv relay{"SMTP_HOST", "localhost"};
  keychain::install(std::make_shared<keychain::MemoryKeychain>());
  const smtp_send::Settings saved = smtp_send::settings();
  auto s = saved;
  s.port = slow.port();
  s.ca_file = slow.ca_file().string();
  s.timeout = std::chrono::seconds(10);
  smtp_send::set_settings(s);
  capture::GraphStore store{[&] {
    capture::GraphStoreOptions o;
    o.root = home.path() / "graph";
    return o;
  }()};
  ReceiptLedger ledger;
  proposals::DecisionDesk desk(home.path() / "approvals.jsonl", [](const std::string&) { return false; });
  auto proposed = proposals::propose_send_reply(store, "acme", "dana@customer.example", "Re: slow", "Done.",
                                                std::nullopt, std::nullopt);
  ASSERT_TRUE(proposed);
  const std::string id = (*proposed)["proposal_id"];
  auto r = proposals::approve_proposal(store, ledger, desk, "acme", id);
  smtp_send::set_settings(saved);
  keychain::install(nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("smtp send: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(smtp_send::kMayHaveGone)) << r.error();
  EXPECT_EQ(slow.entries("data").size(), 1u);
  const json listed = proposals::list_proposals(store, desk, "acme");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["outcome"], "unknown");
  EXPECT_EQ(proposals::approve_proposal(store, ledger, desk, "acme", id).error(), proposals::kOutcomeUnknown);
  EXPECT_EQ(slow.entries("data").size(), 1u);
}

}  // namespace
}  // namespace proposals_test
