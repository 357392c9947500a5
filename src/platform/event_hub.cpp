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

namespace {

// One pane's output as the event the page reads: {"data": ..., "id": ...}, as `format_block`
// writes a pty-output payload.
std::string output_block(std::string_view name, const std::string& pane, std::string_view data) {
  return EventHub::format_block(name, nlohmann::json{{"id", pane}, {"data", data}});
}

}  // namespace

bool EventHub::Subscriber::ready(const Lane& l, std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::time_point& due) const {
  const bool typing = typed_at_ && now - *typed_at_ < limits_.typing_window;
  if (!typing || l.key.empty() || l.key == typed_lane_ || l.flush ||
      l.bytes >= limits_.settle_bytes)
    return true;
  const auto at = l.items.front().queued + limits_.settle;
  if (at <= now) return true;
  due = std::min(due, at);
  return false;
}

std::optional<std::string> EventHub::Subscriber::next(std::chrono::milliseconds wait) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  const auto deadline = clock::now() + wait;
  std::size_t pick = 0;
  for (;;) {
    if (closed_) return std::nullopt;
    const auto now = clock::now();
    // The least sent of the lanes that may go is first; between equals, the one with less
    // waiting (an echo, not bulk).
    auto due = deadline;
    pick = lanes_.size();  // none yet
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      const Lane& a = lanes_[i];
      if (!ready(a, now, due)) continue;
      if (pick == lanes_.size() || a.sent < lanes_[pick].sent ||
          (a.sent == lanes_[pick].sent && a.bytes < lanes_[pick].bytes))
        pick = i;
    }
    if (pick < lanes_.size()) break;
    if (now >= deadline) return std::string();
    // Woken by a new block, the subscriber closing, or the first settled lane's time.
    ready_.wait_until(lock, due);
  }
  Lane& l = lanes_[pick];
  level_ = l.sent;
  std::string block;
  std::size_t taken = 0;
  // A pane's text is formatted after the lock is let go: with many panes streaming, writers
  // of every pane (the one typed into among them) would otherwise wait out each formatting.
  std::optional<std::string> pane;
  std::string name;
  Item& front = l.items.front();
  taken = front.size;
  block = std::move(front.block);
  if (front.pane) {
    pane = std::move(front.pane);
    name = std::move(front.name);
  }
  l.items.pop_front();
  if (pane) {
    // Pieces of the same pane and event join while they fit; order within the lane holds.
    while (!l.items.empty() && l.items.front().pane == pane && l.items.front().name == name &&
           block.size() + l.items.front().block.size() <= limits_.merge_bytes) {
      block += l.items.front().block;
      taken += l.items.front().size;
      l.items.pop_front();
    }
  }
  l.bytes -= taken;
  l.sent += taken;
  queued_bytes_ -= taken;
  if (l.items.empty()) lanes_.erase(lanes_.begin() + static_cast<std::ptrdiff_t>(pick));
  last_taken_ = std::chrono::steady_clock::now();
  lock.unlock();
  room_.notify_all();
  // One stream reads one subscriber, so nothing taken after this can be sent before it.
  if (pane) return output_block(name, *pane, block);
  return block;
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
  auto sub = std::make_shared<Subscriber>();
  sub->limits_ = limits_;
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
  // A paced pane's output is kept as its text, to be joined with its neighbours when taken.
  Subscriber::Item item;
  const auto id = payload.find("id");
  const auto data = payload.find("data");
  if (!lane.empty() && payload.is_object() && payload.size() == 2 && id != payload.end() &&
      id->is_string() && data != payload.end() && data->is_string()) {
    item.pane = id->get<std::string>();
    item.name = std::string(name);
    item.block = data->get<std::string>();
    // the event's frame around the text: "event: ", the name, "data: ", the keys and quotes
    item.size = item.block.size() + name.size() + item.pane->size() + 40;
  } else {
    item.block = format_block(name, payload);
    item.size = item.block.size();
  }
  item.queued = std::chrono::steady_clock::now();
  const std::size_t size = item.size;
  // A plain event naming a pane (its closing line) is not to overtake that pane's output.
  std::string flushes;
  if (lane.empty() && payload.is_object() && id != payload.end() && id->is_string())
    flushes = id->get<std::string>();
  // The hub's own lock is never held while a writer waits, so pages come and go meanwhile.
  const auto subs = snapshot();
  for (std::size_t at = 0; at < subs.size(); ++at) {
    const auto& sub = subs[at];
    // The copy for a page is made before its lock is taken; the last page gets the item itself.
    Subscriber::Item mine = at + 1 < subs.size() ? item : std::move(item);
    std::unique_lock lock(sub->mutex_);
    if (sub->closed_) continue;
    if (stop != nullptr) {
      const auto has_room = [&] {
        const Subscriber::Lane* l = sub->lane(lane);
        // An empty lane always takes a block, so one larger than the limit still goes out.
        return sub->closed_ || l == nullptr || l->bytes + size <= limits_.lane_bytes;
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
    if (sub->queued_bytes_ + size > limits_.max_queued_bytes) {
      lock.unlock();
      drop(sub, name, "event listener fell behind; its stream is closed");
      continue;
    }
    if (!flushes.empty())
      if (Subscriber::Lane* pane_lane = sub->lane(flushes)) pane_lane->flush = true;
    Subscriber::Lane* l = sub->lane(lane);
    if (l == nullptr) {
      // Back after being empty: level with the least sent, neither ahead of it nor owed.
      sub->lanes_.push_back(Subscriber::Lane{std::string(lane), {}, 0, sub->level_, false});
      l = &sub->lanes_.back();
    }
    l->items.push_back(std::move(mine));
    l->bytes += size;
    sub->queued_bytes_ += size;
    lock.unlock();
    sub->ready_.notify_one();
  }
}

void EventHub::typed_into(std::string_view lane) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& sub : snapshot()) {
    {
      std::lock_guard lock(sub->mutex_);
      sub->typed_lane_ = std::string(lane);
      sub->typed_at_ = now;
    }
    // a stream waiting on this lane's output settling takes it now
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
