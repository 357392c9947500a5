// The application's configuration, compiled into the program: identity, the one window, the
// page's security settings, the updater's endpoint and key, and the permission set that decides
// which window-shell and plugin commands the page may call. Nothing here is read from disk or
// from the environment, and nothing changes after start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/content_policy.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/updater.hpp"

namespace app_config {

inline constexpr std::string_view kProductName = "Plorin";
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

struct Window {
  std::string label;
  std::string title;
  int width = 0, height = 0;          // inner size at creation, logical pixels
  int min_width = 0, min_height = 0;  // no maximum
  std::string user_agent;
  bool devtools = false;  // web inspector; on in debug builds only
};

// Which "plugin:<plugin>|<command>" keys the page may call, and from which window.
class PermissionSet {
 public:
  PermissionSet(std::vector<std::string> allowed, std::string window_pattern,
                std::vector<std::string> opener_url_allow);

  // Empty when allowed. "Command {key} not allowed by ACL" for a key without a grant or a
  // window whose label does not match the grant's pattern.
  std::expected<void, std::string> authorize(std::string_view key,
                                             std::string_view window_label) const;
  bool allows(std::string_view key) const noexcept;
  // The opener's URL scope: the URL (scheme compared without case) matches an allow pattern.
  bool url_allowed(std::string_view url) const;

  std::span<const std::string> allowed() const noexcept { return allowed_; }

 private:
  std::vector<std::string> allowed_;  // sorted
  std::string window_pattern_;
  std::vector<std::string> url_allow_;
};

// "*" matches any run of characters (also none), "?" one character; everything else literally.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

struct Context {
  std::string product_name;
  updater::SemVer version;  // the version the application reports and updates from
  std::string identifier;   // reverse-DNS bundle identifier
  Window window;
  std::string content_security_policy;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;  // base64 of the minisign public-key file
  const platform::assets::Table* assets = nullptr;
  PermissionSet permissions;
};

// Builds the context around the embedded files. Fails only on a build defect (a compiled value
// that does not parse).
std::expected<Context, std::string> build_context(const platform::assets::Table& assets);

// Runs `build` on a thread with an 8 MiB stack and waits for it. A thread that cannot be created
// prints "unable to create thread with 8MiB stack" and exits 101; a build that fails (or
// throws) prints that the generated context panicked during creation and exits 101.
Context build_on_large_stack(const std::function<std::expected<Context, std::string>()>& build);

// The updater settings of the configuration, for the program file at `executable`.
updater::Settings updater_settings(const Context& context,
                                   const std::filesystem::path& executable);

}  // namespace app_config
