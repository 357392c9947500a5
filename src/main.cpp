#include <malloc.h>

#include "app.hpp"
#include "platform/process.hpp"
#include "platform/window_shell.hpp"

int main(int argc, char** argv) {
  // One malloc arena for the whole process. Commands run on many pool threads, and each thread
  // got an arena of its own that kept the peak of the transient copies it once made (a graph
  // listing, a query's texts): resident memory grew from query to query to many times the
  // graph and was never returned. Small allocations still go through each thread's cache.
  ::mallopt(M_ARENA_MAX, 1);
  // Before any thread exists: the program file is recorded before an update can replace it,
  // and the resource variables are set while setenv is still safe.
  platform::process::remember(argc, argv);
  const auto resources = app::export_bundled_resources();
#ifdef PLORIN_HAVE_WINDOW
  return app::run(argc, argv, resources, platform::load_window_shell);
#else
  return app::run(argc, argv, resources);
#endif
}
