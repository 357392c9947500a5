/*
 * Counts the bytes each lane has in flight and holds a producer back while its lane is full.
 * acquire waits, books the bytes under the lane's name and returns a Ticket; destroying or
 * overwriting that ticket calls release, which subtracts the bytes and wakes the waiters. One
 * mutex guards the map, and a lane without an entry counts as idle.
 */
#include "platform/lane_credit.hpp"

#include <algorithm>

#include "platform/paced_wait.hpp"

namespace platform {

LaneCredit::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::move(other.owner_)), lane_(std::move(other.lane_)), bytes_(other.bytes_) {
  other.owner_.reset();
}

LaneCredit::Ticket& LaneCredit::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The claim held so far goes back first, because the next lines overwrite the lane and size it
    // needs.
    if (owner_) owner_->release(lane_, bytes_);
    owner_ = std::move(other.owner_);
    lane_ = std::move(other.lane_);
    bytes_ = other.bytes_;
    other.owner_.reset();
  }
  return *this;
}

LaneCredit::Ticket::~Ticket() {
  if (owner_) owner_->release(lane_, bytes_);
}

std::shared_ptr<LaneCredit> LaneCredit::create(std::size_t limit,
                                               std::chrono::milliseconds stall_limit) {
  std::shared_ptr<LaneCredit> c(new LaneCredit(limit, stall_limit));
  // Kept weak, as a shared self-reference would never let the object die; each ticket takes a
  // shared one from it.
  c->self_ = c;
  return c;
}

LaneCredit::Ticket LaneCredit::acquire(std::string_view lane, std::size_t bytes,
                                       const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  // Looked up afresh after every wake: a lane that empties meanwhile is erased.
  const auto has_room = [&] {
    auto it = lanes_.find(lane);
    // With a limit of 100 and 80 in flight, 20 more fit but 30 wait; an idle lane takes even 500.
    return it == lanes_.end() || it->second.bytes + bytes <= limit_;
  };
  // asked only while the lane has bytes in flight, so it is there
  const auto last_release = [&] { return lanes_.find(lane)->second.last_release; };
  wait_for_room(lock, room_, has_room, stop, last_release, stall_limit_);
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) it = lanes_.emplace(std::string(lane), Lane{}).first;
  it->second.bytes += bytes;
  return Ticket(self_.lock(), it->first, bytes);
}

void LaneCredit::release(const std::string& lane, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) return;
    // The min keeps the unsigned count from wrapping below zero.
    it->second.bytes -= std::min(bytes, it->second.bytes);
    it->second.last_release = std::chrono::steady_clock::now();
    // A lane with nothing in flight is forgotten, so closed panes leave nothing behind.
    if (it->second.bytes == 0) lanes_.erase(it);
  }
  room_.notify_all();
}

std::size_t LaneCredit::in_flight(std::string_view lane) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(lane);
  return it == lanes_.end() ? 0 : it->second.bytes;
}

}  // namespace platform
