// Actions that leave the machine run only with a receipt of the user's approval. The ledger
// mints one receipt per approval, bound to the action's kind, its startup and its payload, and
// lets the action redeem it once, shortly after.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

namespace proposals {

// The compact JSON of a payload: no blanks, keys in ascending byte order, only '"', '\' and
// control characters escaped (short forms where JSON has them, else \u00xx in lower case),
// everything else as UTF-8 (ill-formed bytes as U+FFFD). Both sides of a receipt compare this.
std::string canonical_payload(const nlohmann::json& payload);

// The payload of a "send_reply" action, as the proposal stores it and as the sender rebuilds
// it from its own arguments: {body, cc, in_reply_to, subject, to}, `to` trimmed, the rest
// unchanged, absent texts empty.
nlohmann::json send_reply_payload(std::string_view to, std::string_view cc,
                                  std::string_view subject, std::string_view body,
                                  std::string_view in_reply_to);

// Process-wide managed state. Thread-safe.
class ReceiptLedger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{300};
  static constexpr std::size_t kMaxOutstanding = 1024;

  explicit ReceiptLedger(std::chrono::milliseconds lifetime = kLifetime, Clock clock = {});

  // A fresh receipt id "approval-" + 16 hexadecimal digits (random, never reused while held),
  // bound to `kind`, `startup_id` and canonical_payload(`payload`). Past kMaxOutstanding
  // unredeemed receipts the oldest is dropped.
  std::string mint(std::string_view kind, std::string_view startup_id,
                   const nlohmann::json& payload);

  // True once: for a receipt minted within the lifetime for the same kind, startup id and
  // payload. Any redemption of a known receipt spends it, so a mismatched or failed attempt
  // cannot be retried with the same id.
  bool redeem(std::string_view receipt_id, std::string_view kind, std::string_view startup_id,
              const nlohmann::json& payload);

 private:
  struct Entry {
    std::string binding;
    std::chrono::steady_clock::time_point minted;
  };
  std::chrono::steady_clock::time_point now() const;
  void drop_expired(std::chrono::steady_clock::time_point now);

  std::chrono::milliseconds lifetime_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace proposals
