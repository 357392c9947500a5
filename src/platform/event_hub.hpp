// Fans back-end events out to every listening page. Each page's queue is split into lanes (one
// per paced stream, one for everything else) that are sent in turn, so a pane streaming output
// never holds up another pane's echo or a hook event. A paced stream waits while its lane is
// full; a page that takes nothing for `stall_limit`, or whose whole queue overflows, is cut off
// (its stream ends and the page reconnects) rather than letting memory grow without end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    struct Lane {
      std::string key;  // "" for events that are not paced
      std::deque<std::string> blocks;
      std::size_t bytes = 0;
    };
    Lane* lane(std::string_view key);  // with `mutex_` held; nullptr when it has none queued
    void close();

    std::mutex mutex_;
    std::condition_variable ready_;  // a block was queued, or the subscriber closed
    std::condition_variable room_;   // a block was taken, or the subscriber closed
    std::vector<Lane> lanes_;        // only lanes with blocks queued
    std::size_t turn_ = 0;           // the lane whose block goes next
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
