// The shared task runtime: worker threads for asynchronous work, a larger pool for work that
// waits on children or the network, and interval timers for the background tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace runtime {

// Threads for work that waits long (a child, a sleep, a retry loop), each owned until it ends:
// `stop` asks every one to end through its token and joins them, so none outlives what it reads.
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet();  // stop()
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `body` on a thread of its own. False (nothing runs) once stopping has begun, or when
  // no thread can be created.
  bool spawn(std::function<void(std::stop_token)> body);
  // Requests the stop, then joins every thread; later spawns are refused. Idempotent; never
  // called from one of the set's own threads.
  void stop();
  std::stop_token token() const noexcept { return stop_.get_token(); }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::stop_source stop_;
  std::list<Entry> threads_;
  bool closed_ = false;
};

class Runtime {
 public:
  // `workers` threads run spawned tasks and timers; `blocking` threads run blocking work.
  Runtime(std::size_t workers, std::size_t blocking);
  ~Runtime();  // stops the timers and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  // A thread of its own (ThreadSet::spawn), stopped and joined first by `stop`.
  bool spawn_thread(std::function<void(std::stop_token)> body);

  // Runs `tick` after `first_delay` and then every `interval`, on a worker thread. A tick that
  // overruns the interval delays the next one instead of overlapping it.
  void every(std::chrono::milliseconds first_delay, std::chrono::milliseconds interval,
             std::function<void()> tick);

  // Ends the owned threads, then the timers and pools, joining every thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
