#pragma once

#include <cstddef>

namespace huge_pages {

// Asks the kernel for transparent huge pages over the 2 MiB-aligned middle of [data, data +
// bytes), a hint that does nothing for blocks under `min_bytes` or where the kernel has none.
// Call it before the memory is first touched: a large fresh buffer otherwise takes a fault per
// 4 KiB page, which costs more than the work that fills it on some virtual machines.
void advise(const void* data, std::size_t bytes, std::size_t min_bytes = std::size_t{4} << 20);

}  // namespace huge_pages
