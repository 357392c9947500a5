/*
 * Creates a git worktree for one worker beside the main checkout and records it. The inner
 * function validates the request, returns early if the branch or path is taken or the checkout is
 * dirty or out of step, then runs `git worktree add` and stores the worker in the registry. The
 * outer function continues only for status "created", adding the graph record and then sending the
 * change event. Refusals come back as ordinary results with a status, while bad input and failed
 * steps come back as errors. The order matters: everything that can refuse runs before git changes
 * anything, and the event goes out last.
 */
#include "missions/worktree.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "missions/registry.hpp"
#include "missions/repo.hpp"
#include "missions/scan.hpp"
#include "support/crash_point.hpp"
#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

// Inside single quotes a POSIX shell treats every character literally except the quote itself.
// That one is written by closing the quotes, adding an escaped quote and opening them again: it's
// becomes 'it'\''s'.
std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// A count word of `rev-list --count`: unsigned 32-bit decimal, an optional "+", else 0.
std::uint32_t count_word(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  // The largest 32-bit value, 4294967295, has ten digits. Longer words are refused here, so the
  // 64-bit sum cannot overflow, and the last line turns 4294967296 and above into 0.
  if (w.empty() || w.size() > 10) return 0;
  std::uint64_t n = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(n);
}

}  // namespace

// `worker` is null for refusals, but `registry` and `setup_command` are filled in for every
// status.
nlohmann::json to_json(const MissionControlWorktreeCreateResult& r) {
  return {{"status", r.status},
          {"message", r.message},
          {"worker", r.worker ? to_wire(*r.worker) : nlohmann::json(nullptr)},
          {"registry", to_wire(r.registry)},
          {"setup_command", r.setup_command}};
}

std::expected<std::string, std::string> validate_parallel_branch_name(std::string_view raw) {
  const std::string_view b = trim_white(raw);
  const auto bad = std::unexpected(std::string("branch name must be a safe parallel/* git branch"));
  // "parallel/" is nine bytes long and is itself refused below for ending in a slash, so the
  // shortest accepted name has ten, such as "parallel/a".
  if (b.size() < 9 || b.size() > 180 || !b.starts_with("parallel/")) return bad;
  for (std::string_view no : {"..", "//", "@{"})
    if (b.find(no) != std::string_view::npos) return bad;
  if (b.ends_with('.') || b.ends_with('/') || b.ends_with(".lock")) return bad;
  // Only ASCII letters, digits and four punctuation marks pass, which shuts out spaces, control
  // bytes and characters git forbids in branch names, such as `~`, `^` and `:`.
  for (char c : b) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return bad;
  }
  return std::string(b);
}

// Only the parents are canonicalized, because the worktree itself need not exist yet. For a repo
// at /srv/app, "/srv/app-w1" passes, while "/srv/app2" fails on the name and "/tmp/app-w1" on the
// parent.
std::expected<std::string, std::string> validate_sibling_worktree_path(const fs::path& repo_root,
                                                                       std::string_view raw) {
  const std::string trimmed(trim_white(raw));
  const fs::path p = trimmed;
  if (!p.is_absolute()) return std::unexpected(std::string("worktree path must be absolute"));
  for (const auto& part : p)
    if (part == "..") return std::unexpected(std::string("worktree path cannot contain parent traversal"));
  const fs::path root_parent = repo_root.parent_path();
  if (!repo_root.has_relative_path() || root_parent == repo_root)
    return std::unexpected(std::string("repo root has no parent directory"));
  std::error_code ec;
  const fs::path canonical_root_parent = fs::canonical(root_parent, ec);
  if (ec) return std::unexpected("repo parent could not be canonicalized: " + ec.message());
  // A trailing slash gives the path an empty last part, and its parent would then be the worktree
  // folder itself. Stripping it first makes "/srv/app-w1/" compare by /srv, like the form without
  // the slash.
  fs::path lexical = p;
  while (lexical.has_relative_path() && lexical.filename().empty()) lexical = lexical.parent_path();  // "a/b/"
  if (!lexical.has_relative_path()) return std::unexpected(std::string("worktree path has no parent directory"));
  // Resolving links on both sides lets a parent reached through a symbolic link still match. The
  // parent folder has to exist, or this fails.
  const fs::path canonical_parent = fs::canonical(lexical.parent_path(), ec);
  if (ec) return std::unexpected("worktree parent could not be canonicalized: " + ec.message());
  if (canonical_parent != canonical_root_parent)
    return std::unexpected(std::string("worktree path must be a sibling of the repo root"));
  std::string repo_name = repo_root.filename().native();
  // An unusable repo name is replaced before the prefix is built, so worktree names must then
  // start with "tolvane-".
  if (repo_name.empty() || !text::is_valid_utf8(repo_name)) repo_name = "tolvane";
  const std::string name = lexical.filename().native();
  if (name.empty() || name == "." || !text::is_valid_utf8(name))
    return std::unexpected(std::string("worktree path must include a directory name"));
  // The dash is part of the prefix, so the repo root's own name does not pass as a worktree name.
  if (!name.starts_with(repo_name + "-"))
    return std::unexpected(
        fmt::format("worktree directory must start with {}- so Davedaz Udedizo can identify it", repo_name));
  // The text is returned as typed apart from trimming, so a trailing slash stays in what git, the
  // registry and the messages receive.
  return trimmed;
}

std::vector<std::string> split_git_lines(std::string_view rest) {
  std::vector<std::string> lines;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A carriage return is dropped only in front of a line feed: "a\r\nb\r" gives "a" and "b\r".
    // Empty lines in the middle are kept.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string> captain_dirty_lines(std::string_view status_output) {
  auto lines = split_git_lines(status_output);
  // The program's own state would otherwise block every operation after the first.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("##") || is_own_state_status_line(l); });
  return lines;
}

std::pair<std::uint32_t, std::uint32_t> main_ahead_behind(const fs::path& repo_root) {
  // The left side is origin/main, so git prints the commits only it has first and those only main
  // has second. No fetch runs here, so the comparison uses origin/main as this repository last saw
  // it.
  auto counts = git_stdout(repo_root, {"rev-list", "--left-right", "--count", "origin/main...main"});
  if (!counts) return {0, 0};  // no origin/main: nothing to be diverged from
  std::uint32_t words[2] = {0, 0};
  std::string_view c = *counts;
  // Takes two words separated by any whitespace. A missing or malformed word counts as 0.
  for (int k = 0; k < 2; ++k) {
    while (!c.empty() && std::isspace(static_cast<unsigned char>(c.front()))) c.remove_prefix(1);
    std::size_t n = 0;
    while (n < c.size() && !std::isspace(static_cast<unsigned char>(c[n]))) ++n;
    words[k] = count_word(c.substr(0, n));
    c.remove_prefix(n);
  }
  // Swapped to give ahead before behind: the output "2 5" means 2 behind and 5 ahead, and returns
  // {5, 2}.
  return {words[1], words[0]};
}

// There are three outcomes: an error when git status fails, a message when something blocks, and
// an empty optional when work may go on. Divergence is looked at only once the checkout is clean,
// so a dirty one is reported first.
std::expected<std::optional<std::string>, std::string> captain_worktree_blocker(const fs::path& repo_root) {
  auto out = git_stdout(repo_root, {"status", "--short", "--branch"});
  if (!out) return std::unexpected(std::move(out.error()));
  std::string left;
  for (const auto& line : captain_dirty_lines(*out)) {
    if (!left.empty()) left += "; ";
    left += line;
  }
  if (!left.empty())
    return "captain worktree is dirty; commit or stash before creating worker worktrees: " + left;
  const auto [ahead, behind] = main_ahead_behind(repo_root);
  if (ahead != 0 || behind != 0)
    return fmt::format("main is diverged from origin/main (ahead {}, behind {}); sync main before dispatch", ahead,
                       behind);
  return std::optional<std::string>();
}

std::expected<void, std::string> git_worktree_add(const fs::path& repo_root, std::string_view branch,
                                                  const std::string& worktree_path) {
  // The arguments go to git as a list, without a shell, so branch and path need no quoting here.
  auto spec = env_support::child_spec({"git", "worktree", "add", "-b", std::string(branch), worktree_path, "HEAD"});
  spec.cwd = repo_root;
  // Makes git fail instead of waiting for credentials that nobody can type.
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  env_support::RunOptions options;
  options.timeout = GitRun::changing().timeout;
  options.hygiene = false;
  auto r = env_support::run(std::move(spec), options);
  if (!r) return std::unexpected("git worktree add failed to start: " + r.error());
  if (r->timed_out)
    return std::unexpected(
        fmt::format("git worktree add failed: timed out after {} s", GitRun::changing().timeout.count() / 1000));
  if (!r->success()) {
    const std::string err = text::utf8_lossy(r->err);
    // `reason` is a view into `err`, so `err` must stay alive until the message has been built.
    const auto reason = trim_white(err);
    return std::unexpected("git worktree add failed: " + std::string(reason.empty() ? "unknown error" : reason));
  }
  return {};
}

// Only builds text to show; `git_worktree_add` runs its own argument list. The two must be changed
// together, or the shown command will differ from the one run.
std::string worktree_setup_command(std::string_view branch, std::string_view path) {
  return "git worktree add -b " + shell_quoted(branch) + " " + shell_quoted(path) + " HEAD";
}

MissionControlRegistryWorker upsert_created_worktree_worker(MissionControlRegistryFile& registry,
                                                            const std::string& worker_id, const std::string& branch,
                                                            const std::string& worktree_path,
                                                            const std::optional<std::string>& head,
                                                            const std::string& result_doc_path, std::int64_t now) {
  auto it = std::find_if(registry.workers.begin(), registry.workers.end(),
                         [&](const auto& w) { return w.id == worker_id; });
  // A known worker is reset to "planned" with its result document marked as not received. Its
  // creation time, captain note and other fields not set here are kept. `head` is overwritten even
  // when it is empty.
  if (it != registry.workers.end()) {
    it->branch = branch;
    it->path = worktree_path;
    it->head = head;
    it->status = "planned";
    it->result_doc_path = result_doc_path;
    it->result_doc_received = false;
    it->last_scan_seen_at_ms = now;
    it->updated_at_ms = now;
    return *it;
  }
  MissionControlRegistryWorker w;
  w.id = worker_id;
  w.branch = branch;
  w.path = worktree_path;
  w.head = head;
  w.status = "planned";
  w.result_doc_path = result_doc_path;
  w.result_doc_received = false;
  w.captain_note = "Created by Davedaz Udedizo Safe Worktree Factory.";
  w.last_scan_seen_at_ms = now;
  w.created_at_ms = now;
  w.updated_at_ms = now;
  // A copy is pushed and `w` is returned, so the sort that follows can move the rows without
  // affecting the result.
  registry.workers.push_back(w);
  std::stable_sort(registry.workers.begin(), registry.workers.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return w;
}

std::expected<MissionControlWorktreeCreateResult, std::string> parallel_mission_worktree_create_inner(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root,
    const MissionControlWorktreeCreateRequest& request, const StateOptions& options) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto registry = read_registry_file(*root, options);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto worker_id = validate_registry_worker_id(request.worker_id);
  if (!worker_id) return std::unexpected(std::move(worker_id.error()));
  auto branch = validate_parallel_branch_name(request.branch_name);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto path = validate_sibling_worktree_path(*root, request.worktree_path);
  if (!path) return std::unexpected(std::move(path.error()));
  // Only the form of the document path is checked, against a placeholder root. The returned value
  // is dropped, and the path is stored as requested.
  if (auto form = repo_bounded_relative_path("/repo-root", request.result_doc_path); !form)
    return std::unexpected(std::move(form.error()));

  // Filled in before the refusals, so each early return already carries the command, the registry
  // as read and the root.
  MissionControlWorktreeCreateResult result;
  result.setup_command = worktree_setup_command(*branch, *path);
  result.registry = *registry;
  result.repo_root = *root;
  if (branch_exists(*root, *branch)) {
    result.status = "already_exists";
    result.message = fmt::format("branch {} already exists; Davedaz Udedizo did not run git worktree add", *branch);
    return result;
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    result.status = "already_exists";
    result.message = fmt::format("worktree path {} already exists; choose another packet or remove it manually", *path);
    return result;
  }
  auto blocker = captain_worktree_blocker(*root);
  if (!blocker) return std::unexpected(std::move(blocker.error()));
  if (*blocker) {
    result.status = "blocked";
    result.message = std::move(**blocker);
    return result;
  }
  // The program's state and the worker's result document are its own working files: listed in
  // the local exclude file, they neither make the worktree dirty nor need a commit naming itself.
  const std::string own_files[] = {"/.veskel/", exclude_pattern_for(request.result_doc_path)};
  // A failure here is only logged, because the worktree can be created without the excludes.
  if (auto excluded = add_local_excludes(*root, own_files); !excluded)
    logging::event(logging::Level::Warn, "parallel_mission", "local exclude not updated",
                   {{"repo", text::utf8_lossy(root->native())}, {"error", excluded.error()}});
  if (auto added = git_worktree_add(*root, *branch, *path); !added) return std::unexpected(std::move(added.error()));
  // At this point the worktree and branch exist but the registry does not list them. A repeated
  // request would find the branch and answer "already_exists".
  crash_point::at("worktree-create:added");
  std::optional<std::string> head;
  // Asked in the new worktree, not the main checkout. If git cannot answer, the worker is stored
  // without a head and creation still succeeds.
  if (auto out = git_stdout(*path, {"rev-parse", "HEAD"})) {
    const auto t = trim_white(*out);
    if (!t.empty()) head = std::string(t);
  }
  // The registry is read again under its lock, so a change made while git ran is kept.
  MissionControlRegistryWorker worker;
  // The callback sets the worker and the file to the same `now` and keeps a copy of the row for
  // the reply. The registry read at the start is then replaced by the one just written.
  auto written = modify_registry_file(
      *root,
      [&](MissionControlRegistryFile& file, std::int64_t now) -> std::expected<void, std::string> {
        worker = upsert_created_worktree_worker(file, *worker_id, *branch, *path, head, request.result_doc_path, now);
        file.updated_at_ms = now;
        return {};
      },
      options);
  if (!written) return std::unexpected(std::move(written.error()));
  result.status = "created";
  result.message = fmt::format("created worker worktree {} on branch {}", *path, *branch);
  result.worker = std::move(worker);
  result.registry = std::move(*written);
  return result;
}

std::expected<MissionControlWorktreeCreateResult, std::string> parallel_mission_worktree_create(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlWorktreeCreateRequest& request,
    const StateOptions& options) {
  auto result = parallel_mission_worktree_create_inner(allowlist, repo_root, request, options);
  if (!result || result->status != "created" || !result->worker) return result;
  // `root` refers into `result`, so `result` must not be moved from or reassigned while it is in
  // use.
  const fs::path& root = result->repo_root;
  crash_point::at("worktree-create:registered");
  // An error here undoes nothing: the worktree and its registry row remain, and no event is sent.
  if (auto ok = remember_registry_worker_event(store, root, result->registry.registry_path, *result->worker,
                                               "mission_control_worktree_created",
                                               "Davedaz Udedizo safe worktree factory created a worker worktree");
      !ok)
    return std::unexpected(std::move(ok.error()));
  emit_mission_control_changed(emitter, root, "worktree_created", result->worker->id, options.clock);
  return result;
}

}  // namespace parallel_mission
