// Node ids made from a clock stamped to the second: two calls within one second would build the
// same id and the store would keep only the first while both answered success. The helper
// finds a free id instead.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace capture {
class GraphStore;
}

namespace stamped_ids {

// `created_at` with every ":" and "." replaced by "-": 2025-03-01T09:15:00Z -> 2025-03-01T09-15-00Z.
std::string stamp(std::string_view created_at);

// Appends `build(id)` for the first of `base_id`, "{base_id}-2", "{base_id}-3", … that the store
// does not hold for the startup, holding a per-startup mutex from the check to the append so
// that no two callers of this process take the same id. Answers the id used, or the store's
// error text.
std::expected<std::string, std::string> append_unique(
    capture::GraphStore& store, const std::string& startup_id, const std::string& base_id,
    const std::function<nlohmann::json(const std::string& id)>& build);

}  // namespace stamped_ids
