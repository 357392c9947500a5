#include "panes/pane_identity.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>

#include "support/hashing.hpp"
#include "support/locked_file.hpp"
#include "support/paths.hpp"

namespace pane_identity {
namespace {

constexpr std::array<std::string_view, 16> kFirst = {
    "atlas", "nova",  "ember", "quartz", "slate", "cobalt", "fable",  "onyx",
    "cedar", "flint", "drift", "lumen",  "vesper", "cinder", "umbra", "jade"};
constexpr std::array<std::string_view, 16> kSecond = {
    "fox",   "heron", "otter", "lynx",   "raven",  "ibex", "marten", "crane",
    "sable", "wren",  "stoat", "falcon", "badger", "hawk", "mole",   "tern"};

}  // namespace

std::string session_name(std::string_view pane_id) {
  if (pane_id.empty()) return "pane";
  const std::uint64_t h = hashing::fnv1a64(pane_id);
  const auto suffix = static_cast<unsigned>((h & 0xffffffffULL) >> 16);
  return fmt::format("{}-{}-{:04x}", kFirst[h & 15], kSecond[(h >> 4) & 15], suffix);
}

void write_pane_session_name(std::string_view pane_id) {
  const auto app = paths::app_dir();
  if (!app.is_absolute()) return;
  const std::filesystem::path dir = app / "sessions";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!paths::is_safe_segment(pane_id)) return;
  (void)locked_file::write_if_changed(dir / std::string(pane_id), session_name(pane_id), 0644);
}

void PaneStartups::register_pane(const std::string& pane_id, const std::string& startup_id) {
  auto lock = map_.lock();
  if (!lock) return;
  (**lock)[pane_id] = startup_id;
}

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
  return **lock;
}

}  // namespace pane_identity
