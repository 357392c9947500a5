/*
 * Keeps the table of which startup each pane belongs to, taking its lock in each method, and
 * derives a pane's readable session name from its id alone, so the name needs no storage.
 */
#include "agents/agent_push.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace agent_push {
namespace {

constexpr std::array<std::string_view, 16> kFirst = {
    "atlas", "nova",  "ember", "quartz", "slate", "cobalt", "fable",  "onyx",
    "cedar", "flint", "drift", "lumen",  "vesper", "cinder", "umbra", "jade"};
constexpr std::array<std::string_view, 16> kSecond = {
    "fox",   "heron", "otter", "lynx",   "raven",  "ibex", "marten", "crane",
    "sable", "wren",  "stoat", "falcon", "badger", "hawk", "mole",   "tern"};

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

void PaneStartups::register_pane(const std::string& pane_id, const std::string& startup_id) {
  auto lock = map_.lock();
  if (!lock) return;
  (**lock)[pane_id] = startup_id;
}

// An error means the lock could not be had; an empty optional means the pane is not registered.
std::expected<std::optional<std::string>, std::string> PaneStartups::startup_of(
    const std::string& pane_id) {
  auto lock = map_.lock();
  if (!lock) return std::unexpected(lock.error());
  auto it = (*lock)->find(pane_id);
  if (it == (*lock)->end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<std::unordered_map<std::string, std::string>, std::string>
PaneStartups::snapshot() {
  auto lock = map_.lock();
  if (!lock) return std::unexpected(lock.error());
  // Returns a copy, so the caller reads it without holding the lock.
  return **lock;
}

std::string session_name(std::string_view pane_id) {
  if (pane_id.empty()) return "pane";
  // Low 32 bits of 0xabcd0012 give ember-heron-abcd: bits 0 to 3 pick ember, bits 4 to 7 heron,
  // and bits 16 to 31 form the suffix. Reordering the word tables would rename existing panes.
  const std::uint64_t h = fnv1a64(pane_id);
  const auto suffix = static_cast<unsigned>((h & 0xffffffffULL) >> 16);
  return fmt::format("{}-{}-{:04x}", kFirst[h & 15], kSecond[(h >> 4) & 15], suffix);
}

}  // namespace agent_push
