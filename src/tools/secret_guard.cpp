#include "tools/secret_guard.hpp"

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <signal.h>
#include <string.h>

#include "agents/agent_inline.hpp"
#include "support/env_support.hpp"
#include "support/json_words.hpp"
#include "support/logging.hpp"
#include "support/source_checkout.hpp"
#include "support/text.hpp"
#include "tools/arch.hpp"

namespace secret_guard {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "secret_guard";
constexpr const char* kInstallerName = "install-secret-guard.mjs";

std::string trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

std::string shown(const fs::path& p) {
  return text::utf8_lossy(p.native());
}

// The reader's own words without nlohmann's "[json.exception.parse_error.101] " tag.
std::string reader_message(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string_view::npos)
      what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Where well-formed UTF-8 ends in `s`, in the reader's words.
std::string utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size() || !text::is_valid_utf8(s.substr(i, len)))
      return fmt::format("invalid utf-8 sequence from index {}", i);
    i += len;
  }
  return "invalid utf-8";
}

std::expected<SecretGuardStatus, std::string> parse_as(std::string_view mode_error,
                                                       const std::string& output) {
  auto status = SecretGuardStatus::parse(trimmed(output));
  if (!status) return std::unexpected(fmt::format("{}: {}", mode_error, status.error()));
  return status;
}

}  // namespace

std::expected<SecretGuardStatus, std::string> SecretGuardStatus::parse(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(reader_message(e));
  }
  if (!j.is_object()) return std::unexpected(json_words::type_error(j, "struct SecretGuardStatus"));
  SecretGuardStatus s;
  auto text_field = [&](const char* name, std::string& out) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end()) return fmt::format("missing field `{}`", name);
    if (!it->is_string()) return json_words::type_error(*it, "a string");
    out = it->get<std::string>();
    return std::nullopt;
  };
  auto flag_field = [&](const char* name, bool& out, bool required) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end()) {
      if (required) return fmt::format("missing field `{}`", name);
      return std::nullopt;
    }
    if (!it->is_boolean()) return json_words::type_error(*it, "a boolean");
    out = it->get<bool>();
    return std::nullopt;
  };
  for (auto error :
       {text_field("repoRoot", s.repoRoot), text_field("hookPath", s.hookPath),
        flag_field("hookExists", s.hookExists, true),
        flag_field("managedHook", s.managedHook, true), flag_field("installed", s.installed, true),
        flag_field("blockedByExistingHook", s.blockedByExistingHook, true),
        flag_field("dryRun", s.dryRun, false)})
    if (error) return std::unexpected(std::move(*error));
  return s;
}

nlohmann::ordered_json SecretGuardStatus::to_json() const {
  nlohmann::ordered_json j;
  j["repoRoot"] = repoRoot;
  j["hookPath"] = hookPath;
  j["hookExists"] = hookExists;
  j["managedHook"] = managedHook;
  j["installed"] = installed;
  j["blockedByExistingHook"] = blockedByExistingHook;
  j["dryRun"] = dryRun;
  return j;
}

std::string configured_repo_root() {
  if (const char* over = std::getenv(kRepoEnv); over && *over) return over;
  return std::string(support::source_checkout());
}

std::string describe_exit(std::optional<int> exit_code, std::optional<int> signal) {
  if (exit_code) return fmt::format("exit status: {}", *exit_code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "an unknown status";
}

std::expected<std::string, std::string> run_installer(std::string_view mode,
                                                      const Settings& settings) {
  const std::string configured = configured_repo_root();
  if (configured.empty())
    return std::unexpected(std::string("cannot resolve Veskel repo root from desktop manifest"));
  std::error_code ec;
  const fs::path root = fs::canonical(configured, ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve repo root: {}", ec.message()));

  // Only the copy shipped in the resource folder is run, never one inside the checkout.
  const fs::path installer =
      arch::resource_dir().value_or(fs::path("share/plorin")) / "scripts" / kInstallerName;
  if (!fs::is_regular_file(installer, ec))
    return std::unexpected(fmt::format("secret guard installer not found at {}", shown(installer)));

  const std::string node = agent_inline::find_node().value_or("node");
  auto spec = env_support::child_spec(
      {node, installer.string(), std::string(mode), "--json", "--repo", root.string()});
  spec.cwd = root;
  env_support::RunOptions options;
  options.hygiene = false;  // the installer inherits the application's environment unchanged
  options.timeout = settings.timeout;
  options.output_cap = 1024 * 1024;
  auto run = env_support::run(std::move(spec), options);
  if (!run)
    return std::unexpected(fmt::format("failed to run secret guard installer: {}", run.error()));
  if (run->timed_out)
    return std::unexpected(
        fmt::format("secret guard installer did not finish within {} s and was stopped",
                    (settings.timeout.count() + 999) / 1000));
  if (!run->success()) {
    std::string message = trimmed(text::utf8_lossy(run->err));
    if (message.empty()) message = trimmed(text::utf8_lossy(run->out));
    if (message.empty())
      message = "secret guard installer exited with " + describe_exit(run->exit_code, run->signal);
    logging::event(logging::Level::Warn, kTarget, "secret guard installer failed",
                   {{"mode", mode}, {"error", message}});
    return std::unexpected(message);
  }
  if (!text::is_valid_utf8(run->out))
    return std::unexpected("installer output was not UTF-8: " + utf8_error(run->out));
  logging::event(logging::Level::Info, kTarget, "secret guard installer ran", {{"mode", mode}});
  return std::move(run->out);
}

std::expected<SecretGuardStatus, std::string> secret_guard_status(const Settings& settings) {
  auto out = run_installer("--status", settings);
  if (!out) return std::unexpected(out.error());
  return parse_as("cannot parse secret guard status", *out);
}

std::expected<SecretGuardStatus, std::string> secret_guard_install(const Settings& settings) {
  auto out = run_installer("--install", settings);
  if (!out) return std::unexpected(out.error());
  return parse_as("cannot parse secret guard install result", *out);
}

}  // namespace secret_guard
