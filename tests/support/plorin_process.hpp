// `plorin --headless` started as a child with its own temp home, for tests and benchmarks that
// speak the shell's protocol from outside.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/env_support.hpp"

namespace test_support {

class PlorinProcess {
 public:
  // Starts the binary with HOME in a fresh temp folder and waits (up to 60 s) for its URL line.
  explicit PlorinProcess(const std::string& binary, std::vector<std::string> extra_args = {},
                         std::vector<std::pair<std::string, std::string>> env = {}) {
    char tmpl[] = "/tmp/plorin-proc-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    home_ = tmpl;
    // The child's argv and environment are built here: a test's own threads (a stand-in server,
    // a watcher) may hold the allocator's or the environment's lock at the fork, so the child
    // calls nothing but dup2, close and execve.
    std::vector<std::string> args = {binary, "--headless"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto spec = env_support::child_spec(std::move(args));
    auto& vars = spec.env;
    vars["HOME"] = home_.string();
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "VESKEL_LOG"})
      vars.erase(v);
    // No companion programs: an empty resource folder, so no AI-brain service is started.
    vars["PLORIN_RESOURCE_DIR"] = (home_ / "no-resources").string();
    vars.erase("VESKEL_BRAIN_DIR");
    // No program under test may fetch the embedding model from the internet.
    vars["PLORIN_EMBEDDING_MODEL_URL"] = "http://127.0.0.1:9";
    vars.erase("VESKEL_MCP_INDEX");
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_lines;
    for (const auto& [k, v] : vars) env_lines.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& line : env_lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : spec.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    out_fd_ = out[0];
    std::string buffer;
    for (int waited = 0; waited < 600;) {
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        ++waited;
        continue;
      }
      char chunk[512];
      const ssize_t n = read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        first_line_ = buffer.substr(0, nl);
        break;
      }
    }
    if (first_line_.starts_with("PLORIN_URL=")) {
      url_ = first_line_.substr(11);
      token_ = url_.substr(url_.find("token=") + 6);
      port_ = std::stoi(url_.substr(url_.find(':', 7) + 1));
    }
  }
  ~PlorinProcess() {
    if (pid_ > 0) stop();
    if (out_fd_ >= 0) close(out_fd_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  PlorinProcess(const PlorinProcess&) = delete;
  PlorinProcess& operator=(const PlorinProcess&) = delete;

  // Sends TERM and returns the exit status (or 128 + signal).
  int stop() {
    if (pid_ <= 0) return exit_status_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }

  // SIGKILL, as a crash ends the program: no handler runs, nothing is flushed. The exit status.
  int kill_hard() {
    if (pid_ <= 0) return exit_status_;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }

  const std::string& first_line() const { return first_line_; }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int exit_status_ = -1;
  std::filesystem::path home_;
  std::string first_line_, url_, token_;
  int port_ = 0;
};

// One POST /ipc/invoke; the parsed answer body, or null when there was no HTTP answer.
inline nlohmann::json invoke_headless(int port, const std::string& token, const nlohmann::json& body,
                                      int read_timeout_s = 60) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(read_timeout_s);
  auto res = c.Post("/ipc/invoke", {{"X-Plorin-Token", token}}, body.dump(), "application/json");
  if (!res) return nullptr;
  try {
    return nlohmann::json::parse(res->body);
  } catch (const nlohmann::json::parse_error&) {
    return nullptr;
  }
}

// GET /ipc/events of a headless program, read on a thread of its own. Each event's name and
// data line go to `on_event`, called under the reader's lock, which `locked` and `wait` take too.
class EventReader {
 public:
  using OnEvent = std::function<void(std::string_view name, std::string_view data)>;

  // Returns once the stream is open (its first comment arrived), or after 60 s without.
  EventReader(int port, const std::string& token, OnEvent on_event)
      : client_("127.0.0.1", port), on_event_(std::move(on_event)) {
    client_.set_read_timeout(60);
    reader_ = std::thread([this, path = "/ipc/events?token=" + token] {
      client_.Get(path.c_str(), [this](const char* data, std::size_t n) {
        feed(std::string_view(data, n));
        std::lock_guard lock(mutex_);
        return !closing_;
      });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return connected_ || ended_; });
  }
  ~EventReader() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    client_.stop();
    reader_.join();
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  bool connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mutex_);
    return f();
  }
  // Waits, bounded, until `done()` holds or the stream ends; answers whether it held.
  template <class Done>
  bool wait(std::chrono::milliseconds bound, Done done) {
    std::unique_lock lock(mutex_);
    bool held = false;
    changed_.wait_for(lock, bound, [&] {
      held = done();
      return held || ended_;
    });
    return held;
  }

 private:
  void feed(std::string_view data) {
    std::lock_guard lock(mutex_);
    buffer_.append(data);
    // Blocks are cut by position and the buffer shortened once: a fast stream brings many at once.
    std::size_t at = 0;
    for (auto end = buffer_.find("\n\n", at); end != std::string::npos;
         at = end + 2, end = buffer_.find("\n\n", at)) {
      const std::string_view block(buffer_.data() + at, end - at);
      if (block.find(": connected") != std::string_view::npos) connected_ = true;
      std::string_view name, payload;
      std::size_t start = 0;
      while (start < block.size()) {
        auto nl = block.find('\n', start);
        if (nl == std::string_view::npos) nl = block.size();
        const std::string_view line(block.data() + start, nl - start);
        if (line.starts_with("event: ")) name = line.substr(7);
        if (line.starts_with("data: ")) payload = line.substr(6);
        start = nl + 1;
      }
      if (!name.empty()) on_event_(name, payload);
    }
    buffer_.erase(0, at);
    changed_.notify_all();
  }

  httplib::Client client_;
  OnEvent on_event_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;
  bool connected_ = false, ended_ = false, closing_ = false;
};

// The shell's event stream, keeping each pane's "pty-output" chunks with the time each arrived.
class PaneEvents {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // With `keep` given, only those panes' chunks are parsed and kept; the others' bytes are
  // counted (a reader that parses everything falls behind a fast stream and measures itself).
  PaneEvents(int port, const std::string& token, std::vector<std::string> keep = {})
      : keep_(std::move(keep)),
        reader_(port, token, [this](std::string_view name, std::string_view data) {
          if (name != "pty-output") return;
          bytes_seen_ += data.size();
          if (!keep_.empty() && std::none_of(keep_.begin(), keep_.end(), [&](const auto& id) {
                return data.find("\"id\":" + nlohmann::json(id).dump()) != std::string_view::npos;
              }))
            return;
          try {
            const auto j = nlohmann::json::parse(data);
            panes_[j.at("id").get<std::string>()].emplace_back(std::chrono::steady_clock::now(),
                                                               j.at("data").get<std::string>());
          } catch (const nlohmann::json::exception&) {
          }
        }) {}

  // Bytes of "pty-output" payloads received so far, of every pane.
  std::uint64_t bytes_seen() {
    return reader_.locked([&] { return bytes_seen_; });
  }
  bool connected() { return reader_.connected(); }
  // How many chunks the pane has had so far: a starting point for wait_for.
  std::size_t mark(const std::string& pane) {
    return reader_.locked([&] { return panes_[pane].size(); });
  }
  std::string output(const std::string& pane, std::size_t from = 0) {
    return reader_.locked([&] {
      std::string text;
      const auto& chunks = panes_[pane];
      for (std::size_t i = from; i < chunks.size(); ++i) text += chunks[i].second;
      return text;
    });
  }
  // Waits until the pane's chunks from `from` on, joined and with terminal escape sequences left
  // out, hold `text`; answers the arrival of the chunk that completed it.
  std::optional<Time> wait_for(const std::string& pane, std::string_view text,
                               std::chrono::milliseconds timeout, std::size_t from = 0) {
    std::optional<Time> found;
    reader_.wait(timeout, [&] {
      const auto& chunks = panes_[pane];
      std::string joined;
      for (std::size_t i = from; i < chunks.size(); ++i) {
        joined += chunks[i].second;
        if (without_escapes(joined).find(text) != std::string::npos) {
          found = chunks[i].first;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // `text` without ESC sequences (CSI, OSC and two-byte ones), as a terminal would not show.
  static std::string without_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\x1b') {
        out += text[i];
        continue;
      }
      if (i + 1 >= text.size()) break;
      const char kind = text[++i];
      if (kind == '[') {
        while (++i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) {
        }
      } else if (kind == ']') {
        while (++i < text.size()) {
          if (text[i] == '\a') break;
          if (text[i] == '\x1b') {  // ST: ESC backslash
            ++i;
            break;
          }
        }
      } else if (kind == '(' || kind == ')') {
        ++i;  // a character set: one more byte
      }
    }
    return out;
  }

 private:
  std::vector<std::string> keep_;
  std::uint64_t bytes_seen_ = 0;  // under the reader's lock, as the chunks are
  std::map<std::string, std::vector<std::pair<Time, std::string>>> panes_;
  EventReader reader_;  // last: its thread stops before the chunks go
};

}  // namespace test_support
