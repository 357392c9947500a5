#include "platform/invoke_order.hpp"

namespace platform {

InvokeOrder::InvokeOrder(std::chrono::milliseconds gap_timeout) : gap_timeout_(gap_timeout) {}

void InvokeOrder::drain(Page& page) {
  for (auto it = page.waiting.begin(); it != page.waiting.end() && it->first == page.next;
       it = page.waiting.erase(it)) {
    (*it->second)();
    ++page.next;
  }
}

void InvokeOrder::forget_idle(std::chrono::steady_clock::time_point now) {
  if (now - last_sweep_ < std::chrono::minutes(1)) return;
  last_sweep_ = now;
  std::erase_if(pages_, [&](const auto& entry) {
    return entry.second.waiting.empty() && now - entry.second.last_used > std::chrono::minutes(30);
  });
}

void InvokeOrder::submit(const std::string& page_id, std::uint64_t seq,
                         const std::function<void()>& deliver) {
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  forget_idle(now);
  Page& page = pages_[page_id];
  page.last_used = now;
  if (seq < page.next) {
    // A number already passed (a retry, or a page that restarted its count): no order to keep.
    deliver();
    return;
  }
  if (seq == page.next) {
    deliver();
    ++page.next;
    drain(page);
    delivered_.notify_all();
    return;
  }
  if (!page.waiting.emplace(seq, &deliver).second) {
    deliver();  // the same number twice: the first keeps its place, this one goes now
    return;
  }
  const auto deadline = now + gap_timeout_;
  auto is_delivered = [&] {
    auto p = pages_.find(page_id);
    return p == pages_.end() || !p->second.waiting.contains(seq) ||
           p->second.waiting.at(seq) != &deliver;
  };
  if (!delivered_.wait_until(lock, deadline, is_delivered)) {
    // The gap did not fill in time: skip to the lowest waiting number and go on from there.
    Page& p = pages_[page_id];
    while (!is_delivered()) {
      p.next = p.waiting.begin()->first;
      drain(p);
    }
    delivered_.notify_all();
  }
}

}  // namespace platform
