// The graph store: each startup's append-only JSON Lines files of nodes and edges, shared by
// every command and task of the process and safe against writers in other processes.
//
// Layout under the root (<app dir>/graph): "<startup_id>.jsonl" per startup, the same names in
// "edges/", and transient lock files ".<file>.lock" beside them. Files are created on first
// append and only ever grow; the store never truncates, rewrites or deletes graph data.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/graph_index.hpp"
#include "graph/record.hpp"
#include "support/guarded.hpp"
#include "support/locked_file.hpp"

namespace paths {
class PathAllowlist;
}
namespace runtime {
class Runtime;
}

namespace capture {

using Records = std::vector<nlohmann::json>;

// An immutable list of records made of shared runs (each an immutable `Records`). A snapshot
// taken after an append shares every run of the one before and adds the new records as runs
// of their own, so holding a snapshot never forces the next one to copy records. Reads like a
// const vector: random-access iterators yielding `const nlohmann::json&`, `size`, `operator[]`.
// References into it stay valid for as long as the list (or any list sharing the run) lives.
class RecordList {
 public:
  using Run = std::shared_ptr<const Records>;
  using value_type = nlohmann::json;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const nlohmann::json&;
  using const_reference = const nlohmann::json&;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = nlohmann::json;
    using difference_type = std::ptrdiff_t;
    using pointer = const nlohmann::json*;
    using reference = const nlohmann::json&;

    const_iterator() = default;
    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    reference operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() {
      ++i_;
      if (++p_ == run_end_) seek(i_);
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    const_iterator& operator--() {
      seek(i_ - 1);
      return *this;
    }
    const_iterator operator--(int) {
      auto old = *this;
      --*this;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      seek(static_cast<std::size_t>(static_cast<difference_type>(i_) + n));
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    friend class RecordList;
    const_iterator(const RecordList* list, std::size_t i) : list_(list) { seek(i); }
    void seek(std::size_t i);
    const RecordList* list_ = nullptr;
    std::size_t i_ = 0;
    pointer p_ = nullptr;
    pointer run_end_ = nullptr;
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  RecordList() = default;
  // One run holding `records` (moved in, or copied when given an lvalue).
  RecordList(Records records);  // NOLINT: implicit, so a plain list passes where a snapshot does
  RecordList(const RecordList&) = default;
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(const RecordList&) = default;
  RecordList& operator=(RecordList&&) noexcept = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const nlohmann::json& operator[](std::size_t i) const {
    const std::size_t r = run_of(i);
    return (*runs_[r])[i - starts_[r]];
  }
  const nlohmann::json& at(std::size_t i) const;
  const nlohmann::json& front() const { return (*this)[0]; }
  const nlohmann::json& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // The position of the record `p` points at, or `npos` when it is not one of this list's.
  std::size_t index_of(const nlohmann::json* p) const noexcept;
  // How many leading records this list shares with `older` (the same objects, in the same
  // places), counted run by run: a reader's index of `older` stays valid for that many and
  // needs extending only past them. Files ahead of the one appended to keep their runs, so
  // after an append to the last file this is all of `older` but its small last runs at most.
  std::size_t shared_prefix(const RecordList& older) const noexcept;
  // A plain copy of every record, for a caller that must own and change them.
  Records to_records() const { return Records(begin(), end()); }

  friend bool operator==(const RecordList& a, const RecordList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const RecordList& a, const Records& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // Adds `run` at the end (an empty run is dropped). For the store, which builds snapshots.
  void append_run(Run run);
  const std::vector<Run>& runs() const noexcept { return runs_; }

 private:
  std::size_t run_of(std::size_t i) const noexcept;
  std::vector<Run> runs_;
  std::vector<std::size_t> starts_;  // index of each run's first record
  std::size_t size_ = 0;
};

inline void RecordList::const_iterator::seek(std::size_t i) {
  i_ = i;
  if (!list_ || i >= list_->size_) {
    p_ = run_end_ = nullptr;
    return;
  }
  const std::size_t r = list_->run_of(i);
  const Records& run = *list_->runs_[r];
  p_ = run.data() + (i - list_->starts_[r]);
  run_end_ = run.data() + run.size();
}

// What the cached readers hand out: one immutable list shared by every reader until the next
// write. A caller that wants to change records copies the ones it changes.
using RecordsSnapshot = std::shared_ptr<const RecordList>;

// The same records in the store's compact form (graph_record::Value handles into shared
// blocks), about two thirds of the file's size where the nlohmann trees take four times it.
using CompactSnapshot = std::shared_ptr<const graph_record::List>;

struct GraphStoreReadReport {
  Records records;
  std::vector<graph_index::GraphJsonlInspection> inspections;  // one per file read
  std::vector<graph_index::GraphJsonlQuarantineRecord> quarantined_records;
};

// A held write lock of one graph file (removed when dropped).
using GraphStoreWriteLock = locked_file::Lock;

struct GraphStoreOptions {
  std::optional<std::filesystem::path> root;  // default: paths::app_dir() / "graph"
  std::chrono::milliseconds lock_wait{5000};
  std::chrono::milliseconds lock_retry{25};
  std::chrono::milliseconds lock_stale_after{120000};
  locked_file::Clock clock;         // default: the system clock
  locked_file::PidAlive pid_alive;  // default: kill(pid, 0)
};

// One manual repair proposal of the integrity report; never carried out by the report.
struct GraphStoreRepairCandidate {
  std::string id;
  std::string title;
  std::string detail;
  std::optional<std::string> path;
  bool destructive = false;
  nlohmann::ordered_json to_json() const;
};

// The read-only health check of the whole store.
struct GraphStoreIntegrityReport {
  std::string graph_root;
  std::int64_t checked_at_ms = 0;
  std::string status = "pass";  // "pass" or "block"
  std::uint64_t file_count = 0;
  std::uint64_t valid_node_count = 0;
  std::uint64_t valid_edge_count = 0;
  std::uint64_t quarantined_record_count = 0;
  std::uint64_t unknown_schema_count = 0;
  std::uint64_t missing_required_count = 0;
  std::uint64_t partial_write_count = 0;
  std::vector<std::string> residue_files;
  std::vector<graph_index::GraphJsonlInspection> inspections;
  graph_index::GraphProjectionDivergenceReport projection;
  std::vector<GraphStoreRepairCandidate> repair_plan;
  nlohmann::ordered_json to_json() const;
};

// Files of the graph folders that are not startup graphs: the embedding cache and the agent
// integration's scan offsets. Neither is read as a startup nor counted in the read signature.
bool is_startup_graph_file(const std::filesystem::path& path);

// Thread-safe; one instance serves the whole process. No call holds an internal mutex while it
// waits for a lock file.
class GraphStore {
 public:
  // Creates the root and its "edges" folder when missing (failures are ignored: the first
  // append reports them). Never fails.
  GraphStore();
  explicit GraphStore(GraphStoreOptions options);
  ~GraphStore();
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path node_file_for(std::string_view startup_id) const;
  std::filesystem::path edge_file_for(std::string_view startup_id) const;

  // Validates `record` as a node of `startup_id` and appends it as one compact JSON line,
  // synced (file and folder) before returning. A node whose id is already stored for the
  // startup is success without a write. Errors: an unsafe startup id, the validation message,
  // "startup_id mismatch: argument {}, record {}", the lock messages, the system's error text.
  std::expected<void, std::string> append(const std::string& startup_id,
                                          const nlohmann::json& record);
  // The same for an edge, which always belongs to `startup_id` (its own `startup_id` key is
  // neither read nor compared).
  std::expected<void, std::string> append_edge(const std::string& startup_id,
                                               const nlohmann::json& edge);

  // How an append of one node ended: written, or nothing written because its id was stored
  // already. Told apart under the file's lock, so a clock-made id can move on to a free one.
  enum class Appended { Written, AlreadyStored };
  // `append`, reporting which of the two happened.
  std::expected<Appended, std::string> append_new(const std::string& startup_id,
                                                  const nlohmann::json& record);

  // The outcome of each record of a batch, in the batch's order.
  using BatchOutcome = std::vector<std::expected<void, std::string>>;
  // Appends many nodes of `startup_id` under one lock acquisition, in one write, synced once
  // (file and folder). Each record's outcome is what `append` would give it if the records
  // were appended one after another: a refused record gets append's message and is skipped,
  // a node id stored already or earlier in the batch is success without a write. A failure to
  // lock or write is the outcome of every record that was to be written.
  BatchOutcome append_batch(const std::string& startup_id, const Records& records);
  // The same for edges of `startup_id`.
  BatchOutcome append_edge_batch(const std::string& startup_id, const Records& edges);

  // Whether a node with `node_id` is stored for the startup (the id set, then the file).
  bool has(const std::string& startup_id, const std::string& node_id);
  // Whether `edge_id` is in the startup's edge-id set (no file scan).
  bool has_edge(const std::string& startup_id, const std::string& edge_id);
  void ensure_hydrated(const std::string& startup_id);
  void ensure_edges_hydrated(const std::string& startup_id);

  // Every valid record of every node (edge) file, served from a cache while the folder's
  // signature is unchanged; after a change only the bytes appended since the last read are
  // parsed (a file replaced, shrunk or rewritten is read whole). The records and their order
  // are those of a full read. Never fails; unreadable files and invalid lines are left out.
  // The tree form, kept as the reference the tests compare the program's readers with: every
  // reader of the program takes records() / edge_records(), so a running program never fills
  // this cache beside the compact one.
  RecordsSnapshot read_all();
  RecordsSnapshot read_edges_all();
  // The records of read_all / read_edges_all (the same, in the same order) in compact form,
  // cached and refreshed the same way, apart from the nlohmann snapshots.
  CompactSnapshot records();
  CompactSnapshot edge_records();
  // The same, uncached, with the inspection of every file read.
  GraphStoreReadReport read_all_with_report();
  GraphStoreReadReport read_edges_all_with_report();

  // SipHash-1-3 of the sorted (name, size, mtime) of the folder's "*.jsonl" files; nothing
  // when the folder cannot be listed.
  static std::optional<std::uint64_t> dir_sig(const std::filesystem::path& dir);

  // Reads every file anew and reports counts, quarantine, residue (".tmp" and ".lock" files of
  // the root and "edges"), projection divergence and manual repair proposals. Takes no lock and
  // never writes, moves or deletes anything; never fails.
  GraphStoreIntegrityReport integrity_report();

 private:
  struct IdState;
  using IdMap = std::unordered_map<std::string, IdState>;
  // How much of one file the cached snapshot holds: files only grow, so the next read parses
  // only what lies past `parsed` while the file is the same one and its bytes there unchanged.
  template <class Run>
  struct CachedFileOf {
    std::string name;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t parsed = 0;      // bytes whose records are kept; 0 or just after a "\n"
    std::vector<Run> runs;         // the records of the lines before `parsed`
    Run tail;                      // of the unterminated piece after it, re-read each time
    std::string guard;             // the last bytes before `parsed`, to notice an in-place rewrite
  };
  template <class List>
  struct CacheOf {
    using Run = typename List::Run;
    std::mutex mutex;  // held through a refresh: concurrent readers would parse the same bytes
    std::optional<std::uint64_t> signature;
    std::shared_ptr<const List> records;
    std::vector<CachedFileOf<Run>> files;  // in the order of their records in `records`
  };
  using Cache = CacheOf<RecordList>;
  using CompactCache = CacheOf<graph_record::List>;
  template <class Form>
  std::shared_ptr<const typename Form::List> refresh_cache(bool edges, CacheOf<typename Form::List>& cache);

  struct PendingLine {
    std::size_t index;  // in the caller's batch
    std::string id;
    std::string line;   // compact JSON, no line feed
  };
  // Writes the lines whose ids are not stored yet, in order, in one write under the lock, and
  // sets the outcome of each pending line in `out`.
  // `written`, when given, gets 1 at the index of every line this call wrote.
  void append_records(bool edges, const std::string& startup_id, std::vector<PendingLine> lines,
                      BatchOutcome& out, std::vector<char>* written = nullptr);
  bool has_id(bool edges, const std::string& startup_id, const std::string& id, bool scan);
  // `keep_records` false: the report only (records parsed and checked, then dropped).
  GraphStoreReadReport read_impl(bool edges, bool want_report, bool keep_records = true);
  RecordsSnapshot read_cached(bool edges);
  locked_file::LockOptions lock_options(bool edges) const;

  std::filesystem::path root_;
  GraphStoreOptions options_;
  std::unique_ptr<guarded::Guarded<IdMap>> node_ids_;
  std::unique_ptr<guarded::Guarded<IdMap>> edge_ids_;
  Cache node_cache_;
  Cache edge_cache_;
  CompactCache compact_node_cache_;
  CompactCache compact_edge_cache_;
};

// Appends `record` as a node of `startup_id` under the id `base_id`, or, when a node with that
// id is stored already (by this or another process), under the first free of "{base_id}-2",
// "{base_id}-3", … Sets `record["node_id"]` to the id written and returns it. For ids made
// from a clock, where two records of one millisecond must not become one. Errors: append's,
// or "no free node id for {base_id}" after 1000 ids.
std::expected<std::string, std::string> append_with_fresh_id(GraphStore& store,
                                                             const std::string& startup_id,
                                                             nlohmann::json& record,
                                                             std::string_view base_id);

// Refuses a startup id that is not one safe file-name component: empty, ".", "..", a leading
// ".", "/", NUL or another control character, not UTF-8, or longer than 243 bytes (the lock
// file's name must fit in 255).
std::expected<void, std::string> check_startup_id(std::string_view startup_id);

// The checks `append` (`append_edge`) makes of a record of `startup_id`, without writing: the
// record's id, or the refusal `append` would return.
std::expected<std::string, std::string> check_node_for(const std::string& startup_id,
                                                       const nlohmann::json& record);
std::expected<std::string, std::string> check_edge_for(const std::string& startup_id,
                                                       const nlohmann::json& edge);

// The write lock of a graph file; `label` is "node JSONL" or "edge JSONL".
std::expected<GraphStoreWriteLock, std::string> acquire_graph_store_write_lock(
    const std::filesystem::path& target, std::string_view label);

// Whether a line of the file parses to an object whose `key` is the string `id` (validation is
// not applied). A missing, unreadable or non-UTF-8 file holds nothing.
bool jsonl_file_contains_id(const std::filesystem::path& path, std::string_view key,
                            std::string_view id);

// Flushes the folder holding `path`; failures are ignored.
void sync_parent_dir(const std::filesystem::path& path) noexcept;

// RFC 3339 UTC with whole seconds and the suffix Z, e.g. 2025-01-02T03:04:05Z.
std::string now_rfc3339();
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------------------------------------
// Git change capture: every commit of a granted folder becomes a "change" node of its startup.

struct CaptureOptions {
  std::string git = "git";
  // A hung git (a credential prompt, a stuck file system) would otherwise stall the worker.
  std::chrono::milliseconds git_timeout{120000};
};

// Runs `git -C folder args...` with the inherited environment unchanged and no stdin, and
// returns its stdout as UTF-8 (invalid sequences replaced). Exit status and stderr are ignored;
// a git that cannot be started or times out logs "git failed" and gives "".
std::string run_git(const std::string& folder, const std::vector<std::string>& args,
                    const CaptureOptions& options = {});

// The change node of a commit, stamped with the time of capture.
nlohmann::json change_node(std::string_view startup_id, std::string_view hash,
                           std::string_view committer_date, std::string_view subject,
                           std::string_view stat);

// One poll over every grant: the 200 newest non-merge commits of each granted folder that the
// store does not hold yet become change nodes, newest first. A startup whose grant is revoked
// (or replaced) while the poll runs gets no further node from it. Never fails.
void poll_once(paths::PathAllowlist& allowlist, GraphStore& store,
               const CaptureOptions& options = {});

// The poll repeated every 60 s on the runtime's timer, the first at once. Both objects must
// outlive the runtime's timers.
void spawn_worker(runtime::Runtime& runtime, paths::PathAllowlist& allowlist, GraphStore& store,
                  CaptureOptions options = {});

// The on-demand poll; returns when it has finished.
void capture_now(paths::PathAllowlist& allowlist, GraphStore& store,
                 const CaptureOptions& options = {});

}  // namespace capture
