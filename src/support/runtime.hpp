// The shared task runtime: worker threads for asynchronous work, a larger pool for work that
// waits on children or the network, and interval timers for the background tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace runtime {

class Runtime {
 public:
  // `workers` threads run spawned tasks and timers; `blocking` threads run blocking work.
  Runtime(std::size_t workers, std::size_t blocking);
  ~Runtime();  // stops the timers and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);

  // Runs `tick` after `first_delay` and then every `interval`, on a worker thread. A tick that
  // overruns the interval delays the next one instead of overlapping it.
  void every(std::chrono::milliseconds first_delay, std::chrono::milliseconds interval,
             std::function<void()> tick);

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
