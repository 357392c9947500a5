// Keychain access for generic passwords: items named by a service and an account, matched on
// those two attributes only. The interface lives here so every subsystem can use it; the
// Secret Service backend is a module of platform/ that the setup hook installs. Until then, and
// whenever that module cannot be loaded, the installed keychain answers "no Secret Service".
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace keychain {

// Why a call gave no value: `missing` tells the absence of an item apart from a failure
// (no Secret Service, a locked collection, refused access, no answer in time).
struct Failure {
  bool missing = false;
  std::string message;     // never holds a secret
  bool timed_out = false;  // the service did not answer within the wait
};

// How long one call may wait for the keychain (a bus, a daemon, an unlock prompt).
inline constexpr std::chrono::milliseconds kDefaultWait{5000};

// Thread-safe; every call returns within about `wait`, whatever the daemon does.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // Creates or replaces the password of (service, account).
  virtual std::expected<void, Failure> set(std::string_view service, std::string_view account,
                                           std::string_view secret,
                                           std::chrono::milliseconds wait) = 0;
  // The password of the first item whose `service` attribute matches and, when `account` is
  // given, whose `account` does too. Failure{missing} when there is none.
  virtual std::expected<std::string, Failure> lookup(std::string_view service,
                                                     std::optional<std::string_view> account,
                                                     std::chrono::milliseconds wait) = 0;
  // Deletes the item of (service, account). Failure{missing} when there was none.
  virtual std::expected<void, Failure> remove(std::string_view service, std::string_view account,
                                              std::chrono::milliseconds wait) = 0;

  std::expected<std::string, Failure> get(std::string_view service, std::string_view account,
                                          std::chrono::milliseconds wait = kDefaultWait) {
    return lookup(service, account, wait);
  }
};

// Answers every call with the failure "no Secret Service: {why}".
class Unavailable final : public Keychain {
 public:
  explicit Unavailable(std::string why) : why_(std::move(why)) {}
  std::expected<void, Failure> set(std::string_view, std::string_view, std::string_view,
                                   std::chrono::milliseconds) override;
  std::expected<std::string, Failure> lookup(std::string_view, std::optional<std::string_view>,
                                             std::chrono::milliseconds) override;
  std::expected<void, Failure> remove(std::string_view, std::string_view,
                                      std::chrono::milliseconds) override;
  const std::string& why() const noexcept { return why_; }

 private:
  std::string why_;
};

// A keychain held in memory, for tests: items by (service, account); `fail_with` makes every
// call fail as a locked or absent Secret Service would, until cleared.
class MemoryKeychain final : public Keychain {
 public:
  std::expected<void, Failure> set(std::string_view service, std::string_view account,
                                   std::string_view secret, std::chrono::milliseconds) override;
  std::expected<std::string, Failure> lookup(std::string_view service,
                                             std::optional<std::string_view> account,
                                             std::chrono::milliseconds) override;
  std::expected<void, Failure> remove(std::string_view service, std::string_view account,
                                      std::chrono::milliseconds) override;

  void fail_with(std::optional<std::string> message);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> failure_;
};

// The process's keychain. Before `install`: Unavailable("not installed").
std::shared_ptr<Keychain> current();
// Replaces the process's keychain; callers already holding the old one keep it.
void install(std::shared_ptr<Keychain> keychain);

}  // namespace keychain
