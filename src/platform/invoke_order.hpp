// Keeps one page's invocations in the order the page made them. Requests travel over several
// connections and may arrive out of order; each carries the page's id and a sequence number
// 1, 2, …, and is handed on only after every lower number of that page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform {

class InvokeOrder {
 public:
  // How long a request waits for a missing lower number (a request the page never sent, or
  // lost) before the gap is skipped.
  explicit InvokeOrder(std::chrono::milliseconds gap_timeout = std::chrono::milliseconds(3000));

  // Calls `deliver` once it is this request's turn, possibly on another request's thread, and
  // returns only after it was called. `deliver` must be quick (it only enqueues).
  void submit(const std::string& page, std::uint64_t seq, const std::function<void()>& deliver);

 private:
  struct Page {
    std::uint64_t next = 1;
    std::map<std::uint64_t, const std::function<void()>*> waiting;
    std::chrono::steady_clock::time_point last_used;
  };
  void drain(Page& page);  // delivers waiting requests from `next` on; caller holds mutex_
  void forget_idle(std::chrono::steady_clock::time_point now);

  std::chrono::milliseconds gap_timeout_;
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::unordered_map<std::string, Page> pages_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

}  // namespace platform
