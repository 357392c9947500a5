#include "platform/keychain.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/logging.hpp"

#ifndef PLORIN_KEYCHAIN_BUILD_MODULE
#define PLORIN_KEYCHAIN_BUILD_MODULE ""
#endif

namespace keychain {
namespace fs = std::filesystem;
namespace {

constexpr const char* kModuleEnv = "PLORIN_KEYCHAIN_MODULE";
constexpr const char* kModuleName = "libplorin-keychain.so";
constexpr const char* kFactory = "plorin_keychain_create";

using Factory = Keychain* (*)(char* error, std::size_t error_size);

std::shared_ptr<Keychain> load_module() {
  std::string tried;
  const char* named = std::getenv(kModuleEnv);
  const bool explicit_file = named && *named;
  for (const auto& file : module_candidates()) {
    std::error_code ec;
    if (!explicit_file && !fs::exists(file, ec)) {
      tried += (tried.empty() ? "" : ", ") + file.string();
      continue;
    }
    // Never closed: the keychain object and GLib's threads live until exit.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return std::make_shared<Unavailable>("cannot load " + file.string() + ": " +
                                           (why ? why : "unknown"));
    }
    auto factory = reinterpret_cast<Factory>(::dlsym(handle, kFactory));
    if (!factory) return std::make_shared<Unavailable>(file.string() + " is not a keychain module");
    char error[512] = {0};
    Keychain* made = factory(error, sizeof error);
    if (!made) return std::make_shared<Unavailable>(error[0] ? error : "the module failed");
    logging::event(logging::Level::Debug, "corvane_lib::keychain", "keychain module loaded",
                   {{"path", file.string()}});
    return std::shared_ptr<Keychain>(made);
  }
  return std::make_shared<Unavailable>("keychain module not found (looked in " + tried + ")");
}

class LazySecretService final : public Keychain {
 public:
  std::expected<void, Failure> set(std::string_view service, std::string_view account,
                                   std::string_view secret,
                                   std::chrono::milliseconds wait) override {
    return inner().set(service, account, secret, wait);
  }
  std::expected<std::string, Failure> lookup(std::string_view service,
                                             std::optional<std::string_view> account,
                                             std::chrono::milliseconds wait) override {
    return inner().lookup(service, account, wait);
  }
  std::expected<void, Failure> remove(std::string_view service, std::string_view account,
                                      std::chrono::milliseconds wait) override {
    return inner().remove(service, account, wait);
  }

 private:
  Keychain& inner() {
    std::call_once(once_, [this] {
      loaded_ = load_module();
      if (auto* none = dynamic_cast<Unavailable*>(loaded_.get()))
        logging::event(logging::Level::Warn, "corvane_lib::keychain",
                       "keychain module unavailable", {{"error", none->why()}});
    });
    return *loaded_;
  }
  std::once_flag once_;
  std::shared_ptr<Keychain> loaded_;
};

}  // namespace

std::vector<fs::path> module_candidates() {
  if (const char* named = std::getenv(kModuleEnv); named && *named) return {fs::path(named)};
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) out.push_back(exe.parent_path().parent_path() / "lib" / kModuleName);
  const fs::path build = PLORIN_KEYCHAIN_BUILD_MODULE;
  if (!build.empty() && std::find(out.begin(), out.end(), build) == out.end()) out.push_back(build);
  return out;
}

std::shared_ptr<Keychain> secret_service() { return std::make_shared<LazySecretService>(); }

}  // namespace keychain
