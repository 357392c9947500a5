#include "missions/registry.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "missions/projection.hpp"
#include "missions/repo.hpp"
#include "missions/segments.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kStatuses = {"planned", "working",  "blocked", "reported",
                                                        "reviewing", "ready", "merged",  "rejected"};

void sort_workers(MissionControlRegistryFile& r) {
  std::stable_sort(r.workers.begin(), r.workers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
}

std::optional<std::string> trimmed_or_none(const std::string& s) {
  const auto t = trim_white(s);
  return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

std::expected<void, std::string> check_node_id(const nlohmann::json& node) {
  const auto it = node.find("node_id");
  if (it == node.end() || !it->is_string() || trim_white(it->get_ref<const std::string&>()).empty())
    return std::unexpected(std::string("node_id missing on Davedaz Udedizo graph record"));
  return {};
}


}  // namespace

std::expected<std::string, std::string> validate_registry_worker_id(std::string_view raw) {
  const std::string_view id = trim_white(raw);
  const auto bad = std::unexpected(std::string("worker id must be a safe single path segment"));
  if (id.empty() || id.size() > 128 || id.find("..") != std::string_view::npos || id.ends_with('.')) return bad;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return bad;
  for (char c : id)
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return bad;
  return std::string(id);
}

bool is_registry_status(std::string_view s) {
  return std::find(kStatuses.begin(), kStatuses.end(), s) != kStatuses.end();
}

bool registry_transition_allowed(std::string_view from, std::string_view to) {
  struct Row {
    std::string_view from;
    std::initializer_list<std::string_view> to;
  };
  static const Row kTable[] = {
      {"planned", {"working", "blocked", "reported", "rejected", "reviewing"}},
      {"working", {"blocked", "reported", "rejected", "reviewing"}},
      {"blocked", {"rejected", "reviewing"}},
      {"reported", {"ready", "blocked", "rejected", "reviewing"}},
      {"reviewing", {"ready", "blocked", "reported", "rejected"}},
      {"ready", {"merged", "blocked", "rejected", "reviewing"}},
      {"merged", {}},
      {"rejected", {}},
  };
  for (const auto& row : kTable)
    if (row.from == from) return from == to || std::find(row.to.begin(), row.to.end(), to) != row.to.end();
  return false;
}

std::expected<MissionControlRegistryFile, std::string> read_registry_file(const fs::path& repo_root,
                                                                          const StateOptions& options) {
  auto file = read_record_file<MissionControlRegistryFile>(repo_root, options);
  if (!file) return file;
  sort_workers(*file);
  return file;
}

std::expected<void, std::string> write_registry_file(const fs::path& repo_root,
                                                     const MissionControlRegistryFile& registry,
                                                     const StateOptions& options) {
  return write_record_file(repo_root, registry, options);
}

std::expected<MissionControlRegistryFile, std::string> modify_registry_file(
    const fs::path& repo_root,
    const std::function<std::expected<void, std::string>(MissionControlRegistryFile&, std::int64_t)>& change,
    const StateOptions& options) {
  return update_record_file<MissionControlRegistryFile>(
      repo_root,
      [&](MissionControlRegistryFile& file, std::int64_t now) -> std::expected<void, std::string> {
        sort_workers(file);
        if (auto r = change(file, now); !r) return r;
        sort_workers(file);
        return {};
      },
      options);
}

std::expected<void, std::string> apply_worker_update(MissionControlRegistryFile& registry, std::string_view raw_id,
                                                     const MissionControlRegistryWorkerUpdate& update,
                                                     std::int64_t now) {
  auto id = validate_registry_worker_id(raw_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto it = std::find_if(registry.workers.begin(), registry.workers.end(), [&](const auto& w) { return w.id == *id; });
  if (it == registry.workers.end())
    return std::unexpected(fmt::format("worker {} is not in the Davedaz Udedizo registry", *id));
  MissionControlRegistryWorker w = *it;
  if (update.status) {
    if (!is_registry_status(*update.status))
      return std::unexpected("unknown Davedaz Udedizo worker status: " + *update.status);
    if (*update.status != w.status && !registry_transition_allowed(w.status, *update.status))
      return std::unexpected(fmt::format("cannot transition worker {} from {} to {}", *id, w.status, *update.status));
    w.status = *update.status;
  }
  if (update.captain_note) w.captain_note = trimmed_or_none(*update.captain_note);
  if (update.result_doc_received) w.result_doc_received = *update.result_doc_received;
  if (update.result_doc_path) {
    if (auto bounded = repo_bounded_relative_path("/repo-root", *update.result_doc_path); !bounded)
      return std::unexpected(std::move(bounded.error()));
    w.result_doc_path = *update.result_doc_path;
  }
  if (update.verification_summary) w.verification_summary = trimmed_or_none(*update.verification_summary);
  w.updated_at_ms = now;
  registry.updated_at_ms = now;
  *it = std::move(w);
  return {};
}

void apply_scan(MissionControlRegistryFile& registry, const ParallelMissionScan& scan) {
  const std::int64_t at = scan.scanned_at_ms;
  registry.repo_root = scan.repo_root;
  registry.registry_path = std::string(kRegistryPath);
  for (const auto& s : scan.worktrees) {
    if (!s.is_parallel_worker) continue;
    const bool doc = s.result_doc.present;
    auto it = std::find_if(registry.workers.begin(), registry.workers.end(), [&](const auto& w) { return w.id == s.id; });
    if (it != registry.workers.end()) {
      it->branch = s.branch;
      it->path = s.path;
      it->head = s.head;
      if (doc) {
        it->result_doc_received = true;
        it->result_doc_path = s.result_doc.path;
      }
      it->last_scan_seen_at_ms = at;
      it->updated_at_ms = at;
      continue;
    }
    MissionControlRegistryWorker w;
    w.id = s.id;
    w.branch = s.branch;
    w.path = s.path;
    w.head = s.head;
    w.status = doc ? "reported" : s.dirty ? "working" : "planned";
    w.result_doc_path = doc ? s.result_doc.path : std::nullopt;
    w.result_doc_received = doc;
    w.last_scan_seen_at_ms = at;
    w.created_at_ms = at;
    w.updated_at_ms = at;
    registry.workers.push_back(std::move(w));
  }
  sort_workers(registry);
  registry.updated_at_ms = at;
}

std::expected<void, std::string> remember_registry_worker_event(capture::GraphStore& store, const fs::path& repo_root,
                                                                const std::string& registry_path,
                                                                const MissionControlRegistryWorker& worker,
                                                                std::string_view action_kind,
                                                                std::string_view edge_detail) {
  const auto node = registry_worker_node(repo_root, registry_path, worker);
  if (auto ok = check_node_id(node); !ok) return ok;
  if (auto ok = store.append(std::string(kMissionStartup), node); !ok) return ok;
  const auto action = registry_worker_action_node_with_kind(repo_root, registry_path, worker, action_kind);
  if (auto ok = check_node_id(action); !ok) return ok;
  if (auto ok = store.append(std::string(kMissionStartup), action); !ok) return ok;
  const auto edge = mission_control_edge(action["node_id"].get<std::string>(), "created_from",
                                         node["node_id"].get<std::string>(), edge_detail,
                                         mission_time_text(worker.updated_at_ms));
  return store.append_edge(std::string(kMissionStartup), edge);
}

std::expected<MissionControlRegistryFile, std::string> parallel_mission_registry_read(
    paths::PathAllowlist& allowlist, const std::optional<std::string>& repo_root) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_registry_file(*root);
}

std::expected<MissionControlRegistryFile, std::string> parallel_mission_registry_update_worker(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, std::string_view worker_id,
    const MissionControlRegistryWorkerUpdate& update, const StateOptions& options) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  std::string id;
  auto written = modify_registry_file(
      *root,
      [&](MissionControlRegistryFile& registry, std::int64_t now) -> std::expected<void, std::string> {
        auto valid = validate_registry_worker_id(worker_id);
        if (!valid) return std::unexpected(std::move(valid.error()));
        id = *valid;
        // A missing file has no workers: the lookup below refuses before anything is written.
        return apply_worker_update(registry, id, update, now);
      },
      options);
  if (!written) return written;
  const auto& worker = *std::find_if(written->workers.begin(), written->workers.end(),
                                     [&](const auto& w) { return w.id == id; });
  if (auto ok = remember_registry_worker_event(store, *root, written->registry_path, worker,
                                               "mission_control_registry_worker_updated",
                                               "Davedaz Udedizo registry worker update recorded from worker WorkItem");
      !ok)
    return std::unexpected(std::move(ok.error()));
  emit_mission_control_changed(emitter, *root, "registry_worker_update", id, options.clock);
  return written;
}

std::expected<MissionControlRegistryFile, std::string> parallel_mission_registry_refresh_from_scan(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const StateOptions& options) {
  auto root = resolve_repo_root(allowlist, repo_root);
  if (!root) return std::unexpected(std::move(root.error()));
  // The registry is read first (its errors come before any git run), then the scan runs its git
  // commands outside the lock, and the result is folded into a fresh read under the lock.
  const auto before = read_registry_file(*root, options);
  if (!before) return std::unexpected(before.error());
  auto scanned = scan_repo(*root, &before);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  auto written = modify_registry_file(
      *root,
      [&](MissionControlRegistryFile& registry, std::int64_t) -> std::expected<void, std::string> {
        apply_scan(registry, *scanned);
        return {};
      },
      options);
  if (!written) return written;
  for (const auto& w : written->workers) {
    const auto node = registry_worker_node(*root, written->registry_path, w);
    if (auto ok = check_node_id(node); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = store.append(std::string(kMissionStartup), node); !ok) return std::unexpected(std::move(ok.error()));
  }
  emit_mission_control_changed(emitter, *root, "registry_refresh_from_scan", std::nullopt, options.clock);
  return written;
}

}  // namespace parallel_mission
