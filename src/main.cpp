#include <malloc.h>

#include <algorithm>

#include <chrono>
#include <thread>

#include "app.hpp"
#include "cloud_settings.hpp"
#include "platform/process.hpp"
#include "platform/window_shell.hpp"

int main(int argc, char** argv) {
  // Before any thread exists: the program file is recorded before an update can replace it,
  // and the resource variables are set while setenv is still safe.
  platform::process::remember(argc, argv);
  const auto resources = app::export_bundled_resources();
  cloud_settings::install();
  // Commands run on many pool threads, each with a malloc arena of its own that keeps the peak
  // of the transient copies it once made (a graph listing, a query's texts): resident memory
  // grew from command to command to many times the graph and was never returned. One arena
  // for all would serialise the parallel parse of a cold read (four times slower), so instead
  // blocks of 1 MiB and more (whole replies, lists of every record) are mapped and unmapped on
  // their own, a fixed threshold that glibc would otherwise raise to 32 MiB after the first
  // such free, and the free pages of every arena are handed back once a second when the free
  // heap has grown by 8 MiB over its lowest level since the last trim (a graph append's
  // command leaves a few MiB in its thread's arena: with a fixed 32 MiB a hundred appends kept
  // 25 MiB more than they wrote). Measured from that low level, as free blocks between live
  // ones cannot be handed back and a trim leaves its pages counted as free: fragments alone
  // never make it trim every second. A trim holds each arena's lock while it walks it (a
  // second after a million-record copy is freed), so it runs only when there is something to
  // give back. The arenas are capped at four: each pool thread's arena kept its own few MiB
  // of an append's freed blocks (a hundred appends at a million nodes kept 18-25 MiB with
  // uncapped arenas, 11-12 with four), while the parallel parse and index build, which
  // allocate little once their arrays are sized, lose nothing measurable sharing four.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, 4);
  std::thread([] {
    std::size_t low = static_cast<std::size_t>(-1);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::size_t free_heap = ::mallinfo2().fordblks;
      low = std::min(low, free_heap);
      if (free_heap > low + (std::size_t{8} << 20)) {
        ::malloc_trim(0);
        low = ::mallinfo2().fordblks;
      }
    }
  }).detach();
#ifdef PLORIN_HAVE_WINDOW
  return app::run(argc, argv, resources, platform::load_window_shell);
#else
  return app::run(argc, argv, resources);
#endif
}
