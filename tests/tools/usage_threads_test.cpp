// The scan's helper readers: every piece of work done once, the helpers yielding to threads that
// wake (batch policy), and the calling thread left as it was.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tools/usage_scan.hpp"

namespace usage_threads_test {
namespace {

int own_policy() {
  int policy = -1;
  sched_param param{};
  ::pthread_getschedparam(::pthread_self(), &policy, &param);
  return policy;
}

TEST(UsageReaderThreads, HelpersRunAsBatchThreadsAndTheCallerKeepsItsPolicy) {
  const int before = own_policy();
  const auto caller = std::this_thread::get_id();
  constexpr std::size_t kWork = 400;
  std::vector<std::atomic<int>> done(kWork);
  std::mutex seen_mutex;
  std::set<std::thread::id> helpers;
  std::set<int> helper_policies;
  usage::parallel_for(kWork, 4, [&](std::size_t i) {
    done[i].fetch_add(1);
    // Long enough that the helpers, not only the caller, take part.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (std::this_thread::get_id() == caller) return;
    std::lock_guard lock(seen_mutex);
    helpers.insert(std::this_thread::get_id());
    helper_policies.insert(own_policy());
  });
  for (std::size_t i = 0; i < kWork; ++i) EXPECT_EQ(done[i].load(), 1) << i;
  ASSERT_FALSE(helpers.empty());
  EXPECT_LE(helpers.size(), 3u);
  EXPECT_EQ(helper_policies, std::set<int>{SCHED_BATCH});
  EXPECT_EQ(own_policy(), before);
}

TEST(UsageReaderThreads, BoundedByTheLimitAndAtLeastOne) {
  const std::size_t n = usage::reader_threads();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, usage::kReaderThreads);
}

}  // namespace
}  // namespace usage_threads_test
