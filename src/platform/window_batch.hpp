// Back-end events on their way into the web view, a batch at a time. Each call into the web
// view is a task on the page's one main thread, run in the order given; one script per
// event let eight streaming panes queue megabytes of scripts ahead of the typed pane's echo,
// and a page busy drawing worked through them for seconds. Here at most one batch is with the
// page at a time, the rest wait on this side, and each batch gives every pane with output
// waiting a share of its bytes, so a pane with a few bytes (an echo) is always in the next one.
//
// Order: one pane's events keep their order; an event without a pane (`lane` empty) waits for
// everything queued before it, and nothing queued after it overtakes it. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/lane_credit.hpp"

namespace platform {

// The page's share of one batch: bytes of event arguments, all panes together.
inline constexpr std::size_t kWindowBatchBytes = 256 * 1024;

class EventBatcher {
 public:
  // `json`: the batch's events as one JSON array of `[name, payload]` (with stamps, `[name,
  // payload, queued]`), handed to the page as a string and parsed there: a script with the
  // events written into it cost the page a compile per batch, every string literal of it
  // interned, and some 40 MB more of the web process's memory while eight panes streamed.
  struct Batch {
    std::string json;
    double taken = 0;  // with stamps: when the batch left, in ms since the epoch
    std::vector<LaneCredit::Ticket> credits;  // given back once the page has run the batch
    std::size_t events = 0;
  };

  // `stamps`: the page is told when the batch left and when each event was queued.
  explicit EventBatcher(std::size_t batch_bytes = kWindowBatchBytes, bool stamps = false)
      : batch_bytes_(batch_bytes), stamps_(stamps) {}

  // `args`: the bridge call's arguments as JSON text (`"name", {payload}`). Answers true when
  // the caller is to start a delivery: nothing was queued or under way.
  bool push(std::string args, std::string lane, LaneCredit::Ticket credit = {}) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(args), std::move(lane), std::move(credit),
                      stamps_ ? epoch_ms() : 0.0});
    if (busy_) return false;
    busy_ = true;
    return true;
  }

  // The next batch, or none when nothing is queued (the delivery is over then; the next push
  // starts another).
  std::optional<Batch> take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      busy_ = false;
      return std::nullopt;
    }
    std::set<std::string_view> lanes;
    for (const auto& e : queue_)
      if (!e.lane.empty()) lanes.insert(e.lane);
    const std::size_t share = batch_bytes_ / std::max<std::size_t>(1, lanes.size());

    Batch batch;
    batch.json = "[";
    if (stamps_) batch.taken = epoch_ms();
    std::deque<Entry> rest;
    std::map<std::string_view, std::size_t> taken;
    std::set<std::string_view> deferred;
    bool blocked = false;  // an event without a pane waits: so does everything after it
    for (auto& e : queue_) {
      bool take_it = false;
      if (!blocked) {
        if (e.lane.empty()) {
          take_it = deferred.empty();
          blocked = !take_it;
        } else if (!deferred.contains(e.lane)) {
          std::size_t& bytes = taken[e.lane];
          take_it = bytes == 0 || bytes + e.args.size() <= share;
          if (take_it) bytes += e.args.size();
          else deferred.insert(e.lane);
        }
      }
      if (!take_it) {
        rest.push_back(std::move(e));
        continue;
      }
      if (batch.events > 0) batch.json += ',';
      batch.json += '[';
      batch.json += e.args;
      if (stamps_) batch.json += fmt::format(", {:.3f}", e.queued);
      batch.json += ']';
      batch.credits.push_back(std::move(e.credit));
      batch.events += 1;
    }
    batch.json += ']';
    // `taken` and `deferred` view lanes of `queue_`: done with them before it is replaced.
    taken.clear();
    deferred.clear();
    lanes.clear();
    queue_ = std::move(rest);
    return batch;
  }

  // Forgets whatever is queued (the page is gone or not ours yet); the delivery is over.
  std::size_t drop_all() {
    std::deque<Entry> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queue_);
      busy_ = false;
    }
    return dropped.size();  // their credit goes back as they go
  }

  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  struct Entry {
    std::string args;
    std::string lane;
    LaneCredit::Ticket credit;
    double queued = 0;  // with `stamps_`: ms since the epoch
  };
  static double epoch_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
  }
  std::mutex mutex_;
  std::deque<Entry> queue_;
  bool busy_ = false;
  std::size_t batch_bytes_;
  bool stamps_;
};

}  // namespace platform
