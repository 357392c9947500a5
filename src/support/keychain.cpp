#include "support/keychain.hpp"

namespace keychain {
namespace {

Failure no_service(const std::string& why) { return Failure{false, "no Secret Service: " + why}; }

std::mutex g_mutex;
std::shared_ptr<Keychain>& slot() {
  static std::shared_ptr<Keychain> installed = std::make_shared<Unavailable>("not installed");
  return installed;
}

}  // namespace

std::expected<void, Failure> Unavailable::set(std::string_view, std::string_view,
                                              std::string_view, std::chrono::milliseconds) {
  return std::unexpected(no_service(why_));
}
std::expected<std::string, Failure> Unavailable::lookup(std::string_view,
                                                        std::optional<std::string_view>,
                                                        std::chrono::milliseconds) {
  return std::unexpected(no_service(why_));
}
std::expected<void, Failure> Unavailable::remove(std::string_view, std::string_view,
                                                 std::chrono::milliseconds) {
  return std::unexpected(no_service(why_));
}

std::expected<void, Failure> MemoryKeychain::set(std::string_view service,
                                                 std::string_view account,
                                                 std::string_view secret,
                                                 std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(Failure{false, *failure_});
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

std::expected<std::string, Failure> MemoryKeychain::lookup(
    std::string_view service, std::optional<std::string_view> account,
    std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(Failure{false, *failure_});
  for (const auto& [key, value] : items_)
    if (key.first == service && (!account || key.second == *account)) return value;
  return std::unexpected(Failure{true, "no such item"});
}

std::expected<void, Failure> MemoryKeychain::remove(std::string_view service,
                                                    std::string_view account,
                                                    std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(Failure{false, *failure_});
  if (items_.erase({std::string(service), std::string(account)}) == 0)
    return std::unexpected(Failure{true, "no such item"});
  return {};
}

void MemoryKeychain::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::size_t MemoryKeychain::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::shared_ptr<Keychain> current() {
  std::lock_guard lock(g_mutex);
  return slot();
}

void install(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(g_mutex);
  slot() = keychain ? std::move(keychain) : std::make_shared<Unavailable>("not installed");
}

}  // namespace keychain
