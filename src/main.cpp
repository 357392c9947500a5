#include <string_view>

#include "app.hpp"
#include "platform/process.hpp"
#include "platform/window_shell.hpp"

int main(int argc, char** argv) {
  // Before any thread exists: the program file is recorded before an update can replace it,
  // and the resource and renderer variables are set while setenv is still safe.
  platform::process::remember(argc, argv);
  const auto resources = app::export_bundled_resources();
#ifdef PLORIN_HAVE_WINDOW
  bool headless = false;
  for (int i = 1; i < argc; ++i) headless = headless || std::string_view(argv[i]) == "--headless";
  if (!headless) platform::choose_web_renderer();
  return app::run(argc, argv, resources, platform::load_window_shell);
#else
  return app::run(argc, argv, resources);
#endif
}
