#include "platform/event_hub.hpp"

#include <algorithm>

#include "support/logging.hpp"

namespace platform {

EventHub::EventHub(EventHubLimits limits) : limits_(limits) {}

EventHub::Subscriber::Lane* EventHub::Subscriber::lane(std::string_view key) {
  for (auto& l : lanes_)
    if (l.key == key) return &l;
  return nullptr;
}

void EventHub::Subscriber::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
}

std::optional<std::string> EventHub::Subscriber::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [&] { return closed_ || !lanes_.empty(); });
  if (closed_) return std::nullopt;
  if (lanes_.empty()) return std::string();
  if (turn_ >= lanes_.size()) turn_ = 0;
  Lane& l = lanes_[turn_];
  std::string block = std::move(l.blocks.front());
  l.blocks.pop_front();
  l.bytes -= block.size();
  queued_bytes_ -= block.size();
  // An emptied lane leaves the ring; the next lane moves into this turn's place.
  if (l.blocks.empty()) lanes_.erase(lanes_.begin() + static_cast<std::ptrdiff_t>(turn_));
  else ++turn_;
  last_taken_ = std::chrono::steady_clock::now();
  lock.unlock();
  room_.notify_all();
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
  {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscriber);
  }
  subscriber->close();  // releases a paced writer waiting for this page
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

std::vector<std::shared_ptr<EventHub::Subscriber>> EventHub::snapshot() {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  return subscribers_;
}

void EventHub::drop(const std::shared_ptr<Subscriber>& subscriber, std::string_view name,
                    const char* why) {
  logging::event(logging::Level::Warn, "corvane_lib::shell", why, {{"event", std::string(name)}});
  unsubscribe(subscriber);
}

void EventHub::emit(std::string_view name, const nlohmann::json& payload) {
  deliver(name, payload, {}, nullptr);
}

void EventHub::emit_paced(std::string_view name, const nlohmann::json& payload,
                          std::string_view lane, const std::function<bool()>& stop) {
  deliver(name, payload, lane, &stop);
}

void EventHub::deliver(std::string_view name, const nlohmann::json& payload,
                       std::string_view lane, const std::function<bool()>* stop) {
  const std::string block = format_block(name, payload);
  // The hub's own lock is never held while a writer waits, so pages come and go meanwhile.
  for (const auto& sub : snapshot()) {
    std::unique_lock lock(sub->mutex_);
    if (sub->closed_) continue;
    if (stop != nullptr) {
      const auto has_room = [&] {
        const Subscriber::Lane* l = sub->lane(lane);
        // An empty lane always takes a block, so one larger than the limit still goes out.
        return sub->closed_ || l == nullptr || l->bytes + block.size() <= limits_.lane_bytes;
      };
      const auto waited = wait_for_room(lock, sub->room_, has_room, *stop,
                                        [&] { return sub->last_taken_; }, limits_.stall_limit);
      if (waited == RoomWait::Stalled) {
        lock.unlock();
        drop(sub, name, "event listener took nothing for too long; its stream is closed");
        continue;
      }
      if (sub->closed_) continue;
    }
    if (sub->queued_bytes_ + block.size() > limits_.max_queued_bytes) {
      lock.unlock();
      drop(sub, name, "event listener fell behind; its stream is closed");
      continue;
    }
    Subscriber::Lane* l = sub->lane(lane);
    if (l == nullptr) {
      sub->lanes_.push_back(Subscriber::Lane{std::string(lane), {}, 0});
      l = &sub->lanes_.back();
    }
    l->blocks.push_back(block);
    l->bytes += block.size();
    sub->queued_bytes_ += block.size();
    lock.unlock();
    sub->ready_.notify_one();
  }
}

void EventHub::close() {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    subs.swap(subscribers_);
  }
  for (auto& sub : subs) sub->close();
}

std::size_t EventHub::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace platform
