/*
 * Builds the fixed description of the application that start-up and both shells work from:
 * version, main window, content policy, update settings, and the permissions of the page. A table
 * of plugin commands is flattened into string keys, which a permission set holds sorted and checks
 * together with the window label; the same set filters URLs through glob patterns. The context is
 * assembled on a separate thread with a larger stack, and a failure there ends the process, so
 * callers never handle a half-built one. The updater's settings are then derived from the finished
 * context.
 */
#include "app_config.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>

#include "support/text.hpp"

// Build settings (CMake cache variables of the same names); the defaults are the project's.
#ifndef PLORIN_UPDATE_ENDPOINT
#define PLORIN_UPDATE_ENDPOINT "https://updates.plorin.app/latest.json"
#endif
#ifndef PLORIN_UPDATE_PUBKEY
// `build_context` parses this value once, so an override that does not parse stops every start,
// not only updates.
#define PLORIN_UPDATE_PUBKEY                                                               \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUFBMjRFQTI2MzQ0N0YwRApSV1FOZjBSam9r" \
  "NmlxckIyVUxkU2lpZmEyOTdMNFhIMGE3Q2VvV2NsRFBzNUlSUjhuRHAwVHBGZwo="
#endif
#ifndef PLORIN_BUNDLE_ID
#define PLORIN_BUNDLE_ID "app.plorin.desktop"
#endif
#ifndef PLORIN_APP_VERSION
// This fallback holds for this source file alone. `kAppVersion` in app.hpp expands the same macro
// wherever that header is included, so a new version belongs in the build setting, where both see
// it.
#define PLORIN_APP_VERSION "0.2.63"
#endif

namespace app_config {
namespace {

// The grants of window "main", by plugin: the core sets, then the five plugins in the order
// the shell registers them.
struct PluginGrant {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// A command missing here gets no key, and `PermissionSet::allows` then answers false for it.
// Adding a name is therefore what grants it to the page.
const PluginGrant kGrants[] = {
    {"app",
     {"version", "name", "identifier", "bundle_type", "shell_version", "register_listener",
      "remove_listener", "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
      "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
      "set_as_windows_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled",
      "set_accelerator", "is_checked", "set_checked", "set_icon"}},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
      "set_show_menu_on_left_click"}},
    {"webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
      "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
      "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
      "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"dialog", {"open", "message"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"process", {"restart"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission",
      "show"}},
};

// Joins plugin and command into one key, so {"dialog", {"open", "message"}} yields
// "plugin:dialog|open" and "plugin:dialog|message". Callers of `allows` must spell keys in exactly
// this form.
std::vector<std::string> granted_keys() {
  std::vector<std::string> keys;
  for (const auto& g : kGrants)
    for (auto c : g.commands) keys.push_back(fmt::format("plugin:{}|{}", g.plugin, c));
  return keys;
}

}  // namespace

// The whole text must match, not a part of it. For "tel:*" against "tel:5", four characters match
// one by one, the star is noted at p = 4 with mark = 4, and one back-track moves t to 5, the end
// of the text.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Iterative matcher with one back-track point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for an empty run; `mark` remembers where in the text that run began.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character, and matching resumes just after it
      // in the pattern.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end match nothing, so "a*" accepts "a"; any other leftover means the text
  // was too short.
  return p == pattern.size();
}

PermissionSet::PermissionSet(std::vector<std::string> allowed, std::string window_pattern,
                             std::vector<std::string> opener_url_allow)
    : allowed_(std::move(allowed)),
      window_pattern_(std::move(window_pattern)),
      url_allow_(std::move(opener_url_allow)) {
  // `allows` searches by halving, which is only correct on a sorted list; the list is not changed
  // after this constructor.
  std::sort(allowed_.begin(), allowed_.end());
  allowed_.erase(std::unique(allowed_.begin(), allowed_.end()), allowed_.end());
}

bool PermissionSet::allows(std::string_view key) const noexcept {
  // Compares as string views, so no temporary string is built for the key; the order is the same
  // bytewise one the constructor sorted by.
  return std::binary_search(allowed_.begin(), allowed_.end(), key,
                            [](const auto& a, const auto& b) {
                              return std::string_view(a) < std::string_view(b);
                            });
}

// Both the key and the window label must pass. The error names only the key, so a wrong window
// reads the same as a missing grant.
std::expected<void, std::string> PermissionSet::authorize(std::string_view key,
                                                          std::string_view window_label) const {
  if (allows(key) && glob_match(window_pattern_, window_label)) return {};
  return std::unexpected(fmt::format("Command {} not allowed by ACL", key));
}

// The bytes are read as unsigned, so non-ASCII ones, 0x80 and above, pass the control-character
// test instead of comparing as negative numbers.
bool PermissionSet::url_allowed(std::string_view url) const {
  // No control characters or spaces: what reaches the opener is one well-formed URL.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  const auto colon = url.find(':');
  // Without a scheme there is nothing to match; this also turns away an empty URL.
  if (colon == std::string_view::npos || colon == 0) return false;
  // Schemes ignore case but the glob does not, so only the part before the colon is lowered:
  // "TEL:5A" becomes "tel:5A" and fits "tel:*".
  std::string normal = text::ascii_lower(url.substr(0, colon));
  normal += url.substr(colon);
  return std::any_of(url_allow_.begin(), url_allow_.end(),
                     [&](const std::string& p) { return glob_match(p, normal); });
}

// The context keeps a pointer to `assets`, so the table must outlive it.
std::expected<Context, std::string> build_context(const platform::assets::Table& assets) {
  auto version = updater::parse_version(PLORIN_APP_VERSION);
  if (!version) return std::unexpected(version.error());
  Window window{
      .label = "main",
      .title = "Plorin",
      .width = 1400,
      .height = 900,
      .min_width = 800,
      .min_height = 500,
      .user_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                    "Version/17.0 Safari/605.1.15",
#ifdef NDEBUG
      .devtools = false,
#else
      .devtools = true,
#endif
  };
  Context c{
      .product_name = std::string(kProductName),
      .version = std::move(*version),
      .identifier = PLORIN_BUNDLE_ID,
      .window = std::move(window),
      .content_security_policy = platform::kContentSecurityPolicy,
      .update_endpoints = {PLORIN_UPDATE_ENDPOINT},
      .update_pubkey = PLORIN_UPDATE_PUBKEY,
      .assets = &assets,
      .permissions = PermissionSet(granted_keys(), "main",
                                   {"mailto:*", "tel:*", "http://*", "https://*"}),
  };
  // A key that does not parse is a build defect, not something to find at the first update.
  if (auto key = updater::parse_public_key(c.update_pubkey); !key)
    return std::unexpected(key.error());
  return c;
}

Context build_on_large_stack(const std::function<std::expected<Context, std::string>()>& build) {
  // Lives on the caller's stack and is shared with the new thread by pointer; the join below keeps
  // it alive long enough and makes `result` readable without a lock.
  struct Job {
    const std::function<std::expected<Context, std::string>()>* build;
    std::optional<std::expected<Context, std::string>> result;
    bool threw = false;
  } job{&build, std::nullopt, false};
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024) == 0;
  if (created)
    created = pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    auto* j = static_cast<Job*>(p);
                    pthread_setname_np(pthread_self(), "context-build");
                    try {
                      // An exception must not leave a thread's start function, as that would
                      // terminate the process; it is recorded here and reported after the join.
                      j->result = (*j->build)();
                    } catch (...) {
                      j->threw = true;
                    }
                    return nullptr;
                  },
                  &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  // Three cases end here: a throw, no result, and a returned error. Only the last has a text to
  // append. The tests run in this order so that an empty optional is never dereferenced.
  if (job.threw || !job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context panicked during creation%s%s\n",
                 job.result && !*job.result ? ": " : "",
                 job.result && !*job.result ? job.result->error().c_str() : "");
    std::exit(101);
  }
  // The first star opens the optional, the second the expected; both were checked just above.
  return std::move(**job.result);
}

// `executable` comes from the caller because the context describes the build, not where the
// program is running from.
updater::Settings updater_settings(const Context& context,
                                   const std::filesystem::path& executable) {
  updater::Settings s;
  s.endpoints = context.update_endpoints;
  s.pubkey = context.update_pubkey;
  s.current = context.version;
  s.target = std::string(kUpdateTarget);
  s.executable = executable;
  return s;
}

}  // namespace app_config
