#include "app.hpp"

#include <atomic>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "log_view.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/event_hub.hpp"
#include "platform/headless_shell.hpp"

namespace app {
namespace {

constexpr const char* kUsage =
    "usage: plorin [--headless] [--port N]\n"
    "  --headless  serve the interface on 127.0.0.1 instead of opening a window\n"
    "  --port N    port for --headless (0, the default, picks a free one)\n";

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

// Quit on INT, TERM or HUP. Handlers (not blocked signals) so that children, which inherit the
// signal mask, still receive TERM normally.
void install_signal_handlers() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // A page that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

void wait_for_quit() {
  char byte;
  while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void ensure_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

std::expected<Options, std::string> parse_args(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--port" || a.starts_with("--port=")) {
      std::string value;
      if (a == "--port") {
        if (i + 1 >= args.size()) return std::unexpected(std::string("--port needs a number"));
        value = args[++i];
      } else {
        value = a.substr(7);
      }
      char* end = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || n > 65535 || value[0] == '-')
        return std::unexpected(fmt::format("invalid port: {}", value));
      o.port = static_cast<std::uint16_t>(n);
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", a));
    }
  }
  return o;
}

Application::Application(events::Emitter& emitter)
    : emitter_(emitter),
      runtime_(std::max(4u, std::thread::hardware_concurrency()), 32) {}

void Application::setup() {
  states_.manage(std::make_shared<paths::PathAllowlist>());
  logging::event(logging::Level::Info, "lifecycle", "application set-up complete");
}

int run(int argc, char** argv) {
  auto options = parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "plorin: %s\n%s", options.error().c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  install_signal_handlers();

  const auto log_dir = log_view::logs_dir();
  auto guard = logging::install(log_dir, logging::filter_from_env());
  if (!guard) {
    std::fprintf(stderr, "plorin: %s\n", guard.error().c_str());
    return 1;
  }
  logging::log_startup_events(log_dir);
  ensure_private_folder(paths::app_dir());

  const bool headless = options->headless || !has_display();
  if (!headless)
    logging::event(logging::Level::Info, "lifecycle",
                   "no window shell in this build; serving headless");

  platform::EventHub hub;
  Application application(hub);
  application.setup();
  commands::CommandTable table;
  commands::Dispatcher dispatcher(table, application.handle(), application.runtime());

  platform::HeadlessOptions shell_options;
  shell_options.port = options->port;
  platform::HeadlessShell shell(dispatcher, hub, platform::assets::embedded(), shell_options);
  auto url = shell.start();
  if (!url) {
    logging::event(logging::Level::Error, "lifecycle", "headless shell failed",
                   {{"error", url.error()}});
    std::fprintf(stderr, "plorin: %s\n", url.error().c_str());
    return 1;
  }
  std::printf("PLORIN_URL=%s\n", url->c_str());
  std::fflush(stdout);

  wait_for_quit();
  logging::event(logging::Level::Info, "lifecycle", "shutting down");
  shell.stop();
  application.runtime().stop();
  logging::flush();
  return 0;
}

}  // namespace app
