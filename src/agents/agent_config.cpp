#include "agents/agent_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

#include "agents/agent_inline.hpp"
#include "graph/graph_index.hpp"
#include "support/locked_file.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace agent_inline {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "inline";
constexpr std::string_view kEndMarker = "# <<< VeskelAI (auto) <<<";
constexpr std::string_view kShellMarker = "VeskelAI (auto) v2";
constexpr std::string_view kHooksMarker = "session-events.jsonl";
constexpr std::string_view kMcpMarker = "[mcp_servers.veskel]";
// How every version of our hook command starts; it tells our entries from the user's.
constexpr std::string_view kHookPrefix = "[ -n \"$VESKEL_PANE_ID\" ] || exit 0; d=";
constexpr std::string_view kIdentityBegin =
    "# >>> VeskelAI (auto) \xE2\x80\x94 Plorin session identity";

std::optional<fs::path> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return fs::path(h);
}

// The application folder the texts name; only an absolute one can be named.
std::optional<fs::path> app_folder() {
  fs::path app = paths::app_dir();
  if (!app.is_absolute()) return std::nullopt;
  return app;
}

struct FileText {
  bool failed = false;  // exists but cannot be read: leave it alone
  std::string bytes;    // a missing file reads as empty
};

// The file's bytes as they are; they are never decoded, so a file that is not UTF-8 is only
// ever appended to or kept byte for byte.
FileText read_text(const fs::path& path) {
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {errno != ENOENT, {}};
  FileText out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {true, {}};
    }
    if (n == 0) return out;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The one-time copy of the file's content from before the application's first edit. Written
// under a temporary name and linked into place, so the backup is whole or absent and an
// existing one is never replaced. Failures are ignored: the edit goes on without it.
void write_backup(const fs::path& path, std::string_view content) {
  fs::path backup = path;
  backup += ".veskel-bak";
  struct stat st {};
  if (::lstat(backup.c_str(), &st) == 0) return;
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path.parent_path() /
                 fmt::format(".{}.veskel-bak.tmp-{}-{}", path.filename().string(), ::getpid(),
                             counter.fetch_add(1));
  {
    unique_fd::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return;
    if (!unique_fd::write_all(fd.get(), content) || ::fsync(fd.get()) != 0 || !fd.close()) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  (void)::link(tmp.c_str(), backup.c_str());  // EEXIST: another backup won the race
  ::unlink(tmp.c_str());
}

void ensure_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

// One write at the end of the file (created 0666 before the umask when missing); through a
// symlink, the link's target grows.
bool append_block(const fs::path& path, std::string_view block) {
  unique_fd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return false;
  return unique_fd::write_all(fd.get(), block) && fd.close();
}

// Replaces the file atomically. Renaming over a symlink would replace the link itself, so the
// new content goes to the link's resolved target; a dangling link is left alone. The file
// keeps its permission bits.
bool replace_file(const fs::path& path, std::string_view content) {
  fs::path target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    std::error_code ec;
    target = fs::canonical(path, ec);
    if (ec) return false;
  }
  mode_t mode = 0666;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return locked_file::replace_atomically(target, content, mode).has_value();
}

void info(std::string_view message) { logging::event(logging::Level::Info, kTarget, message); }

}  // namespace

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string toml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // TOML allows no other control character inside a basic string.
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  return out;
}

std::string shell_block(const fs::path& wrapper) {
  const std::string w = shell_quote(wrapper.native());
  return "\n# >>> VeskelAI (auto) v2 \xE2\x80\x94 in-line summary + read-only memory tools; "
         "VeskelAI panes only; delete this block to disable >>>\n"
         "if [ -n \"$VESKEL_PANE_ID\" ] && [ -x " + w + " ]; then\n"
         "  claude() { " + w + " \"$@\"; }\n"
         "fi\n" + std::string(kEndMarker) + "\n";
}

std::string claude_hook_command(const fs::path& app_dir) {
  // The payload becomes one line (a JSON text stays the same value with its line breaks as
  // spaces) ending in exactly one line feed, and reaches the file in a single O_APPEND write
  // (dd, one block as large as the record), so hooks of several panes never interleave inside a
  // record and an agent that sends no final line feed never leaves a line open. A torn last
  // line in the file (an older hook's) gets its line feed first. Everything is silenced and the
  // status is 0 whatever happens: a hook's output or failure would reach the agent.
  return std::string(kHookPrefix) + shell_quote(app_dir.native()) +
         "; f=\"$d/session-events.jsonl\"; { export LC_ALL=C; mkdir -p \"$d\"; "
         "r=$(tr '\\r\\n' '  ' | sed \"s/^[[:space:]]*{/{\\\"pane\\\":\\\"$VESKEL_PANE_ID\\\","
         "\\\"ts\\\":$(date +%s),/; s/[[:space:]]*\\$//; s/,[[:space:]]*}\\$/}/\"); "
         "[ -n \"$r\" ] || exit 0; t='%s\\n'; [ -s \"$f\" ] && [ -n \"$(tail -c 1 \"$f\")\" ] && "
         "t='\\n%s\\n'; printf \"$t\" \"$r\" | dd bs=$((${#r} + 2)) iflag=fullblock >> \"$f\"; } "
         ">/dev/null 2>&1; exit 0";
}

bool is_own_hook_command(std::string_view command) {
  return command.starts_with(kHookPrefix) && contains(command, kHooksMarker);
}

std::string codex_mcp_block(std::string_view node, std::string_view index,
                            std::string_view graph_dir) {
  std::string args;
  for (const auto& a : local_mcp_args(fs::path(index)))
    args += fmt::format("{}\"{}\"", args.empty() ? "" : ", ", toml_escape(a));
  return fmt::format(
      "\n# >>> VeskelAI (auto) \xE2\x80\x94 operating-memory MCP for Codex; delete this block to "
      "disable >>>\n"
      "[mcp_servers.veskel]\n"
      "command = \"{}\"\n"
      "args = [{}]\n"
      "startup_timeout_sec = 20\n"
      "env = {{ TOLVANE_LOCAL_MCP_MODE = \"jsonl\", TOLVANE_LOCAL_MCP_GRAPH_DIR = \"{}\" }}\n"
      "{}\n",
      toml_escape(node), args, toml_escape(graph_dir), kEndMarker);
}

std::string codex_identity_block(const fs::path& app_dir) {
  const std::string sessions = shell_quote((app_dir / "sessions").native() + "/");
  return std::string("\n") + std::string(kIdentityBegin) +
         "; delete this block to disable >>>\n"
         "Inside a Plorin (VeskelAI) pane, your session or pane name (the label on the pane "
         "badge, for example \"atlas-falcon-e991\") is stored in a file keyed by the pane id: "
         "read it by running `cat " + sessions + "\"$VESKEL_PANE_ID\"`, fall back to "
         "`$VESKEL_SESSION_NAME` when that prints nothing, and when you are asked for your "
         "session or pane name, answer exactly that name.\n"
         "\n"
         "VESKEL CONSTITUTION \xE2\x80\x94 engineering floor for EVERY repo opened in Plorin: "
         "C1: do not hard-code a single agent vendor; keep agent-specific behaviour behind a "
         "seam. C2: code must work on Windows and macOS, not only on the machine you are on. "
         "C3: keep a clean install: nothing may depend on a development layout, a personal path "
         "or a file that exists only on this machine. C4: before a structural change, read and "
         "follow the repository's own CLAUDE.md or AGENTS.md. The repository's own AGENTS.md or "
         "CLAUDE.md adds to these rules; when the two conflict, surface the conflict instead of "
         "resolving it silently.\n" +
         std::string(kEndMarker) + "\n";
}

std::string with_identity_block(std::string_view current, std::string_view block) {
  std::string remainder(current);
  if (const auto begin = current.find(kIdentityBegin); begin != std::string_view::npos) {
    if (const auto end = current.find(kEndMarker, begin); end != std::string_view::npos) {
      std::string_view head = current.substr(0, begin);
      std::string_view tail = current.substr(end + kEndMarker.size());
      while (head.ends_with('\n')) head.remove_suffix(1);
      while (tail.starts_with('\n')) tail.remove_prefix(1);
      if (tail.empty()) remainder = head;
      else if (head.empty()) remainder = tail;
      else remainder = std::string(head) + "\n" + std::string(tail);
    }
  }
  while (remainder.ends_with('\n')) remainder.pop_back();
  return remainder + std::string(block);
}

void ensure_shell_function() {
  const auto h = home();
  const auto bin = bin_dir();
  if (!h || !bin) return;
  const fs::path path = *h / ".zshrc";
  const FileText current = read_text(path);
  if (current.failed || contains(current.bytes, kShellMarker)) return;
  if (!current.bytes.empty()) write_backup(path, current.bytes);
  if (append_block(path, shell_block(*bin / "claude")))
    info("installed VeskelAI claude function in ~/.zshrc (append-only, backed up)");
}

void ensure_claude_hooks() {
  const auto h = home();
  const auto app = app_folder();
  if (!h || !app || !text::is_valid_utf8(app->native())) return;
  const fs::path dir = *h / ".claude";
  const fs::path path = dir / "settings.json";
  const FileText current = read_text(path);
  if (current.failed) return;
  // The marker means an earlier install: its entries are brought up to date, none is added.
  const bool installed = contains(current.bytes, kHooksMarker);

  json doc = json::object();
  if (!graph_index::trim_unicode_space(current.bytes).empty()) {
    auto parsed = graph_index::parse_jsonl_value(current.bytes);
    if (!parsed) {
      if (!installed)
        logging::event(logging::Level::Warn, kTarget,
                       "~/.claude/settings.json is not valid JSON \xE2\x80\x94 skipping Claude "
                       "hook install");
      return;
    }
    if (parsed->is_object()) {
      doc = std::move(*parsed);
    } else if (!parsed->is_null()) {
      if (!installed)
        logging::event(logging::Level::Warn, kTarget,
                       "~/.claude/settings.json is not a JSON object \xE2\x80\x94 skipping Claude "
                       "hook install");
      return;
    }
  }
  const std::string command = claude_hook_command(*app);
  if (installed) {
    if (!upgrade_hook_commands(doc, command)) return;
  } else {
    if (!doc["hooks"].is_object()) doc["hooks"] = json::object();
    json& hooks = doc["hooks"];
    static constexpr std::pair<const char*, const char*> kEvents[] = {
        {"UserPromptSubmit", ""}, {"PreToolUse", ".*"}, {"PostToolUse", ".*"},
        {"Stop", ""},             {"Notification", ""}};
    for (const auto& [event, matcher] : kEvents) {
      json group = {{"hooks", json::array({{{"command", command}, {"type", "command"}}})},
                    {"matcher", matcher}};
      json& slot = hooks[event];
      if (slot.is_array()) slot.push_back(std::move(group));
      else slot = json::array({std::move(group)});
    }
  }
  if (!current.bytes.empty()) write_backup(path, current.bytes);
  else ensure_folder(dir);
  if (!replace_file(path, doc.dump(2))) return;
  if (installed)
    info("updated the VeskelAI Claude session-events hook in ~/.claude/settings.json (backed "
         "up, idempotent)");
  else
    info("installed VeskelAI Claude session-events hook in ~/.claude/settings.json (jq-free, "
         "append-only, backed up, idempotent)");
}

bool upgrade_hook_commands(json& settings, std::string_view command) {
  bool changed = false;
  if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object())
    return false;
  for (auto& groups : settings["hooks"]) {
    if (!groups.is_array()) continue;
    for (auto& group : groups) {
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
      for (auto& hook : group["hooks"]) {
        if (!hook.is_object() || !hook.contains("command") || !hook["command"].is_string())
          continue;
        const auto& old = hook["command"].get_ref<const std::string&>();
        if (old == command || !is_own_hook_command(old)) continue;
        hook["command"] = std::string(command);
        changed = true;
      }
    }
  }
  return changed;
}

void ensure_codex_mcp() {
  const auto h = home();
  const auto app = app_folder();
  const auto node = find_node();
  const auto index = local_mcp_index();
  if (!h || !app || !node || !index) return;
  const std::string graph = (*app / "graph").native();
  // TOML holds only UTF-8 text.
  for (std::string_view v : {std::string_view(*node), std::string_view(index->native()),
                             std::string_view(graph)})
    if (!text::is_valid_utf8(v)) return;
  const fs::path dir = *h / ".codex";
  const fs::path path = dir / "config.toml";
  const FileText current = read_text(path);
  if (current.failed || contains(current.bytes, kMcpMarker)) return;
  if (!current.bytes.empty()) write_backup(path, current.bytes);
  else ensure_folder(dir);
  if (append_block(path, codex_mcp_block(*node, index->native(), graph)))
    info("installed VeskelAI MCP block in ~/.codex/config.toml (append-only, backed up, "
         "idempotent)");
}

void ensure_codex_agents() {
  const auto h = home();
  const auto app = app_folder();
  if (!h || !app) return;
  const fs::path dir = *h / ".codex";
  const fs::path path = dir / "AGENTS.md";
  const FileText current = read_text(path);
  if (current.failed) return;
  const std::string next = with_identity_block(current.bytes, codex_identity_block(*app));
  if (next == current.bytes) return;
  if (!current.bytes.empty()) write_backup(path, current.bytes);
  else ensure_folder(dir);
  if (replace_file(path, next))
    info("wrote VeskelAI session-identity block to ~/.codex/AGENTS.md (replace-or-append, "
         "backed up)");
}

}  // namespace agent_inline
