#include "platform/keychain.hpp"

#include <mutex>
#include <string>

#include "support/logging.hpp"
#include "support/module_loader.hpp"

namespace keychain {
namespace fs = std::filesystem;
namespace {

constexpr const char* kModuleEnv = "PLORIN_KEYCHAIN_MODULE";
constexpr const char* kModuleName = "libplorin-keychain.so";
constexpr const char* kFactory = "plorin_keychain_create";

using Factory = Keychain* (*)(char* error, std::size_t error_size);

// Shared by the loader and the candidate list, so the paths reported are found from the same spec
// as the load.
module_loader::Spec module_spec() {
  // <program folder>/../lib/plorin only: the build tree's bin/, tests/ and bench/ all reach it.
  return {kModuleName, kModuleEnv, ""};
}

// Never returns null: each failed step yields an `Unavailable` with its reason, so callers can
// dereference the result unchecked.
std::shared_ptr<Keychain> load_module() {
  auto module = module_loader::load(module_spec());
  if (!module) return std::make_shared<Unavailable>(std::move(module.error()));
  auto factory = reinterpret_cast<Factory>(module->symbol(kFactory));
  if (!factory) return std::make_shared<Unavailable>(module->file.string() + " is not a keychain module");
  // Zeroed so that a factory that fails without writing a message leaves `error[0]` at 0, which
  // selects the fallback text.
  char error[512] = {0};
  Keychain* made = factory(error, sizeof error);
  if (!made) return std::make_shared<Unavailable>(error[0] ? error : "the module failed");
  logging::event(logging::Level::Debug, "corvane_lib::keychain", "keychain module loaded",
                 {{"path", module->file.string()}});
  return std::shared_ptr<Keychain>(made);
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
  // Threads making the first call together wait here for one load, and `loaded_` is not reassigned
  // afterwards, so it is read without a lock. Load time is not taken off the caller's `wait`.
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

std::vector<fs::path> module_candidates() { return module_loader::candidates(module_spec()); }

std::shared_ptr<Keychain> secret_service() { return std::make_shared<LazySecretService>(); }

}  // namespace keychain
