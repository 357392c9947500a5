// How back-end events are grouped on their way into the web view: one batch with the page at a
// time, every pane with output waiting gets into each batch, and nothing is reordered in a way
// the page could see.
#include "platform/window_batch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace window_batch_test {
namespace {

using platform::EventBatcher;
using platform::LaneCredit;

// The events of a batch, in order: "<lane>:<n>" as the tests name them ("<name>" for others).
std::vector<std::string> calls(const std::string& json_text) {
  std::vector<std::string> out;
  for (const auto& e : nlohmann::json::parse(json_text)) {
    const auto& payload = e.at(1);
    if (e.at(0) == "pty-output")
      out.push_back(payload.at("id").get<std::string>() + ":" + std::to_string(payload.at("n").get<int>()));
    else
      out.push_back(e.at(0).get<std::string>());
  }
  return out;
}

int next_of(const std::vector<std::string>& got, const std::string& lane) {
  return static_cast<int>(std::count_if(got.begin(), got.end(), [&](const std::string& c) {
    return c.starts_with(lane + ":");
  }));
}

std::string args(const std::string& lane, int n, std::size_t pad = 0) {
  return "\"pty-output\", {\"id\":\"" + lane + "\",\"n\":" + std::to_string(n) +
         (pad ? ",\"pad\":\"" + std::string(pad, 'x') + "\"" : std::string()) + "}";
}

TEST(WindowBatch, OneDeliveryAtATimeUntilTheQueueIsEmpty) {
  EventBatcher b;
  EXPECT_TRUE(b.push(args("a", 1), "a"));   // starts a delivery
  EXPECT_FALSE(b.push(args("a", 2), "a"));  // joins it
  auto first = b.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(calls(first->json), (std::vector<std::string>{"a:1", "a:2"}));
  EXPECT_FALSE(b.push(args("a", 3), "a"));  // still under way: the page has the batch
  auto second = b.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(calls(second->json), (std::vector<std::string>{"a:3"}));
  EXPECT_FALSE(b.take());                  // over
  EXPECT_TRUE(b.push(args("a", 4), "a"));   // a new one
}

TEST(WindowBatch, AQuietPaneGetsIntoTheNextBatchPastOthersBacklog) {
  // A small batch so the backlog spans many of them.
  EventBatcher b(64 * 1024);
  for (int i = 0; i < 100; ++i)
    for (const char* lane : {"s1", "s2", "s3"}) b.push(args(lane, i, 4000), lane);
  b.push(args("typed", 0), "typed");  // the echo, queued last
  auto batch = b.take();
  ASSERT_TRUE(batch);
  const auto got = calls(batch->json);
  EXPECT_NE(std::find(got.begin(), got.end(), "typed:0"), got.end());
  EXPECT_LT(batch->json.size(), 80u * 1024);  // the share holds: not the whole backlog
  // Every pane moved on, each from its own start and in its own order.
  for (const char* lane : {"s1", "s2", "s3"}) {
    int next = 0;
    for (const auto& c : got)
      if (c.starts_with(std::string(lane) + ":")) {
        EXPECT_EQ(c, std::string(lane) + ":" + std::to_string(next++));
      }
    EXPECT_GT(next, 0) << lane;
  }
  // Draining it all gives every event once, each pane in order.
  std::map<std::string, int> seen{{"s1", next_of(got, "s1")}, {"s2", next_of(got, "s2")},
                                  {"s3", next_of(got, "s3")}};
  while (auto more = b.take())
    for (const auto& c : calls(more->json)) {
      const std::string lane = c.substr(0, c.find(':'));
      EXPECT_EQ(c, lane + ":" + std::to_string(seen[lane]++));
    }
  for (const auto& [lane, n] : seen) EXPECT_EQ(n, 100) << lane;
}

TEST(WindowBatch, AnEventWithoutAPaneKeepsItsPlace) {
  EventBatcher b(16 * 1024);
  for (int i = 0; i < 10; ++i) b.push(args("p", i, 4000), "p");
  b.push(R"("session-hook", "after p")", "");
  b.push(args("q", 0), "q");  // after the hook event: waits for it
  std::vector<std::string> order;
  while (auto batch = b.take())
    for (auto& c : calls(batch->json)) order.push_back(std::move(c));
  ASSERT_EQ(order.size(), 12u);
  EXPECT_EQ(order[10], "session-hook");
  EXPECT_EQ(order[11], "q:0");
}

TEST(WindowBatch, CreditGoesBackWithTheBatchOrWhenDropped) {
  auto credit = LaneCredit::create(1 << 20, std::chrono::seconds(30));
  EventBatcher b;
  b.push(args("a", 1), "a", credit->acquire("a", 1000, {}));
  b.push(args("a", 2), "a", credit->acquire("a", 1000, {}));
  EXPECT_EQ(credit->in_flight("a"), 2000u);
  {
    auto batch = b.take();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->credits.size(), 2u);
    EXPECT_EQ(credit->in_flight("a"), 2000u);  // with the page until it has run the batch
  }
  EXPECT_EQ(credit->in_flight("a"), 0u);
  b.push(args("a", 3), "a", credit->acquire("a", 500, {}));
  EXPECT_EQ(b.drop_all(), 1u);
  EXPECT_EQ(credit->in_flight("a"), 0u);
  EXPECT_EQ(b.queued(), 0u);
  EXPECT_TRUE(b.push(args("a", 4), "a"));  // a drop ends the delivery
}

TEST(WindowBatch, TheBatchIsOneJsonArrayOfNameAndPayload) {
  EventBatcher b;
  b.push(args("a", 1), "a");
  b.push(R"("work:new", {"x":1})", "");
  auto batch = b.take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events, 2u);
  EXPECT_EQ(batch->json, R"([["pty-output", {"id":"a","n":1}],["work:new", {"x":1}]])");
  EXPECT_EQ(batch->taken, 0);
}

TEST(WindowBatch, WithStampsTheBatchSaysWhenItLeftAndEachEventWasQueued) {
  EventBatcher b(platform::kWindowBatchBytes, true);
  const double before = std::chrono::duration<double, std::milli>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  b.push(args("a", 1), "a");
  b.push(args("b", 1), "b");
  auto batch = b.take();
  ASSERT_TRUE(batch);
  EXPECT_EQ(calls(batch->json), (std::vector<std::string>{"a:1", "b:1"}));
  const auto events = nlohmann::json::parse(batch->json);
  for (const auto& e : events) {
    ASSERT_EQ(e.size(), 3u) << e;
    EXPECT_GE(e.at(2).get<double>(), before - 1);
    EXPECT_LE(e.at(2).get<double>(), batch->taken);
  }
  EXPECT_GE(batch->taken, before - 1);
}

}  // namespace
}  // namespace window_batch_test
