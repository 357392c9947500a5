// A model hub on 127.0.0.1 that sends the start of the model file and then nothing, until it
// goes: a download from it runs as long as its client lets it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class StallingHub {
 public:
  StallingHub() {
    server_.Get("/onnx/model.onnx", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          kAnnounced, "application/octet-stream",
          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) {
              const std::string head(kSent, 'x');
              sink.write(head.data(), head.size());
              return true;
            }
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::seconds(120), [&] { return released_; });
            return false;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StallingHub() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  static constexpr std::size_t kAnnounced = 400u << 20;
  static constexpr std::size_t kSent = 64u << 10;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace test_support
