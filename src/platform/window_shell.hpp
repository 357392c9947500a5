// The desktop window: one GTK window with a WebKit view showing the embedded front end.
//
// The page reaches the back end through the script message handler "plorinInvoke", posting the
// JSON text {id, cmd, args}; the answer comes back as
// `window.__plorinBridge.resolve(id, {"ok": …} | {"err": "…"})` and back-end events as
// `window.__plorinBridge.event(name, payload)`. Invocations are handed off the GTK thread at
// once; answers and events from any thread are marshalled back to it, so the window never
// waits on a command.
//
// PLORIN_WINDOW_SELFTEST=1 runs a fixed self-check in the page once it has loaded (first paint,
// one answer and one event through the bridge, the page's policy, local storage) and prints
// each result as a "PLORIN_SELFTEST …" line on stdout, for the smoke test and the benchmark.
// PLORIN_WINDOW_SELFTEST_PANES=N (with it) then stores a page of N panes, reloads, opens the
// workspace and reports "panes N" once their terminals are up.
//
// This header has no GTK types. The GTK implementation is a module of its own
// ("plorin-window.so"), opened by `load_window_shell` only when a window is to be shown, so the
// program links no toolkit and a headless run never loads one; app reaches it through
// `WindowShellFactory`.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app_config.hpp"
#include "commands/dispatcher.hpp"
#include "support/events.hpp"
#include "platform/plugin_router.hpp"

namespace platform {

// Where the window hands each invocation (on the GTK thread; must return at once).
using InvokeHandler = std::function<void(std::string cmd, nlohmann::json args,
                                         std::string window_label, commands::Responder)>;

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Events to the page; dropped while no page is loaded. Any thread.
  virtual events::Emitter& emitter() = 0;
  // Native dialogs and notifications for the plugin router.
  virtual PluginHost& plugin_host() = 0;
  // Creates the configured window and its web view, not yet shown and with no page loaded.
  virtual std::expected<void, std::string> create_window() = 0;
  // Loads the page, shows the window and runs the event loop until the window closes or the
  // process gets INT, TERM or HUP. `quit_pending` is asked once the shell listens for those
  // signals itself, so one that came before (to the caller's handler) still ends the loop.
  // Returns the exit status.
  virtual int run(InvokeHandler handler, std::function<bool()> quit_pending = {}) = 0;
};

// Initialises GTK on the calling thread, which becomes the GTK thread. Null when the display
// cannot be opened.
using WindowShellFactory = std::unique_ptr<WindowShell> (*)(const app_config::Context& context);

// The GTK implementation (defined in the window module).
std::unique_ptr<WindowShell> make_window_shell(const app_config::Context& context);

// A `WindowShellFactory`: opens the window module (environment override "PLORIN_WINDOW_MODULE",
// else <program folder>/../lib, else the build tree) and makes its shell. Null, with a log line
// saying why, when the module is missing, does not load or was built for another version, or
// when the display cannot be opened; the caller then serves headless.
std::unique_ptr<WindowShell> load_window_shell(const app_config::Context& context);

// Picks WebKit's renderer for this machine; call before any thread exists (it may set an
// environment variable). Without a GPU render node the DMA-BUF renderer has no hardware to
// share buffers from, and its software path held the first frame back by most of a second
// under Xvfb; the older shared-memory path paints at once. A choice the user made stands.
void choose_web_renderer();

}  // namespace platform

// The window module's one entry point, looked up by this name. `version` is the loading
// program's PLORIN_APP_VERSION: a module of another build refuses (null), as it does when the
// display cannot be opened. Never throws.
extern "C" platform::WindowShell* plorin_window_shell_create(const char* version,
                                                            const app_config::Context* context);
