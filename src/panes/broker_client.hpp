// The handle of a running pane, whatever keeps it alive: the local pseudo-terminal
// (pty::PtySession) or the session broker (BrokerPtySession), and the client of that broker.
//
// With PLORIN_USE_BROKER on, a pane's login shell runs in a pseudo-terminal of the separate
// program "plorin-session-broker", so it keeps running when this program exits; spawning the
// same pane id again on the next start finds the session alive (the broker's "spawn" is then a
// no-op) and its attach replays the session's recent output. One Unix-domain connection per
// pane carries the requests of session_broker::protocol; nothing waits for a reply.
#pragma once

#include <atomic>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/events.hpp"
#include "support/guarded.hpp"
#include "session_broker/protocol.hpp"
#include "support/unique_fd.hpp"

namespace broker_client {

// Every operation may be called from any thread, concurrently with the others. None of them
// blocks on the pane's program: input is queued, not written through.
class PaneHandle {
 public:
  virtual ~PaneHandle() = default;
  // Hands `data` to the pane's input, bytes unchanged, in call order.
  virtual std::expected<void, std::string> write(std::string_view data) = 0;
  virtual std::expected<void, std::string> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Ends the pane's program (a local pane's tmux session lives on).
  virtual std::expected<void, std::string> kill() = 0;
};

// Whether PLORIN_USE_BROKER asks for the session broker: exactly "1", or "true" in any mix of
// capitals. Anything else (" 1", "yes", empty, unset) leaves it off.
bool broker_enabled();

inline constexpr std::string_view kBrokerProgram = "plorin-session-broker";
// Names the broker program to start instead of looking for it (tests, packaging).
inline constexpr const char* kBrokerBinaryVariable = "PLORIN_BROKER_BINARY";

// <application folder>/broker/broker.sock. Without an application folder (no HOME and no
// XDG_DATA_HOME): /tmp/plorin-broker-<uid>/broker.sock, a folder of this user's own, since /tmp
// itself is shared. Invalid UTF-8 in the path is replaced.
std::string socket_path();

// The broker program: PLORIN_BROKER_BINARY when it is set (that file or nothing), else
// "plorin-session-broker" beside the running executable, else in <its folder>/../bin (where the
// build tree keeps it for the test and bench programs). Fails with "session-broker binary not found (build it with: …)".
std::expected<std::filesystem::path, std::string> find_broker_program();

// Succeeds when the process on the other end of the connected Unix socket `fd` runs as `uid`
// (as the kernel recorded it at connect or listen time); else "peer runs as uid N, not as this
// user (uid M)".
std::expected<void, std::string> check_peer(int fd, uid_t uid);

// A connection to the broker's socket whose peer has been checked to run as this user, before
// anything is sent. Fails with "broker connect: {reason}".
std::expected<unique_fd::UniqueFd, std::string> connect(const std::string& path);

// Makes sure a broker listens on `path`: a probe connection that succeeds (and passes the peer
// check) is closed at once; otherwise the socket's folder is created (0700, errors ignored),
// the broker program is started detached with `path` as its only argument, and the socket is
// tried `tries` times, `pause` apart. Errors: the not-found text of find_broker_program,
// "spawn broker: {reason}", "broker did not bind its socket in time" (the started program keeps
// running), or the probe's "broker connect: …" when the listener is another user's.
std::expected<void, std::string> ensure_broker(const std::string& path, int tries = 60,
                                               std::chrono::milliseconds pause =
                                                   std::chrono::milliseconds(50));

// Writes `request` as one line with one write-all call; the caller serialises writers. Fails
// with the JSON writer's text (nothing written) or the system's text.
std::expected<void, std::string> send(int fd, const session_broker::protocol::Request& request);

// The "spawn" request of a pane: $SHELL (when set, non-empty and valid UTF-8; else "/bin/bash")
// with "-l"; `cwd` only when it names an existing folder; env TERM, COLORTERM, PATH
// (`wrapper_dir` + ":" + the augmented PATH, or the augmented PATH alone), VESKEL_PANE_ID, then
// HOME, USER, LOGNAME, LANG, LC_ALL, LC_CTYPE, TZ, SHELL, TMPDIR as this program has them (valid
// UTF-8 only), then LANG=en_US.UTF-8 when neither LANG nor LC_ALL was passed.
session_broker::protocol::SpawnRequest spawn_request(const std::string& pane_id,
                                                     std::uint16_t cols, std::uint16_t rows,
                                                     const std::optional<std::string>& cwd,
                                                     const std::optional<std::string>& wrapper_dir);

// A pane in the broker: the write side of the pane's connection behind one lock (each request
// is one whole line), and a reader thread on a duplicate of it that turns "output" into
// "pty-output" events for this pane id and "closed" into the closing line, then stops.
//
// Releasing the handle shuts the connection down, so its reader says nothing more (a newer
// handle may already own the pane id); the broker's session lives on. After kill() the reader
// is given up to 1 s to deliver the last output and the closing line first.
class BrokerPtySession final : public PaneHandle {
 public:
  // Ensures the broker, connects, sends "spawn" then "attach" for `id` (no "hello", no waiting)
  // and starts the reader. `cols` and `rows` go to the broker as given, zeros included.
  // `emitter` must outlive the handle. Errors: those of ensure_broker and connect, the
  // system's text when the connection cannot be duplicated, the texts of send.
  static std::expected<std::unique_ptr<BrokerPtySession>, std::string> spawn(
      events::Emitter& emitter, std::string id, std::uint16_t cols, std::uint16_t rows,
      const std::optional<std::string>& cwd);
  ~BrokerPtySession() override;
  BrokerPtySession(const BrokerPtySession&) = delete;
  BrokerPtySession& operator=(const BrokerPtySession&) = delete;

  // Invalid UTF-8 in `data` goes out as U+FFFD. A write that could not be completed leaves the
  // connection unusable (a torn line): it and every later operation fail with its text.
  std::expected<void, std::string> write(std::string_view data) override;
  std::expected<void, std::string> resize(std::uint16_t cols, std::uint16_t rows) override;
  std::expected<void, std::string> kill() override;

  const std::string& session_id() const noexcept { return id_; }

 private:
  struct Writer {
    unique_fd::UniqueFd fd;
    std::optional<std::string> broken;  // why the connection can no longer be written
    bool killed = false;
  };

  BrokerPtySession(events::Emitter& emitter, std::string id, unique_fd::UniqueFd write_side,
                   unique_fd::UniqueFd read_side);
  std::expected<void, std::string> request(const session_broker::protocol::Request& r);
  void reader_loop();

  events::Emitter& emitter_;
  const std::string id_;
  guarded::Guarded<Writer> writer_;
  unique_fd::UniqueFd read_side_;

  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool reader_done_ = false;
  std::atomic<bool> releasing_{false};
  std::thread reader_;
};

}  // namespace broker_client
