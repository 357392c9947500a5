#pragma once
// Helpers shared by the memory recall sources (memory_recall.cpp, memory_conflicts.cpp,
// memory_search.cpp, memory_answer.cpp); not part of the module's interface.
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/capture.hpp"
#include "graph/record_access.hpp"

namespace memory::detail {

inline constexpr const char* kTarget = "corvane_lib::memory";
inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The member `key` when it is a string, else nullptr.
inline const std::string* str_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

inline std::string str_or_empty(const nlohmann::json& object, std::string_view key) {
  const std::string* s = str_field(object, key);
  return s ? *s : std::string();
}

using graph_record::evidence_str;
using graph_record::str_at;

// x * 1000 rounded half away from zero, / 1000, all in single precision.
inline float round_milli(float x) { return std::round(x * 1000.0f) / 1000.0f; }

// Where a "supersedes" edge makes a node inactive.
struct Mark {
  std::size_t row;          // index into the node list
  std::string successor;    // the edge's `from`
  std::string invalid_at;   // the edge's created_at, or "superseded"
};

// The marks of read_all_active for `nodes`: only edges honoured inside their own startup, the
// last such edge of a node wins, and a node that has an `invalid_at` key already is left alone.
std::vector<Mark> supersession_marks(const graph_record::List& nodes, const graph_record::List& edges);

// What read_all_active answers, without copying: the compact snapshots and the marks (by row).
struct ActiveView {
  capture::CompactSnapshot nodes, edges;
  std::vector<Mark> marks;
  // The mark of `row`, or null.
  const Mark* mark_of(std::size_t row) const noexcept;
  // Whether the row's copy in read_all_active is active.
  bool active(std::size_t row) const noexcept;
  // The row as read_all_active copies it.
  nlohmann::json copy(std::size_t row) const;
};
ActiveView active_view(capture::GraphStore& store);

}  // namespace memory::detail
