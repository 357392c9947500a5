#include <malloc.h>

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
  // such free, and the free pages of every arena are handed back once a second when they add
  // up to more than 32 MiB. A trim holds each arena's lock while it walks it (a second after a
  // million-record copy is freed), so it runs only when there is that much to give back.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (::mallinfo2().fordblks > (std::size_t{32} << 20)) ::malloc_trim(0);
    }
  }).detach();
#ifdef PLORIN_HAVE_WINDOW
  return app::run(argc, argv, resources, platform::load_window_shell);
#else
  return app::run(argc, argv, resources);
#endif
}
