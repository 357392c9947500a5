// The records agents push through tagged blocks: memory nodes, intents and work items, their
// links to the pane's active work item, and the handlers that store them.
#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "agents/agent_push.hpp"
#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "support/hashing.hpp"
#include "support/logging.hpp"
#include "graph/memory_recall.hpp"
#include "support/text.hpp"

namespace agent_push {
namespace {

using nlohmann::json;

// Stands between the parts that `hash_of` joins, so the split counts as well as the text: "ab"
// with "c" and "a" with "bc" give different input to the hash.
constexpr std::string_view kUnitSeparator = "\x1f";
constexpr std::string_view kWorkItemLabel = "WorkItem ID:";

// One scalar value of UTF-8 text; a byte that starts no well-formed sequence counts as one
// character that is not white space.
struct Scalar {
  char32_t cp;
  std::size_t len;
};

// The loops in this file move on by the returned length, so it must not be zero or they would not
// end. A malformed byte is read as U+FFFD, which keeps it in the text as an ordinary character.
Scalar next_scalar(std::string_view s, std::size_t i) noexcept {
  const auto step = text::decode_utf8_at(s, i);
  return {step.ok ? step.cp : 0xFFFD, step.len};
}

bool is_space(char32_t c) noexcept { return graph_index::is_unicode_space(c); }

// The first white-space-free word of `s` after leading white space.
std::string_view first_word(std::string_view s) {
  // When `s` is empty or all white space both indexes stop at its end and the result is an empty
  // view, which callers must expect.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = next_scalar(s, i);
    if (!is_space(c.cp)) break;
    i += c.len;
  }
  std::size_t e = i;
  while (e < s.size()) {
    const auto c = next_scalar(s, e);
    if (is_space(c.cp)) break;
    e += c.len;
  }
  return s.substr(i, e - i);
}

// Removes quoting and sentence marks from the two ends only, so an id quoted in prose, such as
// `S/work_item/a`, followed by a comma, comes out bare. The same marks inside the word stay, and a
// word made only of them becomes empty.
std::string_view strip_id_punctuation(std::string_view w) {
  constexpr std::string_view kStrip = "\"',.`";
  while (!w.empty() && kStrip.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && kStrip.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

// Node ids are built from this hash, so the number, order and exact text of the parts matter:
// changing any of them gives the same record a new id, and it would no longer match the node
// already stored.
std::string hash_of(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (auto p : parts) {
    if (!first) joined += kUnitSeparator;
    joined += p;
    first = false;
  }
  return hashing::fnv1a64_hex(joined);
}

// Accepts JSON of any type, since payloads come from agents and may be an array or a number. The
// pointer leads into `v` and holds only while `v` lives unchanged; a member whose value is JSON
// null still gives a non-null pointer.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member of another type counts as absent. An empty string does not, so callers that need text
// test for emptiness themselves.
const std::string* string_member(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// Trimmed and lower-cased, kept when 1 to 40 bytes long.
std::optional<std::string> short_label(const json& payload, std::string_view key) {
  const std::string* s = string_member(payload, key);
  if (!s) return std::nullopt;
  std::string v = memory::unicode_lower(graph_index::trim_unicode_space(*s));
  // The length is taken after trimming and lower-casing, in bytes rather than characters. A label
  // that is too long is dropped whole, not cut, and the caller then uses its default or leaves the
  // field out.
  if (v.empty() || v.size() > graph_index::kMaxDomainBytes) return std::nullopt;
  return v;
}

// Matches exact lower-case words and never fails: "High", a number or a missing member all give
// "medium".
std::string risk_of(const json& payload) {
  const std::string* r = string_member(payload, "risk");
  if (r && (*r == "high" || *r == "low")) return *r;
  return "medium";
}

// Returns a copy, so the builders can add their own members without changing the payload. Evidence
// that is not an object, such as a plain string, is replaced by an empty object.
json evidence_members(const json& payload) {
  const json* e = member(payload, "evidence");
  return e && e->is_object() ? *e : json::object();
}

bool is_provenance(std::string_view p) {
  return p == "confirmed" || p == "inferred" || p == "hypothesis";
}

// Returns nothing, which lets the handlers log a failure and leave in one statement with `return
// warn(...)`.
void warn(std::string_view message, const std::string& error) {
  logging::event(logging::Level::Warn, kTarget, message, {{"error", error}});
}

// With a queue, success means only that the record passed its check and will be written later; a
// refusal by the store then shows up in `flush`, not here. Without a queue the store is written at
// once.
std::expected<void, std::string> put_node(const BlockContext& ctx, const json& record) {
  if (ctx.pending) return ctx.pending->add_node(ctx.startup_id, record);
  return ctx.store.append(ctx.startup_id, record);
}

// A failure is logged and goes no further: the node the edge belongs to has already been accepted,
// and it stays without the link.
void put_edge(const BlockContext& ctx, const json& edge, std::string_view failure) {
  auto r = ctx.pending ? ctx.pending->add_edge(ctx.startup_id, edge)
                       : ctx.store.append_edge(ctx.startup_id, edge);
  if (!r) warn(failure, r.error());
}

// Stored, or queued to be stored by this pass.
bool known(const BlockContext& ctx, const std::string& node_id) {
  // The queue has to be asked too, because a work item found earlier in the same pass is not in
  // the store until the next flush and would otherwise look missing.
  return (ctx.pending && ctx.pending->holds(node_id)) || ctx.store.has(ctx.startup_id, node_id);
}

// Links a new node to the pane's active work item when that work item is stored.
void link_active(const BlockContext& ctx, const std::string& node_id, std::string_view failure) {
  // The active id was read out of transcript text, so it may name a work item that was never
  // stored. In that case the new node stays unlinked, without a log entry.
  if (!ctx.active_work_item || !known(ctx, *ctx.active_work_item)) return;
  for (const auto& edge : agent_memory_edges(ctx.startup_id, *ctx.active_work_item, node_id))
    put_edge(ctx, edge, failure);
}

}  // namespace

// Works in two passes: the first trims the text and turns each run of white space into one space
// while counting characters, the second cuts the result if it is too long. The limit counts
// characters, not bytes, so the result can take more bytes than `limit`. For example, "  a \n b "
// with limit 10 becomes "a b".
std::string clamp(std::string_view text, std::size_t limit) {
  std::string joined;
  joined.reserve(text.size());
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_scalar(text, i);
    if (is_space(c.cp)) {
      // The space is only noted here and written when another visible character follows. Leading
      // white space is not noted because `joined` is still empty, and trailing white space is
      // noted but never written.
      pending_space = !joined.empty();
    } else {
      if (pending_space) {
        joined += ' ';
        ++chars;
        pending_space = false;
      }
      joined.append(text.substr(i, c.len));
      ++chars;
    }
    i += c.len;
  }
  if (chars <= limit) return joined;
  // Must come before the loop below, where `limit - 1` would wrap round to a huge number for a
  // limit of zero.
  if (limit == 0) return {};
  std::string out;
  std::size_t taken = 0;
  // Stops one character short to leave room for the ellipsis: "abcdef" with limit 4 takes three
  // characters and returns "abc…", four in all. Stepping by whole scalars keeps a multi-byte
  // character from being cut in half.
  for (std::size_t i = 0; i < joined.size() && taken < limit - 1; ++taken) {
    const auto c = next_scalar(joined, i);
    out.append(joined, i, c.len);
    i += c.len;
  }
  return out + "\xE2\x80\xA6";
}

// Gives readable text for a field that agents may send as a string, a list or an object. Lists and
// objects are written as one-line JSON and then cut like any text, so a long one need not parse
// again. Numbers, booleans and null count as missing. Invalid UTF-8 is replaced during the dump,
// which would otherwise throw.
std::optional<std::string> compact_json_field(const json& value, std::string_view key,
                                              std::size_t limit) {
  const json* m = member(value, key);
  if (!m) return std::nullopt;
  std::string out;
  if (m->is_string()) out = clamp(m->get_ref<const std::string&>(), limit);
  else if (m->is_array() || m->is_object())
    out = clamp(m->dump(-1, ' ', false, json::error_handler_t::replace), limit);
  // Blank strings end up here as missing, but an empty list does not: it is dumped as "[]" and
  // counts as present.
  if (out.empty()) return std::nullopt;
  return out;
}

// Goes through the text from top to bottom and overwrites `active` at each valid mention, so the
// last one wins. When there is none, `active` keeps its earlier value, which lets a caller carry
// it from text to text. For startup "S", the line "WorkItem ID: `S/work_item/agent-1`." sets it to
// "S/work_item/agent-1".
void update_active_work_item_id(std::string_view startup_id, std::string_view text,
                                std::optional<std::string>& active) {
  constexpr std::string_view kKind = "/work_item/";
  auto has_prefix = [&](std::string_view w) {
    // The second test is reached only when the word starts with the startup id, so `substr` never
    // gets a position past the end, which would throw.
    return w.starts_with(startup_id) && w.substr(startup_id.size()).starts_with(kKind);
  };
  // Only lines holding the label matter, so the text is searched for the label, not split.
  std::size_t from = 0;
  // A last line without a line feed sets `from` to one past the text size, which ends the loop.
  while (from < text.size()) {
    const void* hit = ::memmem(text.data() + from, text.size() - from, kWorkItemLabel.data(),
                               kWorkItemLabel.size());
    if (!hit) return;
    const std::size_t at = static_cast<const char*>(hit) - text.data();
    std::size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::size_t rest = at + kWorkItemLabel.size();
    // The word is looked for only up to the end of the line, so a label with nothing after it
    // gives an empty word and does not pick up the first word of the next line.
    const auto word = strip_id_punctuation(first_word(text.substr(rest, line_end - rest)));
    // An id of another startup, or ordinary prose after the label, leaves the active work item as
    // it was.
    if (has_prefix(word))
      active = text::is_valid_utf8(word) ? std::string(word) : text::utf8_lossy(word);
    from = line_end + 1;  // the first label of a line is the one that counts
  }
}

// Checks the payload and returns either a full record or the reason for refusing it; nothing is
// stored here. The node id depends on type, title, stored provenance and body, so an agent
// repeating the same block produces the same id. Domain, evidence and time are not part of it.
std::expected<json, std::string> build_memory_node(const std::string& startup_id,
                                                   const std::string& pane_id,
                                                   const json& payload) {
  const std::string* node_type = string_member(payload, "node_type");
  if (!node_type) return std::unexpected(std::string("node_type missing"));
  static constexpr std::string_view kAllowed[] = {"flow", "issue", "metric", "identity",
                                                  "structure"};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), *node_type) == std::end(kAllowed))
    return std::unexpected(fmt::format("node_type '{}' not allowed for agent push", *node_type));
  const std::string* raw_title = string_member(payload, "title");
  const std::string title = raw_title ? clamp(*raw_title, 200) : std::string();
  // Tested after clamping, so a title of white space alone is refused like a missing one.
  if (title.empty()) return std::unexpected(std::string("empty title"));
  const std::string* provenance = string_member(payload, "provenance");
  if (!provenance) return std::unexpected(std::string("provenance missing"));
  if (!is_provenance(*provenance)) return std::unexpected(std::string("bad provenance"));
  // An agent cannot confirm its own fact: the stored node stays an inference.
  const std::string stored_provenance = *provenance == "confirmed" ? "inferred" : *provenance;
  const std::string* raw_body = string_member(payload, "body");
  const std::string body = raw_body ? clamp(*raw_body, 2000) : std::string();

  json evidence = evidence_members(payload);
  // Set after the payload's evidence is copied in, so an agent cannot pass its own values for
  // these two members.
  evidence["source"] = "agent";
  evidence["session_name"] = session_name(pane_id);

  // The hash takes the stored provenance, not the one sent: two blocks that differ only in
  // "confirmed" against "inferred" get the same node id.
  json record = {
      {"schema_version", 1},
      {"node_id", fmt::format("{}/{}/agent-{}", startup_id, *node_type,
                              hash_of({*node_type, title, stored_provenance, body}))},
      {"startup_id", startup_id},
      {"node_type", *node_type},
      {"title", title},
      {"provenance", stored_provenance},
      {"created_at", capture::now_rfc3339()},
      {"evidence", std::move(evidence)},
  };
  if (!body.empty()) record["body"] = body;
  // A memory node has no default domain; a missing or overlong one leaves the field out of the
  // record.
  if (auto domain = short_label(payload, "domain")) record["domain"] = *domain;
  return record;
}

// Turns a declared intent into a "flow" node with a readable body, and keeps the whole payload
// beside it under "intent". The pane and transcript go into the evidence but not into the hash, so
// the same intent sent from two panes of a startup has one id.
std::expected<json, std::string> build_intent_node(const std::string& startup_id,
                                                   const std::string& pane_id,
                                                   const std::string& transcript_path,
                                                   const json& payload) {
  auto outcome = compact_json_field(payload, "outcome", 240);
  // "intent" stands in for "outcome" in the title only. With "intent" set to "ship it" and "hard"
  // to "no downtime", the title is "Intent: ship it" and the body is "Hard: no downtime".
  if (!outcome) outcome = compact_json_field(payload, "intent", 240);
  if (!outcome) return std::unexpected(std::string("intent outcome missing"));
  // The order here is the order of the body's lines, and the body is hashed, so reordering or
  // relabelling sections changes the ids of intents.
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"outcome", "Outcome"}, {"hard", "Hard"},           {"soft", "Soft"},
      {"numbers", "Numbers"}, {"non_goals", "Non-goals"}, {"ambiguities", "Ambiguities"}};
  std::string body_text;
  for (const auto& [key, label] : kSections) {
    auto section = compact_json_field(payload, key, 1200);
    if (!section) continue;
    if (!body_text.empty()) body_text += '\n';
    body_text += fmt::format("{}: {}", label, *section);
  }
  // Reached when the payload has "intent" but none of the listed sections: that is enough for a
  // title, yet the record is still refused.
  if (body_text.empty()) return std::unexpected(std::string("intent body missing"));
  const std::string domain = short_label(payload, "domain").value_or("decision");
  const std::string risk = risk_of(payload);

  // The hash uses the body before it is cut to 2000 characters, so two intents that differ only
  // beyond the cut still get different ids.
  return json{
      {"schema_version", 1},
      {"node_id", fmt::format("{}/flow/intent-{}", startup_id,
                              hash_of({"tv_intent", *outcome, body_text, domain, risk}))},
      {"startup_id", startup_id},
      {"node_type", "flow"},
      {"artifact_type", "tv_intent"},
      {"domain", domain},
      {"risk", risk},
      {"provenance", "inferred"},
      {"created_at", capture::now_rfc3339()},
      {"title", "Intent: " + clamp(*outcome, 180)},
      {"body", clamp(body_text, 2000)},
      {"intent", payload},
      {"evidence",
       {{"source", "agent"},
        {"detail", "agent emitted tv-intent from terminal transcript"},
        {"pane_id", pane_id},
        {"session_name", session_name(pane_id)},
        {"transcript_path", transcript_path}}},
  };
}

// Differs from `build_memory_node` in its treatment of provenance: it may be left out, and
// "confirmed" is kept as sent, provided that the payload brings evidence of its own.
std::expected<json, std::string> build_work_item_node(const std::string& startup_id,
                                                      const std::string& pane_id,
                                                      const std::string& transcript_path,
                                                      const json& payload) {
  const std::string* raw_title = string_member(payload, "title");
  const std::string title = raw_title ? clamp(*raw_title, 200) : std::string();
  if (title.empty()) return std::unexpected(std::string("empty work item title"));
  std::string provenance = "inferred";
  if (const std::string* p = string_member(payload, "provenance")) {
    // An unknown word is refused, while a value that is not a string is treated as absent and
    // leaves "inferred".
    if (!is_provenance(*p)) return std::unexpected(std::string("bad work item provenance"));
    provenance = *p;
  }
  json evidence = evidence_members(payload);
  // Must run before the members below are added; after them the evidence is never empty and this
  // test could not fail.
  if (provenance == "confirmed" && evidence.empty())
    return std::unexpected(std::string("confirmed work item lacks evidence"));
  evidence["source"] = "agent";
  // Unlike the other members set here, a detail given by the agent is kept.
  if (!evidence.contains("detail"))
    evidence["detail"] = "agent emitted tv-workitem from terminal transcript";
  evidence["pane_id"] = pane_id;
  evidence["session_name"] = session_name(pane_id);
  evidence["transcript_path"] = transcript_path;

  const std::string* raw_body = string_member(payload, "body");
  const std::string body = raw_body ? clamp(*raw_body, 2000) : std::string();
  const std::string domain = short_label(payload, "domain").value_or("ops");
  const std::string source_kind = short_label(payload, "source_kind").value_or("agent_session");
  const std::string risk = risk_of(payload);
  static constexpr std::string_view kStatuses[] = {
      "new",     "classified", "context_ready", "in_progress", "needs_user",
      "ready_to_apply", "applied", "remembered", "closed"};
  // An unknown or missing status falls back to "new" instead of refusing the item. The status is
  // not hashed, so the same item sent with another status has the same node id.
  std::string status = "new";
  if (const std::string* s = string_member(payload, "status");
      s && std::find(std::begin(kStatuses), std::end(kStatuses), *s) != std::end(kStatuses))
    status = *s;

  std::string parent;
  if (const std::string* p = string_member(payload, "parent_work_item_id")) {
    parent = std::string(graph_index::trim_unicode_space(*p));
    // A blank parent means no parent. Any other must lie under this startup's work items, or the
    // whole record is refused, which keeps links from crossing startups.
    if (!parent.empty() && !parent.starts_with(startup_id + "/work_item/"))
      return std::unexpected(
          std::string("parent_work_item_id must be a work_item in the same startup"));
  }

  // The parent is part of the hash, so the same title and body under two parents make two nodes.
  // Provenance, source kind and evidence are not.
  json record = {
      {"schema_version", 1},
      {"node_id", fmt::format("{}/work_item/agent-{}", startup_id,
                              hash_of({"work_item", title, domain, risk, body, parent}))},
      {"startup_id", startup_id},
      {"node_type", "work_item"},
      {"title", title},
      {"status", status},
      {"risk", risk},
      {"source", {{"kind", source_kind}, {"external_id", pane_id}}},
      {"domain", domain},
      {"provenance", provenance},
      {"created_at", capture::now_rfc3339()},
      {"evidence", std::move(evidence)},
  };
  if (!body.empty()) record["body"] = body;
  if (!parent.empty()) record["parent_work_item_id"] = parent;
  return record;
}

// The id is made of both ends and the kind, as in "S/work_item/a__produced__S/work_item/b", so
// repeating a link gives the same id, while swapping the ends or changing the kind gives another.
json agent_edge_value(std::string_view startup_id, std::string_view from, std::string_view kind,
                      std::string_view to, std::string_view detail) {
  return json{
      {"schema_version", 1},
      {"edge_id", fmt::format("{}__{}__{}", from, kind, to)},
      {"startup_id", startup_id},
      {"from", from},
      {"to", to},
      {"kind", kind},
      {"provenance", "confirmed"},
      {"evidence",
       {{"source", "agent"}, {"detail", detail}, {"occurred_at", capture::now_rfc3339()}}},
  };
}

// Both edges run from the work item to the node and differ in kind and detail, so readers of
// either kind find the link.
std::vector<json> agent_memory_edges(std::string_view startup_id,
                                     std::string_view active_work_item,
                                     std::string_view node_id) {
  return {agent_edge_value(startup_id, active_work_item, "relates_to", node_id,
                           "agent-emitted memory node relates to active WorkItem"),
          agent_edge_value(startup_id, active_work_item, "relates", node_id,
                           "legacy relation alias for agent-emitted memory link")};
}

// Stores the node first, then looks for conflicts, then links it. A payload or store error ends
// the handler before any edge is made. The conflict check runs only when an embedding engine is
// present.
void handle_tv_node(const BlockContext& ctx, const json& payload) {
  auto record = build_memory_node(ctx.startup_id, ctx.pane_id, payload);
  if (!record) return warn("bad tv-node payload", record.error());
  if (auto r = put_node(ctx, *record); !r) return warn("store rejected", r.error());
  if (ctx.engine) {
    // The conflict check compares against stored nodes, this one included.
    if (ctx.pending) ctx.pending->flush(ctx.store, ctx.startup_id);
    if (auto conflict =
            memory::resolve_write_conflict(ctx.store, *ctx.engine, ctx.startup_id, *record))
      logging::event(
          logging::Level::Info, kTarget, "write-time conflict resolved",
          {{"startup_id", ctx.startup_id},
           {"against", conflict->other_node_id},
           {"sim", conflict->similarity},
           {"action", conflict->relation == memory::ConflictRelation::Supersedes ? "Supersede"
                                                                                 : "Flag"}});
  }
  // After a flush above, the queue no longer holds the active work item, so the link then depends
  // on finding it in the store.
  link_active(ctx, (*record)["node_id"].get<std::string>(), "store rejected agent memory edge");
  logging::event(logging::Level::Info, kTarget, "agent node",
                 {{"startup_id", ctx.startup_id}, {"pane", ctx.pane_id}});
}

// Follows the same store-then-link order as `handle_tv_node`, but makes no conflict check and so
// never forces an early flush.
void handle_tv_intent(const BlockContext& ctx, const json& payload) {
  auto record = build_intent_node(ctx.startup_id, ctx.pane_id, ctx.transcript_path, payload);
  if (!record) return warn("bad tv-intent payload", record.error());
  if (auto r = put_node(ctx, *record); !r) return warn("store rejected intent", r.error());
  link_active(ctx, (*record)["node_id"].get<std::string>(), "store rejected agent intent edge");
  logging::event(logging::Level::Info, kTarget, "agent intent",
                 {{"startup_id", ctx.startup_id}, {"pane", ctx.pane_id}});
}

// Takes the payload by value because it may fill in a parent, which must not change the caller's
// copy.
void handle_tv_workitem(const BlockContext& ctx, json payload) {
  // The object test is needed because assigning by key throws on an array or a string. A payload
  // that is not an object goes on unchanged and is refused by the builder for its missing title.
  if (payload.is_object() && ctx.active_work_item) {
    const std::string* given = string_member(payload, "parent_work_item_id");
    // A missing, blank or non-string parent is replaced by the active work item; one the agent
    // named is kept.
    if (!given || graph_index::trim_unicode_space(*given).empty())
      payload["parent_work_item_id"] = *ctx.active_work_item;
  }
  auto record = build_work_item_node(ctx.startup_id, ctx.pane_id, ctx.transcript_path, payload);
  if (!record) return warn("bad tv-workitem payload", record.error());
  if (auto r = put_node(ctx, *record); !r) return warn("store rejected workitem", r.error());
  if (const std::string* parent = string_member(*record, "parent_work_item_id")) {
    const std::string id = (*record)["node_id"].get<std::string>();
    // The parent may be queued in this same pass or already stored. If it is neither, the new item
    // keeps the parent id in its record but gets no edges.
    if (known(ctx, *parent)) {
      for (const auto& edge :
           {agent_edge_value(ctx.startup_id, *parent, "produced", id,
                             "parent WorkItem produced agent-emitted follow-up WorkItem"),
            agent_edge_value(ctx.startup_id, *parent, "resulted_in", id,
                             "parent WorkItem resulted in agent-emitted follow-up WorkItem"),
            agent_edge_value(ctx.startup_id, id, "created_from", *parent,
                             "agent-emitted follow-up WorkItem created from parent WorkItem")})
        put_edge(ctx, edge, "store rejected agent followup edge");
    } else {
      logging::event(logging::Level::Warn, kTarget,
                     "agent workitem parent not found; stored node without parent edge",
                     {{"parent_work_item_id", *parent}});
    }
  }
  logging::event(logging::Level::Info, kTarget, "agent workitem",
                 {{"startup_id", ctx.startup_id}, {"pane", ctx.pane_id}});
}

// Checks the record before queueing it, so a bad one is reported to the handler at once instead of
// at the flush. The id joins `node_ids_` so that later blocks of the pass can link to this node
// before it is written.
std::expected<void, std::string> PendingWrites::add_node(const std::string& startup_id,
                                                        json record) {
  auto id = capture::check_node_for(startup_id, record);
  if (!id) return std::unexpected(std::move(id.error()));
  node_ids_.insert(std::move(*id));
  nodes_.push_back(std::move(record));
  return {};
}

// Checks the edge itself, not whether its ends were written; `flush` deals with that.
std::expected<void, std::string> PendingWrites::add_edge(const std::string& startup_id,
                                                        json edge) {
  if (auto id = capture::check_edge_for(startup_id, edge); !id)
    return std::unexpected(std::move(id.error()));
  edges_.push_back(std::move(edge));
  return {};
}

// Writes both queues as batches and then empties them. Records the store refuses are logged and
// dropped, not kept for another try. All queued records are written under the one `startup_id`
// given, so a queue must not mix startups.
void PendingWrites::flush(capture::GraphStore& store, const std::string& startup_id) {
  // Nodes first: an edge is written only once the nodes it links are on disk.
  std::unordered_set<std::string> unwritten;
  if (!nodes_.empty()) {
    const auto out = store.append_batch(startup_id, nodes_);
    // Results are matched to records by position: `out[i]` tells what happened to `nodes_[i]`.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i]) continue;
      warn("store rejected", out[i].error());
      if (const std::string* id = string_member(nodes_[i], "node_id")) unwritten.insert(*id);
    }
  }
  if (!edges_.empty()) {
    std::vector<json> edges;
    edges.reserve(edges_.size());
    for (auto& e : edges_) {
      const std::string* from = string_member(e, "from");
      const std::string* to = string_member(e, "to");
      // Drops an edge if either end failed in this flush. An end that was not in this batch is not
      // looked up, so the edge goes on to the store.
      if ((from && unwritten.contains(*from)) || (to && unwritten.contains(*to))) {
        warn("agent edge not stored: its node was not written", e.value("edge_id", ""));
        continue;
      }
      // Moving the edge ends the use of `from` and `to`, which point into it; the emptied
      // originals are cleared below.
      edges.push_back(std::move(e));
    }
    const auto out = store.append_edge_batch(startup_id, edges);
    for (const auto& r : out)
      if (!r) warn("store rejected agent edge", r.error());
  }
  nodes_.clear();
  edges_.clear();
  // Cleared together with the nodes, so that ids refused by the store do not go on counting as
  // queued; from here on `known` has to find them in the store.
  node_ids_.clear();
}

}  // namespace agent_push
