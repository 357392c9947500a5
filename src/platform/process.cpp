#include "platform/process.hpp"

#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/logging.hpp"
#include "support/paths.hpp"

namespace platform::process {
namespace {

struct Recorded {
  std::mutex mutex;
  std::filesystem::path exe;
  std::vector<std::string> args;
};

Recorded& recorded() {
  static Recorded r;
  return r;
}

std::filesystem::path resolve_self() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace

void remember(int argc, char** argv) {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  r.exe = resolve_self();
  r.args.assign(argv, argv + argc);
}

std::filesystem::path executable() {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  if (r.exe.empty()) r.exe = resolve_self();
  return r.exe;
}

std::expected<void, std::string> restart() {
  std::vector<std::string> args;
  std::filesystem::path exe;
  {
    auto& r = recorded();
    std::lock_guard lock(r.mutex);
    exe = r.exe.empty() ? resolve_self() : r.exe;
    args = r.args.empty() ? std::vector<std::string>{exe.string()} : r.args;
  }
  if (exe.empty()) return std::unexpected(std::string("cannot find the program file"));
  logging::event(logging::Level::Info, "lifecycle", "restarting", {{"path", exe.string()}});
  logging::flush();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Sockets, pipes and the web view's descriptors must not leak into the new program.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(exe.c_str(), argv.data());
  return std::unexpected(fmt::format("cannot restart {}: {}", exe.string(), paths::os_error(errno)));
}

}  // namespace platform::process
