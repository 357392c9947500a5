// The local MCP server's graph tools, answered from one of two readings of the graph folder:
// the store's own snapshots (every record held in memory), or the lean view (the search index
// and a file position a line, records read back from the files when answered). Both give the
// same answers; the serving helper uses the lean one.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"

namespace graph_tools {

// What the tools read of the graph.
class Source {
 public:
  virtual ~Source() = default;
  virtual capture::GraphStore& store() = 0;
  // Brings the reading up to the files before a call; `force` reads them afresh.
  virtual void refresh(bool force) = 0;
  // How many refreshes read from the files (a count that only grows).
  virtual std::uint64_t reads() const = 0;
  // graph_query's local answer (no ranking service) without the nodes that left the memory
  // (superseded or invalidated), at most `limit`.
  virtual std::vector<nlohmann::json> query(graph_commands::GraphQuery q, std::uint64_t limit) = 0;
  // Active receipts (of the startup, matching a term of the query when given), newest first,
  // at most `limit`, in the tools' answer shape.
  virtual nlohmann::json receipts(const std::optional<std::string>& startup_id,
                                  const std::optional<std::string>& query, std::size_t limit) = 0;
  // The startup's pending proposals, newest first (proposals::list_proposals).
  virtual nlohmann::json pending(const std::string& startup_id) = 0;
  // The startup's newest active nodes (memory::query_active_nodes), in the answer shape.
  virtual nlohmann::json recent(const std::string& startup_id, std::size_t limit) = 0;
  // Whether `path` is a connected document (documents::is_connected).
  virtual bool is_connected(const std::string& path) = 0;
};

std::unique_ptr<Source> store_source(capture::GraphStore& store);
std::unique_ptr<Source> lean_source(capture::GraphStore& store);

// One call's answer: {"ok": <answer>} or {"error": "<text>"}, redacted either way.
nlohmann::json respond(Source& source, std::string_view tool, const nlohmann::json& args);

// The tools' names, in order.
std::vector<std::string> tool_names();

}  // namespace graph_tools
