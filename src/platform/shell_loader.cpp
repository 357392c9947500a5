#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/window_shell.hpp"
#include "support/logging.hpp"
#include "support/module_loader.hpp"

namespace platform {

std::unique_ptr<WindowShell> load_window_shell(const app_config::Context& context) {
  // Found from the program's own path only (the build tree lays it out as the installation does),
  // so an installed program never opens a file from a build folder that may be gone or foreign.
  const module_loader::Spec spec{"plorin-window.so", "PLORIN_WINDOW_MODULE", ""};
  auto module = module_loader::load(spec);
  if (!module) {
    logging::event(logging::Level::Warn, "lifecycle", "no window module",
                   {{"error", module.error()}});
    return nullptr;
  }
  using Create = WindowShell* (*)(const char*, const app_config::Context*);
  auto create = reinterpret_cast<Create>(module->symbol("plorin_window_shell_create"));
  if (!create) {
    logging::event(logging::Level::Warn, "lifecycle", "no window module",
                   {{"error", module->file.string() + " has no plorin_window_shell_create"}});
    return nullptr;
  }
  return std::unique_ptr<WindowShell>(create(PLORIN_APP_VERSION, &context));
}

void choose_web_renderer() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().native().starts_with("renderD")) return;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace platform
