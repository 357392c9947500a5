// An event sink for pane tests: collects "pty-output" per pane and lets a test wait, bounded,
// for a text to show up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/events.hpp"

namespace test_support {

class OutputRecorder : public events::Emitter {
 public:
  explicit OutputRecorder(std::chrono::milliseconds default_bound) : bound_(default_bound) {}

  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    if (name == "pty-output") {
      const auto id = payload.at("id").get<std::string>();
      output_[id] += payload.at("data").get<std::string>();
      ++count_[id];
    }
    cv_.notify_all();
  }
  bool wait_for(const std::string& id, const std::string& needle) {
    return wait_for(id, needle, bound_);
  }
  bool wait_for(const std::string& id, const std::string& needle,
                std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound,
                        [&] { return output_[id].find(needle) != std::string::npos; });
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(mutex_);
    return output_[id];
  }
  int events(const std::string& id) {
    std::lock_guard lock(mutex_);
    return count_[id];
  }

 private:
  std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> output_;
  std::map<std::string, int> count_;
};

}  // namespace test_support
