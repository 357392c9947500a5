// The event hub's lanes and pacing: a streaming pane slows to what the page takes, never loses
// output, never holds up another pane or a plain event, gathers its output while the user types
// elsewhere, and a page that takes nothing is cut off.
#include "platform/event_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace event_hub_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::EventHub;
using platform::EventHubLimits;

const std::function<bool()> kNever = [] { return false; };

json output(const std::string& pane, const std::string& data) {
  return json{{"id", pane}, {"data", data}};
}

// The "data" text of an event block, or the event name for other events.
std::string payload_of(const std::string& block) {
  const auto at = block.find("data: ");
  const auto j = json::parse(block.substr(at + 6));
  return j.contains("data") ? j["data"].get<std::string>() : j.dump();
}

std::vector<std::string> take(EventHub::Subscriber& sub, std::size_t n) {
  std::vector<std::string> got;
  while (got.size() < n) {
    auto b = sub.next(10s);
    if (!b || b->empty()) break;
    got.push_back(payload_of(*b));
  }
  return got;
}

TEST(EventHub, LanesAreSentInTurn) {
  EventHub hub(EventHubLimits{.merge_bytes = 0});  // one piece per event, to see the turns
  auto sub = hub.subscribe();
  for (const char* d : {"a1", "a2", "a3"}) hub.emit_paced("pty-output", output("A", d), "A", kNever);
  hub.emit_paced("pty-output", output("B", "b1"), "B", kNever);
  hub.emit("session-hook", json{{"data", "h1"}});
  hub.emit_paced("pty-output", output("B", "b2"), "B", kNever);
  // Within a lane the order holds; across lanes a busy pane cannot hold the others back.
  const auto got = take(*sub, 6);
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> a, b;
  for (const auto& g : got)
    if (g[0] != 'h') (g[0] == 'a' ? a : b).push_back(g);
  EXPECT_EQ(a, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(b, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_LT(std::find(got.begin(), got.end(), "h1") - got.begin(), 3);
  EXPECT_EQ(sub->next(10ms), std::string());  // nothing left
}

TEST(EventHub, AQuietPaneGoesAheadOfQueuedBulk) {
  // Two panes have streamed for a while and each has a backlog; then a third pane echoes one key,
  // and the first pane too after its own backlog. The quiet pane's key is the very next event.
  EventHub hub(EventHubLimits{.merge_bytes = 0});
  auto sub = hub.subscribe();
  const std::string bulk(4000, 'x');
  for (int i = 0; i < 50; ++i) {
    hub.emit_paced("pty-output", output("A", bulk), "A", kNever);
    hub.emit_paced("pty-output", output("B", bulk), "B", kNever);
  }
  take(*sub, 30);
  hub.emit_paced("pty-output", output("K", "k"), "K", kNever);
  EXPECT_EQ(take(*sub, 1), std::vector<std::string>{"k"});
  // Having been sent so little, it stays ahead while it types, as does a hook event; the bulk
  // lanes still share what is left.
  for (const std::string key : {"e", "y"}) {
    hub.emit_paced("pty-output", output("K", key), "K", kNever);
    hub.emit("session-hook", json{{"data", "hook-" + key}});
    auto got = take(*sub, 2);
    std::vector<std::string> want{key, "hook-" + key};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  std::size_t a = 0, b = 0;
  for (const auto& g : take(*sub, 70)) (g == bulk ? a : b) += 1;
  EXPECT_EQ(a, 70u);
  EXPECT_EQ(sub->next(10ms), std::string());
}

TEST(EventHub, OnePanesQueuedPiecesLeaveAsOneEvent) {
  EventHub hub(EventHubLimits{.merge_bytes = 10});
  auto sub = hub.subscribe();
  // Joined in order while they fit; never across panes or with another event's payload.
  for (const char* d : {"ab", "cd", "ef", "ghijk", "l"}) hub.emit_paced("pty-output", output("A", d), "A", kNever);
  hub.emit_paced("pty-output", output("B", "12"), "B", kNever);
  hub.emit_paced("pty-output", output("B", "34"), "B", kNever);
  std::vector<std::string> a, b;
  for (auto g : take(*sub, 3)) (g[0] >= 'a' ? a : b).push_back(g);
  EXPECT_EQ(a, (std::vector<std::string>{"abcdef", "ghijkl"}));
  EXPECT_EQ(b, std::vector<std::string>{"1234"});
  // The joined event names its pane, as each piece did.
  hub.emit_paced("pty-output", output("C", "x\"y"), "C", kNever);
  hub.emit_paced("pty-output", output("C", "\u00e9\n"), "C", kNever);
  auto block = sub->next(10s);
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->starts_with("event: pty-output\ndata: "));
  EXPECT_TRUE(block->ends_with("\n\n"));
  EXPECT_EQ(json::parse(block->substr(block->find("data: ") + 6)),
            (json{{"id", "C"}, {"data", "x\"y\u00e9\n"}}));
}

TEST(EventHub, AfterAKeyOtherPanesGatherWhileTheTypedPaneGoesAtOnce) {
  using clock = std::chrono::steady_clock;
  EventHub hub(EventHubLimits{.settle = 400ms, .settle_bytes = 1000, .typing_window = 1000ms});
  auto sub = hub.subscribe();
  // Nobody typing: a pane's output goes as it comes.
  hub.emit_paced("pty-output", output("A", "before"), "A", kNever);
  EXPECT_EQ(take(*sub, 1), std::vector<std::string>{"before"});

  hub.typed_into("K");
  const auto t0 = clock::now();
  hub.emit_paced("pty-output", output("A", "a1"), "A", kNever);
  std::this_thread::sleep_for(20ms);
  hub.emit_paced("pty-output", output("A", "a2"), "A", kNever);
  hub.emit_paced("pty-output", output("K", "k"), "K", kNever);
  // The typed pane's echo is next, and the stream does not wait on the gathering pane for it.
  EXPECT_EQ(take(*sub, 1), std::vector<std::string>{"k"});
  EXPECT_LT(clock::now() - t0, 250ms);
  // Waiting out a heartbeat leaves the gathering output where it is.
  EXPECT_EQ(sub->next(10ms), std::string());
  // Then the other pane's output leaves as one event once it has gathered.
  EXPECT_EQ(take(*sub, 1), std::vector<std::string>{"a1a2"});
  EXPECT_GE(clock::now() - t0, 380ms);

  struct Case {
    const char* name;
    std::function<void()> then;  // after B's output is queued
    std::vector<std::string> want;
  };
  const std::string lots(1200, 'x');
  const Case cases[] = {
      {"enough of it", [&] { hub.emit_paced("pty-output", output("B", lots), "B", kNever); },
       {"b" + lots}},
      {"its pane's plain event", [&] { hub.emit("pty-output", output("B", "closed")); },
       {"b", "closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.typed_into("K");
    hub.emit_paced("pty-output", output("B", "b"), "B", kNever);
    c.then();
    const auto t1 = clock::now();
    auto got = take(*sub, c.want.size());
    EXPECT_LT(clock::now() - t1, 250ms) << "B's output should not have waited";
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  // Once typing has stopped for the window, output goes as it comes again.
  std::this_thread::sleep_for(1050ms);
  const auto t2 = clock::now();
  hub.emit_paced("pty-output", output("A", "after"), "A", kNever);
  EXPECT_EQ(take(*sub, 1), std::vector<std::string>{"after"});
  EXPECT_LT(clock::now() - t2, 250ms);
}

TEST(EventHub, AFullLaneWaitsForThePageAndLosesNothing) {
  EventHub hub(EventHubLimits{.max_queued_bytes = 1 << 20, .lane_bytes = 400, .stall_limit = 10s, .merge_bytes = 0});
  auto sub = hub.subscribe();
  constexpr int kBlocks = 60;
  std::atomic<int> sent = 0;
  std::thread writer([&] {
    for (int i = 0; i < kBlocks; ++i) {
      hub.emit_paced("pty-output", output("A", "chunk-" + std::to_string(i)), "A", kNever);
      ++sent;
    }
  });
  // With nobody reading, the writer stops once the lane is full: once it has started, it is
  // given the time to run past that if it would.
  ASSERT_TRUE(test_support::eventually([&] { return sent.load() > 0; }));
  std::this_thread::sleep_for(200ms);
  const int before = sent.load();
  EXPECT_LT(before, 20);
  // Meanwhile another pane and plain events still go straight through.
  const auto t0 = std::chrono::steady_clock::now();
  hub.emit_paced("pty-output", output("B", "echo"), "B", kNever);
  hub.emit("session-hook", json{{"data", "hook"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);

  std::vector<std::string> got;
  while (got.size() < kBlocks + 2) {
    auto b = sub->next(10s);
    ASSERT_TRUE(b && !b->empty()) << "after " << got.size() << " blocks";
    got.push_back(payload_of(*b));
  }
  writer.join();
  std::vector<std::string> lane_a;
  for (const auto& g : got)
    if (g.starts_with("chunk-")) lane_a.push_back(g);
  ASSERT_EQ(lane_a.size(), static_cast<std::size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(lane_a[i], "chunk-" + std::to_string(i));
  // The other pane's echo was not queued behind the backlog.
  const auto echo = std::find(got.begin(), got.end(), "echo") - got.begin();
  EXPECT_LT(echo, 4);
}

TEST(EventHub, AWaitingWriterIsReleased) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stall_limit;
    bool stop;          // the writer's own stop condition turns true
    bool unsubscribe;   // the page goes away
    bool cut_off;       // the subscriber ends up closed
  };
  for (const Case c : {Case{"stop condition", 10s, true, false, false},
                       Case{"page gone", 10s, false, true, true},
                       // the limit well past the look below, which must find the writer waiting
                       Case{"page takes nothing", 2s, false, false, true}}) {
    SCOPED_TRACE(c.name);
    EventHub hub(EventHubLimits{.max_queued_bytes = 1 << 20, .lane_bytes = 100, .stall_limit = c.stall_limit, .merge_bytes = 0});
    auto sub = hub.subscribe();
    std::atomic<bool> stop = false;
    const std::function<bool()> stopped = [&] { return stop.load(); };
    hub.emit_paced("pty-output", output("A", std::string(80, 'x')), "A", stopped);
    std::atomic<bool> returned = false;
    std::thread writer([&] {
      hub.emit_paced("pty-output", output("A", std::string(80, 'y')), "A", stopped);
      returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load()) << "the writer should wait for room";
    if (c.stop) stop = true;
    if (c.unsubscribe) hub.unsubscribe(sub);
    writer.join();
    EXPECT_TRUE(returned.load());
    if (c.cut_off) {
      EXPECT_EQ(sub->next(10ms), std::nullopt);
      EXPECT_EQ(hub.subscriber_count(), 0u);
    } else {
      // Released by its stop condition, the writer's output is still delivered.
      EXPECT_EQ(take(*sub, 2), (std::vector<std::string>{std::string(80, 'x'), std::string(80, 'y')}));
    }
  }
}

TEST(EventHub, AnOverflowingPageIsCutOff) {
  EventHub hub(EventHubLimits{.max_queued_bytes = 1000, .lane_bytes = 100, .stall_limit = 10s});
  auto slow = hub.subscribe();
  for (int i = 0; i < 40; ++i) hub.emit("session-hook", json{{"data", std::string(50, 'h')}});
  EXPECT_EQ(slow->next(10ms), std::nullopt);
  // A page that comes back afterwards gets what follows.
  auto fresh = hub.subscribe();
  hub.emit("session-hook", json{{"data", "after"}});
  EXPECT_EQ(take(*fresh, 1), std::vector<std::string>{"after"});
}

TEST(EventHub, ClosingEndsEveryStreamAndWaitingWriter) {
  EventHub hub(EventHubLimits{.max_queued_bytes = 1 << 20, .lane_bytes = 10, .stall_limit = 10s});
  auto sub = hub.subscribe();
  hub.emit_paced("pty-output", output("A", "first"), "A", kNever);
  std::thread writer([&] { hub.emit_paced("pty-output", output("A", "second"), "A", kNever); });
  std::this_thread::sleep_for(50ms);
  hub.close();
  writer.join();
  EXPECT_EQ(sub->next(10ms), std::nullopt);
  EXPECT_EQ(hub.subscribe()->next(10ms), std::nullopt);
}

}  // namespace
}  // namespace event_hub_test
