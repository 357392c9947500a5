#include "tools/run_buttons.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "agents/transcript_text.hpp"
#include "support/text.hpp"

namespace code_panel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxScripts = 16;
constexpr std::size_t kMakeStop = 40;

// A regular file (links followed) whose real place is still inside the folder; a link that
// leads out of the granted folder counts as absent.
bool present(const fs::path& folder, const char* name) {
  const fs::path p = folder / name;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  return !ec && paths::is_within(folder, real);
}

bool exists_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool make_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

void package_scripts(const fs::path& folder, std::vector<RunButton>& out) {
  if (!present(folder, "package.json")) return;
  auto body = read_text(folder / "package.json");
  if (!body) return;
  const auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  const auto it = doc.find("scripts");
  if (it == doc.end() || !it->is_object()) return;
  const std::string runner = js_runner(folder);
  std::vector<std::string> names;
  for (const auto& [name, value] : it->items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::size_t kept = 0;
  for (const auto& name : names) {
    if (kept == kMaxScripts) break;
    // Typed into a shell: a newline would run what follows it at once.
    if (has_control(name)) continue;
    out.push_back({name, runner + " " + shell_word(name)});
    ++kept;
  }
}

void make_targets(const fs::path& folder, std::vector<RunButton>& out) {
  if (!present(folder, "Makefile")) return;
  auto body = read_text(folder / "Makefile");
  if (!body) return;
  std::string_view rest = *body;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    if (line.find('=') != std::string_view::npos) continue;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view target = transcript_text::trim(line.substr(0, colon));
      if (!target.empty() && target.front() != '.' &&
          std::all_of(target.begin(), target.end(), make_target_char)) {
        const std::string label = "make " + std::string(target);
        out.push_back({label, label});
      }
    }
    if (out.size() > kMakeStop) break;
  }
}

}  // namespace

nlohmann::ordered_json RunButton::to_json() const {
  nlohmann::ordered_json j;
  j["label"] = label;
  j["command"] = command;
  return j;
}

std::string js_runner(const fs::path& folder) {
  if (exists_at(folder / "pnpm-lock.yaml")) return "pnpm";
  if (exists_at(folder / "yarn.lock")) return "yarn";
  return "npm run";
}

std::string shell_word(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(":._@/+-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::vector<RunButton> detect_in(const fs::path& folder) {
  std::vector<RunButton> out;
  package_scripts(folder, out);
  if (present(folder, "Cargo.toml"))
    for (const char* verb : {"build", "test", "run", "clippy"})
      out.push_back({verb, std::string("cargo ") + verb});
  make_targets(folder, out);
  if (present(folder, "go.mod")) {
    out.push_back({"go run", "go run ."});
    out.push_back({"go test", "go test ./..."});
    out.push_back({"go build", "go build ./..."});
  }
  return out;
}

std::expected<std::vector<RunButton>, std::string> detect_commands(
    paths::PathAllowlist& allowlist, const std::string& startup_id) {
  auto root = allowlist.authorize(startup_id);
  if (!root) return std::unexpected(std::move(root.error()));
  return detect_in(*root);
}

}  // namespace code_panel
