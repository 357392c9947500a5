#include "work/work_item_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "graph/graph_index.hpp"
#include "support/logging.hpp"

namespace work_items {
namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "workitem";

std::string trimmed(std::string_view s) { return std::string(graph_index::trim_unicode_space(s)); }

// The trimmed text of an optional argument, or nothing when it is absent or blank.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto t = trimmed(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

json evidence_of(std::string_view detail, const std::string& at, std::string_view source) {
  return json{{"detail", detail}, {"occurred_at", at}, {"source", source}};
}

std::string string_at(const json& node, std::string_view key) { return std::string(str_of(node, key)); }

// The string at `key` of a JSON object, or nothing when it is missing or not a string.
// Appends the edges in order into `out`; the first failure stops and is returned.
std::expected<void, std::string> append_edges(capture::GraphStore& store,
                                              const std::string& startup_id,
                                              std::vector<json> edges, json& out) {
  for (auto& e : edges) {
    if (auto ok = store.append_edge(startup_id, e); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(e));
  }
  return {};
}

bool in_bridge_status_set(std::string_view s) {
  static constexpr std::array<std::string_view, 5> kSet = {"blocked", "planned", "simulated",
                                                           "delivered", "failed"};
  return std::find(kSet.begin(), kSet.end(), s) != kSet.end();
}

}  // namespace

std::expected<json, std::string> workitem_create(capture::GraphStore& store,
                                                 const NewWorkItem& item, const Clock& clock) {
  const std::string title = trimmed(item.title);
  if (title.empty()) return std::unexpected(std::string("title required"));
  const std::string created_at = rfc3339(now_of(clock));
  const std::string ms = millis(now_of(clock));
  json node = {{"body", item.body.value_or("")},
               {"created_at", created_at},
               {"domain", item.domain.value_or("ops")},
               {"evidence", evidence_of("manual WorkItem created in Veskel", created_at, "user")},
               {"node_type", "work_item"},
               {"provenance", "confirmed"},
               {"risk", item.risk.value_or("medium")},
               {"schema_version", 1},
               {"source", {{"kind", item.source_kind.value_or("manual")}}},
               {"startup_id", item.startup_id},
               {"status", "new"},
               {"title", title}};
  const std::string base =
      fmt::format("{}/work_item/manual-{}-{}", item.startup_id, ms, compact_slug(title));
  auto id = capture::append_with_fresh_id(store, item.startup_id, node, base);
  if (!id) return std::unexpected(std::move(id.error()));
  logging::event(logging::Level::Info, kLogTarget, "created",
                 {{"startup_id", string_at(node, "startup_id")},
                  {"node_id", string_at(node, "node_id")},
                  {"domain", string_at(node, "domain")},
                  {"source_kind", string_at(node["source"], "kind")},
                  {"risk", string_at(node, "risk")}});
  return node;
}

void workitem_opened(const std::string& startup_id, const std::optional<std::string>& origin) {
  logging::event(logging::Level::Info, kLogTarget, "opened",
                 {{"startup_id", startup_id}, {"origin", origin.value_or("unknown")}});
}

std::expected<json, std::string> workitem_remember_action(capture::GraphStore& store,
                                                          const RememberedAction& a,
                                                          const Clock& clock) {
  const std::string title = trimmed(a.title);
  if (title.empty()) return std::unexpected(std::string("action title required"));
  const std::string created_at = rfc3339(now_of(clock));
  const std::string status_after = a.action_kind == "mark_done"        ? "closed"
                                   : a.action_kind == "external_apply" ? "in_progress"
                                                                       : "remembered";
  const auto artifact_type = present(a.artifact_type).value_or("draft_or_copy");
  const auto agent_role = present(a.agent_role);
  const auto agent_pane_id = present(a.agent_pane_id);
  const auto transcript_path = present(a.transcript_path);
  const auto receipt_id = present(a.runner_bridge_receipt_id);
  const auto bridge_status = present(a.runner_bridge_status);
  const auto bridge_runner = present(a.runner_bridge_runner);
  const auto bridge_executor = present(a.runner_bridge_executor);
  std::vector<std::string> stages;
  if (a.runner_bridge_blocked_stages)
    for (const auto& s : *a.runner_bridge_blocked_stages)
      if (auto t = trimmed(s); !t.empty()) stages.push_back(std::move(t));
  if (bridge_status && !in_bridge_status_set(*bridge_status))
    return std::unexpected(fmt::format(
        "runner_bridge_status must be blocked, planned, simulated, delivered, or failed: {}",
        *bridge_status));

  // The item must exist: an edge to an id that names nothing would dangle.
  {
    const auto nodes = store.records();
    if (!find_work_item(*nodes, a.startup_id, a.work_item_id))
      return std::unexpected(std::string("work item not found"));
  }

  // The agent and runner-bridge keys, the same on the action and the artifact.
  json shared = json::object();
  if (agent_pane_id) shared["agent_pane_id"] = *agent_pane_id;
  if (agent_role) shared["agent_role"] = *agent_role;
  if (!stages.empty()) shared["runner_bridge_blocked_stages"] = stages;
  if (a.runner_bridge_can_execute) shared["runner_bridge_can_execute"] = *a.runner_bridge_can_execute;
  if (bridge_executor) shared["runner_bridge_executor"] = *bridge_executor;
  if (receipt_id) shared["runner_bridge_receipt_id"] = *receipt_id;
  if (bridge_runner) shared["runner_bridge_runner"] = *bridge_runner;
  if (bridge_status) shared["runner_bridge_status"] = *bridge_status;
  if (transcript_path) shared["transcript_path"] = *transcript_path;

  json action = {{"action_kind", a.action_kind},
                 {"body", a.body.value_or("")},
                 {"created_at", created_at},
                 {"evidence", evidence_of("manual action remembered in Veskel", created_at, "user")},
                 {"node_type", "action"},
                 {"provenance", "confirmed"},
                 {"schema_version", 1},
                 {"startup_id", a.startup_id},
                 {"title", title},
                 {"work_item_status_after", status_after}};
  action.update(shared);
  // The slug is taken from the title as passed, before trimming.
  const std::string action_base = fmt::format("{}/action/manual-{}-{}", a.startup_id,
                                              millis(now_of(clock)), compact_slug(a.title));
  auto action_id = capture::append_with_fresh_id(store, a.startup_id, action, action_base);
  if (!action_id) return std::unexpected(std::move(action_id.error()));

  json edges = json::array();
  if (auto ok = append_edges(store, a.startup_id,
                             {edge_at(clock, a.startup_id, *action_id, "created_from",
                                      a.work_item_id, "action recorded from WorkItem")},
                             edges);
      !ok)
    return std::unexpected(ok.error());

  json artifact = nullptr;
  if (const auto artifact_title = present(a.artifact_title)) {
    artifact = {{"artifact_type", artifact_type},
                {"body", a.artifact_body.value_or("")},
                {"created_at", created_at},
                {"evidence",
                 evidence_of("manual artifact remembered in Veskel", created_at, "user")},
                {"node_type", "artifact"},
                {"provenance", "confirmed"},
                {"schema_version", 1},
                {"startup_id", a.startup_id},
                {"title", *artifact_title}};
    artifact.update(shared);
    const std::string artifact_base =
        fmt::format("{}/artifact/manual-{}-{}", a.startup_id, millis(now_of(clock)),
                    compact_slug(*a.artifact_title));
    auto artifact_id = capture::append_with_fresh_id(store, a.startup_id, artifact, artifact_base);
    if (!artifact_id) return std::unexpected(std::move(artifact_id.error()));
    std::vector<json> more = {
        edge_at(clock, a.startup_id, a.work_item_id, "produced", *artifact_id,
                "WorkItem produced artifact"),
        edge_at(clock, a.startup_id, a.work_item_id, "answered_by", *artifact_id,
                "artifact answered WorkItem"),
        edge_at(clock, a.startup_id, *artifact_id, "created_from", a.work_item_id,
                "artifact created from WorkItem")};
    if (auto ok = append_edges(store, a.startup_id, std::move(more), edges); !ok)
      return std::unexpected(ok.error());
  }

  logging::event(logging::Level::Info, kLogTarget, "action_remembered",
                 {{"startup_id", a.startup_id},
                  {"work_item_id", a.work_item_id},
                  {"action_id", *action_id},
                  {"has_artifact", !artifact.is_null()},
                  {"edges", edges.size()}});
  return json{{"action", std::move(action)},
              {"artifact", std::move(artifact)},
              {"edges", std::move(edges)},
              {"status_after", status_after}};
}

std::expected<json, std::string> workitem_close(capture::GraphStore& store,
                                                const std::string& startup_id,
                                                const std::string& work_item_id,
                                                const std::optional<std::string>& note,
                                                const Clock& clock) {
  {
    const auto nodes = store.records();
    if (!find_work_item(*nodes, startup_id, work_item_id))
      return std::unexpected(std::string("work item not found"));
  }
  const std::string created_at = rfc3339(now_of(clock));
  const std::string base = fmt::format("{}/action/closed-{}-{}", startup_id,
                                       millis(now_of(clock)), compact_slug(work_item_id));
  json action = {{"action_kind", "mark_done"},
                 {"body", note.value_or("")},
                 {"created_at", created_at},
                 {"evidence", evidence_of("WorkItem closed in Veskel", created_at, "user")},
                 {"node_type", "action"},
                 {"provenance", "confirmed"},
                 {"schema_version", 1},
                 {"startup_id", startup_id},
                 {"title", "WorkItem closed"},
                 {"work_item_status_after", "closed"}};
  auto id = capture::append_with_fresh_id(store, startup_id, action, base);
  if (!id) return std::unexpected(std::move(id.error()));
  json edges = json::array();
  if (auto ok = append_edges(store, startup_id,
                             {edge_at(clock, startup_id, *id, "created_from", work_item_id,
                                      "close action recorded from WorkItem")},
                             edges);
      !ok)
    return std::unexpected(ok.error());
  logging::event(logging::Level::Info, kLogTarget, "closed",
                 {{"startup_id", startup_id}, {"work_item_id", work_item_id}});
  return json{{"action", std::move(action)}, {"edges", std::move(edges)}, {"status_after", "closed"}};
}

std::string evidence_title(const std::optional<std::string>& title, std::string_view uri) {
  if (title) {
    const auto t = graph_index::trim_unicode_space(*title);
    if (!t.empty()) {
      // The first 200 characters, nothing appended at the cut.
      std::size_t chars = 0, i = 0;
      for (; i < t.size(); ++i) {
        if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
        if (chars == 200) break;
        ++chars;
      }
      return std::string(t.substr(0, i));
    }
  }
  const auto end = uri.find_last_not_of("/\\");
  if (end == std::string_view::npos) return "Attached evidence";
  const auto rest = uri.substr(0, end + 1);
  const auto cut = rest.find_last_of("/\\");
  const auto last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  if (last.empty()) return "Attached evidence";
  return std::string(last);
}

std::string evidence_kind(const std::optional<std::string>& kind) {
  const auto t = graph_index::trim_unicode_space(kind ? std::string_view(*kind) : "note");
  std::string out;
  for (char c : t) {
    if (out.size() == 40) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  }
  return out.empty() ? "note" : out;
}

std::expected<json, std::string> workitem_attach_evidence(capture::GraphStore& store,
                                                          const NewEvidence& ev,
                                                          const Clock& clock) {
  std::string domain = "ops";
  {
    const auto nodes = store.records();
    const auto item = find_work_item(*nodes, ev.startup_id, ev.work_item_id);
    if (!item) return std::unexpected(std::string("work item not found"));
    if (const auto d = (*item)["domain"]; d.is_string()) domain = std::string(d.str());
  }
  const std::string uri = ev.uri ? trimmed(*ev.uri) : "";
  const std::string body = ev.body ? trimmed(*ev.body) : "";
  const std::string title = evidence_title(ev.title, uri);
  if (graph_index::trim_unicode_space(title).empty())
    return std::unexpected(std::string("evidence title or path required"));
  if (uri.empty() && body.empty())
    return std::unexpected(std::string("evidence path/url or note required"));
  const std::string kind = evidence_kind(ev.evidence_kind);
  const std::string created_at = rfc3339(now_of(clock));
  const std::string base = fmt::format("{}/artifact/evidence-{}-{}", ev.startup_id,
                                       millis(now_of(clock)), compact_slug(title));
  std::string detail = fmt::format("input evidence attached to WorkItem ({})", kind);
  if (!uri.empty()) detail += fmt::format(": {}", uri);
  const json uri_value = uri.empty() ? json(nullptr) : json(uri);
  json node = {{"artifact_type", "input_evidence"},
               {"body", body},
               {"created_at", created_at},
               {"domain", domain},
               {"evidence",
                {{"detail", detail}, {"occurred_at", created_at}, {"source", "user"}, {"uri", uri_value}}},
               {"evidence_kind", kind},
               {"node_type", "artifact"},
               {"provenance", "confirmed"},
               {"schema_version", 1},
               {"startup_id", ev.startup_id},
               {"title", title},
               {"uri", uri_value}};
  auto id = capture::append_with_fresh_id(store, ev.startup_id, node, base);
  if (!id) return std::unexpected(std::move(id.error()));
  json edges = json::array();
  if (auto ok = append_edges(
          store, ev.startup_id,
          {edge_at(clock, ev.startup_id, *id, "created_from", ev.work_item_id,
                   "input evidence attached from WorkItem"),
           edge_at(clock, ev.startup_id, ev.work_item_id, "produced", *id,
                   "WorkItem produced attached evidence"),
           edge_at(clock, ev.startup_id, ev.work_item_id, "answered_by", *id,
                   "WorkItem has attached input evidence")},
          edges);
      !ok)
    return std::unexpected(ok.error());
  logging::event(logging::Level::Info, kLogTarget, "evidence_attached",
                 {{"startup_id", ev.startup_id},
                  {"work_item_id", ev.work_item_id},
                  {"artifact_id", *id}});
  return json{{"artifact", std::move(node)},
              {"edges", std::move(edges)},
              {"status_after", "context_ready"}};
}

std::expected<json, std::string> workitem_create_followup(capture::GraphStore& store,
                                                          const NewFollowUp& f,
                                                          const Clock& clock) {
  const std::string title = trimmed(f.title);
  if (title.empty()) return std::unexpected(std::string("follow-up title required"));
  std::optional<std::string> parent_domain, parent_risk;
  {
    const auto nodes = store.records();
    const auto parent = find_work_item(*nodes, f.startup_id, f.parent_work_item_id);
    if (!parent) return std::unexpected(std::string("parent work item not found"));
    if (const auto d = (*parent)["domain"]; d.is_string()) parent_domain = std::string(d.str());
    if (const auto r = (*parent)["risk"]; r.is_string()) parent_risk = std::string(r.str());
  }
  const std::string created_at = rfc3339(now_of(clock));
  const std::string action_ms = millis(now_of(clock));
  const std::string followup_ms = millis(now_of(clock));
  const std::string slug = compact_slug(title);
  const std::string domain = f.domain ? *f.domain : parent_domain.value_or("ops");
  const std::string risk = f.risk ? *f.risk : parent_risk.value_or("medium");
  json action = {
      {"action_kind", "create_followup"},
      {"body", f.body.value_or("")},
      {"created_at", created_at},
      {"evidence", evidence_of("follow-up WorkItem created from parent WorkItem", created_at, "user")},
      {"node_type", "action"},
      {"provenance", "confirmed"},
      {"schema_version", 1},
      {"startup_id", f.startup_id},
      {"title", fmt::format("Follow-up created: {}", title)},
      {"work_item_status_after", "remembered"}};
  json followup = {
      {"body", f.body.value_or("")},
      {"created_at", created_at},
      {"domain", domain},
      {"evidence", evidence_of("manual follow-up WorkItem created in Veskel", created_at, "user")},
      {"node_type", "work_item"},
      {"provenance", "confirmed"},
      {"risk", risk},
      {"schema_version", 1},
      {"source",
       {{"external_id", f.parent_work_item_id}, {"kind", f.source_kind.value_or("follow_up")}}},
      {"startup_id", f.startup_id},
      {"status", "new"},
      {"title", title}};
  auto action_id = capture::append_with_fresh_id(
      store, f.startup_id, action, fmt::format("{}/action/followup-{}-{}", f.startup_id, action_ms, slug));
  if (!action_id) return std::unexpected(std::move(action_id.error()));
  auto followup_id = capture::append_with_fresh_id(
      store, f.startup_id, followup,
      fmt::format("{}/work_item/followup-{}-{}", f.startup_id, followup_ms, slug));
  if (!followup_id) return std::unexpected(std::move(followup_id.error()));
  const std::string& parent = f.parent_work_item_id;
  json edges = json::array();
  if (auto ok = append_edges(
          store, f.startup_id,
          {edge_at(clock, f.startup_id, *action_id, "created_from", parent,
                   "follow-up action recorded from WorkItem"),
           edge_at(clock, f.startup_id, parent, "produced", *followup_id,
                   "parent WorkItem produced follow-up WorkItem"),
           edge_at(clock, f.startup_id, parent, "resulted_in", *followup_id,
                   "parent WorkItem resulted in follow-up WorkItem"),
           edge_at(clock, f.startup_id, *followup_id, "created_from", parent,
                   "follow-up WorkItem created from parent WorkItem")},
          edges);
      !ok)
    return std::unexpected(ok.error());
  logging::event(logging::Level::Info, kLogTarget, "followup_created",
                 {{"startup_id", f.startup_id},
                  {"parent_work_item_id", parent},
                  {"followup_id", *followup_id}});
  return json{{"action", std::move(action)},
              {"edges", std::move(edges)},
              {"followup", std::move(followup)},
              {"status_after", "remembered"}};
}

}  // namespace work_items
