// Reply memory nodes in a real graph store.
#include "sources/reply_memory.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "graph/capture.hpp"
#include "sources/stamped_ids.hpp"
#include "support/temp_home.hpp"

namespace reply_memory_test {
namespace {

using nlohmann::json;

class ReplyMemoryTest : public ::testing::Test {
 protected:
  json only_node() {
    const auto nodes = *store.read_all();
    EXPECT_EQ(nodes.size(), 1u);
    return nodes.empty() ? json() : nodes[0];
  }
  test_support::TempHome home;
  capture::GraphStore store;
};

std::string repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST_F(ReplyMemoryTest, DraftNode) {
  auto r = reply_memory::remember_reply_draft(store, "acme", "acme/imap:x/m1", "refund",
                                              repeat("환", 200), "dana@x.example", repeat("b", 1000));
  ASSERT_TRUE(r) << r.error();
  const json n = only_node();
  EXPECT_EQ((*r)["node_id"], n["node_id"]);
  const std::string at = n["created_at"];
  EXPECT_EQ(n["node_id"], "acme/draft/" + stamped_ids::stamp(at));
  EXPECT_EQ(n["node_type"], "action");
  EXPECT_EQ(n["action_kind"], "reply_draft");
  EXPECT_EQ(n["provenance"], "inferred");
  EXPECT_EQ(n["domain"], "support");
  EXPECT_EQ(n["title"], "답장 초안: " + repeat("환", 140));
  EXPECT_EQ(n["body"], "To dana@x.example:\n\n" + repeat("b", 800));
  EXPECT_EQ(n["evidence"], (json{{"drafted_at", at}, {"in_reply_to", "acme/imap:x/m1"},
                                 {"intent", "refund"}, {"source", "agent"}}));
  EXPECT_EQ(stamped_ids::stamp("2025-03-01T09:15:00.5Z"), "2025-03-01T09-15-00-5Z");
}

TEST_F(ReplyMemoryTest, ApprovalNodeAndRequiredArguments) {
  auto r = reply_memory::remember_reply_approval(store, "acme", "acme/draft/x", " approval-1 ",
                                                 "dana@x.example", "Re: refund");
  ASSERT_TRUE(r) << r.error();
  const json n = only_node();
  EXPECT_EQ(n["node_type"], "approval");
  EXPECT_EQ(n["provenance"], "confirmed");
  EXPECT_EQ(n["body"], "dana@x.example 에게 발송 승인됨");
  EXPECT_EQ(n["title"], "발송 승인: Re: refund");
  EXPECT_EQ(n["evidence"]["approval_receipt_id"], " approval-1 ");
  EXPECT_EQ(n["evidence"]["draft_node_id"], "acme/draft/x");

  EXPECT_EQ(reply_memory::remember_reply_draft(store, "acme", "", "", "", "", " \n").error(),
            "startup_id and body are required");
  EXPECT_TRUE(reply_memory::remember_reply_draft(store, "acme", "", "", "", "", "body"))
      << "empty to, subject, intent and source are fine";
  EXPECT_EQ(reply_memory::remember_reply_approval(store, " ", "d", "a", "", "").error(),
            "startup_id and approval_receipt_id are required");
  EXPECT_EQ(reply_memory::remember_reply_approval(store, "acme", "d", "  ", "", "").error(),
            "startup_id and approval_receipt_id are required");
  EXPECT_EQ(reply_memory::remember_reply_correction(store, "acme", "i", "d", "").error(),
            "startup_id and final_body are required");
  EXPECT_EQ(reply_memory::remember_reply_draft(store, "../x", "", "", "", "", "b").error().rfind(
                "remember draft: ", 0),
            0u);
}

TEST_F(ReplyMemoryTest, CorrectionMarksEditsAfterTrimming) {
  struct Case {
    const char* draft;
    const char* final_body;
    bool edited;
  } cases[] = {
      {"Thanks, Dana.", "  Thanks, Dana.\n", false},
      {"Thanks, Dana.", "thanks, Dana.", true},
      {"", "Sent as written", true},
  };
  for (const auto& c : cases) {
    test_support::TempHome fresh;
    capture::GraphStore s;
    auto r = reply_memory::remember_reply_correction(s, "acme", "refund", c.draft, c.final_body);
    ASSERT_TRUE(r) << r.error();
    const json n = (*s.read_all())[0];
    EXPECT_EQ(n["node_type"], "learning");
    EXPECT_EQ(n["evidence"]["edited"], c.edited) << c.final_body;
    EXPECT_EQ(n["title"], std::string("교정 캡처: refund 답장 ") + (c.edited ? "수정 후 발송" : "그대로 발송"));
    EXPECT_EQ(n["body"], std::string("intent=refund\nedited=") + (c.edited ? "true" : "false") +
                             "\n--- AI 초안 ---\n" + c.draft + "\n--- 보낸 최종 ---\n" + c.final_body);
  }
}

TEST_F(ReplyMemoryTest, CallsWithinOneSecondAllKeepTheirNode) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(6);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      auto r = reply_memory::remember_reply_draft(store, "acme", "", "", "s", "t", "body " + std::to_string(i));
      ASSERT_TRUE(r) << r.error();
      ids[i] = (*r)["node_id"];
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 6u);
  EXPECT_EQ(store.read_all()->size(), 6u);
  std::set<std::string> bodies;
  for (const auto& n : *store.read_all()) bodies.insert(n["body"]);
  EXPECT_EQ(bodies.size(), 6u);
}

}  // namespace
}  // namespace reply_memory_test
