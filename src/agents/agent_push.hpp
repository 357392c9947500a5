// The agent-push road: the worker that harvests the tagged blocks agents print into their
// transcripts (<tv-node>, <tv-intent>, <tv-workitem>; <tv-verify> claims go to the verification
// module) into the graph of the pane's startup.
//
// Every log event here carries the target "agent_push".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "panes/pane_identity.hpp"
#include "support/app_state.hpp"
#include "support/guarded.hpp"

namespace capture {
class GraphStore;
}
namespace memory {
class EmbeddingEngine;
}
namespace runtime {
class Runtime;
}

namespace agent_push {

inline constexpr std::string_view kTarget = "agent_push";

// Which startup each pane belongs to and a pane's session name are the panes' (a spawn, the
// tmux plan and the pane listings need them); the worker reads them under these names too.
using pane_identity::PaneStartups;
using pane_identity::session_name;

// ---------------------------------------------------------------------------------------------
// Scan offsets

// What a running program remembers of a transcript besides its saved offset, so that a pass
// reads only the bytes added since the last one: the work item active at `offset` (the last
// mention in the texts of the lines before it) and the file's identity, which tells a
// replaced file from a grown one. Valid only while `offset` equals the saved offset.
struct TranscriptMemo {
  std::uint64_t offset = 0;
  std::optional<std::string> active_work_item;
  std::uint64_t device = 0, inode = 0;
};

struct ScanState {
  // Transcript path (as the hook record gives it) -> the byte just after the last complete
  // line handled. This map is what the offsets file holds.
  std::unordered_map<std::string, std::uint64_t> offsets;
  std::unordered_map<std::string, TranscriptMemo> memo;  // in memory only
  bool file_current = false;  // the offsets file holds exactly `offsets`
};

// The shared offsets of the worker and the file they are saved to. Registered once by the
// setup hook; every pass borrows it.
class ScanOffsets {
 public:
  // <application folder>/graph/.agent-push-offsets.json ("VeskelAI/graph/…" under the current
  // folder when there is no application folder), loaded. Creates no folder; never fails.
  ScanOffsets();
  // The same for another file (tests, benchmarks).
  explicit ScanOffsets(std::filesystem::path path);
  ScanOffsets(const ScanOffsets&) = delete;
  ScanOffsets& operator=(const ScanOffsets&) = delete;

  const std::filesystem::path path;
  guarded::Guarded<ScanState> state;
};

// The offsets file's content: one compact JSON object, path -> offset.
std::string offsets_text(const std::unordered_map<std::string, std::uint64_t>& offsets);

// The map an offsets file holds: an object of string keys and non-negative integers, white
// space allowed around it. Anything else (missing file, a negative, fractional or string
// value, trailing text) gives an empty map.
std::unordered_map<std::string, std::uint64_t> load_offsets(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// The worker

// The contents of the `open`…`close` blocks of `text`, in order, each trimmed. A block ends at
// the first close tag after its open tag, or at the end of the text; there is no nesting (an
// open tag inside a block is content) and a close tag without an open tag is ignored.
std::vector<std::string> extract_tag_blocks(std::string_view text, std::string_view open,
                                            std::string_view close);

// The first JSON value at the start of a block (after white space); whatever follows it is
// ignored. Nothing when the block holds no value there or it is not well-formed.
std::optional<nlohmann::json> first_json_value(std::string_view block);

// Whether the raw bytes of a transcript line hold "WorkItem ID:" or one of "tv-node",
// "tv-intent", "tv-workitem", "tv-verify": the only lines a pass parses. Exactly what those
// substring searches say, in one scan.
bool line_needs_parse(std::string_view line);

// One pass over every registered pane whose latest hook record names a transcript: the lines
// added since the saved offset are read, the blocks of the assistant's text items handled,
// and the new offset saved (atomically, the whole map). A transcript that shrank or was
// replaced is read again from its start; a line that is not UTF-8 is decoded with
// replacement, so it never holds the transcript up. Runs on the calling thread; never fails:
// problems of single transcripts and blocks are logged and skipped. Missing shared state
// (PaneStartups, ScanOffsets, GraphStore) logs an error and does nothing; the embedding engine
// is optional (without it there is no write-conflict check).
void poll_once(const app_state::AppHandle& app);

// Asks for one background pass on the runtime's blocking pool and returns at once. A request
// made while a background pass runs is dropped (the next tick or hook batch brings another).
void poll_now(runtime::Runtime& runtime, const app_state::AppHandle& app);

// Whether a background pass started by poll_now is running.
bool background_pass_running() noexcept;

// poll_now at once and then every `interval`, on the runtime's timer, until the runtime stops.
// The shared state must outlive the runtime's timers.
void spawn_worker(runtime::Runtime& runtime, const app_state::AppHandle& app,
                  std::chrono::milliseconds interval = std::chrono::seconds(60));

// ---------------------------------------------------------------------------------------------
// Pushed nodes and edges

// `text` cut at Unicode white space and joined by single spaces (so trimmed); when longer
// than `limit` characters (scalar values), its first limit-1 characters and "…".
std::string clamp(std::string_view text, std::size_t limit);

// `clamp` of the member `key`: a string as is, an array or object as its compact JSON text;
// nothing for a missing member, null, a boolean, a number or an empty result.
std::optional<std::string> compact_json_field(const nlohmann::json& value, std::string_view key,
                                              std::size_t limit);

// The last "WorkItem ID: <startup_id>/work_item/…" mention of the text's lines becomes
// `active`; mentions of other startups or without that prefix leave it as it is. The word
// after the label loses the characters " ' , . ` at both ends.
void update_active_work_item_id(std::string_view startup_id, std::string_view text,
                                std::optional<std::string>& active);

// The records built from a block's payload; the error is the handler's message.
std::expected<nlohmann::json, std::string> build_memory_node(const std::string& startup_id,
                                                             const std::string& pane_id,
                                                             const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> build_intent_node(const std::string& startup_id,
                                                             const std::string& pane_id,
                                                             const std::string& transcript_path,
                                                             const nlohmann::json& payload);
std::expected<nlohmann::json, std::string> build_work_item_node(
    const std::string& startup_id, const std::string& pane_id, const std::string& transcript_path,
    const nlohmann::json& payload);

// The confirmed edge "{from}__{kind}__{to}" with "agent" evidence stamped now.
nlohmann::json agent_edge_value(std::string_view startup_id, std::string_view from,
                                std::string_view kind, std::string_view to,
                                std::string_view detail);
// "relates_to" then "relates", from the active work item to the new node.
std::vector<nlohmann::json> agent_memory_edges(std::string_view startup_id,
                                               std::string_view active_work_item,
                                               std::string_view node_id);

// The nodes and edges one pass found for one startup, held back so that each graph file gets
// one lock, one write and one sync for many records. Records are checked as the store checks
// them when queued, so a refused record is reported at once; lock and write failures are
// reported by `flush`. Not thread-safe: one pass owns it.
class PendingWrites {
 public:
  // Queues a node the store would accept; the error is the store's refusal.
  std::expected<void, std::string> add_node(const std::string& startup_id, nlohmann::json record);
  std::expected<void, std::string> add_edge(const std::string& startup_id, nlohmann::json edge);
  // Whether a queued node has this id.
  bool holds(const std::string& node_id) const { return node_ids_.contains(node_id); }
  bool empty() const noexcept { return nodes_.empty() && edges_.empty(); }
  std::size_t size() const noexcept { return nodes_.size() + edges_.size(); }
  // Appends the queued nodes as one batch, then the queued edges whose endpoints were not
  // refused by that write, each synced before returning; logs every failure and empties the
  // queue. Whatever was written is on disk when it returns.
  void flush(capture::GraphStore& store, const std::string& startup_id);

 private:
  std::vector<nlohmann::json> nodes_, edges_;
  std::unordered_set<std::string> node_ids_;
};

// What a block handler works with. `engine` may be null (no write-conflict check then).
// With `pending`, records are queued there instead of appended one by one; the caller flushes.
struct BlockContext {
  capture::GraphStore& store;
  memory::EmbeddingEngine* engine;
  const std::string& startup_id;
  const std::string& pane_id;
  const std::string& transcript_path;
  const std::optional<std::string>& active_work_item;
  PendingWrites* pending = nullptr;
};

// The block handlers: build, append to the graph of the startup, link, log. Every outcome is
// a graph write or a log event; nothing is returned.
void handle_tv_node(const BlockContext& ctx, const nlohmann::json& payload);
void handle_tv_intent(const BlockContext& ctx, const nlohmann::json& payload);
void handle_tv_workitem(const BlockContext& ctx, nlohmann::json payload);

}  // namespace agent_push
