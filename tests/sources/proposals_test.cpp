// The approval receipt ledger and the canonical payload both of its sides compare.
#include "sources/proposals.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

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

}  // namespace
