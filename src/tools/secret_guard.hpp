#pragma once
// The bridge to the secret guard, a git pre-commit hook that scans staged content for secrets.
// Its installer is a companion script run with node; this module asks it for the hook's
// status or has it install the hook, and returns its JSON answer. The repository guarded is
// the application's own source checkout, never a startup's folder. Keeps no state.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace secret_guard {

// Overrides the build-time checkout root (tests point it at a temp repository).
inline constexpr const char* kRepoEnv = "PLORIN_SECRET_GUARD_REPO";

struct SecretGuardStatus {
  std::string repoRoot;
  std::string hookPath;
  bool hookExists = false;
  bool managedHook = false;
  bool installed = false;
  bool blockedByExistingHook = false;
  bool dryRun = false;  // may be absent in the answer

  // One JSON object; members beyond these are ignored. Fails with the reader's description
  // ("missing field `hookPath`", "invalid type: …, expected a boolean", a syntax error).
  static std::expected<SecretGuardStatus, std::string> parse(std::string_view text);
  // All seven members, in this order.
  nlohmann::ordered_json to_json() const;
};

struct Settings {
  std::chrono::milliseconds timeout{60'000};
};

// $PLORIN_SECRET_GUARD_REPO when set and not empty, else the build-time source checkout.
std::string configured_repo_root();

// How the system words an exit: "exit status: 2", "signal: 9 (SIGKILL)".
std::string describe_exit(std::optional<int> exit_code, std::optional<int> signal);

// Runs `node <resource folder>/scripts/install-secret-guard.mjs <mode> --json --repo <root>` in
// the canonical root with the inherited environment; returns its standard output. Errors:
// "cannot resolve Veskel repo root from desktop manifest" (no root configured), "cannot resolve
// repo root: {reason}", "secret guard installer not found at {path}", "failed to run secret
// guard installer: {reason}", the installer's own message (standard error, else standard
// output, trimmed) or "secret guard installer exited with {exit}", "installer output was not
// UTF-8: {reason}".
std::expected<std::string, std::string> run_installer(std::string_view mode,
                                                      const Settings& settings = {});

// "--status" and "--install", parsed; "cannot parse secret guard status: {}" and "cannot parse
// secret guard install result: {}" for an answer that does not read.
std::expected<SecretGuardStatus, std::string> secret_guard_status(const Settings& settings = {});
std::expected<SecretGuardStatus, std::string> secret_guard_install(const Settings& settings = {});

}  // namespace secret_guard
