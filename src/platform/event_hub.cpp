#include "platform/event_hub.hpp"

#include <algorithm>

#include "logging.hpp"

namespace platform {

EventHub::EventHub(std::size_t max_queued_bytes) : max_queued_bytes_(max_queued_bytes) {}

std::optional<std::string> EventHub::Subscriber::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  if (queue_.empty()) return std::string();
  std::string block = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= block.size();
  return block;
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto sub = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  if (closed_) sub->closed_ = true;
  else subscribers_.push_back(sub);
  return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

std::string EventHub::format_block(std::string_view name, const nlohmann::json& payload) {
  std::string block = "event: ";
  block.append(name);
  block += "\ndata: ";
  // Compact JSON never holds a raw line break, so the block cannot be split or forged.
  block += payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  block += "\n\n";
  return block;
}

void EventHub::emit(std::string_view name, const nlohmann::json& payload) {
  const std::string block = format_block(name, payload);
  std::lock_guard lock(mutex_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    auto& sub = **it;
    bool drop = false;
    {
      std::lock_guard sub_lock(sub.mutex_);
      if (sub.queued_bytes_ + block.size() > max_queued_bytes_) {
        sub.closed_ = true;
        drop = true;
      } else {
        sub.queue_.push_back(block);
        sub.queued_bytes_ += block.size();
      }
    }
    sub.ready_.notify_one();
    if (drop) {
      logging::event(logging::Level::Warn, "corvane_lib::shell",
                     "event listener fell behind; its stream is closed",
                     {{"event", std::string(name)}});
      it = subscribers_.erase(it);
    } else {
      ++it;
    }
  }
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& sub : subscribers_) {
    {
      std::lock_guard sub_lock(sub->mutex_);
      sub->closed_ = true;
    }
    sub->ready_.notify_all();
  }
  subscribers_.clear();
}

std::size_t EventHub::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace platform
