/*
 * Rewrites a timestamp byte by byte, so its length stays the same.
 */
#include "sources/stamped_ids.hpp"

namespace stamped_ids {

std::string stamp(std::string_view created_at) {
  std::string out(created_at);
  for (char& c : out)
    if (c == ':' || c == '.') c = '-';
  return out;
}

}  // namespace stamped_ids
