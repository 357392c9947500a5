// How the producer of a paced stream (one pane's output) waits for its consumer, the same in
// both shells: until there is room, until the producer is told to stop, or until the consumer
// has given nothing back for too long.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace platform {

// A pane's output a page has not yet taken before that pane's reader waits, and how long a
// page may take nothing before it is no longer waited for.
inline constexpr std::size_t kPacedLaneBytes = 512 * 1024;
inline constexpr std::chrono::milliseconds kPacedStallLimit{30'000};

enum class RoomWait { Room, Stopped, Stalled };

// With `lock` held (the mutex `room` is signalled under): waits until `has_room()`, `stop()`
// (an empty one never stops), or until `stall_limit` has passed since the later of this call
// and `last_progress()`. All three are asked again after every wake; `stop` at least every
// 20 ms, as nothing signals it.
template <class HasRoom, class LastProgress>
RoomWait wait_for_room(std::unique_lock<std::mutex>& lock, std::condition_variable& room,
                       HasRoom has_room, const std::function<bool()>& stop,
                       LastProgress last_progress, std::chrono::milliseconds stall_limit) {
  constexpr std::chrono::milliseconds kStopPoll{20};
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (has_room()) return RoomWait::Room;
    if (stop && stop()) return RoomWait::Stopped;
    if (std::chrono::steady_clock::now() - std::max(started, last_progress()) > stall_limit)
      return RoomWait::Stalled;
    room.wait_for(lock, kStopPoll);
  }
}

}  // namespace platform
