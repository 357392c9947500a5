#include <malloc.h>

#include "app.hpp"
#include "platform/process.hpp"
#include "platform/window_shell.hpp"

int main(int argc, char** argv) {
  // Before any thread exists: the program file is recorded before an update can replace it,
  // and the resource variables are set while setenv is still safe.
  platform::process::remember(argc, argv);
  // A few malloc arenas, and blocks of 256 KiB and more straight from the system: otherwise
  // each of the many worker threads keeps its own arena's high-water mark of transient buffers
  // (a whole state file read, rewritten and answered), and resident memory only ever grows.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const auto resources = app::export_bundled_resources();
#ifdef PLORIN_HAVE_WINDOW
  return app::run(argc, argv, resources, platform::load_window_shell);
#else
  return app::run(argc, argv, resources);
#endif
}
