#include "sources/stamped_ids.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "graph/capture.hpp"

namespace stamped_ids {
namespace {

std::mutex& startup_mutex(const std::string& startup_id) {
  static std::mutex map_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> by_startup;
  std::lock_guard lock(map_mutex);
  auto& slot = by_startup[startup_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

std::string stamp(std::string_view created_at) {
  std::string out(created_at);
  for (char& c : out)
    if (c == ':' || c == '.') c = '-';
  return out;
}

std::expected<std::string, std::string> append_unique(
    capture::GraphStore& store, const std::string& startup_id, const std::string& base_id,
    const std::function<nlohmann::json(const std::string& id)>& build) {
  std::lock_guard lock(startup_mutex(startup_id));
  std::string id = base_id;
  for (unsigned n = 2; store.has(startup_id, id); ++n) id = base_id + "-" + std::to_string(n);
  if (auto ok = store.append(startup_id, build(id)); !ok) return std::unexpected(ok.error());
  return id;
}

}  // namespace stamped_ids
