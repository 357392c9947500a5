/*
 * Builds the graph nodes for a registry worker: one work item for the worker itself and an action
 * node for an update to it. Both translate the worker's status into the graph's smaller set, keep
 * the original status beside it, and share the same body text. Times go from epoch milliseconds to
 * UTC text through hand-written calendar arithmetic that also holds before 1970. The action node's
 * id ends in a hash of the update, which lets separate updates of one worker stand side by side.
 */
#include "missions/projection.hpp"

#include <chrono>

#include <fmt/format.h>

#include "missions/bodies.hpp"
#include "missions/segments.hpp"
#include "support/hashing.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {


// Changes only a to z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Civil date of a day count since 1970-01-01 (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last, and
  // month lengths follow one formula.
  z += 719468;
  // 400 years have 146097 days. The adjustment for negative z makes the division round down, which
  // keeps the day within the era at 0 or above.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Counts months from March as 0. For 1970-01-01, doy is 306 and mp is 10, which gives day 1 and
  // month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so 1969 becomes 1970 in that
  // example.
  y += m <= 2;
}

// Rounds down where C++ division rounds towards zero: -1 by 1000 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// A ready worker still counts as in progress; only merged or rejected closes the item. An unknown
// status falls back to "new".
std::string_view registry_status_to_work_item_status(std::string_view s) {
  if (s == "working" || s == "reviewing" || s == "ready") return "in_progress";
  if (s == "blocked") return "needs_user";
  if (s == "merged" || s == "rejected") return "closed";
  return "new";
}

// The same targets for completion runs, which have status words of their own. Here too an unlisted
// status becomes "new".
std::string_view completion_status_to_work_item_status(std::string_view s) {
  if (s == "running" || s == "ready_for_review" || s == "final_gate") return "in_progress";
  if (s == "blocked") return "needs_user";
  if (s == "accepted" || s == "cancelled") return "closed";
  return "new";
}

std::string mission_time_text(std::int64_t ms) {
  // Years 0 to 9999: -62167219200 s to 253402300799 s.
  constexpr std::int64_t kMin = -62167219200LL, kMax = 253402300799LL;
  // Milliseconds are dropped downwards, so -1 ms becomes 1969-12-31T23:59:59Z.
  std::int64_t secs = floor_div(ms, 1000);
  // A time outside the four-digit years is replaced by the current one, so for such input the
  // result differs from call to call.
  if (secs < kMin || secs > kMax)
    secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t days = floor_div(secs, 86400);
  // Lies between 0 and 86399 even for negative times, because the days were rounded down.
  const std::int64_t rem = secs - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

// The node id is built from the repository and the worker's id, not from status or time, so a
// changed worker keeps its id. The timestamps come from the worker's creation.
nlohmann::json registry_worker_node(const std::filesystem::path& repo_root, std::string_view registry_path,
                                    const MissionControlRegistryWorker& w) {
  const std::string created = mission_time_text(w.created_at_ms);
  nlohmann::json node;
  node["schema_version"] = 1;
  // Long dispatch-plan ids differ only in their tail: the record-id segment keeps them apart.
  node["node_id"] = work_item_node_id(repo_root, "registry-worker", w.id, "worker");
  node["startup_id"] = kMissionStartup;
  node["node_type"] = "work_item";
  node["status"] = registry_status_to_work_item_status(w.status);
  node["risk"] = "medium";
  node["source"] = {{"kind", "mission_control_registry_worker"}, {"external_id", w.id}};
  node["domain"] = "ops";
  node["mission_control_kind"] = "registry_worker";
  node["mission_control_worker_id"] = w.id;
  node["mission_control_status"] = w.status;
  node["provenance"] = "confirmed";
  node["created_at"] = created;
  node["title"] = "Davedaz Udedizo worker: " + ascii_upper(w.id);
  node["body"] = registry_worker_body(w);
  node["evidence"] = {{"source", "veskel"},
                      {"detail", "Davedaz Udedizo registry worker persisted to repo registry"},
                      {"repo_root", text::utf8_lossy(repo_root.native())},
                      {"registry_path", registry_path},
                      {"worker_id", w.id},
                      {"occurred_at", created}};
  return node;
}

std::uint64_t registry_worker_event_hash(const MissionControlRegistryWorker& w, std::string_view action_kind) {
  // The separator keeps neighbouring fields apart: "ab" with "c" must not hash like "a" with "bc".
  // An absent note hashes the same as an empty one.
  const std::string text = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", action_kind, w.id, w.status, w.updated_at_ms,
                                       w.captain_note.value_or(""));
  return hashing::fnv1a64(text);
}

nlohmann::json registry_worker_action_node_with_kind(const std::filesystem::path& repo_root,
                                                     std::string_view registry_path,
                                                     const MissionControlRegistryWorker& w,
                                                     std::string_view action_kind) {
  // Uses the update time, where the work item uses the creation time.
  const std::string at = mission_time_text(w.updated_at_ms);
  const std::uint64_t hash = registry_worker_event_hash(w, action_kind);
  nlohmann::json node;
  node["schema_version"] = 1;
  // Building the node again for the same update gives the same id, while a new update time, status
  // or note changes the hash. The hash is padded to 16 hex digits.
  node["node_id"] = fmt::format("{}/action/{}-{}-{}-{:016x}", kMissionStartup,
                                safe_graph_segment(action_kind, "registry-worker-update", 64),
                                mission_control_repo_key(repo_root), safe_graph_segment(w.id, "worker", 96), hash);
  node["startup_id"] = kMissionStartup;
  node["node_type"] = "action";
  node["action_kind"] = action_kind;
  node["work_item_status_after"] = registry_status_to_work_item_status(w.status);
  node["domain"] = "ops";
  node["mission_control_worker_id"] = w.id;
  node["mission_control_status"] = w.status;
  node["provenance"] = "confirmed";
  node["created_at"] = at;
  node["title"] = "Davedaz Udedizo worker updated: " + ascii_upper(w.id);
  node["body"] = registry_worker_body(w);
  node["evidence"] = {{"source", "veskel"},
                      {"detail", "Davedaz Udedizo registry worker update persisted to repo registry"},
                      {"repo_root", text::utf8_lossy(repo_root.native())},
                      {"registry_path", registry_path},
                      {"worker_id", w.id},
                      {"event", action_kind},
                      {"occurred_at", at}};
  return node;
}

}  // namespace parallel_mission
