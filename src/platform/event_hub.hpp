// Fans back-end events out to every listening page. A page that falls too far behind is cut
// off (its stream ends and the page reconnects) rather than letting its queue grow without end.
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

#include "events.hpp"

namespace platform {

class EventHub final : public events::Emitter {
 public:
  class Subscriber {
   public:
    // The next event as a server-sent-events block, or an empty string after `wait` passed
    // without one; nothing once the subscriber is closed (hub closing, or overflow).
    std::optional<std::string> next(std::chrono::milliseconds wait);

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool closed_ = false;
  };

  explicit EventHub(std::size_t max_queued_bytes = 16 * 1024 * 1024);

  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  void emit(std::string_view name, const nlohmann::json& payload) override;
  void close();  // ends every stream
  std::size_t subscriber_count();

  // "event: <name>\ndata: <compact json>\n\n"
  static std::string format_block(std::string_view name, const nlohmann::json& payload);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::size_t max_queued_bytes_;
  bool closed_ = false;
};

}  // namespace platform
