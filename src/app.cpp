#include "app.hpp"

#include <atomic>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app_config.hpp"
#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "agents/hooks.hpp"
#include "support/log_view.hpp"
#include "graph/memory.hpp"
#include "graph/memory_answer.hpp"
#include "graph/memory_recall.hpp"
#include "agents/agent_config.hpp"
#include "agents/agent_inline.hpp"
#include "graph/ai_brain.hpp"
#include "agents/agent_push.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "panes/pty.hpp"
#include "panes/remote.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/event_hub.hpp"
#include "platform/headless_shell.hpp"
#include "platform/keychain.hpp"
#include "platform/plugin_router.hpp"
#include "platform/process.hpp"
#include "platform/updater.hpp"
#include "agents/verify.hpp"
#include "sources/calendar.hpp"
#include "sources/ci_diagnosis.hpp"
#include "sources/connector.hpp"
#include "sources/fetchers.hpp"
#include "sources/proposals.hpp"
#include "tools/backup.hpp"
#include "tools/cloud_client.hpp"
#include "tools/installer.hpp"
#include "tools/usage.hpp"

namespace app {
namespace {

constexpr const char* kUsage =
    "usage: plorin [--headless] [--port N]\n"
    "  --headless  serve the interface on 127.0.0.1 instead of opening a window\n"
    "  --port N    port for --headless (0, the default, picks a free one)\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n";

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

// Quit on INT, TERM or HUP, whenever it comes: installed before anything else runs, so a
// signal during start-up is answered once the shell is up, by the same orderly shutdown.
// Handlers (not blocked signals) so that children, which inherit the signal mask, still receive
// TERM normally; a launcher that blocked them hands them over here, pending ones included.
void install_signal_handlers() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  // A handler never blocks, however many signals come.
  ::fcntl(g_signal_pipe[1], F_SETFL, ::fcntl(g_signal_pipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigset_t quit;
  sigemptyset(&quit);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&quit, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

void wait_for_quit() {
  if (g_signal_pipe[0] < 0) return;
  char byte;
  while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

// A quit signal has come already (the window shell listens for its own only once it runs).
bool quit_requested() {
  if (g_signal_pipe[0] < 0) return false;
  pollfd p{g_signal_pipe[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void ensure_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

std::expected<Options, std::string> parse_args(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--port" || a.starts_with("--port=")) {
      std::string value;
      if (a == "--port") {
        if (i + 1 >= args.size()) return std::unexpected(std::string("--port needs a number"));
        value = args[++i];
      } else {
        value = a.substr(7);
      }
      char* end = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || n > 65535 || value[0] == '-')
        return std::unexpected(fmt::format("invalid port: {}", value));
      o.port = static_cast<std::uint16_t>(n);
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", a));
    }
  }
  return o;
}

std::optional<std::filesystem::path> resource_dir() {
  if (const char* over = std::getenv("PLORIN_RESOURCE_DIR"); over && *over)
    return std::filesystem::path(over);
  const auto exe = platform::process::executable();
  if (exe.empty()) return std::nullopt;
  return exe.parent_path().parent_path() / "share" / "plorin";
}

BundledResources resolve_bundled(const std::filesystem::path& resources, bool mcp_index_set,
                                 bool brain_dir_set) {
  BundledResources found;
  std::error_code ec;
  if (!mcp_index_set)
    for (const char* rel : {"local-mcp-server/dist/src/index.js", "local-mcp-server/dist/index.js"})
      if (std::filesystem::exists(resources / rel, ec)) {
        found.mcp_index = resources / rel;
        break;
      }
  if (!brain_dir_set)
    for (const char* rel : {"ai-brain", "ai-brain/ai-brain"})
      if (std::filesystem::exists(resources / rel / "server.py", ec)) {
        found.brain_dir = resources / rel;
        break;
      }
  return found;
}

BundledResources export_bundled_resources() {
  const auto dir = resource_dir();
  if (!dir) return {};
  auto found = resolve_bundled(*dir, std::getenv("VESKEL_MCP_INDEX") != nullptr,
                               std::getenv("VESKEL_BRAIN_DIR") != nullptr);
  if (found.mcp_index) ::setenv("VESKEL_MCP_INDEX", found.mcp_index->c_str(), 1);
  if (found.brain_dir) ::setenv("VESKEL_BRAIN_DIR", found.brain_dir->c_str(), 1);
  return found;
}

Application::Application(events::Emitter& emitter, BundledResources resources)
    : emitter_(emitter),
      resources_(std::move(resources)),
      runtime_(std::max(4u, std::thread::hardware_concurrency()), 32) {}

// The setup hook. Its order is fixed: every object a task uses is registered before the task
// starts, and the resource variables were set in `main` before any thread existed. Steps whose
// module is not built yet stand as comments in their place.
void Application::setup() {
  // 1. Resource variables (set by export_bundled_resources; logged here).
  if (resources_.mcp_index)
    logging::event(logging::Level::Info, "lifecycle", "resolved bundled local MCP server",
                   {{"path", resources_.mcp_index->string()}});
  if (resources_.brain_dir)
    logging::event(logging::Level::Info, "lifecycle", "resolved bundled AI brain dir",
                   {{"path", resources_.brain_dir->string()}});

  // 2. Pane map (empty). Each spawn installs the agent wrapper afresh and puts its folder first
  //    on the pane's PATH.
  states_.manage(std::make_shared<pty::PtyState>());
  pty::set_wrapper_installer(agent_inline::ensure_wrapper);
  // 3. The remote terminal (nothing running).
  states_.manage(std::make_shared<remote::RemoteState>(remote::Settings{.resource_dir = resource_dir()}));
  // 4. AI brain: seeds its sources and starts it in the background.
  ai_brain::spawn_on_launch(resource_dir());
  // 5. Granted-folder allowlist.
  states_.manage(std::make_shared<paths::PathAllowlist>());
  // 6. The graph store.
  states_.manage(std::make_shared<capture::GraphStore>());
  // The approval receipts that a reply sent from here must redeem.
  states_.manage(std::make_shared<proposals::ReceiptLedger>());
  // Which approvals are running, and receipts of executed actions still to be written.
  states_.manage(std::make_shared<proposals::DecisionDesk>());
  // graph_query ranks through the AI brain when it answers, else locally.
  states_.manage(std::make_shared<graph_commands::BrainRank>(graph_commands::BrainRank{
      graph_commands::BrainRanker(
          [](const std::string& query, const std::vector<std::string>& candidates,
             std::size_t wanted) -> std::optional<graph_commands::RankedIndices> {
            auto ranked = ai_brain::brain_rank_scored(
                query, candidates,
                static_cast<std::uint32_t>(std::min<std::size_t>(wanted, UINT32_MAX)));
            if (!ranked) return std::nullopt;
            return graph_commands::RankedIndices(ranked->begin(), ranked->end());
          },
          ai_brain::brain_rank_ready)}));
  // 7. The embedding engine. Memory answers run the Claude Code the agents find, and a reply
  //    draft that names no startup recalls from the default company's graph.
  states_.manage(std::make_shared<memory::EmbeddingEngine>());
  memory::set_agent_program_lookup(agent_inline::find_claude);
  memory::set_default_startup_lookup(connector::default_company);
  // The search index mirrors the engine's cache so recall streams the vectors once.
  states_.manage(std::make_shared<memory::SearchIndex>(*states_.try_get<memory::EmbeddingEngine>()));
  // 8. Timers, in this order: the git capture (at once, then every 60 s); then
  //    `connector::spawn_auto_sync` (20 s, then VESKEL_MAIL_SYNC_MINS) and
  //    `backup::spawn_auto_backup` (60 s, then VESKEL_BACKUP_MINS), started here by their
  //    modules. The runtime is declared after the state, so its timers stop first.
  // The Secret Service keychain, loaded on its first use, is in place before any task that
  // may read a secret.
  keychain::install(keychain::secret_service());
  // Claude's plan usage falls back to the keychain item Claude Code keeps its sign-in in.
  usage::set_keychain_reader(
      [](std::string_view service, std::chrono::milliseconds wait)
          -> std::expected<std::string, std::string> {
        auto secret = keychain::current()->lookup(service, std::nullopt, wait);
        if (!secret) return std::unexpected(std::move(secret.error().message));
        return std::move(*secret);
      });
  capture::spawn_worker(runtime_, *states_.try_get<paths::PathAllowlist>(),
                        *states_.try_get<capture::GraphStore>());
  // The fetchers of the connection kinds built so far, in the table before the first sync.
  calendar::install_fetcher();
  connector::install_fetchers();
  connector::install_ci_prewarm(runtime_);
  connector::spawn_auto_sync(runtime_, handle());
  // Automatic graph backup; the installer's threads belong to the runtime too, so none
  // outlives the emitter it reports through.
  backup::spawn_auto_backup(runtime_, handle());
  installer::install(states_, runtime_);
  // The hosted database client, only when this build enables the cloud: without it no cloud
  // command reaches the network or the keychain.
  if (auto cloud = cloud_client::make_client(cloud_client::settings())) {
    states_.manage(std::move(cloud));
    logging::event(logging::Level::Info, "lifecycle", "cloud client ready");
  }
  // 9. Pane-to-startup map (empty), transcript offsets, and the verification settings the
  //    verdict threads read.
  states_.manage(std::make_shared<agent_push::PaneStartups>());
  states_.manage(std::make_shared<agent_push::ScanOffsets>());
  verify::install(states_, runtime_);
  // 10. Timers: the agent-push worker (every 60 s) and the session-hook watcher (every 400 ms).
  agent_push::spawn_worker(runtime_, handle());
  hooks::spawn_watcher(runtime_, handle());
  // 11. Agent installs, in this order; each logs its own failure. The bundled MCP entry is
  //    process state that commands read, so it is fixed here; the installers write and fsync
  //    files in the user's home (a quarter of a second on a busy disk) and no command waits for
  //    them (a pane spawn writes its own wrapper), so they run on the blocking pool, in order,
  //    after the shell is already answering.
  agent_inline::init_bundled_mcp_index(resource_dir());
  runtime_.spawn_blocking(install_agent_integrations);
  logging::event(logging::Level::Info, "lifecycle", "application set-up complete");
}

void install_agent_integrations() {
  if (auto wrapper = agent_inline::ensure_wrapper(); !wrapper)
    logging::event(logging::Level::Warn, "corvane_lib::agent_inline", "agent wrapper not installed",
                   {{"error", wrapper.error()}});
  agent_inline::ensure_shell_function();
  agent_inline::ensure_claude_hooks();
  agent_inline::ensure_codex_mcp();
  agent_inline::ensure_codex_agents();
}

namespace {

// The commands, plugins and updater both shells serve, around one Application.
struct Services {
  Services(const app_config::Context& context, events::Emitter& emitter,
           const BundledResources& resources, platform::PluginHost& host,
           platform::PluginRouterOptions plugin_options = {})
      : application(emitter, resources),
        updater(app_config::updater_settings(context, platform::process::executable())),
        router(context, host, updater, application.runtime(), std::move(plugin_options)) {}

  Application application;
  updater::Updater updater;
  platform::PluginRouter router;
  commands::CommandTable table;
  std::optional<commands::Dispatcher> dispatcher;

  // The setup hook runs before the dispatcher exists, so no command can arrive before it.
  void setup() {
    application.setup();
    dispatcher.emplace(table, application.handle(), application.runtime());
  }
  // Every thread that reads the state or a module's statics ends here, before they go. Idempotent.
  void stop() {
    dispatcher.reset();  // answers the queued synchronous commands
    // Before the runtime: a brain start running as a blocking command is cut short with it.
    ai_brain::stop_background();
    application.runtime().stop();
  }
  ~Services() { stop(); }
};

int run_window(platform::WindowShell& shell, const app_config::Context& context,
               const BundledResources& resources) {
  if (auto made = shell.create_window(); !made) {
    logging::event(logging::Level::Error, "lifecycle", "window could not be created",
                   {{"error", made.error()}});
    std::fprintf(stderr, "plorin: error while running the application: %s\n",
                 made.error().c_str());
    return 1;
  }
  Services services(context, shell.emitter(), resources, shell.plugin_host());
  services.setup();
  // A quit signal that came during the set-up is seen by `run` once it listens for its own.
  const int status = shell.run(
      [&services](std::string cmd, nlohmann::json args, std::string label,
                  commands::Responder respond) {
        platform::invoke(&services.router, *services.dispatcher, std::move(cmd), std::move(args),
                         label, std::move(respond));
      },
      quit_requested);
  services.stop();
  return status;
}

int run_headless(const Options& options, const app_config::Context& context,
                 const BundledResources& resources) {
  platform::EventHub hub;
  platform::HeadlessPluginHost host;
  platform::PluginRouterOptions plugin_options;
  plugin_options.updates_unavailable = "updates are installed from the desktop window";
  Services services(context, hub, resources, host, std::move(plugin_options));
  services.setup();

  platform::HeadlessOptions shell_options;
  shell_options.port = options.port;
  platform::HeadlessShell shell(*services.dispatcher, hub, *context.assets, shell_options,
                                &services.router);
  auto url = shell.start();
  if (!url) {
    logging::event(logging::Level::Error, "lifecycle", "headless shell failed",
                   {{"error", url.error()}});
    std::fprintf(stderr, "plorin: %s\n", url.error().c_str());
    return 1;
  }
  std::printf("PLORIN_URL=%s\n", url->c_str());
  std::fflush(stdout);

  wait_for_quit();
  logging::event(logging::Level::Info, "lifecycle", "shutting down");
  shell.stop();
  services.stop();
  return 0;
}

}  // namespace

int run(int argc, char** argv, const BundledResources& resources,
        platform::WindowShellFactory window) {
  auto options = parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "plorin: %s\n%s", options.error().c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options->version) {
    std::printf("plorin %s\n", kAppVersion);
    return 0;
  }
  // Before the first thread (the log writer): it may set an environment variable.
  if (!options->headless && window) platform::choose_web_renderer();
  install_signal_handlers();
  // A page that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const auto log_dir = log_view::logs_dir();
  auto guard = logging::install(log_dir, logging::filter_from_env());
  // A read-only or full disk must not keep the program from starting: every write says so then.
  if (!guard) std::fprintf(stderr, "plorin: %s; running without a log file\n", guard.error().c_str());
  logging::log_startup_events(log_dir);
  ensure_private_folder(paths::app_dir());

  const auto context = app_config::build_on_large_stack(
      [] { return app_config::build_context(platform::assets::embedded()); });

  int status = 0;
  std::unique_ptr<platform::WindowShell> shell;
  if (!options->headless && has_display() && window) {
    shell = window(context);
    if (!shell)
      logging::event(logging::Level::Warn, "lifecycle",
                     "cannot open the display; serving headless");
  }
  if (shell) {
    status = run_window(*shell, context, resources);
  } else {
    if (!options->headless && has_display() && !window)
      logging::event(logging::Level::Info, "lifecycle",
                     "no window shell in this build; serving headless");
    status = run_headless(*options, context, resources);
  }
  logging::flush();
  return status;
}

}  // namespace app
