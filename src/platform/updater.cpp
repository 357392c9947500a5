#include "platform/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

namespace updater {
namespace {

constexpr const char* kTarget = "corvane_lib::updater";
using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Versions

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Base64 and minisign

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string hex_id(const unsigned char* id) {
  // minisign prints key ids as the little-endian 64-bit number in upper-case hex.
  std::string s;
  for (int i = 7; i >= 0; --i) s += fmt::format("{:02X}", id[i]);
  return s;
}

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no working crypto: never verify by accident
  });
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto part : split(text, '\n')) {
    if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
    lines.emplace_back(part);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// ---------------------------------------------------------------------------------------------
// HTTP

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Fetched {
  long status = 0;
  std::string body;
};

struct Sink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, n);
  return n;
}

bool loopback_http(std::string_view url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/");
}

std::expected<void, std::string> check_scheme(std::string_view url, const Settings& s) {
  if (url.starts_with("https://")) return {};
  if (s.allow_loopback_http && loopback_http(url)) return {};
  return std::unexpected(fmt::format("refusing to fetch {}: only https is allowed", url));
}

std::expected<Fetched, std::string> fetch(const std::string& url, const Settings& s,
                                          std::chrono::milliseconds timeout, std::size_t limit,
                                          bool want_json) {
  if (auto ok = check_scheme(url, s); !ok) return std::unexpected(ok.error());
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
  Fetched out;
  Sink sink{&out.body, limit};
  char error[CURL_ERROR_SIZE] = {0};
  const char* protocols = s.allow_loopback_http ? "http,https" : "https";
  curl_slist* headers = nullptr;
  if (want_json) headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Plorin-updater");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (sink.overflow)
    return std::unexpected(fmt::format("{}: the answer is larger than {} bytes", url, limit));
  if (rc != CURLE_OK)
    return std::unexpected(
        fmt::format("{}: {}", url, error[0] ? error : curl_easy_strerror(rc)));
  return out;
}

std::string string_field(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<std::optional<Update>, std::string> read_manifest(const Settings& s,
                                                                const Fetched& got,
                                                                const std::string& url) {
  json manifest;
  try {
    manifest = json::parse(got.body);
  } catch (const json::parse_error& e) {
    return std::unexpected(fmt::format("the update manifest at {} is not JSON: {}", url, e.what()));
  }
  if (!manifest.is_object())
    return std::unexpected(fmt::format("the update manifest at {} is not a JSON object", url));
  const auto version_text = string_field(manifest, "version");
  auto version = parse_version(version_text);
  if (!version)
    return std::unexpected(fmt::format("the update manifest at {} has no valid version: {}", url,
                                       version.error()));
  if (compare(*version, s.current) <= 0) return std::optional<Update>{};
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return std::unexpected(fmt::format("the update manifest at {} has no platforms", url));
  auto entry = platforms->find(s.target);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(
        fmt::format("the update manifest at {} has no entry for {}", url, s.target));
  Update u;
  u.current_version = s.current.text;
  u.version = version->text;
  u.date = string_field(manifest, "pub_date");
  u.body = string_field(manifest, "notes");
  u.url = string_field(*entry, "url");
  u.signature = string_field(*entry, "signature");
  if (u.url.empty() || u.signature.empty())
    return std::unexpected(fmt::format(
        "the update manifest at {} lacks the url or signature for {}", url, s.target));
  u.raw = std::move(manifest);
  return std::optional<Update>(std::move(u));
}

std::string os_error(int err) { return paths::os_error(err); }

}  // namespace

std::expected<SemVer, std::string> parse_version(std::string_view text) {
  SemVer v;
  v.text = std::string(text);
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!valid_identifier(id))
        return std::unexpected(fmt::format("invalid version \"{}\"", text));
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (!valid_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return std::unexpected(fmt::format("invalid version \"{}\"", text));
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return std::unexpected(fmt::format("invalid version \"{}\"", text));
  return v;
}

int compare(const SemVer& a, const SemVer& b) noexcept {
  auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    const bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return three(a.pre.size(), b.pre.size());
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  ensure_sodium();
  std::string file(text);
  if (file.find("untrusted comment:") == std::string::npos) {
    // Either the base64 of the whole file, or the bare key line.
    auto decoded = base64_decode(text);
    if (!decoded) return std::unexpected(std::string("the update public key is not base64"));
    if (decoded->size() != 42) file = *decoded;
  }
  std::string key_line = file;
  if (file.find("untrusted comment:") != std::string::npos) {
    auto lines = text_lines(file);
    if (lines.size() < 2)
      return std::unexpected(std::string("the update public key file has no key line"));
    key_line = lines[1];
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("the update public key is not a minisign Ed25519 key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_minisign(std::string_view data,
                                                 std::string_view signature,
                                                 const PublicKey& key) {
  ensure_sodium();
  std::string file(signature);
  if (file.find("untrusted comment:") == std::string::npos) {
    auto decoded = base64_decode(signature);
    if (!decoded) return std::unexpected(std::string("the signature is not base64"));
    file = std::move(*decoded);
  }
  const auto lines = text_lines(file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("the signature is not a minisign signature file"));
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74)
    return std::unexpected(std::string("the signature line is malformed"));
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data());
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd'))
    return std::unexpected(std::string("the signature uses an unknown algorithm"));
  if (std::memcmp(sig_bytes + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(fmt::format("the package was signed with another key ({}, expected {})",
                                       hex_id(sig_bytes + 2), hex_id(key.key_id.data())));
  int bad;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig_bytes + 10, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig_bytes + 10,
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      data.size(), key.key.data());
  }
  if (bad) return std::unexpected(std::string("the package signature does not verify"));
  // The trusted comment is signed together with the signature itself.
  const std::string_view comment = std::string_view(lines[2]).substr(17);
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the trusted comment signature is malformed"));
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes + 10), 64);
  signed_part += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the trusted comment signature does not verify"));
  return {};
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  if (settings_.endpoints.empty())
    return std::unexpected(std::string("no update endpoint is configured"));
  std::string last_error;
  for (const auto& url : settings_.endpoints) {
    auto got = fetch(url, settings_, settings_.manifest_timeout, settings_.max_manifest_bytes, true);
    if (!got) {
      last_error = fmt::format("could not fetch the update manifest: {}", got.error());
    } else if (got->status == 204) {
      logging::event(logging::Level::Info, kTarget, "no update offered", {{"endpoint", url}});
      return std::optional<Update>{};
    } else if (got->status != 200) {
      last_error = fmt::format("the update server answered HTTP {} for {}", got->status, url);
    } else {
      auto update = read_manifest(settings_, *got, url);
      if (update) {
        logging::event(logging::Level::Info, kTarget, "update checked",
                       {{"endpoint", url},
                        {"offered", *update ? json((*update)->version) : json(nullptr)}});
        return update;
      }
      last_error = update.error();
    }
    logging::event(logging::Level::Warn, kTarget, "update check failed", {{"error", last_error}});
  }
  return std::unexpected(last_error);
}

std::expected<std::string, std::string> Updater::download(const Update& update) const {
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto got = fetch(update.url, settings_, settings_.download_timeout,
                   settings_.max_package_bytes, false);
  if (!got) return std::unexpected(fmt::format("could not download the update: {}", got.error()));
  if (got->status != 200)
    return std::unexpected(
        fmt::format("the update server answered HTTP {} for {}", got->status, update.url));
  if (auto ok = verify_minisign(got->body, update.signature, *key); !ok) {
    logging::event(logging::Level::Warn, kTarget, "update refused",
                   {{"version", update.version}, {"error", ok.error()}});
    return std::unexpected(fmt::format("update {} refused: {}", update.version, ok.error()));
  }
  return std::move(got->body);
}

namespace {

// Writes `bytes` as `target` (temp file beside it, fsync, rename, folder fsync).
std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes, mode_t mode) {
  const auto dir = target.parent_path();
  std::string tmpl = (dir / ("." + target.filename().string() + ".part-XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        fmt::format("cannot keep the update in {}: {}", dir.string(), os_error(errno)));
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    const int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(fmt::format("cannot keep the update: {}: {}", what, os_error(err)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(fmt::format("cannot keep the update: close: {}", os_error(err)));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(fmt::format("cannot keep the update: rename: {}", os_error(err)));
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> updates_folder(const Settings& s) {
  const auto dir = s.download_dir.empty() ? paths::app_dir() / "updates" : s.download_dir;
  if (!dir.is_absolute())
    return std::unexpected(fmt::format("no folder to keep the update in ({})", dir.string()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // The package is handed to a privileged installer: no other user may swap it.
  if (::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("cannot protect {}: {}", dir.string(), os_error(errno)));
  return dir;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

bool is_debian_package(std::string_view bytes) noexcept {
  // "!<arch>\n", then the first member's 60-byte header, whose name field is "debian-binary".
  return bytes.size() >= 8 + 60 && bytes.substr(0, 8) == "!<arch>\n" &&
         bytes.substr(8, 13) == "debian-binary";
}

std::string shell_word(std::string_view path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@';
  });
  if (plain) return std::string(path);
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::expected<Installed, std::string> Updater::install(const Update& update,
                                                       std::string_view package) const {
  if (!is_debian_package(package))
    return std::unexpected(fmt::format("the update {} for {} is not a Debian package",
                                       update.version, settings_.target));
  // The version passed the semantic-version check, so it is a safe file-name segment.
  if (!parse_version(update.version))
    return std::unexpected(fmt::format("invalid version \"{}\"", update.version));
  auto dir = updates_folder(settings_);
  if (!dir) return std::unexpected(dir.error());
  Installed out;
  out.package = *dir / fmt::format("plorin_{}_amd64.deb", update.version);
  if (auto kept = write_atomically(out.package, package, 0644); !kept)
    return std::unexpected(kept.error());
  out.command = "sudo apt install " + shell_word(out.package.string());
  logging::event(logging::Level::Info, kTarget, "update kept",
                 {{"version", update.version}, {"path", out.package.string()},
                  {"bytes", package.size()}});

  if (!same_file(settings_.executable, settings_.packaged_executable)) {
    out.reason = fmt::format("this copy of the program runs from {}, not from {}",
                             settings_.executable.string(),
                             settings_.packaged_executable.string());
    return out;
  }
  if (settings_.install_command.empty()) {
    out.reason = "no install command is configured";
    return out;
  }
  auto argv = settings_.install_command;
  argv.push_back(out.package.string());
  env_support::RunOptions options;
  options.timeout = settings_.install_timeout;
  options.keep_tail = true;
  options.output_cap = 64 * 1024;
  auto ran = env_support::run(env_support::child_spec(std::move(argv)), options);
  if (!ran) {
    out.reason = fmt::format("{} could not be started: {}", settings_.install_command.front(),
                             ran.error());
  } else if (ran->timed_out) {
    out.reason = fmt::format("{} did not finish in time", settings_.install_command.front());
  } else if (!ran->success()) {
    // pkexec: 126 when the password prompt was dismissed, 127 when not authorised.
    out.reason = fmt::format("{} exited with {}", settings_.install_command.front(),
                             ran->exit_code ? fmt::format("status {}", *ran->exit_code)
                                            : fmt::format("signal {}", ran->signal.value_or(0)));
  } else {
    out.installed = true;
  }
  logging::event(out.installed ? logging::Level::Info : logging::Level::Warn, kTarget,
                 out.installed ? "update installed" : "update not installed",
                 {{"version", update.version}, {"reason", out.reason}});
  return out;
}

std::expected<Installed, std::string> Updater::download_and_install(const Update& update) const {
  auto package = download(update);
  if (!package) return std::unexpected(package.error());
  return install(update, *package);
}

}  // namespace updater
