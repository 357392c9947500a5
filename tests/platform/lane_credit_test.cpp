// Credit per lane between a producer and a consumer that reports back: a flooding lane waits,
// other lanes do not, and every way out of a wait leaves the credit consistent.
#include "platform/lane_credit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace lane_credit_test {
namespace {

using namespace std::chrono_literals;
using platform::LaneCredit;

const std::function<bool()> kNever = [] { return false; };

TEST(LaneCredit, AFullLaneWaitsUntilTheConsumerGivesBack) {
  auto credit = LaneCredit::create(100, 10s);
  std::vector<LaneCredit::Ticket> held;
  held.push_back(credit->acquire("a", 60, kNever));
  // An idle lane takes a block larger than the limit, and other lanes are not held up.
  auto other = credit->acquire("b", 500, kNever);
  EXPECT_EQ(credit->in_flight("b"), 500u);

  std::atomic<bool> got = false;
  std::thread producer([&] {
    auto t = credit->acquire("a", 60, kNever);
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  held.clear();  // the consumer is done with the first block
  producer.join();
  EXPECT_TRUE(got.load());
  // Every ticket gone: the lane has nothing in flight.
  EXPECT_EQ(credit->in_flight("a"), 0u);
}

TEST(LaneCredit, AWaitEndsOnStopOrStallAndStillTakesTheCredit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
    bool stop;
  };
  // The stall limit well past the look below, which must find the producer still waiting.
  for (const Case c : {Case{"stop", 10s, true}, Case{"stall", 2s, false}}) {
    SCOPED_TRACE(c.name);
    auto credit = LaneCredit::create(100, c.stall);
    auto first = credit->acquire("a", 90, kNever);
    std::atomic<bool> stop = false;
    std::atomic<bool> got = false;
    LaneCredit::Ticket second;
    std::thread producer([&] {
      second = credit->acquire("a", 90, [&] { return stop.load(); });
      got = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    if (c.stop) stop = true;
    producer.join();
    EXPECT_EQ(credit->in_flight("a"), 180u);
    second = LaneCredit::Ticket();
    EXPECT_EQ(credit->in_flight("a"), 90u);
  }
}

TEST(LaneCredit, ATicketOutlivingItsCreditIsHarmless) {
  LaneCredit::Ticket t;
  std::weak_ptr<LaneCredit> seen;
  {
    auto credit = LaneCredit::create(10, 1s);
    seen = credit;
    t = credit->acquire("a", 5, kNever);
  }
  // The last handle to the credit is gone; the ticket keeps it alive for its give-back.
  auto alive = seen.lock();
  ASSERT_NE(alive, nullptr);
  auto other = alive->acquire("a", 3, kNever);
  EXPECT_EQ(alive->in_flight("a"), 8u);
  t = LaneCredit::Ticket();  // gives back its own bytes
  EXPECT_EQ(alive->in_flight("a"), 3u);
  t = LaneCredit::Ticket();  // and never a second time
  EXPECT_EQ(alive->in_flight("a"), 3u);
  other = LaneCredit::Ticket();
  EXPECT_EQ(alive->in_flight("a"), 0u);
  // Nothing keeps the credit alive any more: no ticket, and no cycle through itself.
  alive.reset();
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace lane_credit_test
