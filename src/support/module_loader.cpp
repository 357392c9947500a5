#include "support/module_loader.hpp"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <fmt/format.h>
#include <mutex>
#include <system_error>

namespace module_loader {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(const Spec& spec) {
  if (!spec.env_override.empty())
    if (const char* file = std::getenv(spec.env_override.c_str()); file && *file)
      return {fs::path(file)};
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty())
    out.push_back(exe.parent_path().parent_path() / "lib" / "plorin" / spec.file_name);
  if (!spec.build_path.empty()) {
    const fs::path build = spec.build_path;
    if (std::find(out.begin(), out.end(), build) == out.end()) out.push_back(build);
  }
  return out;
}

void* Module::symbol(const char* name) const {
  return handle ? ::dlsym(handle, name) : nullptr;
}

std::expected<Module, std::string> load(const Spec& spec) {
  // dlerror's text is per thread but dlopen itself is not reentrant with it on every libc.
  static std::mutex mutex;
  const auto files = candidates(spec);
  for (const auto& file : files) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    std::lock_guard lock(mutex);
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return std::unexpected(
          fmt::format("cannot load {}: {}", file.string(), why ? why : "unknown reason"));
    }
    return Module{handle, file};
  }
  std::vector<std::string> tried;
  for (const auto& f : files) tried.push_back(f.string());
  return std::unexpected(
      fmt::format("{} not found (looked in {})", spec.file_name, fmt::join(tried, ", ")));
}

}  // namespace module_loader
