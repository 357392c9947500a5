// Fans back-end events out to every listening page. Each page's queue is split into lanes (one
// per paced stream, one for everything else). The lane that has had the fewest bytes sent goes
// next, and a lane that comes back after being empty starts level with the least sent, so a
// quiet pane's echo or a hook event goes ahead of the bulk that streaming panes have queued.
// A lane's queued output of one pane leaves as one event (up to `merge_bytes`): a page that
// falls behind gets fewer, larger writes instead of more events. For a short while after the
// user types into a pane, the other panes' output gathers for `settle` before it leaves (taking
// an event costs a page far more than its bytes do); the typed pane and plain events never wait
// for it. A paced stream waits while its
// lane is full; a page that takes nothing for `stall_limit`, or whose whole queue overflows, is
// cut off (its stream ends and the page reconnects) rather than letting memory grow without end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/events.hpp"
#include "platform/paced_wait.hpp"

namespace platform {

struct EventHubLimits {
  std::size_t max_queued_bytes = 16 * 1024 * 1024;  // per page, all lanes
  std::size_t lane_bytes = kPacedLaneBytes;         // per paced lane before its writer waits
  // a page taking nothing this long is cut off
  std::chrono::milliseconds stall_limit = kPacedStallLimit;
  // queued output of one pane joined into one event, at most this much text
  std::size_t merge_bytes = 64 * 1024;
  // after a key, for `typing_window`: how long the other panes' output gathers at most, and
  // how much of it goes out at once without waiting that long
  std::chrono::milliseconds settle{50};
  std::size_t settle_bytes = 32 * 1024;
  std::chrono::milliseconds typing_window{2000};
};

class EventHub final : public events::Emitter {
 public:
  class Subscriber {
   public:
    // The next event as a server-sent-events block, or an empty string after `wait` passed
    // without one; nothing once the subscriber is closed (hub closing, or overflow).
    std::optional<std::string> next(std::chrono::milliseconds wait);

   private:
    friend class EventHub;
    // A formatted block, or (with `pane` set) a piece of one pane's output still to be
    // formatted, so that neighbouring pieces can leave as one event.
    struct Item {
      std::string block;
      std::optional<std::string> pane;
      std::string name;  // with `pane`: the event's name
      std::size_t size = 0;  // what it counts against the queue: about its formatted size
      std::chrono::steady_clock::time_point queued;
    };
    struct Lane {
      std::string key;  // "" for events that are not paced
      std::deque<Item> items;
      std::size_t bytes = 0;
      std::uint64_t sent = 0;  // bytes taken from this lane, on the page's common scale
      bool flush = false;      // a plain event of its pane came: its output goes without settling
    };
    Lane* lane(std::string_view key);  // with `mutex_` held; nullptr when it has none queued
    // With `mutex_` held: whether `l` may go now; if not, `due` is lowered to when it may.
    bool ready(const Lane& l, std::chrono::steady_clock::time_point now,
               std::chrono::steady_clock::time_point& due) const;
    void close();

    std::mutex mutex_;
    std::condition_variable ready_;  // a block was queued, or the subscriber closed
    std::condition_variable room_;   // a block was taken, or the subscriber closed
    std::vector<Lane> lanes_;        // only lanes with items queued
    std::uint64_t level_ = 0;        // the least `sent` when a block was last taken
    EventHubLimits limits_;
    std::string typed_lane_;
    std::optional<std::chrono::steady_clock::time_point> typed_at_;
    std::size_t queued_bytes_ = 0;
    std::chrono::steady_clock::time_point last_taken_ = std::chrono::steady_clock::now();
    bool closed_ = false;
  };

  explicit EventHub(EventHubLimits limits = {});

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  void emit(std::string_view name, const nlohmann::json& payload) override;
  void emit_paced(std::string_view name, const nlohmann::json& payload, std::string_view lane,
                  const std::function<bool()>& stop) override;
  void typed_into(std::string_view lane) override;
  void close();  // ends every stream
  std::size_t subscriber_count();

  // "event: <name>\ndata: <compact json>\n\n"
  static std::string format_block(std::string_view name, const nlohmann::json& payload);

 private:
  void deliver(std::string_view name, const nlohmann::json& payload, std::string_view lane,
               const std::function<bool()>* stop);
  std::vector<std::shared_ptr<Subscriber>> snapshot();
  void drop(const std::shared_ptr<Subscriber>& subscriber, std::string_view name,
            const char* why);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  EventHubLimits limits_;
  bool closed_ = false;
};

}  // namespace platform
