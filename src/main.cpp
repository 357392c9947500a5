#include "app.hpp"
#include "platform/process.hpp"
#include "platform/window_shell.hpp"

int main(int argc, char** argv) {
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
