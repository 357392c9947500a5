/*
 * Lists the check commands a repository can be offered, together with the state of its
 * verification script. The entry point resolves the root, asks the detector for the repository's
 * checks and hands both to the builder, which puts detected checks first, then the fixed runner
 * entries that fit, then the repository's own script. Fixed pnpm entries depend on package names
 * gathered from pnpm-workspace.yaml and the package.json files it leads to. Time-outs come from
 * the runner's own table and planner, so the two agree.
 */
#include "missions/verification_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "missions/repo.hpp"
#include "missions/verification_runner.hpp"
#include "missions/verify_script.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kManifestBytes = 1 << 20;
constexpr std::size_t kWorkspaceFolders = 1024;

// A regular file (links followed) whose real place is inside `root`.
std::optional<std::string> read_inside(const fs::path& root, const fs::path& p) {
  struct stat st {};
  // The type is checked before opening, because opening a named pipe could block. stat follows
  // links, so a linked manifest passes here and its target is judged by the containment test
  // below.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  if (ec || !paths::is_within(root, real)) return std::nullopt;
  std::ifstream in(real, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(kManifestBytes, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  // Shrinks the buffer to the bytes really read. A file above 1 MiB is cut there rather than
  // refused, so a cut YAML file can still yield the entries read so far.
  s.resize(static_cast<std::size_t>(in.gcount()));
  // Reaching the end before the buffer is full sets the fail bit, which is normal here, so bad()
  // is tested and not the stream itself.
  if (in.bad() || !text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> package_name(const fs::path& root, const fs::path& folder) {
  const auto body = read_inside(root, folder / "package.json");
  if (!body) return std::nullopt;
  const auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("name");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One entry of the `packages:` list without its quotes and trailing comment.
std::string workspace_entry(std::string_view item) {
  item = trim_white(item);
  if (!item.empty() && (item.front() == '\'' || item.front() == '"')) {
    const char q = item.front();
    const auto end = item.find(q, 1);
    return std::string(item.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // The space is part of the marker: apps/web # main gives apps/web, while apps/c#lib is kept
  // whole.
  if (const auto hash = item.find(" #"); hash != std::string_view::npos) item = item.substr(0, hash);
  return std::string(trim_white(item));
}

// A narrow line reader, not a YAML parser: it takes the first line that starts with packages: in
// column one and reads its list in flow or block form. No such line gives an empty list.
std::vector<std::string> workspace_patterns(std::string_view yaml) {
  std::vector<std::string> lines;
  while (!yaml.empty()) {
    const auto nl = yaml.find('\n');
    std::string_view line = yaml.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    yaml.remove_prefix(nl + 1);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("packages:")) continue;
    std::string_view rest = trim_white(std::string_view(lines[i]).substr(9));
    if (rest.starts_with("[")) {
      // The flow form, possibly over several lines.
      std::string flow(rest.substr(1));
      for (std::size_t j = i + 1; flow.find(']') == std::string::npos && j < lines.size(); ++j) flow += " " + lines[j];
      flow = flow.substr(0, flow.find(']'));
      std::string_view f = flow;
      while (!f.empty()) {
        const auto comma = f.find(',');
        if (auto e = workspace_entry(f.substr(0, comma)); !e.empty()) out.push_back(std::move(e));
        if (comma == std::string_view::npos) break;
        f.remove_prefix(comma + 1);
      }
      return out;
    }
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view line = lines[j];
      const std::string_view t = trim_white(line);
      if (t.empty() || t.starts_with("#")) continue;
      if (!t.starts_with("-")) {
        // The line cannot be empty here, since its trimmed form is not, so front() is valid. An
        // unindented line without a dash ends the list; an indented one is skipped.
        if (line.front() != ' ' && line.front() != '\t') break;  // the next top-level key
        continue;
      }
      if (auto e = workspace_entry(t.substr(1)); !e.empty()) out.push_back(std::move(e));
    }
    return out;
  }
  return out;
}

// A relative folder without "." or ".." steps; "" when it is not one.
std::string clean_folder(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.ends_with("/")) p.remove_suffix(1);
  // An absolute path must be refused, because joining it to the root with / would replace the
  // root. ./packages/ has become packages by now.
  if (p.empty() || p.front() == '/') return {};
  for (const auto& part : fs::path(std::string(p)))
    if (part == ".." || part == ".") return {};
  return std::string(p);
}

bool has_glob(std::string_view p) { return p.find_first_of("*?[]{}!") != std::string_view::npos; }

}  // namespace

std::set<std::string> pnpm_workspace_package_names(const fs::path& root) {
  std::set<std::string> names;
  const auto yaml = read_inside(root, root / "pnpm-workspace.yaml");
  if (!yaml) return names;
  if (auto n = package_name(root, root)) names.insert(*n);
  std::size_t folders = 0;
  for (const auto& pattern : workspace_patterns(*yaml)) {
    if (pattern.starts_with("!")) continue;
    std::vector<fs::path> candidates;
    if (pattern.ends_with("/*")) {
      const std::string dir = clean_folder(std::string_view(pattern).substr(0, pattern.size() - 2));
      if (dir.empty() || has_glob(dir)) continue;
      std::error_code ec;
      for (fs::directory_iterator it(root / dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        candidates.push_back(it->path());
    } else if (!has_glob(pattern)) {
      const std::string dir = clean_folder(pattern);
      if (!dir.empty()) candidates.push_back(root / dir);
    }
    // Directory order is unspecified, so sorting makes it repeatable which folders fall under the
    // limit.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& c : candidates) {
      // The count runs across the patterns and includes candidates without a package.json. The
      // 1025th ends the search with the names found until then.
      if (++folders > kWorkspaceFolders) return names;
      if (auto n = package_name(root, c)) names.insert(*n);
    }
  }
  return names;
}

nlohmann::ordered_json to_json(const VerificationCommands& v) {
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nullptr; };
  nlohmann::ordered_json commands = nlohmann::ordered_json::array();
  for (const auto& c : v.commands) {
    nlohmann::ordered_json j;
    j["command"] = c.command;
    j["label"] = c.label;
    j["kind"] = c.kind;
    j["timeout_s"] = c.timeout_s;
    commands.push_back(std::move(j));
  }
  nlohmann::ordered_json script;
  script["present"] = v.verify_script.present;
  script["path"] = v.verify_script.path;
  script["language"] = opt(v.verify_script.language);
  script["check_command"] = opt(v.verify_script.check_command);
  script["proposed"] = opt(v.verify_script.proposed);
  script["example"] = opt(v.verify_script.example);
  nlohmann::ordered_json out;
  out["commands"] = std::move(commands);
  out["check_commands"] = v.check_commands;
  out["verify_script"] = std::move(script);
  return out;
}

VerificationCommands verification_commands_for(const fs::path& root, const RepositoryChecks& checks) {
  VerificationCommands out;
  std::set<std::string> listed;
  for (const auto& c : checks.checks) {
    // The planner consults the fixed table first, so a detected git diff --check is offered with
    // the table's 30 seconds, not the 600 of a detected check. A check without a plan is passed
    // over before its text enters listed.
    const auto plan = plan_verification_command(c.command, checks.checks);
    if (!plan || !listed.insert(c.command).second) continue;
    out.commands.push_back({c.command, c.label, "detected", plan->timeout.count()});
    out.check_commands.push_back(c.command);
  }
  const auto workspace = pnpm_workspace_package_names(root);
  const VerificationAllowlistEntry* script_entry = nullptr;
  for (const auto& e : verification_allowlist()) {
    if (e.repo_script) {
      script_entry = &e;
      continue;
    }
    if (e.argv.empty()) continue;
    bool applies = false;
    if (e.argv[0] == "git") applies = true;
    else if (e.argv[0] == "pnpm") applies = e.argv.size() > 2 && e.argv[1] == "--filter" &&
                                            workspace.contains(std::string(e.argv[2]));
    else if (e.argv[0] == "ctest") applies = checks.ctest;
    if (!applies) continue;
    const std::string command = text::join(e.argv, " ");
    // Skips a fixed command already offered as a detected one, so it keeps the detected label and
    // kind.
    if (!listed.insert(command).second) continue;
    out.commands.push_back({command, command, "fixed", e.timeout.count()});
  }

  const fs::path script = root / kVerifyScriptPath;
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present even though
  // checked_repo_script then refuses it and no offer is made.
  out.verify_script.present = ::lstat(script.c_str(), &st) == 0;
  out.verify_script.path = std::string(kVerifyScriptPath);
  // Offered only where the runner would run it.
  if (out.verify_script.present && script_entry && checked_repo_script(root))
    out.commands.push_back({std::string(kVerifyScriptPath), std::string(kVerifyScriptPath), "script",
                            script_entry->timeout.count()});

  const DetectedCheck* primary = primary_check(checks.checks);
  out.verify_script.language = primary ? std::optional<std::string>(primary->language) : checks.project_language;
  // Either a proposal with its check command or an example is filled in, not both.
  if (auto proposal = propose_verify_script(checks)) {
    out.verify_script.check_command = proposal->check_command;
    out.verify_script.proposed = std::move(proposal->text);
  } else {
    out.verify_script.example = example_verify_script(out.verify_script.language);
  }
  return out;
}

std::expected<VerificationCommands, std::string> parallel_mission_verification_commands(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root, const CheckDetector& detect) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  std::error_code ec;
  fs::path canonical = fs::canonical(*root, ec);
  if (ec) canonical = *root;
  return verification_commands_for(canonical, detect ? detect(canonical) : RepositoryChecks{});
}

}  // namespace parallel_mission
