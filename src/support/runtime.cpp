#include "support/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "support/logging.hpp"

namespace runtime {
namespace {

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logging::event(logging::Level::Error, "corvane_lib::runtime", "task failed",
                   {{"error", e.what()}});
  } catch (...) {
    logging::event(logging::Level::Error, "corvane_lib::runtime", "task failed",
                   {{"error", "unknown exception"}});
  }
}

}  // namespace

ThreadSet::~ThreadSet() { stop(); }

bool ThreadSet::spawn(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // Threads that have ended are joined here, so a long-lived set does not pile them up.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([body = std::move(body), token = stop_.get_token(), done] {
      run_guarded([&] { body(token); });
      done->store(true);
    });
    threads_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    logging::event(logging::Level::Warn, "corvane_lib::runtime", "thread could not be started",
                   {{"error", e.what()}});
    return false;
  }
  return true;
}

void ThreadSet::stop() {
  std::list<Entry> joining;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    joining.swap(threads_);
  }
  stop_.request_stop();
  for (auto& e : joining)
    if (e.thread.joinable()) e.thread.join();
}

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  asio::thread_pool blocking;
  ThreadSet threads;
  bool stopped = false;

  Impl(std::size_t n_workers, std::size_t n_blocking) : blocking(n_blocking) {
    for (std::size_t i = 0; i < n_workers; ++i) workers.emplace_back([this] { io.run(); });
  }

  struct Interval : std::enable_shared_from_this<Interval> {
    asio::steady_timer timer;
    std::chrono::milliseconds interval;
    std::function<void()> tick;
    Interval(asio::io_context& io, std::chrono::milliseconds every, std::function<void()> fn)
        : timer(io), interval(every), tick(std::move(fn)) {}
    void arm(std::chrono::milliseconds delay) {
      timer.expires_after(delay);
      timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (ec) return;
        run_guarded(self->tick);
        self->arm(self->interval);
      });
    }
  };
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers, blocking == 0 ? 1 : blocking)) {}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
  asio::post(impl_->io, [t = std::move(task)] { run_guarded(t); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  asio::post(impl_->blocking, [t = std::move(task)] { run_guarded(t); });
}

bool Runtime::spawn_thread(std::function<void(std::stop_token)> body) {
  return impl_->threads.spawn(std::move(body));
}

void Runtime::every(std::chrono::milliseconds first_delay, std::chrono::milliseconds interval,
                    std::function<void()> tick) {
  auto timer = std::make_shared<Impl::Interval>(impl_->io, interval, std::move(tick));
  timer->arm(first_delay);
}

void Runtime::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // First: an owned thread may still hand work to the pools.
  impl_->threads.stop();
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
  impl_->blocking.stop();
  impl_->blocking.join();
}

}  // namespace runtime
