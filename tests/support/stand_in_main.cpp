// plorin-stand-in --routes FILE [--port N]: the stand-in server as a program, for browser tests
// that point a running `plorin --headless` at it. Prints "STAND_IN_URL=http://127.0.0.1:{port}"
// once it accepts connections and serves until TERM or INT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "support/stand_in_server.hpp"

int main(int argc, char** argv) {
  std::string routes_file;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--routes") == 0) routes_file = argv[i + 1];
    else if (std::strcmp(argv[i], "--port") == 0) port = std::stoi(argv[i + 1]);
  }
  if (routes_file.empty()) {
    std::fprintf(stderr, "usage: plorin-stand-in --routes FILE [--port N]\n");
    return 2;
  }
  try {
    // Signals are taken by a waiting thread, so the handler needs no async-signal care.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    test_support::StandInServer server(test_support::StandInServer::load_routes(routes_file), port);
    std::printf("STAND_IN_URL=%s\n", server.url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plorin-stand-in: %s\n", e.what());
    return 1;
  }
}
