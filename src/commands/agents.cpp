// Command rows of agent integration.
#include "agents/agent_push.hpp"
#include "agents/antigravity_transcript.hpp"
#include "agents/assistant_chat.hpp"
#include "graph/capture.hpp"
#include "agents/claude_transcript.hpp"
#include "agents/codex_transcript.hpp"
#include "commands/agent_report.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "agents/phrase_correction.hpp"
#include "agents/summary_cards.hpp"

namespace commands {
namespace {

using nlohmann::json;
using OptText = std::optional<std::string>;

Reply pane_name(const Call& c) {
  auto a = read_args(c, arg<std::string>("paneId"));
  if (!a) return std::unexpected(a.error());
  return nlohmann::json(agent_push::session_name(std::get<0>(*a)));
}

// How the Codex and Antigravity readers find a pane's transcript; absent and null count as
// absent, and only an explicit true allows the newest transcript.
struct Locate {
  OptText path, cwd;
  std::optional<std::uint64_t> since;
  bool allow_latest = false;
};

std::expected<Locate, std::string> read_locate(const Call& c, bool with_cwd) {
  Locate l;
  if (with_cwd) {
    auto a = read_args(c, arg<OptText>("path"), arg<OptText>("cwd"),
                       arg<std::optional<std::uint64_t>>("sinceMs"),
                       arg<std::optional<bool>>("allowLatest"));
    if (!a) return std::unexpected(a.error());
    auto& [path, cwd, since, latest] = *a;
    l = {std::move(path), std::move(cwd), since, latest.value_or(false)};
  } else {
    auto a = read_args(c, arg<OptText>("path"), arg<std::optional<std::uint64_t>>("sinceMs"),
                       arg<std::optional<bool>>("allowLatest"));
    if (!a) return std::unexpected(a.error());
    auto& [path, since, latest] = *a;
    l = {std::move(path), std::nullopt, since, latest.value_or(false)};
  }
  return l;
}

Reply read_codex_transcript(const Call& c) {
  auto l = read_locate(c, true);
  if (!l) return std::unexpected(l.error());
  return to_reply(codex::read_codex_transcript(l->path, l->cwd, l->since, l->allow_latest));
}

Reply read_codex_inline_summary(const Call& c) {
  auto l = read_locate(c, true);
  if (!l) return std::unexpected(l.error());
  return to_reply(codex::read_codex_inline_summary(l->path, l->cwd, l->since, l->allow_latest));
}

Reply summarize_codex_last_response(const Call& c) {
  auto l = read_locate(c, true);
  if (!l) return std::unexpected(l.error());
  return to_reply(
      codex::summarize_codex_last_response(l->path, l->cwd, l->since, l->allow_latest));
}

Reply read_antigravity_transcript(const Call& c) {
  auto l = read_locate(c, false);
  if (!l) return std::unexpected(l.error());
  return to_reply(antigravity::read_antigravity_transcript(l->path, l->since, l->allow_latest));
}

Reply read_antigravity_inline_summary(const Call& c) {
  auto l = read_locate(c, false);
  if (!l) return std::unexpected(l.error());
  return to_reply(antigravity::read_antigravity_inline_summary(l->path, l->since, l->allow_latest));
}

template <auto Fn>
Reply with_transcript_path(const Call& c) {
  auto a = read_args(c, arg<std::string>("transcriptPath"));
  if (!a) return std::unexpected(a.error());
  return to_reply(Fn(std::get<0>(*a)));
}

std::expected<json, std::string> summarize_default(const std::string& path) {
  return summarize::summarize(path);
}

Reply correct_phrase(const Call& c) {
  auto a = read_args(c, arg<std::string>("ko"), arg<std::string>("en"),
                     arg<std::string>("context"), arg<OptText>("story"));
  if (!a) return std::unexpected(a.error());
  auto& [ko, en, context, story] = *a;
  auto corrected = correct::correct_phrase(ko, en, context, story);
  if (!corrected) return std::unexpected(std::move(corrected.error()));
  // The reply value keeps its keys sorted, as every reply does.
  return json(corrected->to_json());
}

Reply assistant_run(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("conversationId"),
                     arg<std::string>("agent"), arg<OptText>("model"), arg<std::string>("message"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup, conversation, agent, model, message] = *a;
  return to_reply(assistant::assistant_run(**store, startup, conversation, agent, model, message));
}

Reply assistant_log_turn(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("conversationId"),
                     arg<std::string>("role"), arg<std::string>("content"),
                     arg<OptText>("entity"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup, conversation, role, content, entity] = *a;
  return to_reply(
      assistant::assistant_log_turn(**store, startup, conversation, role, content, entity));
}

Reply assistant_history(const Call& c) {
  auto a = read_args(c, arg<OptText>("startupId"), arg<OptText>("conversationId"),
                     arg<OptText>("day"), arg<OptText>("month"), arg<OptText>("entity"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup, conversation, day, month, entity] = *a;
  return assistant::assistant_history(**store, startup, conversation, day, month, entity);
}

Reply assistant_conversations(const Call& c) {
  auto a = read_args(c, arg<OptText>("startupId"), arg<OptText>("day"), arg<OptText>("month"),
                     arg<OptText>("entity"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup, day, month, entity] = *a;
  return assistant::assistant_conversations(**store, startup, day, month, entity);
}

constexpr CommandRow kAgentsRows[] = {
    {"agent_push_now", Mode::SyncLong, agent_push_now},
    {"assistant_conversations", Mode::SyncLong, assistant_conversations},
    {"assistant_history", Mode::SyncLong, assistant_history},
    {"assistant_log_turn", Mode::SyncLong, assistant_log_turn},
    {"assistant_run", Mode::SyncLong, assistant_run},
    {"correct_phrase", Mode::Async, correct_phrase},
    {"pane_name", Mode::Sync, pane_name},
    {"read_antigravity_inline_summary", Mode::Async, read_antigravity_inline_summary},
    {"read_antigravity_transcript", Mode::SyncLong, read_antigravity_transcript},
    {"read_codex_inline_summary", Mode::SyncLong, read_codex_inline_summary},
    {"read_codex_transcript", Mode::SyncLong, read_codex_transcript},
    {"read_inline_summary", Mode::SyncLong, with_transcript_path<summarize::read_inline_summary>},
    {"read_transcript", Mode::SyncLong, with_transcript_path<summarize::read_transcript>},
    {"recover_sessions", Mode::SyncLong, recover_sessions},
    {"session_usage", Mode::SyncLong, with_transcript_path<summarize::session_usage>},
    {"summarize_codex_last_response", Mode::Async, summarize_codex_last_response},
    {"summarize_session", Mode::Async, with_transcript_path<summarize_default>},
};

}  // namespace

std::span<const CommandRow> agents_rows() { return kAgentsRows; }

}  // namespace commands
