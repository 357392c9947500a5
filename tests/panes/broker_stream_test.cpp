// The real plorin-session-broker under load, spoken to over its socket: terminals printing flat
// out side by side each deliver every byte once and in order up to "closed", while another
// terminal's keys keep echoing; and a connection that stops reading (so its terminal is paused)
// still gets everything once it reads again.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "panes/broker_client.hpp"
#include "session_broker/protocol.hpp"
#include "support/broker_stop.hpp"
#include "support/temp_home.hpp"

namespace broker_stream_test {

namespace fs = std::filesystem;
namespace proto = session_broker::protocol;
using namespace std::chrono_literals;

const fs::path kStreamBroker = fs::path(PLORIN_BINARY).parent_path() / "plorin-session-broker";

// One connection attached to one session, read on demand.
class Attached {
 public:
  Attached(const std::string& socket, const std::string& id, const std::string& command) {
    auto fd = broker_client::connect(socket);
    if (!fd) {
      error_ = fd.error();
      return;
    }
    fd_ = std::move(*fd);
    proto::SpawnRequest spawn;
    spawn.session_id = id;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", command};
    spawn.env = {{"TERM", "dumb"}, {"LANG", "C.UTF-8"}};
    spawn.cols = 200;
    spawn.rows = 50;
    if (auto sent = broker_client::send(fd_.get(), spawn); !sent) error_ = sent.error();
    else if (auto sent2 = broker_client::send(fd_.get(), proto::AttachRequest{id}); !sent2)
      error_ = sent2.error();
  }

  const std::string& error() const { return error_; }
  bool closed() const { return closed_; }
  // Everything the session printed so far, without the terminal's carriage returns.
  const std::string& text() const { return text_; }

  void write(const std::string& id, const std::string& data) {
    ASSERT_TRUE(broker_client::send(fd_.get(), proto::WriteRequest{id, data}));
  }

  // Reads what has arrived, waiting up to `wait` for the first bytes.
  void pump(std::chrono::milliseconds wait) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      lines_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    while (auto line = lines_.next()) {
      auto reply = proto::decode_response(line->text);
      ASSERT_TRUE(reply.has_value()) << reply.error();
      if (auto* out = std::get_if<proto::Output>(&*reply)) {
        ASSERT_FALSE(closed_) << "output after closed";
        for (char c : out->data)
          if (c != '\r') text_ += c;
      } else if (std::holds_alternative<proto::Closed>(*reply)) {
        closed_ = true;
      }
    }
  }

  // Pumps until `done()` holds, for at most `bound`.
  template <class Done>
  bool pump_until(Done done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pump(50ms);
    }
    return true;
  }

 private:
  unique_fd::UniqueFd fd_;
  proto::LineSplitter lines_;
  std::string text_;
  bool closed_ = false;
  std::string error_;
};

// "<tag>1\n<tag>2\n" … up to `n`, as `seq -f` prints it.
std::string numbered(const std::string& tag, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{}{}\n", tag, i);
  return out;
}

// Where two texts first differ, for a message that shows it rather than megabytes.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return fmt::format("got {} bytes, want {}; first difference at {}: got \"{}\" want \"{}\"",
                     got.size(), want.size(), i, got.substr(i, 40), want.substr(i, 40));
}

struct BrokerStream : ::testing::Test {
  test_support::TempHome home;
  test_support::ScopedEnv program{broker_client::kBrokerBinaryVariable, kStreamBroker.string()};
  std::string socket = broker_client::socket_path();
  std::vector<std::unique_ptr<Attached>> panes;

  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kStreamBroker)) << kStreamBroker << " is not built";
    auto up = broker_client::ensure_broker(socket);
    ASSERT_TRUE(up.has_value()) << up.error();
  }
  void TearDown() override { test_support::stop_broker(socket); }

};

TEST_F(BrokerStream, BusyTerminalsDeliverEveryByteOnceInOrderWhileKeysEcho) {
  constexpr int kBusy = 4;
  constexpr int kLines = 60000;
  for (int p = 0; p < kBusy; ++p) {
    const std::string tag = fmt::format("b{}-", p);
    panes.push_back(std::make_unique<Attached>(
        socket, fmt::format("busy-{}", p), fmt::format("seq -f '{}%g' 1 {}", tag, kLines)));
    ASSERT_EQ(panes.back()->error(), "");
  }
  // A shell that reads lines and answers each: its terminal echoes the keys too.
  Attached typed(socket, "typed",
                 "stty -echo 2>/dev/null; while read line; do echo \"got:$line\"; done");
  ASSERT_EQ(typed.error(), "");
  for (int k = 0; k < 20; ++k) {
    const std::string key = fmt::format("key{}", k);
    typed.write("typed", key + "\n");
    const std::string answer = "got:" + key + "\n";
    ASSERT_TRUE(typed.pump_until([&] { return typed.text().find(answer) != std::string::npos; }, 30s))
        << "no answer to " << key << "; so far: " << typed.text();
    for (auto& pane : panes) pane->pump(0ms);
  }
  for (int p = 0; p < kBusy; ++p) {
    SCOPED_TRACE(p);
    Attached& pane = *panes[p];
    ASSERT_TRUE(pane.pump_until([&] { return pane.closed(); }, 120s)) << pane.text().size();
    const std::string want = numbered(fmt::format("b{}-", p), kLines);
    EXPECT_TRUE(pane.text() == want) << first_difference(pane.text(), want);
  }
}

TEST_F(BrokerStream, AConnectionThatStopsReadingGetsEverythingWhenItReadsAgain) {
  // Well past what the broker queues for a connection before it pauses the terminal.
  constexpr int kLines = 400000;
  Attached slow(socket, "slow", fmt::format("seq -f 's%g' 1 {}", kLines));
  ASSERT_EQ(slow.error(), "");
  // Nothing read for a while: the broker's queue and the socket fill, the terminal waits.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(slow.pump_until([&] { return slow.closed(); }, 120s)) << slow.text().size();
  const std::string want = numbered("s", kLines);
  EXPECT_TRUE(slow.text() == want) << first_difference(slow.text(), want);
}

}  // namespace broker_stream_test
