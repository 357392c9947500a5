// plorin-session-broker [--replay-bytes N] <socket path>
// plorin-session-broker --help | --version
//
// Holds the application's terminal sessions so they outlive it. Started detached by the
// application's client (its only argument the socket path); exits 0 at once when another
// broker already serves that socket.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "broker.hpp"

namespace {

constexpr const char* kUsage = "usage: plorin-session-broker [--replay-bytes N] <socket path>\n";

// What --help prints after the usage; packaging/man/plorin-session-broker.1.in says the same.
void print_help() {
  std::printf(
      "%s\n"
      "Holds Plorin's terminal sessions so they outlive the program. Listens on the Unix socket\n"
      "<socket path>, in a folder only its user may enter (made 0700), and serves only clients\n"
      "of that user. Exits 0 at once when another broker already serves that socket.\n"
      "\n"
      "  --replay-bytes N  output kept per session and replayed on attach (default %zu)\n"
      "  --help            show this help and exit\n"
      "  --version         show the version and exit\n",
      kUsage, session_broker::BrokerOptions{}.replay_bytes);
}

int usage_fault(std::string_view why) {
  std::fprintf(stderr, "plorin-session-broker: %.*s\n%s", static_cast<int>(why.size()), why.data(),
               kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  session_broker::BrokerOptions options;
  std::string socket;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help") {
      print_help();
      return 0;
    } else if (a == "--version") {
      std::printf("plorin-session-broker %s\n", PLORIN_BROKER_VERSION);
      return 0;
    } else if (a == "--replay-bytes") {
      const std::string_view n = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
      const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), options.replay_bytes);
      if (n.empty() || ec != std::errc() || end != n.data() + n.size())
        return usage_fault("--replay-bytes needs a number");
      if (options.replay_bytes == 0) options.replay_bytes = 1;
    } else if (a.starts_with("-")) {
      // Never a socket path: "-h" taken for one would start a broker in the working folder
      // and close that folder to everyone else. A path that starts with "-" is given as "./-…".
      return usage_fault("unknown option: " + std::string(a));
    } else if (socket.empty()) {
      socket = a;
    } else {
      return usage_fault("one socket path only");
    }
  }
  if (socket.empty()) return usage_fault("no socket path");
  std::error_code ec;
  options.socket = std::filesystem::absolute(socket, ec);
  if (ec) options.socket = socket;
  // A long-lived process must not keep the folder it was started in busy.
  [[maybe_unused]] const int rc = ::chdir("/");

  // A client that went away must not end the broker, nor the hang-up of the terminal that
  // started the application. (Sessions get default dispositions back.)
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);

  bool already_running = false;
  auto broker = session_broker::Broker::open(options, &already_running);
  if (!broker) {
    if (already_running) return 0;
    std::fprintf(stderr, "plorin-session-broker: %s\n", broker.error().c_str());
    return 1;
  }
  return (*broker)->run();
}
