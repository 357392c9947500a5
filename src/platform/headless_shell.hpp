// The shell without a window: the embedded front end and the command dispatcher served on
// 127.0.0.1 only, to one page holding the run's token.
//
//   POST /ipc/invoke   X-Plorin-Token: <token>, {"cmd", "args"?, "page"?, "seq"?}
//                      -> 200 {"ok": result} | 200 {"err": text} | 400 | 401 | 403 | 413
//   GET /ipc/events?token=<token>   -> text/event-stream of back-end events
//   GET anything else               -> the embedded files
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "platform/content_policy.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/event_hub.hpp"

namespace platform {

struct HeadlessOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::size_t max_body = 16 * 1024 * 1024;
  std::size_t worker_threads = 128;  // the most, started as needed; an event stream holds one
};

class PluginRouter;

class HeadlessShell {
 public:
  // `plugins` (may be null) serves the "plugin:…" commands before the command table.
  HeadlessShell(commands::Dispatcher& dispatcher, EventHub& events, const assets::Table& assets,
                HeadlessOptions options = {}, PluginRouter* plugins = nullptr);
  ~HeadlessShell();  // stops serving and joins the server thread
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Binds 127.0.0.1 and starts serving on a thread of its own. Returns the page URL with the
  // token once connections are accepted; fails when the port cannot be bound.
  std::expected<std::string, std::string> start();
  void stop();

  std::uint16_t port() const noexcept;
  const std::string& token() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes from the system's generator, in lower-case hex.
std::string random_token();

}  // namespace platform
