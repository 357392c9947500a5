// Node ids made from a clock stamped to the second: two calls within one second build the same
// id, so they are appended through capture::append_with_fresh_id, which takes the next free one.
#pragma once

#include <string>
#include <string_view>

namespace stamped_ids {

// `created_at` with every ":" and "." replaced by "-": 2025-03-01T09:15:00Z -> 2025-03-01T09-15-00Z.
std::string stamp(std::string_view created_at);

}  // namespace stamped_ids
