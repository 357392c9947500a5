// The window-shell plugins (opener, dialog, updater, process, notification) and the core
// queries, served the same way by both shells. A page calls them as "plugin:<plugin>|<command>";
// each call passes the permission set first, then runs here, so the command table never sees
// these names.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app_config.hpp"
#include "commands/dispatcher.hpp"
#include "support/runtime.hpp"
#include "platform/updater.hpp"

namespace platform {

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
};

struct MessageDialogOptions {
  std::string message;
  std::string title;
  std::string kind = "info";  // "info", "warning", "error"
  std::string ok_label = "Ok";
  std::optional<std::string> cancel_label;  // none: a single button
};

// What differs between the shells: native dialogs and notifications.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // Answers the chosen path (an array of paths when `multiple`), or null when cancelled. May
  // be called on any thread and answer on any thread, exactly once.
  virtual void open_dialog(const OpenDialogOptions& options, commands::Responder respond) = 0;
  // Answers the label of the button chosen; a dismissed dialog answers the cancel label (the
  // ok label when there is no cancel button).
  virtual void message_dialog(const MessageDialogOptions& options,
                              commands::Responder respond) = 0;
  virtual bool notifications_permitted() = 0;
  // Shows one notification. Called on a blocking worker (it may wait on the session bus).
  virtual std::expected<void, std::string> notify(const std::string& title,
                                                  const std::string& body) = 0;
};

// No display and no user: the folder dialog answers "unsupported", message dialogs answer as if
// dismissed, notifications are "not granted".
class HeadlessPluginHost final : public PluginHost {
 public:
  void open_dialog(const OpenDialogOptions& options, commands::Responder respond) override;
  void message_dialog(const MessageDialogOptions& options, commands::Responder respond) override;
  bool notifications_permitted() override { return false; }
  std::expected<void, std::string> notify(const std::string&, const std::string&) override;
};

struct PluginRouterOptions {
  // Opens a URL that passed the opener's scope; default: `xdg-open <url>`.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  // Starts the program afresh; default: platform::process::restart.
  std::function<std::expected<void, std::string>()> restart;
  // When set, every updater command answers this instead of reaching the update server (the
  // headless shell: nobody can confirm an update there, so checking would only cost traffic).
  std::string updates_unavailable;
};

class PluginRouter {
 public:
  // Everything given must outlive the router; `updater` is the one whose endpoint and key the
  // configuration (or a test) chose.
  PluginRouter(const app_config::Context& context, PluginHost& host, updater::Updater& updater,
               runtime::Runtime& runtime, PluginRouterOptions options = {});
  PluginRouter(const PluginRouter&) = delete;
  PluginRouter& operator=(const PluginRouter&) = delete;

  // False, without answering, when `name` is not a plugin command (no "plugin:" prefix).
  // Otherwise `respond` is called exactly once: "Command {name} not found" for a plugin this
  // shell does not have, "Command {name} not allowed by ACL" when the permission set refuses
  // the key or the window, "not implemented yet: {name}" for a granted command not built, or
  // the command's answer. Never blocks the calling thread: network and bus work run on the
  // blocking pool, dialogs answer when the user does.
  bool route(std::string_view name, const nlohmann::json& args, std::string_view window_label,
             commands::Responder respond);

 private:
  struct Pending {
    updater::Update update;
    std::optional<std::string> package;  // downloaded and verified, not yet installed
  };
  void updater_command(std::string_view command, const nlohmann::json& args,
                       commands::Responder respond);
  std::optional<Pending> pending(std::uint32_t rid);

  const app_config::Context& context_;
  PluginHost& host_;
  updater::Updater& updater_;
  runtime::Runtime& runtime_;
  PluginRouterOptions options_;
  std::mutex mutex_;
  std::map<std::uint32_t, Pending> pending_;  // updates found by "check", by resource id
  std::uint32_t next_rid_ = 1;
  std::uint32_t next_listener_ = 1;
};

// One invocation from a page, the same in both shells: plugin commands through the router,
// then the command table, else "Command {name} not found". Returns at once; `respond` is
// called exactly once, on whichever thread the command finished.
void invoke(PluginRouter* router, commands::Dispatcher& dispatcher, std::string name,
            nlohmann::json args, std::string_view window_label, commands::Responder respond);

}  // namespace platform
