/*
 * Takes a snapshot of a repository's worktrees and of the files that parallel workers might
 * collide on. scan resolves the root and reads the registry, then scan_repo lists the worktrees,
 * picks the main checkout and gathers status, branch diff, result document and commit time for
 * each usable worktree. The touched paths are compared across workers only after that, once the
 * list is complete. Failure to list worktrees ends the scan, while later git failures mostly
 * become warnings beside partial data. The parsers turn git's text into values, and to_json lays
 * the snapshot out for output.
 */
#include "missions/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "missions/registry.hpp"
#include "missions/repo.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

using text::display;

// Counts from the Unix epoch, the same base and unit as the commit times from seconds_to_ms, so
// the two can be subtracted.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kParallelPrefix = "parallel/";

bool is_parallel_branch(const std::optional<std::string>& branch) {
  return branch && branch->size() >= 9 && branch->starts_with(kParallelPrefix);
}

// The lines are views into text, so the caller must keep the underlying string alive while using
// them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The first two white-space separated tokens as unsigned 32-bit numbers.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> two_counts(std::string_view out) {
  std::optional<std::uint32_t> v[2];
  std::size_t i = 0;
  // Each token fills its own slot, and a bad one leaves just that slot empty: "3\t5\n" gives 3 and
  // 5, while "x 5" gives nothing and 5.
  for (int k = 0; k < 2; ++k) {
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    const std::size_t start = i;
    while (i < out.size() && !std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    std::string_view tok = out.substr(start, i - start);
    // At most 10 digits, the length of 4294967295, so stoull cannot overflow and throw. The
    // comparison below then rejects 10-digit values that are too large for 32 bits.
    if (tok.empty() || tok.size() > 10 || !std::all_of(tok.begin(), tok.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::uint64_t n = std::stoull(std::string(tok));
    if (n <= 0xFFFFFFFFull) v[k] = static_cast<std::uint32_t>(n);
  }
  return {v[0], v[1]};
}

// Whole seconds since the epoch as git prints them, in milliseconds.
std::optional<std::int64_t> seconds_to_ms(std::string_view out) {
  const std::string_view t = trim_white(out);
  // 15 digits times 1000 still fits a signed 64-bit integer. A minus sign fails the digit test, so
  // times before 1970 give no value.
  if (t.empty() || t.size() > 15 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // For example, "1700000000\n" becomes 1700000000000.
  return std::stoll(std::string(t)) * 1000;
}

// The path a short-status line names (the new one of a rename); empty for a branch line.
std::string_view status_line_path(std::string_view line) {
  // A short-status line is two status letters, a space and the path from index 3, so anything
  // under 4 bytes names no path.
  if (line.size() < 4 || line.starts_with("##")) return {};
  std::string_view rest = trim_white(line.substr(3));
  // "R  old.txt -> new.txt" yields "new.txt".
  if (const auto arrow = rest.rfind(" -> "); arrow != std::string_view::npos) rest = rest.substr(arrow + 4);
  return rest;
}

// The status lines that describe the user's work: the program's own state is left out.
std::vector<std::string> work_status_lines(const fs::path& folder, std::vector<std::string>& warnings) {
  auto lines = status_lines(folder, warnings);
  // The "##" branch line survives this filter, because status_line_path gives an empty path for
  // it.
  std::erase_if(lines, [](const std::string& l) { return is_own_state_status_line(l); });
  return lines;
}

bool any_change(const std::vector<std::string>& lines) {
  // A clean tree still has its branch line, so a non-empty list alone does not mean that something
  // changed.
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return !l.starts_with("##"); });
}

// Worker ids of the registry by branch and by canonical worktree path.
struct RegistryIds {
  std::map<std::string, std::string> by_branch;
  // Kept in registry order and searched from the front, so the first worker listed with a path is
  // the one found.
  std::vector<std::pair<fs::path, std::string>> by_path;
  // The branch decides first. The path is tried when the worktree has no branch, as with a
  // detached HEAD, or when no worker has registered that branch.
  std::optional<std::string> lookup(const WorktreeEntry& e) const {
    if (e.branch)
      if (auto it = by_branch.find(*e.branch); it != by_branch.end()) return it->second;
    if (by_path.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path canonical = fs::canonical(e.path, ec);
    if (ec) return std::nullopt;
    for (const auto& [p, id] : by_path)
      if (p == canonical) return id;
    return std::nullopt;
  }
};

RegistryIds registry_ids(const MissionControlRegistryFile& registry) {
  RegistryIds ids;
  for (const auto& w : registry.workers) {
    // The first worker in id order keeps a branch or path two workers claim.
    if (w.branch) ids.by_branch.emplace(*w.branch, w.id);
    // A path that does not resolve, such as a deleted worktree, is left out: canonical needs an
    // existing path, and lookup compares canonical forms.
    if (w.path) {
      std::error_code ec;
      fs::path canonical = fs::canonical(*w.path, ec);
      if (!ec) ids.by_path.emplace_back(std::move(canonical), w.id);
    }
  }
  return ids;
}

// An absent value becomes JSON null, so readers find the key present in either case.
nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
nlohmann::json opt_json(const std::optional<std::uint32_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

// An entry opens at its "worktree " line and is stored when the next one opens or the text ends.
// "worktree /r", "HEAD abc" and "branch refs/heads/main" give path "/r", head "abc" and branch
// "main".
std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view output) {
  std::vector<WorktreeEntry> entries;
  std::optional<WorktreeEntry> open;
  for (std::string_view line : split_lines(output)) {
    if (line.starts_with("worktree ")) {
      if (open) entries.push_back(std::move(*open));
      // emplace builds a fresh entry, so no head, branch or flag carries over from the one just
      // moved out.
      open.emplace();
      open->path = std::string(line.substr(9));
      continue;
    }
    if (!open) continue;
    if (line.starts_with("HEAD ")) {
      open->head = std::string(line.substr(5));
    } else if (line.starts_with("branch ")) {
      std::string_view b = line.substr(7);
      // Short names are what the rest of the scan compares, for example with "main" or the
      // "parallel/" prefix.
      if (b.starts_with("refs/heads/")) b.remove_prefix(11);
      open->branch = std::string(b);
    } else if (line == "detached") {
      open->detached = true;
    } else if (line.starts_with("prunable")) {
      // Matched as a prefix because git may put a reason after the word.
      open->prunable = true;
    }
  }
  if (open) entries.push_back(std::move(*open));
  return entries;
}

// Takes both the two-letter codes of git status and the codes of a name-status diff, such as
// "R100". The first match wins, so the order matters: "RM" is renamed, "AD" is deleted and "AM" is
// added. Codes with none of these letters, such as "UU", give "changed".
std::string_view classify_status_code(std::string_view code) {
  if (code.find("??") != std::string_view::npos) return "untracked";
  if (code.find('R') != std::string_view::npos) return "renamed";
  if (code.find('D') != std::string_view::npos) return "deleted";
  if (code.find('A') != std::string_view::npos) return "added";
  if (code.find('M') != std::string_view::npos) return "modified";
  return "changed";
}

bool is_shared_hub_file(std::string_view path) {
  static constexpr std::string_view kHubs[] = {
      "package.json", "pnpm-lock.yaml", "apps/web/src/App.tsx", "apps/desktop/src/App.tsx",
      "apps/desktop/src/App.css", "apps/web/supabase/schema.sql", "packages/action-sdk/src/index.ts",
      "packages/widgets/src/Factory.tsx", "apps/desktop/src/WorkItemSpine.tsx",
      "packages/widgets/src/screenSpec.tsx", "packages/widgets/src/ZoneWidgets.tsx"};
  for (auto h : kHubs)
    if (path == h) return true;
  // The fixed list above matches whole paths only. These names match at the end of the path, so a
  // lock file in a nested folder counts as well.
  for (std::string_view suffix : {"package-lock.json", "pnpm-lock.yaml", "yarn.lock", "Cargo.lock"})
    if (path.ends_with(suffix)) return true;
  return false;
}

// git shortens a wholly untracked folder to its name with a slash, hence the exact ".veskel/"
// test. Once git lists its contents separately, just the mission-control part is treated as the
// program's own, and other files there count as work.
bool is_own_state_status_line(std::string_view line) {
  const std::string_view path = status_line_path(line);
  return path == ".veskel/" || path.starts_with(".veskel/mission-control/");
}

bool is_build_output_path(std::string_view path) {
  std::string clean(trim_white(path));
  // git puts unusual paths in double quotes, which would otherwise hide the first folder name and
  // the file ending from the tests below.
  if (clean.starts_with('"')) clean.erase(0, 1);
  if (clean.ends_with('"')) clean.pop_back();
  std::replace(clean.begin(), clean.end(), '\\', '/');
  std::string_view rest = clean;
  if (rest.starts_with("./")) rest.remove_prefix(2);
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // Empty parts are dropped, so a doubled or trailing slash does not change the result.
    if (const auto part = rest.substr(0, slash); !part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return false;
  // These names count only at the top level: "build/app.o" is build output, while
  // "src/build/app.cpp" is not.
  for (std::string_view top : {"build", "dist", "target"})
    if (parts.front() == top) return true;
  // The cache folders count at any depth, since tools create them beside the sources they serve.
  for (const auto part : parts)
    for (std::string_view folder : {"__pycache__", "node_modules", ".pytest_cache", ".mypy_cache"})
      if (part == folder) return true;
  const std::string last = text::ascii_lower(parts.back());
  return last.ends_with(".pyc") || last.ends_with(".pyo");
}

bool is_untracked_build_output_line(std::string_view line) {
  // Restricted to untracked entries: a tracked file under such a folder is part of the repository,
  // and a change to it still counts.
  if (!line.starts_with("??")) return false;
  const std::string_view path = status_line_path(line);
  return !path.empty() && is_build_output_path(path);
}

// "parallel/w3-login" gives "w3", "parallel/w3" also gives "w3", and "feature/x" gives
// "feature-x". Without a branch, the name of the worktree folder serves as the id.
std::string worker_id_from_branch(const std::optional<std::string>& branch, const fs::path& path) {
  if (!branch) {
    const std::string last = path.filename().native();
    return text::is_valid_utf8(last) ? last : "detached";
  }
  if (is_parallel_branch(branch)) {
    std::string_view rest = std::string_view(*branch).substr(kParallelPrefix.size());
    return std::string(rest.substr(0, rest.find('-')));
  }
  std::string id = *branch;
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

std::optional<fs::path> find_result_doc(const fs::path& worktree, std::string_view worker_id) {
  // An empty id would be found in every file name, so it must not reach the search below.
  if (worker_id.empty() || worker_id == "main") return std::nullopt;
  const std::string id_lower = text::ascii_lower(worker_id);
  std::error_code ec;
  fs::directory_iterator it(worktree / std::string(kResultDocsFolder), ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  // An error while stepping ends the search but keeps the best match so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".md") continue;
    const std::string name = p.filename().native();
    if (!text::is_valid_utf8(name)) continue;
    const std::string lower = text::ascii_lower(name);
    if (lower.find(id_lower) == std::string::npos || lower.find("result") == std::string::npos) continue;
    // Directory order is unspecified, so taking the smallest path gives the same document on each
    // scan of an unchanged folder.
    if (!best || p < *best) best = p;
  }
  return best;
}

// Problems are reported in read_error, with present still true, so a document that exists but
// cannot be read differs from one that was not found.
ResultDocStatus read_result_doc(const fs::path& path) {
  ResultDocStatus doc;
  doc.present = true;
  doc.path = display(path);
  // A FIFO would block the open and a symbolic link could point anywhere: neither is read.
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // With O_NOFOLLOW, opening a symbolic link fails with ELOOP, which is why that error gets the
  // same text as other non-regular files.
  if (!fd) {
    doc.read_error = errno == ELOOP ? std::string("result doc is not a regular file")
                                    : "result doc metadata unavailable: " + paths::os_error(errno);
    return doc;
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the type and size belong to the very file
  // that is read below, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    doc.read_error = "result doc metadata unavailable: " + paths::os_error(errno);
    return doc;
  }
  if (!S_ISREG(st.st_mode)) {
    doc.read_error = "result doc is not a regular file";
    return doc;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kResultDocLimit) {
    doc.read_error = fmt::format("result doc exceeds safe read limit of {} bytes", kResultDocLimit);
    doc.truncated = true;
    return doc;
  }
  std::string data;
  // The one extra byte makes growth visible: if it gets filled, the file is over the limit.
  data.resize(kResultDocLimit + 1);
  std::size_t got = 0;
  // read may return less than asked for, so the loop goes on until end of file or a full buffer.
  // An interrupted call is repeated.
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      doc.read_error = "result doc could not be read: " + paths::os_error(errno);
      return doc;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kResultDocLimit) {  // it grew after the size check
    doc.read_error = fmt::format("result doc exceeds safe read limit of {} bytes", kResultDocLimit);
    doc.truncated = true;
    return doc;
  }
  data.resize(got);
  // The text goes into JSON later, which needs valid UTF-8. Unlike git output, an invalid document
  // is refused, not repaired.
  if (!text::is_valid_utf8(data)) {
    doc.read_error = std::string("result doc could not be read: stream did not contain valid UTF-8");
    return doc;
  }
  doc.markdown = std::move(data);
  return doc;
}

std::expected<ParallelMissionScan, std::string> scan_repo(
    const fs::path& repo_root, const std::expected<MissionControlRegistryFile, std::string>* registry) {
  ParallelMissionScan out;
  out.repo_root = display(repo_root);
  RegistryIds ids;
  // A null pointer means that the caller has no registry to offer. A registry that failed to load
  // costs one warning, and ids then come from branch or folder names.
  if (registry) {
    if (*registry) ids = registry_ids(**registry);
    else out.warnings.push_back(registry->error());
  }
  auto listed = git_stdout(repo_root, {"worktree", "list", "--porcelain"});
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto entries = parse_worktree_porcelain(*listed);
  if (entries.empty()) return std::unexpected(std::string("git worktree list returned no worktrees"));

  // Points into entries, which is const and so never reallocates. The loop further down recognises
  // the main checkout by comparing addresses.
  const WorktreeEntry* captain = nullptr;
  // The order of choice is the worktree on branch main, then the one at repo_root, then the first
  // that git listed.
  for (const auto& e : entries)
    if (e.branch && *e.branch == "main") { captain = &e; break; }
  if (!captain)
    for (const auto& e : entries)
      if (same_path(e.path, repo_root)) { captain = &e; break; }
  if (!captain) captain = &entries.front();

  out.main.path = captain->path;
  out.main.branch = captain->branch;
  out.main.head = captain->head;
  // status_lines adds at most one warning, so if the status fails its text sits at exactly this
  // index.
  const std::size_t captain_warning = out.warnings.size();
  out.main.status_lines = work_status_lines(captain->path, out.warnings);
  const bool captain_status_failed = out.warnings.size() > captain_warning;
  out.main.dirty = any_change(out.main.status_lines);
  // The left side of the range is origin/main, so the first count is what main lacks: "2\t5" means
  // behind 2 and ahead 5.
  if (auto counts = git_stdout(captain->path, {"rev-list", "--left-right", "--count", "origin/main...main"})) {
    std::tie(out.main.behind, out.main.ahead) = two_counts(*counts);
  } else {
    out.warnings.push_back(std::move(counts.error()));
  }
  // An unknown count is taken as 0, so a failed comparison leaves this false. A difference on one
  // side is enough to set it.
  out.main.diverged = out.main.ahead.value_or(0) > 0 || out.main.behind.value_or(0) > 0;

  for (const auto& e : entries) {
    // git marks an entry prunable when its folder is typically gone, so the git runs below would
    // have nowhere to start.
    if (e.prunable) {
      out.warnings.push_back("Prunable worktree skipped from worker board: " + e.path);
      continue;
    }
    WorkerWorktreeStatus w;
    const auto registered = ids.lookup(e);
    w.id = registered ? *registered : worker_id_from_branch(e.branch, e.path);
    w.path = e.path;
    w.branch = e.branch;
    w.head = e.head;
    if (&e == captain) {
      // The captain's status was read above; a failure there is reported for both uses.
      w.status_lines = out.main.status_lines;
      if (captain_status_failed) out.warnings.push_back(out.warnings[captain_warning]);
    } else {
      w.status_lines = work_status_lines(e.path, out.warnings);
    }
    w.dirty = any_change(w.status_lines);

    // Keyed by path, so a file seen in both status and diff gives one entry, and the list comes
    // out sorted.
    std::map<std::string, ChangedFile> files;
    auto add = [&](ChangedFile f) {
      // The first report keeps its status. Uncommitted changes are added before the branch diff,
      // so a file in both shows its working-tree status and the source "dirty+branch".
      auto [it, inserted] = files.try_emplace(f.path, f);
      if (inserted) return;
      if (it->second.source != f.source) it->second.source += "+" + f.source;
      it->second.shared_hub = it->second.shared_hub || f.shared_hub;
    };
    for (const auto& line : w.status_lines) {
      if (line.size() < 4 || line.starts_with("##")) continue;
      const std::string path(status_line_path(line));
      add({path, std::string(classify_status_code(std::string_view(line).substr(0, 2))), "dirty",
           is_shared_hub_file(path)});
    }
    if (!(e.branch && *e.branch == "main")) {
      // Three dots compare HEAD with its merge base with main, so commits that reached main after
      // the branch started are not counted as this worker's changes.
      if (auto diff = git_stdout(e.path, {"diff", "--name-status", "main...HEAD"})) {
        for (std::string_view line : split_lines(*diff)) {
          const auto first_tab = line.find('\t');
          if (first_tab == std::string_view::npos) continue;
          // A rename has two paths, as in "R100\told.txt\tnew.txt". Taking the text after the last
          // tab picks the new one, as status_line_path does.
          const std::string path(line.substr(line.rfind('\t') + 1));
          add({path, std::string(classify_status_code(line.substr(0, first_tab))), "branch", is_shared_hub_file(path)});
        }
      } else {
        out.warnings.push_back(std::move(diff.error()));
      }
    }
    w.changed_files.reserve(files.size());
    for (auto& [_, f] : files) w.changed_files.push_back(std::move(f));
    // Depends on the id settled above, since the document is looked up by worker id in the
    // worktree's own folder.
    if (auto doc = find_result_doc(e.path, w.id)) w.result_doc = read_result_doc(*doc);
    w.is_parallel_worker = is_parallel_branch(e.branch);
    // How fresh a worker's last commit is; a failure (an unborn branch) is no warning.
    if (auto ct = git_stdout(e.path, {"log", "-1", "--format=%ct", "HEAD"}))
      w.head_committed_at_ms = seconds_to_ms(*ct);
    out.worktrees.push_back(std::move(w));
  }
  // Parallel workers come first, then ids in plain string order, so "w10" sorts before "w2".
  // Entries with equal ids keep git's order.
  std::stable_sort(out.worktrees.begin(), out.worktrees.end(), [](const auto& a, const auto& b) {
    if (a.is_parallel_worker != b.is_parallel_worker) return a.is_parallel_worker;
    return a.id < b.id;
  });

  // Worker ids form a set, so two worktrees with the same id count as one worker and do not
  // collide with each other.
  std::map<std::string, std::set<std::string>> touched;
  std::set<std::string> hubs;
  for (const auto& w : out.worktrees) {
    // Main and other branches take no part: their changes raise neither kind of risk.
    if (!w.is_parallel_worker) continue;
    for (const auto& f : w.changed_files) {
      touched[f.path].insert(w.id);
      if (f.shared_hub) hubs.insert(f.path);
    }
  }
  std::vector<CollisionRisk> red, yellow;
  for (auto& [path, workers] : touched) {
    // Two workers on one file is red even for a hub file, so a path appears once at most. Yellow
    // is left for a hub file with a single worker.
    if (workers.size() >= 2)
      red.push_back({path, {workers.begin(), workers.end()}, "red", "same file touched by multiple parallel workers"});
    else if (hubs.contains(path))
      yellow.push_back({path, {workers.begin(), workers.end()}, "yellow", "shared hub file touched by a parallel worker"});
  }
  // Red risks precede yellow ones, and each group stays in path order because touched is a sorted
  // map.
  out.collisions = std::move(red);
  out.collisions.insert(out.collisions.end(), std::make_move_iterator(yellow.begin()),
                        std::make_move_iterator(yellow.end()));
  out.scanned_at_ms = now_ms();
  return out;
}

std::expected<ParallelMissionScan, std::string> scan(paths::PathAllowlist& allowlist,
                                                     const std::optional<std::string>& repo_root) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  // Looked up under the resolved root, so starting from a subfolder finds the same registry. A
  // failed read is passed on as it is and ends up as a warning.
  const auto registry = read_registry_file(*root);
  return scan_repo(*root, &registry);
}

nlohmann::json to_json(const WorktreeEntry& e) {
  return {{"path", e.path}, {"head", opt_json(e.head)}, {"branch", opt_json(e.branch)},
          {"detached", e.detached}, {"prunable", e.prunable}};
}

nlohmann::json to_json(const ParallelMissionScan& s) {
  auto doc_json = [](const ResultDocStatus& d) {
    return nlohmann::json{{"present", d.present}, {"path", opt_json(d.path)}, {"markdown", opt_json(d.markdown)},
                          {"read_error", opt_json(d.read_error)}, {"truncated", d.truncated}};
  };
  // An explicit array, because a default json value is null and an empty list would otherwise not
  // come out as [].
  nlohmann::json worktrees = nlohmann::json::array();
  for (const auto& w : s.worktrees) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : w.changed_files)
      files.push_back({{"path", f.path}, {"status", f.status}, {"source", f.source}, {"shared_hub", f.shared_hub}});
    worktrees.push_back({{"id", w.id}, {"path", w.path}, {"branch", opt_json(w.branch)}, {"head", opt_json(w.head)},
                         {"dirty", w.dirty}, {"status_lines", w.status_lines}, {"changed_files", std::move(files)},
                         {"result_doc", doc_json(w.result_doc)}, {"is_parallel_worker", w.is_parallel_worker},
                         {"head_committed_at_ms", w.head_committed_at_ms ? nlohmann::json(*w.head_committed_at_ms)
                                                                         : nlohmann::json(nullptr)}});
  }
  nlohmann::json collisions = nlohmann::json::array();
  for (const auto& c : s.collisions)
    collisions.push_back({{"path", c.path}, {"workers", c.workers}, {"risk", c.risk}, {"reason", c.reason}});
  // Here null for ahead or behind means that the count could not be read, which differs from 0.
  nlohmann::json main = {{"path", s.main.path}, {"branch", opt_json(s.main.branch)}, {"head", opt_json(s.main.head)},
                         {"dirty", s.main.dirty}, {"status_lines", s.main.status_lines},
                         {"ahead", opt_json(s.main.ahead)}, {"behind", opt_json(s.main.behind)},
                         {"diverged", s.main.diverged}};
  return {{"repo_root", s.repo_root}, {"scanned_at_ms", s.scanned_at_ms}, {"main", std::move(main)},
          {"worktrees", std::move(worktrees)}, {"collisions", std::move(collisions)}, {"warnings", s.warnings}};
}

}  // namespace parallel_mission
