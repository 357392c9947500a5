#include "sources/proposals.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "graph/graph_index.hpp"
#include "support/hashing.hpp"

namespace proposals {
namespace {

using json = nlohmann::json;

// Kind, startup id and payload joined so that no two different triples give the same text.
std::string binding_of(std::string_view kind, std::string_view startup_id, const json& payload) {
  return fmt::format("{}:{}\n{}:{}\n{}", kind.size(), kind, startup_id.size(), startup_id,
                     canonical_payload(payload));
}

std::uint64_t random64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no entropy source: nothing safe to mint with
  }
  return v;
}

}  // namespace

std::string canonical_payload(const json& payload) {
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

json send_reply_payload(std::string_view to, std::string_view cc, std::string_view subject,
                        std::string_view body, std::string_view in_reply_to) {
  return json{{"body", body},
              {"cc", cc},
              {"in_reply_to", in_reply_to},
              {"subject", subject},
              {"to", graph_index::trim_unicode_space(to)}};
}

ReceiptLedger::ReceiptLedger(std::chrono::milliseconds lifetime, Clock clock)
    : lifetime_(lifetime), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ReceiptLedger::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ReceiptLedger::drop_expired(std::chrono::steady_clock::time_point t) {
  std::erase_if(entries_, [&](const auto& e) { return t - e.second.minted > lifetime_; });
}

std::string ReceiptLedger::mint(std::string_view kind, std::string_view startup_id,
                                const json& payload) {
  std::string binding = binding_of(kind, startup_id, payload);
  std::lock_guard lock(mutex_);
  const auto t = now();
  drop_expired(t);
  if (entries_.size() >= kMaxOutstanding) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.minted < b.second.minted;
    });
    entries_.erase(oldest);
  }
  for (;;) {
    std::string id = "approval-" + hashing::hex64(random64());
    if (entries_.try_emplace(id, Entry{binding, t}).second) return id;
  }
}

bool ReceiptLedger::redeem(std::string_view receipt_id, std::string_view kind,
                           std::string_view startup_id, const json& payload) {
  const std::string binding = binding_of(kind, startup_id, payload);
  std::lock_guard lock(mutex_);
  const auto t = now();
  drop_expired(t);
  const auto it = entries_.find(std::string(receipt_id));
  if (it == entries_.end()) return false;
  const bool match = it->second.binding == binding;
  entries_.erase(it);
  return match;
}

}  // namespace proposals
