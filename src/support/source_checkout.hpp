#pragma once
// The development checkout this build came from (empty in a packaged build). Compiled into one
// small unit of its own: the path differs between clones, and any unit that carries it misses
// the compiler cache in every new folder.
#include <string_view>

namespace support {
std::string_view source_checkout();
}
