#pragma once
// Answers written by Claude Code (`claude -p`) over recalled memory: an answer citing nodes, a
// judgement of a near-duplicate cluster, and a reply draft for a received message.
//
// Each call runs one child through env_support::run (its own process group; at the time-out
// the whole group is terminated, then killed, and reaped before the error is returned). The
// memory text handed to the agent passes the graph redaction routine first. Nothing is written
// to the graph or the embedding cache.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/capture.hpp"
#include "graph/memory.hpp"
#include "graph/memory_recall.hpp"

namespace memory {

// What answers take from the subsystems above the graph, handed in by the setup hook: the
// agent program (the agents' lookup of the real Claude Code) and the startup whose graph a
// reply draft recalls from when none is named (the default company of the connections).
// Unset, the program is the bare "claude" looked up on the child's PATH, and such a draft
// recalls from every startup. May be set at any time, from any thread.
using ProgramLookup = std::string (*)();
using StartupLookup = std::optional<std::string> (*)();
void set_agent_program_lookup(ProgramLookup lookup) noexcept;
void set_default_startup_lookup(StartupLookup lookup) noexcept;

struct AgentOptions {
  std::optional<std::string> program;  // absent: the agent program lookup
  std::chrono::milliseconds answer_timeout{90000};  // memory_answer, memory_judge_cluster
  std::chrono::milliseconds draft_timeout{150000};  // draft_reply
  std::chrono::milliseconds kill_grace{2000};       // TERM, then KILL after this long
};

// {answer, cited_node_ids, used_count, graph_pulled, conflicts}. Errors: "질문이 비었어", the
// recall's error, the poisoned-lock text, the agent-run errors, "claude 오류: {}".
std::expected<nlohmann::json, std::string> memory_answer(capture::GraphStore& store,
                                                         EmbeddingEngine& engine,
                                                         const AnswerQuery& query,
                                                         const AgentOptions& options = {});

// The first JSON value of the agent's reply. Errors: "판정하려면 노드가 2개 이상 필요해",
// "그 node_id들을 찾지 못했어", the agent-run errors, "판정 결과에 JSON이 없어",
// "판정 JSON 파싱 실패".
std::expected<nlohmann::json, std::string> memory_judge_cluster(
    capture::GraphStore& store, const std::optional<std::string>& startup_id,
    const std::vector<std::string>& node_ids, const AgentOptions& options = {});

// The reply body, trimmed. The startup is `startup_id`, else the default startup lookup's.
// Errors: "original message is empty", semantic_rank's error, the agent-run errors.
std::expected<std::string, std::string> draft_reply(capture::GraphStore& store,
                                                    EmbeddingEngine& engine,
                                                    const std::string& original,
                                                    const std::optional<std::string>& startup_id,
                                                    const AgentOptions& options = {});

}  // namespace memory
