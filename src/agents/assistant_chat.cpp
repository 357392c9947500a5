/*
 * Runs single chat turns through the claude command line and keeps the conversation as
 * assistant_turn nodes in the graph store. assistant_run stores the user's message, starts the
 * child process, files the rule blocks in its output as pending proposals and stores the remaining
 * text as the reply. assistant_log_turn stores a turn without running anything. assistant_history
 * and assistant_conversations read the turns back through the shared filter turn_matches and order
 * them by created_at. The GraphStore is the only state that links the calls: the prompt holds just
 * the new message, not the earlier turns.
 */
#include "agents/assistant_chat.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "agents/agent_inline.hpp"
#include "graph/agent_reason.hpp"
#include "graph/capture.hpp"
#include "support/env_support.hpp"
#include "graph/graph_index.hpp"
#include "support/hashing.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "agents/transcript_text.hpp"

namespace assistant {
namespace fs = std::filesystem;
using nlohmann::json;
using transcript_text::str_member;

namespace {

constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kStderrChars = 400;
// kRuleNote spells out these tags and the JSON keys senderPattern and targetDomain as plain text,
// so a change here or in rule_proposals has to be made there too, or the model will emit blocks
// that are not found.
constexpr std::string_view kRuleOpen = "<tv-rule>";
constexpr std::string_view kRuleClose = "</tv-rule>";

// What the chat run is told on top of the panes' directive, whose rule tool it may not use here.
constexpr std::string_view kRuleNote =
    R"(ASSISTANT CHAT RULES
In this chat mcp__veskel__rule.set is not available. To change a mail auto-sort rule, emit one block per rule on its own line:
<tv-rule>{"senderPattern": "...", "targetDomain": "..."}</tv-rule>
Plorin files it as a proposal that waits for the founder's approval; say so, and never claim the rule is active.)";

// The caller can supply its own clock through options.now; an empty function means the real time.
std::string now_or(const Options& options) { return options.now ? options.now() : now_rfc3339(); }

bool blank(const std::string& s) { return transcript_text::trim(s).empty(); }

std::string title_of(std::string_view content) {
  const std::string_view t = transcript_text::trim(content);
  // The limit counts characters, not bytes, and includes the ellipsis: 80 characters stay whole,
  // while 81 become the first 79 plus "…", which makes 80.
  if (transcript_text::char_count(t) <= kTitleChars) return std::string(t);
  return std::string(transcript_text::first_chars(t, kTitleChars - 1)) + "…";
}

// An empty filter string means no filter, the same as an absent one.
bool restricts(const std::optional<std::string>& f) { return f && !f->empty(); }

// Each block runs from its opening tag to the first closing tag after it, or to the end.
std::vector<std::string_view> blocks(std::string_view text, std::string_view open,
                                     std::string_view close) {
  // The results are views into `text`, so the caller must keep that text alive while using them.
  // For "a<tv-rule>x</tv-rule>b<tv-rule>y" the result is "x" and "y", the second running to the
  // end because it is never closed.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const auto start = text.find(open, at);
    if (start == std::string_view::npos) break;
    const auto body = start + open.size();
    const auto end = text.find(close, body);
    out.push_back(transcript_text::trim(text.substr(body, end == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : end - body)));
    if (end == std::string_view::npos) break;
    // Searching resumes after the closing tag, so an opening tag inside a body belongs to that
    // body and starts no block of its own.
    at = end + close.size();
  }
  return out;
}

// The reply without the tagged blocks the directive asks for, one line each.
std::string visible_reply(std::string_view out) {
  std::string joined;
  bool first = true;
  transcript_text::for_each_line_of(out, [&](std::string_view line) {
    // Tests for the bare prefix "<tv-", so lines with other tv tags than the rule tag vanish as
    // well. The line is dropped whole, with any prose that shares it.
    if (line.find("<tv-") != std::string_view::npos || line.find("</tv-") != std::string_view::npos)
      return true;
    if (!first) joined += '\n';
    joined += line;
    first = false;
    return true;
  });
  return std::string(transcript_text::trim(joined));
}

std::expected<std::string, std::string> append_turn(capture::GraphStore& store,
                                                    const std::string& startup,
                                                    const std::string& conversation,
                                                    std::string_view role, std::string_view content,
                                                    const std::optional<std::string>& entity,
                                                    const std::string& ts) {
  // Both the chat run and the plain log write turns through here, so their nodes have the same
  // shape. The returned id is the one build_turn_node derived, which callers pass on to the
  // client.
  json node = build_turn_node(startup, conversation, role, content, entity, ts);
  auto stored = store.append(startup, node);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return node["node_id"].get<std::string>();
}

}  // namespace

std::string now_rfc3339() { return capture::now_rfc3339(); }

json build_turn_node(std::string_view startup_id, std::string_view conversation_id,
                     std::string_view role, std::string_view content,
                     const std::optional<std::string>& entity, std::string_view timestamp) {
  // The id depends only on the startup, conversation, role, timestamp and content, so building the
  // same turn twice gives the same id, and repeating a message at another time gives a new one.
  // The entity is not part of it. Changing this format changes the ids of all later turns.
  const std::string hash_input =
      fmt::format("{}|{}|{}|{}", conversation_id, role, timestamp, content);
  json evidence = {{"source", "assistant"}, {"occurred_at", std::string(timestamp)}};
  json node = {
      {"schema_version", 1},
      {"node_id", fmt::format("{}/assistant/{}/{:x}", startup_id, conversation_id,
                              hashing::fnv1a64(hash_input))},
      {"startup_id", std::string(startup_id)},
      {"node_type", "assistant_turn"},
      {"domain", "assistant"},
      {"provenance", "confirmed"},
      {"created_at", std::string(timestamp)},
      {"conversation_id", std::string(conversation_id)},
      {"role", std::string(role)},
      {"title", title_of(content)},
      {"body", std::string(content)},
  };
  // A blank entity leaves the key out rather than storing "" or null. The top-level copy is the
  // one that turn_matches and assistant_conversations read.
  if (entity) {
    const std::string_view e = transcript_text::trim(*entity);
    if (!e.empty()) {
      evidence["entity"] = std::string(e);
      node["entity"] = std::string(e);
    }
  }
  node["evidence"] = std::move(evidence);
  return node;
}

// A member string of a stored record, "" when absent or not a string.
std::string_view turn_text(graph_record::Value node, std::string_view key) { return node[key].str(); }

bool turn_matches(graph_record::Value node, const std::optional<std::string>& startup,
                  const std::optional<std::string>& conversation,
                  const std::optional<std::string>& day, const std::optional<std::string>& month,
                  const std::optional<std::string>& entity) {
  // The store also holds other kinds of node, such as the proposed_action records filed below, so
  // the type is checked first.
  const auto type = node["node_type"];
  if (!type.is_string() || type.str() != "assistant_turn") return false;
  const auto equals = [&](std::string_view key, const std::optional<std::string>& want) {
    if (!restricts(want)) return true;
    const auto have = node[key];
    // With a filter set, a record that lacks the member or holds something other than text does
    // not match.
    return have.is_string() && have.str() == *want;
  };
  if (!equals("startup_id", startup) || !equals("conversation_id", conversation)) return false;
  const std::string_view created = turn_text(node, "created_at");
  // Day and month are compared as prefixes of the stored timestamp: a month given as YYYY-MM is
  // checked against its first seven characters. No time zone is converted, so the date counts as
  // it was written. If both are given, both must match.
  if (restricts(day) && !created.starts_with(*day)) return false;
  if (restricts(month) && !created.starts_with(*month)) return false;
  return equals("entity", entity);
}

const std::vector<std::string>& allowed_tools() {
  // The read-only graph tools and the gated proposals; the immediate rule tool is left out.
  static const std::vector<std::string> tools{
      "mcp__veskel__graph.search",       "mcp__veskel__plorin.next",
      "mcp__veskel__memory.related",     "mcp__veskel__receipt.search",
      "mcp__veskel__workflow.prepare",   "mcp__veskel__propose.reply",
      "mcp__veskel__propose.calendar",   "mcp__veskel__propose.docedit"};
  return tools;
}

// Builds the node only and stores nothing; the rule takes no effect here, as the node is marked
// "pending". Returns nothing when the pattern or the domain is blank after trimming, or when the
// payload cannot be written as compact JSON.
std::optional<json> rule_set_proposal(std::string_view startup_id, std::string_view sender_pattern,
                                      std::string_view target_domain, std::string_view created_at) {
  const std::string p(transcript_text::trim(sender_pattern)), d(transcript_text::trim(target_domain));
  if (p.empty() || d.empty()) return std::nullopt;
  const json payload = {{"sender_pattern", p}, {"target_domain", d}};
  auto compact = graph_index::compact_json(payload);
  if (!compact) return std::nullopt;
  // Hashing the time together with the payload makes the id repeatable: the same rule twice in one
  // reply shares created_at and so gets the same id, while the same rule in a later reply gets
  // another.
  const std::string id = fmt::format(
      "{}/proposal/{}", startup_id,
      hashing::fnv1a64_hex(fmt::format("rule_set|{}|{}", created_at, *compact)));
  return json{
      {"action_kind", "rule_set"},
      {"body", fmt::format("Mail whose sender contains \"{}\" is filed under {}.", p, d)},
      {"created_at", std::string(created_at)},
      {"domain", "support"},
      {"evidence", {{"occurred_at", std::string(created_at)}, {"source", "agent_proposal"}}},
      {"node_id", id},
      {"node_type", "proposed_action"},
      {"payload", payload},
      {"provenance", "inferred"},
      {"schema_version", 1},
      {"startup_id", std::string(startup_id)},
      {"status", "pending"},
      {"title", fmt::format("Set mail rule: {} → {}", p, d)},
  };
}

std::vector<json> rule_proposals(std::string_view startup_id, std::string_view reply,
                                 std::string_view created_at) {
  std::vector<json> out;
  for (std::string_view block : blocks(reply, kRuleOpen, kRuleClose)) {
    // Blocks are judged one at a time: one that does not parse, or that lacks either key as text,
    // is skipped without an error and the rest still count.
    auto value = transcript_text::parse_first(block);
    if (!value) continue;
    const std::string* pattern = str_member(*value, "senderPattern");
    const std::string* domain = str_member(*value, "targetDomain");
    if (!pattern || !domain) continue;
    if (auto node = rule_set_proposal(startup_id, *pattern, *domain, created_at))
      out.push_back(std::move(*node));
  }
  return out;
}

// The order of steps matters: input checks, storing the user's turn, agent choice, the run,
// proposals, then the reply. An error after the first store leaves a user turn with no answer in
// the history, so a caller that retries adds another user turn.
std::expected<json, std::string> assistant_run(capture::GraphStore& store,
                                               const std::string& startup_id,
                                               const std::string& conversation_id,
                                               const std::string& agent,
                                               const std::optional<std::string>& model,
                                               const std::string& message, const Options& options) {
  if (blank(startup_id) || blank(conversation_id))
    return std::unexpected(std::string("startup_id and conversation_id are required"));
  const std::string text(transcript_text::trim(message));
  if (text.empty()) return std::unexpected(std::string("empty message"));
  // Trimmed so that " c1 " and "c1" end up in the same conversation; the history filter compares
  // ids exactly.
  const std::string conversation(transcript_text::trim(conversation_id));

  // The user's turn is kept even when the run then fails.
  auto user_turn =
      append_turn(store, startup_id, conversation, "user", text, std::nullopt, now_or(options));
  if (!user_turn) return std::unexpected(std::move(user_turn.error()));

  const std::string_view who = transcript_text::trim(agent);
  if (who == "codex")
    return std::unexpected(std::string("Codex chat is coming soon — pick Claude for now."));
  if (who == "gemini")
    return std::unexpected(std::string("Gemini chat is coming soon — pick Claude for now."));
  // An empty agent means claude. These checks come after the user's turn is stored, so a message
  // to an agent that is refused is still in the history.
  if (!who.empty() && who != "claude")
    return std::unexpected(fmt::format("unknown agent '{}'", who));

  const std::string claude = agent_inline::find_claude();
  const auto bin = agent_inline::bin_dir();
  if (!bin) return std::unexpected(std::string("no VeskelAI bin dir"));
  std::string directive;
  // A missing or unreadable directive is tolerated; the chat then runs without it.
  if (auto d = transcript_text::read_utf8_file(*bin / "tv-directive.txt")) directive = std::move(*d);

  // The system limits how long command arguments may be, so a long message goes in through stdin
  // and -p is left without a prompt. The size is in bytes, and a message of exactly arg_limit
  // bytes still goes as an argument.
  const bool via_stdin = text.size() > options.arg_limit;
  std::vector<std::string> argv{claude, "-p"};
  if (!via_stdin) argv.push_back(text);
  const fs::path mcp = *bin / "veskel-mcp.json";
  std::error_code ec;
  // The overload with an error code does not throw; a failed check counts as no config file, and
  // the run goes on without tools.
  const bool with_tools = fs::exists(mcp, ec);
  std::string system_prompt = directive;
  // The rule note is added only when tools are configured. The blank line separates it from the
  // directive and is left out when there is no directive to separate it from.
  if (with_tools) system_prompt += (system_prompt.empty() ? "" : "\n\n") + std::string(kRuleNote);
  if (!system_prompt.empty()) {
    argv.push_back("--append-system-prompt");
    argv.push_back(std::move(system_prompt));
  }
  if (with_tools) {
    std::string tools;
    // Joins the names with commas into one argument, as in "a,b,c"; the empty check avoids a
    // leading comma.
    for (const auto& t : allowed_tools()) tools += (tools.empty() ? "" : ",") + t;
    argv.insert(argv.end(), {"--mcp-config", mcp.string(), "--allowedTools", tools,
                             "--disallowedTools", std::string(kRefusedTool)});
  }
  // A blank model adds no flag, which leaves the choice to claude's own default.
  if (model && !blank(*model)) {
    argv.push_back("--model");
    argv.push_back(std::string(transcript_text::trim(*model)));
  }

  auto spec = env_support::child_spec(std::move(argv));
  spec.env.erase("VESKEL_PANE_ID");  // a chat outside any pane must not be filed under one
  env_support::RunOptions run_options;
  if (via_stdin) run_options.stdin_data = text;
  run_options.timeout = options.timeout;
  run_options.kill_grace = options.kill_grace;
  logging::event(logging::Level::Info, "corvane_lib::assistant", "running claude -p (assistant)",
                 {{"bin", claude}, {"tools", with_tools}});
  auto r = env_support::run(std::move(spec), run_options);
  if (!r) return std::unexpected("run claude: " + r.error());
  // Checked before success(), so that a run stopped at the limit is reported as a timeout and not
  // as a general failure. The seconds are rounded up: 1500 ms reads as 2s, and a limit below one
  // second as 1s instead of 0s.
  if (r->timed_out)
    return std::unexpected(fmt::format(
        "claude timed out ({}s)",
        std::chrono::ceil<std::chrono::seconds>(options.timeout).count()));
  if (!r->success())
    return std::unexpected(
        "claude failed: " +
        std::string(transcript_text::trim(agent_reason::failure_reason(*r, kStderrChars))));

  // The output goes into JSON strings, and nlohmann's dump throws on invalid UTF-8 by default, so
  // bad bytes are dealt with before anything is stored.
  const std::string out = text::utf8_lossy(r->out);
  // Taken once after the run and used for the proposals and the reply alike, so records from one
  // answer carry the same time.
  const std::string ts = now_or(options);
  // Proposals are filed before the reply is stored. If one cannot be stored, the call ends with an
  // error: those filed before it remain, and no assistant turn is written.
  for (const auto& proposal : rule_proposals(startup_id, out, ts)) {
    auto filed = store.append(startup_id, proposal);
    if (!filed) return std::unexpected(std::move(filed.error()));
    logging::event(logging::Level::Info, "corvane_lib::assistant", "rule change filed as proposal",
                   {{"proposal_id", proposal["node_id"]}});
  }
  // Rules are read from the full output above, but only this stripped text is stored and returned.
  // It can be empty when the answer held nothing but tagged lines, and the turn is stored even
  // then.
  const std::string reply = visible_reply(out);
  auto assistant_turn =
      append_turn(store, startup_id, conversation, "assistant", reply, std::nullopt, ts);
  if (!assistant_turn) return std::unexpected(std::move(assistant_turn.error()));
  return json{{"conversation_id", conversation}, {"node_id", *assistant_turn}, {"reply", reply}};
}

std::expected<json, std::string> assistant_log_turn(capture::GraphStore& store,
                                                    const std::string& startup_id,
                                                    const std::string& conversation_id,
                                                    const std::string& role,
                                                    const std::string& content,
                                                    const std::optional<std::string>& entity,
                                                    const Options& options) {
  if (blank(startup_id) || blank(conversation_id))
    return std::unexpected(std::string("startup_id and conversation_id are required"));
  if (blank(content)) return std::unexpected(std::string("content is empty"));
  const std::string conversation(transcript_text::trim(conversation_id));
  // The role is trimmed but not checked against a list. assistant_conversations looks for exactly
  // "user" when it picks a title, so another spelling is stored but not found there.
  auto id = append_turn(store, startup_id, conversation, transcript_text::trim(role),
                        transcript_text::trim(content), entity, now_or(options));
  if (!id) return std::unexpected(std::move(id.error()));
  return json{{"conversation_id", conversation}, {"node_id", *id}};
}

json assistant_history(capture::GraphStore& store, const std::optional<std::string>& startup,
                       const std::optional<std::string>& conversation,
                       const std::optional<std::string>& day,
                       const std::optional<std::string>& month,
                       const std::optional<std::string>& entity) {
  const auto records = store.records();
  std::vector<graph_record::Value> turns;
  for (const graph_record::Value node : *records)
    if (turn_matches(node, startup, conversation, day, month, entity)) turns.push_back(node);
  // Timestamps are compared as text, which gives time order only while they all have the same
  // format and offset. Turns with equal times keep the store's order, and a turn without
  // created_at counts as "" and comes first.
  std::stable_sort(turns.begin(), turns.end(), [](graph_record::Value a, graph_record::Value b) {
    return turn_text(a, "created_at") < turn_text(b, "created_at");
  });
  json out = json::array();
  for (const graph_record::Value t : turns) out.push_back(t.to_json());
  return out;
}

json assistant_conversations(capture::GraphStore& store, const std::optional<std::string>& startup,
                             const std::optional<std::string>& day,
                             const std::optional<std::string>& month,
                             const std::optional<std::string>& entity) {
  const auto records = store.records();
  std::map<std::string, std::vector<graph_record::Value>> groups;  // ascending by id
  // The day, month and entity filters work on single turns, so the title, times and turn_count of
  // a summary cover only the matching turns, not the whole conversation. Turns without a
  // conversation_id are grouped together under "".
  for (const graph_record::Value node : *records)
    if (turn_matches(node, startup, std::nullopt, day, month, entity))
      groups[std::string(turn_text(node, "conversation_id"))].push_back(node);

  std::vector<json> summaries;
  for (auto& [id, turns] : groups) {
    std::stable_sort(turns.begin(), turns.end(), [](graph_record::Value a, graph_record::Value b) {
      return turn_text(a, "created_at") < turn_text(b, "created_at");
    });
    // front() is valid because a group comes into being only when a turn is pushed into it. The
    // title comes from the earliest user turn, or from the earliest turn of any role when there is
    // none; this relies on the sort above.
    graph_record::Value titled = turns.front();
    for (const graph_record::Value t : turns)
      if (turn_text(t, "role") == "user") {
        titled = t;
        break;
      }
    // Stays null in the summary unless a turn names an entity; the earliest one that does decides.
    json entity_value = nullptr;
    for (const graph_record::Value t : turns)
      if (const auto e = t["entity"]; e.is_string()) {
        entity_value = std::string(e.str());
        break;
      }
    const auto title = titled["title"];
    summaries.push_back({{"conversation_id", id},
                         {"startup_id", std::string(turn_text(turns.front(), "startup_id"))},
                         {"title", title.is_string() ? std::string(title.str()) : std::string("(conversation)")},
                         {"started_at", std::string(turn_text(turns.front(), "created_at"))},
                         {"last_at", std::string(turn_text(turns.back(), "created_at"))},
                         {"turn_count", turns.size()},
                         {"entity", std::move(entity_value)}});
  }
  // Most recent activity first. Because the sort is stable and the map delivered the groups by
  // ascending id, conversations with the same last_at stay in id order.
  std::stable_sort(summaries.begin(), summaries.end(), [](const json& a, const json& b) {
    return a["last_at"].get<std::string>() > b["last_at"].get<std::string>();
  });
  // With no matches this is an empty JSON array, not null, as in assistant_history.
  return json(std::move(summaries));
}

}  // namespace assistant
