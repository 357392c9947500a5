// Self-update from a signed manifest: fetch "<endpoint>/latest.json", compare versions, download
// the package named for this platform (a Debian package for "linux-x86_64"), verify its minisign
// signature against the configured public key, keep it in the updates folder and have the
// package manager install it with the user's own password (pkexec), or say what to run.
//
// The endpoint and the key come only from the caller (the compiled configuration, or a test);
// nothing here reads the environment, so nothing that can set a variable can install code. The
// program never installs anything as root by itself: the privileged step is the package
// manager's, behind the system's own password prompt, and runs only when the user asked for the
// update. Every failure leaves the installed program exactly as it was.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// A semantic version: major.minor.patch, optional "-pre.release" and "+build" (ignored when
// comparing). A leading "v" is accepted.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers after "-"
  std::string text;              // as parsed
};
std::expected<SemVer, std::string> parse_version(std::string_view text);
// <0, 0, >0 by semantic-version precedence (a pre-release sorts before its release).
int compare(const SemVer& a, const SemVer& b) noexcept;

// The key of a minisign public-key file.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Accepts the base64 of a whole public-key file (comment line and key line, the form the
// configuration holds), the file's text itself, or the bare key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Verifies `data` against a minisign signature file (its text, or the base64 of it, as update
// manifests carry it): the key id must be the key's, the signature either over the bytes
// ("Ed") or over their BLAKE2b-512 hash ("ED"), and the trusted comment's global signature
// must hold too.
std::expected<void, std::string> verify_minisign(std::string_view data,
                                                 std::string_view signature,
                                                 const PublicKey& key);

struct Settings {
  std::vector<std::string> endpoints;  // manifest URLs, tried in order; path "/latest.json"
  std::string pubkey;                  // base64 of the minisign public-key file
  SemVer current;                      // the running version
  std::string target = "linux-x86_64";
  std::filesystem::path executable;    // the running program
  // The program the package installs: only a program running from there is updated by the
  // package manager in place (and restarted into the new version); any other copy (a build
  // tree, another prefix) is told the command instead.
  std::filesystem::path packaged_executable = "/usr/bin/plorin";
  // Where verified packages are kept (created 0700); empty: <application folder>/updates.
  std::filesystem::path download_dir;
  // The privileged install, the package's path appended. pkexec asks for the user's password
  // through the desktop's own prompt; dismissed or refused, the user is told the command.
  std::vector<std::string> install_command = {"pkexec", "apt-get", "install", "-y",
                                              "--no-remove"};
  std::chrono::milliseconds install_timeout{15 * 60'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{600'000};
  std::size_t max_manifest_bytes = 1 << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
  // Plain http to 127.0.0.1, for tests that serve the manifest themselves; otherwise only
  // https is fetched, redirects included.
  bool allow_loopback_http = false;
};

// A newer version offered by the manifest.
struct Update {
  std::string current_version;
  std::string version;
  std::string date;  // "pub_date", "" when absent
  std::string body;  // "notes", "" when absent
  nlohmann::json raw;
  std::string url;        // the package of `Settings::target`
  std::string signature;  // its minisign signature (base64 of the .minisig file)
};

// What became of a verified package.
struct Installed {
  bool installed = false;          // the package manager installed it: restart into it
  std::filesystem::path package;   // the verified file, kept in the updates folder
  std::string command;             // what the user can run instead ("sudo apt install …")
  std::string reason;              // why it was not installed here; "" when it was
};

// True when `bytes` begin as a Debian binary package does (an ar archive whose first member is
// "debian-binary").
bool is_debian_package(std::string_view bytes) noexcept;

// `path` as one word of a shell command line (quoted only when it needs to be).
std::string shell_word(std::string_view path);

class Updater {
 public:
  explicit Updater(Settings settings);

  // The newer version, or nothing when the server answers 204 or offers a version that is not
  // greater than the running one. Fails on an unreachable server, a status other than 200 or
  // 204, a manifest that is not a JSON object with "version" and "platforms", or a manifest
  // without an entry for this platform. Endpoints are tried in order; the last error is kept.
  std::expected<std::optional<Update>, std::string> check() const;

  // Downloads the package and verifies it; returns its bytes only when the signature holds.
  std::expected<std::string, std::string> download(const Update& update) const;

  // Keeps the verified `package` of `update` as "<download_dir>/plorin_<version>_amd64.deb"
  // (temp file, fsync, rename, folder fsync) and, when this program is the packaged one, runs
  // the install command on it. Fails on bytes that are not a Debian package or a file that cannot
  // be written; a package manager that is missing, refused or fails is not a failure but an
  // answer with `installed` false, the command to run and the reason. The running program is
  // never touched by this process itself.
  std::expected<Installed, std::string> install(const Update& update,
                                                std::string_view package) const;

  std::expected<Installed, std::string> download_and_install(const Update& update) const;

  const Settings& settings() const noexcept { return settings_; }

 private:
  Settings settings_;
};

}  // namespace updater
