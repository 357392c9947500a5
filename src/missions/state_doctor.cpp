#include "missions/state_doctor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>

#include "missions/projection.hpp"
#include "missions/registry.hpp"
#include "missions/repo.hpp"
#include "missions/scan.hpp"
#include "missions/segments.hpp"
#include "missions/worktree.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kStateFolder = ".veskel/mission-control";
constexpr std::string_view kRunsPath = ".veskel/mission-control/verification-runs.json";
constexpr std::int64_t kDayMs = 86'400'000;

using text::display;

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}


std::optional<json> parse_json(const std::string& text, std::string* error = nullptr) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

bool is_final_status(std::string_view status) { return status == "merged" || status == "rejected"; }

// The registry holds a worker's path as given, the scan as git prints it: the same folder
// either way, but only a folder that exists can stand for another.
bool same_folder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Step 2: one check per state file. Returns the number of records its array holds.
std::uint64_t check_state_file(MissionControlStateDoctorReport& report, const fs::path& root,
                               const MissionControlStateFileDescriptor& d) {
  const std::string slug(d.slug), title(d.title), rel(d.relative_path);
  auto path = repo_bounded_relative_path(root, d.relative_path);
  if (!path) {
    push_state_doctor_repair(report, "repair-" + slug + "-path", "Repair " + title + " path",
                             "Use the canonical Davedaz Udedizo state path; do not hand-edit path traversal values.", rel);
    push_state_doctor_check(report, "state-file-" + slug + "-path", title, "block",
                            "State path is not repo-bounded: " + path.error(), rel);
    return 0;
  }
  if (!has_metadata(*path)) {
    push_state_doctor_check(report, "state-file-" + slug + "-missing", title, "pass",
                            "State file has not been created yet; this is valid for a fresh repo.", rel);
    return 0;
  }
  auto text = read_state_file_text(*path);
  if (!text) {
    push_state_doctor_repair(report, "repair-" + slug + "-read", "Inspect unreadable " + title,
                             "Check file permissions and keep the broken file intact until copied/backed up.", rel);
    push_state_doctor_check(report, "state-file-" + slug + "-read", title, "block",
                            "State file exists but cannot be read: " + text.error(), rel);
    return 0;
  }
  std::string error;
  auto doc = parse_json(*text, &error);
  if (!doc) {
    push_state_doctor_repair(report, "repair-" + slug + "-json", "Quarantine corrupt " + title,
                             "Copy the corrupt file aside, then recreate state through the UI or a reviewed repair script.",
                             rel);
    push_state_doctor_check(report, "state-file-" + slug + "-json", title, "block",
                            "State file is not valid JSON: " + error, rel);
    return 0;
  }
  std::vector<std::string> notes;
  bool block = false;
  auto member = [&](std::string_view key) -> const json* {
    if (!doc->is_object()) return nullptr;
    const auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  const json* version = member("schema_version");
  if (version && (version->is_number_unsigned() || (version->is_number_integer() && version->get<std::int64_t>() >= 0))) {
    const auto n = version->get<std::uint64_t>();
    if (n == d.schema_version) {
      notes.push_back(fmt::format("schema v{}", n));
    } else {
      notes.push_back(fmt::format("schema mismatch: expected {}, found {}", d.schema_version, n));
      block = true;
      push_state_doctor_repair(report, "repair-" + slug + "-schema", "Migrate " + title,
                               "Do not overwrite automatically. Create a reviewed migration for this schema version.", rel);
    }
  } else {
    notes.push_back("schema_version missing");
    block = true;
  }
  if (const json* r = member("repo_root"); r && r->is_string()) {
    if (!same_path(r->get<std::string>(), root)) {
      notes.push_back("repo_root mismatch: " + r->get<std::string>());
      block = true;
    }
  } else {
    notes.push_back("repo_root missing");
    block = true;
  }
  const std::string path_key(d.path_key), array_key(d.array_key);
  if (const json* p = member(d.path_key); p && p->is_string()) {
    if (p->get<std::string>() != rel) {
      notes.push_back(fmt::format("{} mismatch: expected {}, found {}", path_key, rel, p->get<std::string>()));
      block = true;
    }
  } else {
    notes.push_back(path_key + " missing");
    block = true;
  }
  std::uint64_t count = 0;
  if (const json* a = member(d.array_key); a && a->is_array()) {
    count = a->size();
    notes.push_back(fmt::format("{} records: {}", array_key, count));
  } else {
    notes.push_back(array_key + " array missing");
    block = true;
  }
  push_state_doctor_check(report, "state-file-" + slug, title, block ? "block" : "pass", joined(notes, "; "), rel);
  return count;
}

void check_residue(MissionControlStateDoctorReport& report, const fs::path& root) {
  auto folder = repo_bounded_relative_path(root, kStateFolder);
  if (!folder) return;
  const std::string label = "State write residue", path(kStateFolder);
  if (!has_metadata(*folder)) {
    push_state_doctor_check(report, "state-residue-none", label, "pass",
                            "Davedaz Udedizo state directory does not exist yet.", path);
    return;
  }
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder->c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = text::utf8_lossy(e->d_name);
      if ((name.size() >= 4 && name.ends_with(".tmp")) || (name.size() >= 5 && name.ends_with(".lock")))
        names.push_back(name);
    }
    ::closedir(dir);
  }
  if (names.empty()) {
    push_state_doctor_check(report, "state-residue-clean", label, "pass", "No `.tmp` or `.lock` residue found.", path);
    return;
  }
  std::sort(names.begin(), names.end());
  const bool lock = std::any_of(names.begin(), names.end(), [](const auto& n) { return n.ends_with(".lock"); });
  push_state_doctor_check(report, "state-residue-present", label, lock ? "block" : "review",
                          "Found residue files: " + joined(names, ", "), path);
  push_state_doctor_repair(report, "repair-state-residue", "Review Davedaz Udedizo write residue",
                           "Confirm no writer is active, then remove stale residue manually. State Doctor does not delete files.",
                           path);
}

void check_registry(MissionControlStateDoctorReport& report, const fs::path& root, const StateOptions& options) {
  auto registry = read_registry_file(root, options);
  if (!registry) return;
  // A merged or rejected worker has done its work: its document and folder may be gone.
  for (const auto& w : registry->workers) {
    if (!w.result_doc_path || is_final_status(w.status)) continue;
    const fs::path doc = *w.result_doc_path;
    bool found = doc.is_absolute() ? has_metadata(doc) : false;
    // The document is written in the worker's own worktree; the root is the fallback.
    if (!doc.is_absolute()) found = (w.path && has_metadata(fs::path(*w.path) / doc)) || has_metadata(root / doc);
    if (found) continue;
    push_state_doctor_check(report, "registry-result-doc-" + w.id, "Registry result doc",
                            w.result_doc_received ? "block" : "review",
                            fmt::format("Worker {} points to missing result doc {}", w.id, *w.result_doc_path),
                            *w.result_doc_path);
    push_state_doctor_repair(report, "repair-result-doc-" + w.id, "Request result doc for " + w.id,
                             "Ask the worker for a DONE_CANDIDATE at the recorded result_doc_path or update the registry after review.",
                             *w.result_doc_path);
  }
  const std::expected<MissionControlRegistryFile, std::string> for_scan = *registry;
  if (auto scan = scan_repo(root, &for_scan)) {
    for (const auto& w : registry->workers) {
      if (!w.path || is_final_status(w.status)) continue;
      const bool seen = std::any_of(scan->worktrees.begin(), scan->worktrees.end(),
                                    [&](const auto& t) { return same_folder(*w.path, t.path); });
      if (!seen)
        push_state_doctor_check(report, "registry-worker-not-scanned-" + w.id, "Registry/scanner divergence", "review",
                                fmt::format("Registry worker {} path is not visible in git worktree scan.", w.id),
                                *w.path);
    }
    std::set<std::string> scanned;
    for (const auto& t : scan->worktrees)
      if (t.is_parallel_worker) scanned.insert(t.id);
    for (const auto& id : scanned) {
      const bool known = std::any_of(registry->workers.begin(), registry->workers.end(),
                                     [&](const auto& w) { return w.id == id; });
      if (!known)
        push_state_doctor_check(report, "scanner-worker-not-registered-" + id, "Scanner/registry divergence", "review",
                                fmt::format("Scanner sees parallel worker {}, but registry has no matching worker record.", id),
                                std::nullopt);
    }
  }

  auto runs = read_completion_runs_file(root, options);
  if (!runs) return;
  std::set<std::string> ids;
  for (const auto& w : registry->workers) ids.insert(text::ascii_lower(w.id));
  for (const auto& run : runs->runs)
    for (const auto& packet : run.worker_packets) {
      const std::string expected = mission_control_slug(run.id, "run") + "-" + mission_control_slug(packet.id, "worker");
      if (ids.contains(expected)) continue;
      push_state_doctor_check(
          report, "packet-not-registered-" + expected, "Completion packet/registry divergence", "review",
          fmt::format("Saved packet {} expects worker {}, but registry has no matching worker.", packet.id, expected),
          std::nullopt);
      push_state_doctor_repair(report, "repair-register-" + expected, "Create or register worker " + expected,
                               "Use Create Worktree for the saved packet, or record why this packet was cancelled.",
                               std::nullopt);
    }
}

// What a physical merge or a worktree removal killed half-way leaves in git: a merge still in
// progress, a merge commit of ours with no receipt, a removed worker folder with no receipt.
void check_git_half_states(MissionControlStateDoctorReport& report, const fs::path& root,
                           const StateOptions& options) {
  // A conflicted merge whose abort never ran: the captain checkout is mid-merge.
  if (git_stdout(root, {"rev-parse", "-q", "--verify", "MERGE_HEAD"})) {
    push_state_doctor_check(report, "git-merge-in-progress", "Interrupted merge", "block",
                            "The captain checkout is in the middle of a merge (MERGE_HEAD is present); physical merge "
                            "and worktree creation stay blocked until it is resolved.",
                            std::nullopt);
    push_state_doctor_repair(report, "repair-git-merge-in-progress", "Abort the interrupted merge",
                             "Review `git status`, then run `git merge --abort` in the captain checkout (or finish the "
                             "merge by hand and record its merge receipt).",
                             std::nullopt);
  }
  if (auto receipts = read_merge_receipts_file(root, options)) {
    std::set<std::string> recorded;
    for (const auto& r : receipts->receipts)
      if (r.merge_commit) recorded.insert(*r.merge_commit);
    // The merge commits of the physical merge carry its own message; a recent one without a
    // receipt is a merge whose process died before the receipt was written.
    if (auto log = git_stdout(root, {"log", "--merges", "-n", "200", "--format=%H%x09%s", "HEAD"})) {
      for (const auto& line : split_git_lines(*log)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string hash = line.substr(0, tab), subject = line.substr(tab + 1);
        if (!subject.starts_with("Davedaz Udedizo merge ") || recorded.contains(hash)) continue;
        const std::string shortened = hash.substr(0, 12);
        push_state_doctor_check(report, "merge-commit-without-receipt-" + shortened, "Merge receipt coverage",
                                "review",
                                fmt::format("Merge commit {} (\"{}\") is on HEAD but no merge receipt records it; the "
                                            "merge ran and its receipt was not written.",
                                            hash, subject),
                                std::string(kStateFolder) + "/merge-receipts.json");
        push_state_doctor_repair(report, "repair-merge-receipt-" + shortened, "Record the receipt of merge " + shortened,
                                 fmt::format("Record a merge receipt with status merged and merge commit {} through the "
                                             "merge receipt form; do not merge the branch again.",
                                             hash),
                                 std::string(kStateFolder) + "/merge-receipts.json");
      }
    }
  }
  auto registry = read_registry_file(root, options);
  auto cleanups = read_worktree_cleanup_receipts_file(root, options);
  if (!registry || !cleanups) return;
  for (const auto& w : registry->workers) {
    // A finished worker's folder may be gone, but only a cleanup receipt says it was removed.
    if (!w.path || !is_final_status(w.status) || has_metadata(*w.path)) continue;
    const bool receipted = std::any_of(cleanups->receipts.begin(), cleanups->receipts.end(), [&](const auto& r) {
      return r.worker_id == w.id && r.status == "removed";
    });
    if (receipted) continue;
    push_state_doctor_check(report, "worktree-removed-without-receipt-" + w.id, "Worktree cleanup receipt coverage",
                            "review",
                            fmt::format("Worker {} worktree {} is gone, but no cleanup receipt records its removal.",
                                        w.id, *w.path),
                            *w.path);
    push_state_doctor_repair(report, "repair-cleanup-receipt-" + w.id, "Record the cleanup of " + w.id,
                             "Check `git worktree list` no longer shows the folder, then record a worktree cleanup "
                             "receipt for this worker.",
                             *w.path);
  }
}

void check_verification(MissionControlStateDoctorReport& report, const fs::path& root, const StateOptions& options) {
  const std::string label = "Verification receipt recency", path(kRunsPath);
  auto runs = read_verification_runs_file(root, options);
  if (!runs) {
    push_state_doctor_check(report, "verification-runs-unreadable", label, "block",
                            "Verification receipt state cannot be read: " + runs.error(), path);
    return;
  }
  if (runs->runs.empty()) {
    push_state_doctor_check(report, "verification-runs-empty", label, "review",
                            "No real exit-code verification receipt is recorded yet.", path);
    push_state_doctor_repair(report, "repair-verification-run", "Run explicit verification",
                             "Use the Verification Checklist runner before human merge review.", path);
    return;
  }
  const auto& latest = runs->runs.front();
  if (latest.status == "failed") {
    push_state_doctor_check(report, "verification-runs-latest-failed", label, "block",
                            fmt::format("Latest verification receipt {} failed: {}", latest.id, latest.command), path);
  } else if (options.now_ms() - latest.created_at_ms > kDayMs) {
    push_state_doctor_check(report, "verification-runs-stale", label, "review",
                            fmt::format("Latest verification receipt {} is older than 24h.", latest.id), path);
  } else {
    push_state_doctor_check(report, "verification-runs-current", label, "pass",
                            fmt::format("Latest verification receipt {} is recent and {}.", latest.id, latest.status),
                            path);
  }
}

void check_graph(MissionControlStateDoctorReport& report, const fs::path& root, capture::GraphStore* store,
                 std::uint64_t state_total) {
  if (!store) {
    push_state_doctor_check(report, "graphstore-not-available", "GraphStore projection", "review",
                            "GraphStore state was not provided to this diagnostic run.", std::nullopt);
    return;
  }
  const auto integrity = store->integrity_report();
  const std::string graph_root = integrity.graph_root;
  if (integrity.quarantined_record_count > 0) {
    push_state_doctor_check(
        report, "graphstore-jsonl-quarantine", "GraphStore JSONL integrity", "block",
        fmt::format("GraphStore quarantined {} corrupt/skewed JSONL line(s): partial writes {}, unknown schema {}, "
                    "missing required {}.",
                    integrity.quarantined_record_count, integrity.partial_write_count, integrity.unknown_schema_count,
                    integrity.missing_required_count),
        graph_root);
    push_state_doctor_repair(report, "repair-graphstore-jsonl-quarantine", "Review GraphStore quarantined lines",
                             "Copy raw JSONL aside, inspect reported line numbers, and rebuild derived projections from "
                             "valid lines. Do not delete raw graph data automatically.",
                             graph_root);
  } else {
    push_state_doctor_check(
        report, "graphstore-jsonl-clean", "GraphStore JSONL integrity", "pass",
        fmt::format("GraphStore read model parsed {} node(s) and {} edge(s) without quarantined lines.",
                    integrity.valid_node_count, integrity.valid_edge_count),
        graph_root);
  }
  if (!integrity.residue_files.empty()) {
    push_state_doctor_check(report, "graphstore-write-residue", "GraphStore write residue", "block",
                            "Found GraphStore write residue: " + joined(integrity.residue_files, ", "), graph_root);
    push_state_doctor_repair(report, "repair-graphstore-write-residue", "Review GraphStore write residue",
                             "Confirm no writer is active before manually removing stale lock or temp files. State "
                             "Doctor does not delete files.",
                             graph_root);
  }
  if (const auto dangling = integrity.projection.dangling_edges.size(); dangling > 0) {
    push_state_doctor_check(report, "graphstore-dangling-edges", "GraphStore projection divergence", "block",
                            fmt::format("Found {} edge(s) whose endpoint is missing from the read model.", dangling),
                            graph_root);
    push_state_doctor_repair(report, "repair-graphstore-dangling-edges", "Review dangling GraphStore edges",
                             "Keep raw edge records intact, then decide whether to replay missing endpoints or ignore "
                             "the edge in derived projections.",
                             graph_root);
  }

  // Which record ids the repository's nodes carry, per graph key.
  const std::string key = mission_control_repo_key(root);
  const auto descriptors = mission_control_state_file_descriptors();
  std::map<std::string, std::set<std::string>, std::less<>> carried;
  std::uint64_t matching = 0;
  if (auto nodes = store->records()) {
    for (const graph_record::Value node : *nodes) {
      const auto sid = node["startup_id"];
      const auto nid = node["node_id"];
      if (!sid.is_string() || !nid.is_string()) continue;
      if (sid.str() != "mission-control" || nid.str().find(key) == std::string_view::npos) continue;
      ++matching;
      for (const auto& d : descriptors) {
        const auto v = node[d.graph_id_key];
        if (v.is_string()) carried[std::string(d.graph_id_key)].insert(std::string(v.str()));
      }
    }
  }
  std::uint64_t missing = 0;
  std::vector<std::string> examples;
  for (const auto& d : descriptors) {
    auto path = repo_bounded_relative_path(root, d.relative_path);
    if (!path || !has_metadata(*path)) continue;
    auto text = read_state_file_text(*path);
    if (!text) continue;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) continue;
    const auto array = doc->find(d.array_key);
    if (array == doc->end() || !array->is_array()) continue;
    const auto it = carried.find(d.graph_id_key);
    for (const auto& element : *array) {
      if (!element.is_object()) continue;
      const auto id = element.find(d.id_key);
      if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      if (it != carried.end() && it->second.contains(id->get<std::string>())) continue;
      ++missing;
      if (examples.size() < 5) examples.push_back(fmt::format("{}:{}", d.slug, id->get<std::string>()));
    }
  }
  if (state_total > 0 && matching == 0) {
    push_state_doctor_check(
        report, "graphstore-missing-mission-control-records", "GraphStore projection", "review",
        fmt::format("Local Davedaz Udedizo state has {} record(s), but no matching GraphStore nodes were found for this "
                    "repo key.",
                    state_total),
        std::nullopt);
    push_state_doctor_repair(report, "repair-graphstore-replay", "Review GraphStore replay need",
                             "Do not auto-replay yet. Re-record or migrate events only through a reviewed replay tool.",
                             std::nullopt);
  } else if (missing > 0) {
    push_state_doctor_check(report, "graphstore-state-divergence", "GraphStore/state divergence", "review",
                            fmt::format("{} Davedaz Udedizo state record(s) have no matching GraphStore projection for "
                                        "this repo key. Examples: {}",
                                        missing, joined(examples, ", ")),
                            std::string(kStateFolder));
    push_state_doctor_repair(report, "repair-graphstore-state-divergence", "Review Davedaz Udedizo GraphStore replay plan",
                             "Do not auto-replay. Re-record or migrate missing projections only through a reviewed "
                             "replay tool that leaves raw state and graph files intact.",
                             std::string(kStateFolder));
  } else {
    push_state_doctor_check(report, "graphstore-mission-control-records", "GraphStore projection", "pass",
                            fmt::format("Found {} matching Davedaz Udedizo GraphStore node(s).", matching), std::nullopt);
  }
}

std::string copyable(const MissionControlStateDoctorReport& r) {
  std::vector<std::string> lines = {"# Davedaz Udedizo State Doctor", "", "Status: " + r.status, "Repo: " + r.repo_root,
                                    "Checked: " + mission_time_text(r.checked_at_ms), "", "## Checks"};
  for (const auto& c : r.checks)
    lines.push_back(fmt::format("- [{}] {}: {}", c.status, c.label, c.detail) + (c.path ? " (" + *c.path + ")" : ""));
  lines.push_back("");
  lines.push_back("## Repair Candidates");
  for (const auto& c : r.repair_candidates)
    lines.push_back(fmt::format("- {}: {}", c.title, c.detail) + (c.path ? " (" + *c.path + ")" : ""));
  if (r.repair_candidates.empty()) lines.push_back("- none");
  return joined(lines, "\n");
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

nlohmann::json to_json(const MissionControlStateDoctorReport& r) {
  json checks = json::array(), repairs = json::array();
  for (const auto& c : r.checks)
    checks.push_back({{"id", c.id}, {"label", c.label}, {"status", c.status}, {"detail", c.detail},
                      {"path", optional_json(c.path)}, {"destructive", c.destructive}});
  for (const auto& c : r.repair_candidates)
    repairs.push_back({{"id", c.id}, {"title", c.title}, {"detail", c.detail}, {"path", optional_json(c.path)},
                       {"destructive", c.destructive}});
  return {{"repo_root", r.repo_root},         {"checked_at_ms", r.checked_at_ms},
          {"status", r.status},               {"checks", std::move(checks)},
          {"repair_candidates", std::move(repairs)}, {"copyable_report", r.copyable_report}};
}

void push_state_doctor_check(MissionControlStateDoctorReport& report, std::string id, std::string label,
                             std::string status, std::string detail, std::optional<std::string> path) {
  report.checks.push_back({std::move(id), std::move(label), std::move(status), std::move(detail), std::move(path), false});
}

void push_state_doctor_repair(MissionControlStateDoctorReport& report, std::string id, std::string title,
                              std::string detail, std::optional<std::string> path) {
  report.repair_candidates.push_back({std::move(id), std::move(title), std::move(detail), std::move(path), false});
}

MissionControlStateDoctorReport parallel_mission_state_doctor_inner(const fs::path& root, capture::GraphStore* store,
                                                                    const StateOptions& options) {
  MissionControlStateDoctorReport report;
  report.repo_root = display(root);
  report.checked_at_ms = options.now_ms();
  std::uint64_t total = 0;
  for (const auto& d : mission_control_state_file_descriptors()) total += check_state_file(report, root, d);
  check_residue(report, root);
  check_registry(report, root, options);
  check_git_half_states(report, root, options);
  check_verification(report, root, options);
  check_graph(report, root, store, total);
  const auto any = [&](std::string_view s) {
    return std::any_of(report.checks.begin(), report.checks.end(), [&](const auto& c) { return c.status == s; });
  };
  report.status = any("block") ? "block" : any("review") ? "review" : "pass";
  report.copyable_report = copyable(report);
  return report;
}

std::expected<MissionControlStateDoctorReport, std::string> parallel_mission_state_doctor(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, const std::optional<std::string>& repo_root,
    const StateOptions& options) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  return parallel_mission_state_doctor_inner(*root, &store, options);
}

}  // namespace parallel_mission
