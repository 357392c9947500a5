// Speaking to a running session broker from tests and benchmarks: reading its next answer, and
// ending it so that no broker outlives the test that started it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "panes/broker_client.hpp"
#include "session_broker/protocol.hpp"

namespace test_support {

// The broker's next answer on `fd` within `bound`, or nothing.
inline std::optional<session_broker::protocol::Response> broker_reply(
    int fd, std::chrono::milliseconds bound) {
  namespace proto = session_broker::protocol;
  proto::LineSplitter lines;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto line = lines.next()) {
      if (auto r = proto::decode_response(line->text)) return *r;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// Asks the broker on `socket` for its pid ("hello"), ends it and waits until its socket is gone.
inline void stop_broker(const std::string& socket) {
  namespace proto = session_broker::protocol;
  using namespace std::chrono_literals;
  auto fd = broker_client::connect(socket);
  if (!fd || !broker_client::send(fd->get(), proto::HelloRequest{})) return;
  auto reply = broker_reply(fd->get(), 30s);
  if (!reply || !std::holds_alternative<proto::Hello>(*reply)) return;
  ::kill(static_cast<pid_t>(std::get<proto::Hello>(*reply).pid), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
}

}  // namespace test_support
