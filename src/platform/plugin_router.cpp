/*
 * Answers the plugin calls of a page. route splits the name into plugin and command, turns away
 * unknown plugins, asks the permission set, and then answers at once, hands the responder to the
 * host's dialogs, or moves slow work to the blocking pool. Update commands go on to
 * updater_command, where check stores a found update under a resource id that later calls use to
 * download and install it. One mutex guards the pending updates and both id counters. Pool tasks
 * capture this, so the router must outlive them. invoke tries the router first and the command
 * table second.
 */
#include "platform/plugin_router.hpp"

#include <fmt/format.h>
#include <limits>

#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "platform/process.hpp"

namespace platform {
namespace {

constexpr const char* kLogTarget = "corvane_lib::plugins";
using nlohmann::json;

// The plugins this shell has: the core ones, then the five in the order the shell registers
// them. A key naming another plugin is unknown, not refused.
constexpr std::string_view kPlugins[] = {
    "app",     "event",  "image",  "menu",    "path",         "resources", "tray", "webview",
    "window",  "opener", "dialog", "updater", "process",      "notification"};

bool known_plugin(std::string_view plugin) {
  for (auto p : kPlugins)
    if (p == plugin) return true;
  return false;
}

// A missing key, a value of another type and a non-object all give the fallback; an empty string
// that is present is returned as it is.
std::string str(const json& j, const char* key, std::string fallback = {}) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true counts: the number 1 or the string "true" reads as false.
bool flag(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Plugin clients send their options either flat or under "options".
const json& options_of(const json& args) {
  if (args.is_object())
    if (auto it = args.find("options"); it != args.end() && it->is_object()) return *it;
  return args;
}

// Only `message` is required. `buttons` may be a preset name or an object with a single custom
// entry; any other non-null value is an error, so a page never gets a dialog with other buttons
// than it asked for.
std::expected<MessageDialogOptions, std::string> read_message(const json& args) {
  MessageDialogOptions o;
  auto it = args.is_object() ? args.find("message") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string())
    return std::unexpected(std::string("invalid args `message` for command `message`: a string is required"));
  o.message = it->get<std::string>();
  o.title = str(args, "title");
  o.kind = str(args, "kind", "info");
  o.ok_label = str(args, "okButtonLabel", "Ok");
  auto b = args.find("buttons");
  if (b == args.end() || b->is_null()) return o;
  if (b->is_string()) {
    const auto s = b->get<std::string>();
    // "OkCancel" keeps the label read from okButtonLabel, while "YesNo" replaces it; the comma
    // puts both assignments in the one branch.
    if (s == "OkCancel") o.cancel_label = "Cancel";
    else if (s == "YesNo") o.ok_label = "Yes", o.cancel_label = "No";
    else if (s != "Ok") return std::unexpected(fmt::format("unsupported dialog buttons: {}", s));
    return o;
  }
  if (b->is_object() && b->size() == 1) {
    const auto first = b->begin();
    const std::string& kind = first.key();
    const json& value = first.value();
    if (kind == "OkCustom" && value.is_string()) {
      o.ok_label = value.get<std::string>();
      return o;
    }
    // The size is checked before the elements are indexed. {"OkCancelCustom": ["Save", "Discard"]}
    // gives the ok label "Save" and the cancel label "Discard".
    if (kind == "OkCancelCustom" && value.is_array() && value.size() == 2 &&
        value[0].is_string() && value[1].is_string()) {
      o.ok_label = value[0].get<std::string>();
      o.cancel_label = value[1].get<std::string>();
      return o;
    }
  }
  return std::unexpected(std::string("unsupported dialog buttons"));
}

std::expected<void, std::string> xdg_open(const std::string& url) {
  // The scope admits only URLs that begin with a scheme, so the argument can never be taken for
  // an option (Debian's xdg-open refuses "--").
  return env_support::spawn_detached(env_support::child_spec({"xdg-open", url}));
}

// The page has to send `rid` back to download or install this update; the other fields are for it
// to show.
json handle_json(const updater::Update& u, std::uint32_t rid) {
  return json{{"rid", rid},           {"currentVersion", u.current_version},
              {"version", u.version}, {"date", u.date},
              {"body", u.body},       {"rawJson", u.raw}};
}

}  // namespace

// Not "cancelled": the page can tell that nobody will ever pick a folder here and ask for a
// path as text instead (which `grant_project_path` then checks like any picked folder).
void HeadlessPluginHost::open_dialog(const OpenDialogOptions&, commands::Responder respond) {
  respond(std::unexpected(std::string("unsupported")));
}

void HeadlessPluginHost::message_dialog(const MessageDialogOptions& options,
                                        commands::Responder respond) {
  // A "YesNo" question is thus answered "No", and a dialog with one button answers that button's
  // label.
  respond(options.cancel_label.value_or(options.ok_label));
}

std::expected<void, std::string> HeadlessPluginHost::notify(const std::string&,
                                                            const std::string&) {
  return std::unexpected(std::string("notification permission not granted"));
}

PluginRouter::PluginRouter(const app_config::Context& context, PluginHost& host,
                           updater::Updater& updater, runtime::Runtime& runtime,
                           PluginRouterOptions options)
    : context_(context), host_(host), updater_(updater), runtime_(runtime),
      options_(std::move(options)) {
  // Defaults fill only the functions the caller left empty, so route can call both without a
  // check.
  if (!options_.open_url) options_.open_url = xdg_open;
  if (!options_.restart) options_.restart = [] { return process::restart(); };
}

// Returns a copy, so a worker can use the update through a long download without holding the
// mutex. Changes to the copy do not reach the map and must be written back under the lock.
std::optional<PluginRouter::Pending> PluginRouter::pending(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(rid);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

bool PluginRouter::route(std::string_view name, const json& args, std::string_view window_label,
                         commands::Responder respond) {
  if (!name.starts_with("plugin:")) return false;
  const auto bar = name.find('|');
  // For "plugin:dialog|open" the bar is at 13, so the plugin is the 13 - 7 = 6 characters "dialog"
  // and the command is "open". Without a bar the command stays empty, which is answered as not
  // found below.
  const std::string_view plugin =
      name.substr(7, bar == std::string_view::npos ? std::string_view::npos : bar - 7);
  const std::string_view command =
      bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
  // Tested before the permission set, so an unknown plugin is answered "not found" and not "not
  // allowed".
  if (!known_plugin(plugin) || command.empty()) {
    respond(std::unexpected(commands::not_found(name)));
    return true;
  }
  if (auto ok = context_.permissions.authorize(name, window_label); !ok) {
    logging::event(logging::Level::Warn, kLogTarget, "plugin command refused",
                   {{"cmd", name}, {"window", window_label}});
    respond(std::unexpected(ok.error()));
    return true;
  }
  logging::event(logging::Level::Debug, kLogTarget, "plugin command", {{"cmd", name}});
  const json& opts = options_of(args);

  if (plugin == "app") {
    // The comma runs the responder and then returns true, meaning the call was handled.
    if (command == "version") return respond(context_.version.text), true;
    if (command == "name") return respond(context_.product_name), true;
    if (command == "identifier") return respond(context_.identifier), true;
  } else if (plugin == "event") {
    // Events reach the page through its bridge; these only keep the client's bookkeeping.
    if (command == "listen") {
      std::uint32_t id;
      {
        std::lock_guard lock(mutex_);
        // The lock is dropped before the answer goes out, so the responder never runs under the
        // mutex.
        id = next_listener_++;
      }
      return respond(json(id)), true;
    }
    if (command == "unlisten") return respond(json(nullptr)), true;
  } else if (plugin == "dialog") {
    if (command == "open") {
      OpenDialogOptions o;
      o.directory = flag(opts, "directory");
      o.multiple = flag(opts, "multiple");
      o.title = str(opts, "title");
      o.default_path = str(opts, "defaultPath");
      host_.open_dialog(o, std::move(respond));
      return true;
    }
    if (command == "message") {
      // The message fields are read from the top level of the arguments, not from "options" as for
      // the folder dialog.
      auto o = read_message(args);
      if (!o) return respond(std::unexpected(o.error())), true;
      host_.message_dialog(*o, std::move(respond));
      return true;
    }
  } else if (plugin == "notification") {
    if (command == "is_permission_granted")
      return respond(json(host_.notifications_permitted())), true;
    if (command == "request_permission" || command == "permission_state")
      return respond(json(host_.notifications_permitted() ? "granted" : "denied")), true;
    if (command == "notify") {
      if (!host_.notifications_permitted())
        return respond(std::unexpected(std::string("notification permission not granted"))), true;
      // Copied into strings of their own, as the task may run after route has returned and the
      // caller's arguments are gone.
      auto title = str(opts, "title"), body = str(opts, "body");
      runtime_.spawn_blocking([this, title, body, respond = std::move(respond)] {
        auto shown = host_.notify(title, body);
        respond(shown ? commands::Reply(nullptr) : commands::Reply(std::unexpected(shown.error())));
      });
      return true;
    }
  } else if (plugin == "opener") {
    if (command == "open_url") {
      const auto url = str(args, "url");
      // A missing `url` becomes an empty string and has to pass the same scope check.
      if (!context_.permissions.url_allowed(url))
        return respond(std::unexpected(fmt::format("Not allowed to open url {}", url))), true;
      auto opened = options_.open_url(url);
      // Only the part before the first colon is logged, such as "https", which keeps the rest of
      // the address out of the log.
      logging::event(logging::Level::Info, kLogTarget, "url opened",
                     {{"scheme", url.substr(0, url.find(':'))}, {"ok", opened.has_value()}});
      return respond(opened ? commands::Reply(nullptr)
                            : commands::Reply(std::unexpected(
                                  fmt::format("failed to open url: {}", opened.error())))),
             true;
    }
  } else if (plugin == "process") {
    if (command == "restart") {
      auto restarted = options_.restart();  // a real restart does not come back
      respond(restarted ? commands::Reply(nullptr)
                        : commands::Reply(std::unexpected(restarted.error())));
      return true;
    }
  } else if (plugin == "updater") {
    updater_command(command, args, std::move(respond));
    return true;
  }
  // Reached by a permitted command that no branch above handled; none of those paths has moved the
  // responder, so it can still answer.
  respond(std::unexpected(fmt::format("not implemented yet: {}", name)));
  return true;
}

void PluginRouter::updater_command(std::string_view command, const json& args,
                                   commands::Responder respond) {
  // An empty text means updates are available here; otherwise even check stops before it reaches
  // the updater.
  if (!options_.updates_unavailable.empty())
    return respond(std::unexpected(options_.updates_unavailable));
  if (command == "check") {
    runtime_.spawn_blocking([this, respond = std::move(respond)] {
      auto found = updater_.check();
      if (!found) return respond(std::unexpected(found.error()));
      // Two levels: the outer value tells whether the check worked, the inner one whether there is
      // an update. Nothing newer is answered with null, not with an error.
      if (!*found) return respond(json(nullptr));
      std::uint32_t rid;
      {
        std::lock_guard lock(mutex_);
        rid = next_rid_++;
        // Each successful find gets a new id, even for the same release, and starts without a
        // package.
        pending_[rid] = Pending{**found, std::nullopt};
      }
      respond(handle_json(**found, rid));
    });
    return;
  }
  auto rid_it = args.is_object() ? args.find("rid") : args.end();
  // The range is checked on 64 bits before the value is narrowed; otherwise 4294967297 would turn
  // into 1 and name another update. A fraction such as 1.0 is refused too.
  if (rid_it == args.end() || !rid_it->is_number_integer() || rid_it->get<std::int64_t>() < 0 ||
      rid_it->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
    return respond(std::unexpected(
        fmt::format("invalid args `rid` for command `{}`: a resource id is required", command)));
  const auto rid = rid_it->get<std::uint32_t>();
  // Answers a wrong id at once, without using a worker.
  if (!pending(rid)) return respond(std::unexpected(std::string("resource id is invalid")));

  runtime_.spawn_blocking([this, rid, cmd = std::string(command), respond = std::move(respond)] {
    // Looked up again, because another task may have installed the update and erased its entry
    // while this one was queued.
    auto p = pending(rid);
    if (!p) return respond(std::unexpected(std::string("resource id is invalid")));
    if (cmd == "download" || cmd == "download_and_install") {
      auto bytes = updater_.download(p->update);
      if (!bytes) return respond(std::unexpected(bytes.error()));
      p->package = std::move(*bytes);
      // A plain download stores the package in the map for a later install. download_and_install
      // keeps it only in the local copy, so after a failed install it has to be downloaded again.
      if (cmd == "download") {
        std::lock_guard lock(mutex_);
        pending_[rid].package = std::move(p->package);
        return respond(json(nullptr));
      }
    }
    if (!p->package)
      return respond(std::unexpected(std::string("the update has not been downloaded")));
    auto installed = updater_.install(p->update, *p->package);
    // Returning before the erase keeps the id valid, so the page can try again.
    if (!installed) return respond(std::unexpected(installed.error()));
    {
      std::lock_guard lock(mutex_);
      // Dropped also when the package was only kept and not installed; from here on the id is
      // answered as invalid.
      pending_.erase(rid);
    }
    // Installed: nothing, as the front end expects before it restarts. Kept but not installed
    // (another copy of the program, no password given): what the user can run instead.
    if (installed->installed) return respond(json(nullptr));
    respond(json{{"installed", false},
                 {"package", installed->package.string()},
                 {"command", installed->command},
                 {"reason", installed->reason}});
  });
}

void invoke(PluginRouter* router, commands::Dispatcher& dispatcher, std::string name,
            nlohmann::json args, std::string_view window_label, commands::Responder respond) {
  // The responder is passed as a copy, so it is still usable when route answers false. Without a
  // router, plugin names go to the command table like any other.
  if (router && router->route(name, args, window_label, respond)) return;
  // Keep a copy: dispatch() leaves the responder untouched only when it answers false.
  if (!dispatcher.dispatch(name, std::move(args), respond))
    respond(std::unexpected(commands::not_found(name)));
}

}  // namespace platform
