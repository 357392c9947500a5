// The graph helper's view of the node files: the search index of every valid node line and one
// file position a line, without the records themselves. The index is built from the files in
// stretches of lines, each stretch's records freed once indexed; a tool that needs whole
// records reads just those lines back from their files. Edges (few beside the nodes) are the
// store's own compact snapshot.
//
// The records, their order and the answers are those of capture::GraphStore's read: the same
// files in the same listing order, the same line split, parse and validation, a file that is
// not UTF-8 left out whole. Files only grow: the lines past the last read are indexed on the
// next refresh; a file replaced, shortened or rewritten where it was read, or grown anywhere
// but at the end of the list, is read afresh, as the program's index is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "graph/graph_search.hpp"
#include "graph/record.hpp"

namespace lean_graph {

// A line read back is not the record indexed there (its file changed under the view): the
// caller refreshes with `force` and asks again.
struct Stale : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LeanGraph {
 public:
  explicit LeanGraph(capture::GraphStore& store);
  ~LeanGraph();
  LeanGraph(const LeanGraph&) = delete;
  LeanGraph& operator=(const LeanGraph&) = delete;

  capture::GraphStore& store() { return store_; }

  // Brings the view up to the files (nothing to do while the folder's signature holds).
  // `force`: reads every file afresh.
  void refresh(bool force = false);

  std::size_t size() const;
  const graph_search::SearchIndex& index() const { return *index_; }
  const capture::CompactSnapshot& edges() const { return edges_; }

  // The records at `rows`, in that order, read back from their files. Throws Stale.
  graph_record::List load(const std::vector<std::uint32_t>& rows);
  // The rows of these node types (index codes), in list order.
  std::vector<std::uint32_t> rows_of_types(const std::vector<std::string>& types) const;

  // Whether the row counts as current memory: no non-empty `invalid_at` of its own and no
  // supersession mark.
  bool active(std::size_t row) const;
  // The ids of the rows that are not active.
  const std::unordered_set<std::string>& gone() const { return gone_; }

  // graph_commands::graph_query's answer without a ranking service, from this view.
  std::vector<nlohmann::json> query(const graph_commands::GraphQuery& q);

  // How many times every file was read afresh (a first read included).
  std::uint64_t full_reads() const { return full_reads_; }
  // How many refreshes read anything from the files.
  std::uint64_t reads() const { return reads_; }

 private:
  struct File;
  struct WorkState;
  struct Chunk;
  // Indexes the file's bytes from `from` on; false when they are not UTF-8.
  bool index_file(File& f, std::uint64_t from, std::uint64_t end);
  void add_chunk(File& f, std::uint64_t base, std::string_view text);
  void update(bool force);
  bool full_read(std::unordered_set<std::string>& skip);
  // Indexes what the files gained since the last read; false when that is not all that changed.
  bool read_grown();
  void after_nodes(std::size_t from, bool edges_changed);
  // Made anew for the current edges; the facts of the first `kept_rows` rows are kept.
  void build_work_state(std::size_t kept_rows);
  // Takes in rows[from..]; `settle_all` settles every work item (a state made anew).
  void grow_work_state(std::size_t from, bool settle_all);
  void mark_superseded();
  // The ids an activity edge links to a work item, by hash.
  static std::unordered_set<std::uint64_t> link_targets(const graph_record::List& edges);
  void clear_captured();

  capture::GraphStore& store_;
  std::filesystem::path root_;
  std::optional<std::uint64_t> signature_;
  bool built_ = false;
  std::uint64_t full_reads_ = 0, reads_ = 0;
  std::vector<File> files_;
  std::vector<std::uint32_t> file_first_;  // per file, its first row
  std::vector<std::uint64_t> offsets_;     // per row, where its line starts in its file
  std::vector<std::uint32_t> lengths_;     // per row, the line's bytes (no line feed)
  std::vector<char> own_invalid_;          // per row: a non-empty string `invalid_at`
  std::unordered_set<std::string> own_gone_;  // ids of those rows
  std::vector<std::uint32_t> marked_;      // rows a supersession marks, sorted
  std::unordered_set<std::string> gone_;
  std::shared_ptr<graph_search::SearchIndex> index_;
  capture::CompactSnapshot edges_;
  std::unique_ptr<WorkState> work_;
  // Work items and linked activity nodes met by the read in progress, under `targets_`.
  std::unordered_set<std::uint64_t> targets_;
  struct Fact {
    std::uint32_t row;
    graph_record::Value rec;
  };
  std::vector<Fact> captured_items_, captured_acts_;
  graph_record::Blocks captured_held_;
  std::vector<std::vector<std::uint8_t>> scratch_masks_;
  std::vector<std::uint32_t> scratch_kept_;
  std::vector<std::uint64_t> scratch_keys_;
};

}  // namespace lean_graph
