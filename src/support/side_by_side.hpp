// Work split into parts run on threads of their own, for the parallel passes of a cold read.
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace side_by_side {

// Calls work(k) for every k in [0, parts): part 0 on this thread, the others on threads of
// their own, or here in order once no thread is to be had. Returns when all are done, and then
// rethrows the first part's exception, so a failing part never ends the process.
template <class Work>
void run(std::size_t parts, const Work& work) {
  std::vector<std::exception_ptr> failed(parts);
  auto part = [&](std::size_t k) {
    try {
      work(k);
    } catch (...) {
      failed[k] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  if (parts > 1) workers.reserve(parts - 1);
  std::size_t started = 1;
  try {
    for (; started < parts; ++started) workers.emplace_back(part, started);
  } catch (const std::system_error&) {
    for (std::size_t k = started; k < parts; ++k) part(k);
  }
  if (parts > 0) part(0);
  for (auto& w : workers) w.join();
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace side_by_side
