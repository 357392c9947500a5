// Bytes in flight per lane (one pane's output) between a producer thread and a consumer that
// reports back when it is done with them, such as scripts handed to the web view. `acquire`
// waits while a lane already has `limit` in flight, so a program that floods its pane is slowed
// to what the page takes instead of the queue growing without end. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

class LaneCredit {
 public:
  // A claim on a lane's credit, given back when it is destroyed (exactly once, whatever path
  // the bytes took). Move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class LaneCredit;
    Ticket(std::shared_ptr<LaneCredit> owner, std::string lane, std::size_t bytes)
        : owner_(std::move(owner)), lane_(std::move(lane)), bytes_(bytes) {}
    std::shared_ptr<LaneCredit> owner_;
    std::string lane_;
    std::size_t bytes_ = 0;
  };

  // `stall_limit`: a lane whose consumer gives nothing back for this long is not waited for any
  // more (a page that never completes must not stop the program's pane readers for good).
  static std::shared_ptr<LaneCredit> create(std::size_t limit,
                                            std::chrono::milliseconds stall_limit);

  // Waits until the lane has room for `bytes` (an idle lane always has), `stop` answers true,
  // or the stall limit passes; then takes the credit either way.
  Ticket acquire(std::string_view lane, std::size_t bytes, const std::function<bool()>& stop);

  std::size_t in_flight(std::string_view lane);

 private:
  LaneCredit(std::size_t limit, std::chrono::milliseconds stall_limit)
      : limit_(limit), stall_limit_(stall_limit) {}
  void release(const std::string& lane, std::size_t bytes);

  struct Lane {
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point last_release{};
  };
  std::weak_ptr<LaneCredit> self_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::map<std::string, Lane, std::less<>> lanes_;
  const std::size_t limit_;
  const std::chrono::milliseconds stall_limit_;
};

}  // namespace platform
