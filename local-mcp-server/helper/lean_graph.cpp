/*
 * Keeps a search index over the graph's node files and, for each row, the offset and length of its
 * line, so that records are read back from disk when an answer needs them. refresh compares the
 * directory's signature, then either indexes appended bytes (read_grown) or starts over
 * (full_read), after which after_nodes brings the work-item state and the supersession marks into
 * step. A row number means the same line in offsets_, lengths_, own_invalid_, index_ and
 * WorkState::slot, so these must grow together. query ranks rows from the index and the work
 * state, then fetches the winners with load, which throws Stale when a line no longer matches the
 * index. A refresh must have succeeded before query, which dereferences the work state.
 */
#include "lean_graph.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "graph/graph_line_fast.hpp"
#include "graph/memory_internal.hpp"
#include "graph/work_item_rules.hpp"
#include "support/hashing.hpp"
#include "support/side_by_side.hpp"
#include "support/text.hpp"

namespace lean_graph {

namespace fs = std::filesystem;
using nlohmann::json;
using graph_record::Value;
using graph_search::str_of;

namespace {

// Lines are indexed this many bytes at a time: the stretch's text and records are the only
// copies of the file held at once (a longer line takes a longer stretch).
constexpr std::size_t kStretch = 64u << 20;
// Bytes kept from before where a file was read to, to notice it rewritten in place.
constexpr std::size_t kGuardBytes = 64;
// A text query's arrays kept for the next one: the masks of this many terms, the matches'
// arrays while they hold at most this many.
constexpr std::size_t kKeptMasks = 4;
constexpr std::size_t kKeptMatches = 1u << 18;
// Records read back at a time when a whole kind of node is wanted.
constexpr std::size_t kLoadBatch = 4096;

// Uses pread, which leaves the descriptor's own position alone, and goes on after short reads and
// interrupted calls. At the end of the file or on an error, `out` is cut to what arrived and the
// result is false: asking for 100 bytes where 60 are left gives 60 bytes and false.
bool read_at(int fd, std::uint64_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return got == n;
}

// Presents a stretch's records at the positions they take in the whole list, for the index.
struct Stretch {
  const graph_record::List* list;
  // The row number of the list's first record. With `from` 1000 and 50 records, size() is 1050 and
  // position 1003 gives record 3. A position below `from` must not be asked for, as the
  // subtraction would wrap.
  std::size_t from;
  std::size_t size() const { return from + list->size(); }
  Value operator[](std::size_t i) const { return (*list)[i - from]; }
};

graph_record::List list_of_blocks(graph_record::Blocks blocks) {
  graph_record::List out;
  for (auto& b : blocks) out.append_run(std::move(b));
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// One node file and how far it has been taken in. The descriptor stays open because load reads
// lines through it later. The struct does not close it: the destructor and full_read do, so a
// copied File is only another holder of the same number.
struct LeanGraph::File {
  std::string name;
  fs::path path;
  int fd = -1;
  std::uint64_t dev = 0, ino = 0;
  std::uint64_t size = 0;       // at the last read
  std::uint64_t parsed = 0;     // bytes of complete lines indexed (0 or just after a "\n")
  // When this is not 0, an unfinished line already has a row. read_grown then refuses to extend
  // the file, because the finished line would have to replace that row rather than follow it.
  std::size_t tail_rows = 0;    // rows of the unterminated piece after `parsed`
  std::string guard;            // the bytes just before `parsed`
  bool skipped = false;         // not UTF-8: no rows, as the store reads it
};

// Work items' derived status and latest activity, as graph_query's own state gives them. Only
// what the rule reads is kept of each work item and each linked activity node.
struct LeanGraph::WorkState {
  using Link = work_item_rules::ActivityLink;
  // Links looked up by id hash: by_owner from the work item's end, by_target from the activity
  // node's end. Both are searched with equal_range and so must stay in hash order.
  std::vector<Link> by_owner, by_target;
  // The link targets under which `acts` was gathered. build_work_state compares them with the new
  // ones to learn which activity nodes still have to be read back.
  std::unordered_set<std::uint64_t> target_hashes;
  using Fact = LeanGraph::Fact;  // its record: the members the rule reads
  // item_at, act_at and Entry::latest refer to facts by their position here, so once those are
  // filled these lists may only be appended to.
  std::vector<Fact> items, acts;  // in row order
  // (id hash, fact), sorted.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> item_at, act_at;
  // The blocks that hold the facts' records. They are shared, so a state built anew can take over
  // old facts without copying their records.
  std::vector<std::shared_ptr<const graph_record::Block>> held;
  struct Entry {
    std::string status;
    std::uint32_t code = 0;  // of the lower-cased status, into `statuses`
    std::uint32_t count = 0;
    std::int32_t latest = -1;  // act fact, or none
  };
  std::vector<std::int32_t> slot;  // per row: its entry, or -1
  std::vector<Entry> entries;
  std::vector<std::string> statuses;
  std::unordered_map<std::string, std::uint32_t> codes;

  // Gives each distinct status the next free number: the first gets 0, the second 1. Numbers are
  // not taken back, so a code held in an Entry stays valid even when no item has that status any
  // longer. The caller must lower-case the text first.
  std::uint32_t code_of(const std::string& lower) {
    const auto [it, added] = codes.try_emplace(lower, static_cast<std::uint32_t>(statuses.size()));
    if (added) statuses.push_back(lower);
    return it->second;
  }
};

namespace {

// Compares the hash alone, so the 0 in the probe has no effect. The range can hold several facts,
// from rows that repeat an id or from ids whose hashes collide; settle tells the latter apart by
// comparing ids.
template <class Pairs>
auto equal_hash(const Pairs& v, std::uint64_t h) {
  return std::equal_range(v.begin(), v.end(), std::pair<std::uint64_t, std::uint32_t>{h, 0},
                          [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

LeanGraph::LeanGraph(capture::GraphStore& store)
    : store_(store), root_(store.root()), index_(std::make_shared<graph_search::SearchIndex>()) {}

LeanGraph::~LeanGraph() {
  for (auto& f : files_)
    if (f.fd >= 0) ::close(f.fd);
}

std::size_t LeanGraph::size() const { return offsets_.size(); }

// A row is out when its own record carries a non-empty invalid_at or when a supersession mark
// names it. The binary search relies on mark_superseded leaving marked_ sorted.
bool LeanGraph::active(std::size_t row) const {
  return !own_invalid_[row] && !std::binary_search(marked_.begin(), marked_.end(), row);
}

namespace {

// These two lists bound what a fact's record can answer. If the status rule, the ordering or an id
// comparison comes to need another member, its key has to be added here, or it will look absent.
constexpr const char* kItemKeys[] = {"node_id", "status"};
constexpr const char* kActKeys[] = {"artifact_type", "created_at", "node_id", "node_type",
                                    "work_item_status_after"};

// A member the record lacks is left out rather than set to null, so the rule sees the same absence
// as in the full record.
template <std::size_t N>
json reduced(Value r, const char* const (&keys)[N]) {
  json out = json::object();
  for (const char* k : keys)
    if (const auto m = r.find(k)) out[k] = m->to_json();
  return out;
}

// The cores this process may run on, at most four.
std::size_t parse_parts() {
  // Worked out once per process, so a later change of affinity is not noticed. Sixteen allowed
  // cores give 4, and a failed call gives 1.
  static const std::size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::size_t{1};
    return static_cast<std::size_t>(std::clamp(CPU_COUNT(&set), 1, 4));
  }();
  return cores;
}

// The valid node lines of one piece of a stretch, as the store's read validates them.
struct Parsed {
  graph_record::Blocks blocks;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> lengths;
  std::vector<char> invalid;
  std::vector<std::string> gone;
  // What the work-item state reads of work items and of the activity nodes an edge names,
  // taken while the records are at hand: (index in the piece, record).
  graph_record::Blocks fact_blocks;
  std::vector<std::pair<std::uint32_t, Value>> items, acts;
};

// Runs for several pieces at once, so it writes to its own `out` alone and just reads `targets`.
// `base` is the file offset of the piece's first byte. `readable` counts the bytes from there to
// the end of the whole chunk, later pieces included, which is why the room behind a line is
// reckoned from it and not from text.size().
void parse_piece(std::string_view text, std::uint64_t base, std::size_t readable,
                 const std::unordered_set<std::uint64_t>& targets, Parsed& out) {
  graph_record::BlockBuilder b, facts;
  b.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto line = graph_index::next_line(text, pos);
    auto v = b.add_line(line.text, readable - line.end);
    if (!v) continue;
    // add_line has already put the record into the builder, so one that is not a valid node must
    // be taken out again. Otherwise the records would no longer pair up with offsets and lengths.
    if (!graph_record::check_node(*v)) {
      b.drop_last();
      continue;
    }
    out.offsets.push_back(base + start);
    out.lengths.push_back(static_cast<std::uint32_t>(line.text.size()));
    // An invalid_at that is absent, null or an empty string leaves the node valid.
    const Value at = (*v)["invalid_at"];
    const bool invalid = at.is_string() && !at.str().empty();
    out.invalid.push_back(invalid ? 1 : 0);
    if (invalid) out.gone.emplace_back(str_of(*v, "node_id"));
    const auto here = static_cast<std::uint32_t>(out.offsets.size() - 1);
    const std::string_view type = str_of(*v, "node_type");
    // Facts go into a builder of their own, so the few members kept do not hold on to the blocks
    // of full records.
    if (type == "work_item") out.items.emplace_back(here, facts.add(reduced(*v, kItemKeys)));
    // The same type and hash test as in grow_work_state, which accepts captured facts only if
    // their rows equal its own list. The two tests must change together, or the captured facts
    // would be turned down and read back from disk.
    if (work_item_rules::is_activity_type(type) && targets.contains(hashing::fnv1a64(str_of(*v, "node_id"))))
      out.acts.emplace_back(here, facts.add(reduced(*v, kActKeys)));
  }
  out.blocks = b.finish();
  out.fact_blocks = facts.finish();
}

}  // namespace

// Parses the pieces in parallel but joins them one after another in text order, so the row numbers
// do not depend on how many pieces there were.
void LeanGraph::add_chunk(File&, std::uint64_t base, std::string_view text) {
  if (text.empty()) return;
  // Pieces cut just after a line feed, parsed side by side; each line stands alone.
  constexpr std::size_t kPieceBytes = 4u << 20;
  // A piece gets at least 4 MiB: 6 MiB of text stays in one part, 10 MiB makes two, and a full 64
  // MiB stretch is split into as many parts as there are usable cores.
  const std::size_t parts = std::max<std::size_t>(1, std::min(parse_parts(), text.size() / kPieceBytes));
  std::vector<std::size_t> cuts{0};
  for (std::size_t k = 1; k < parts; ++k) {
    // Searching from the last cut onward keeps the cuts in order when one long line spans several
    // shares. If the line feed found is the text's last byte, the final piece is empty and yields
    // no rows.
    const std::size_t nl = text.find('\n', std::max(cuts.back(), text.size() * k / parts));
    if (nl == std::string_view::npos) break;
    cuts.push_back(nl + 1);
  }
  cuts.push_back(text.size());
  std::vector<Parsed> pieces(cuts.size() - 1);
  side_by_side::run(pieces.size(), [&](std::size_t k) {
    parse_piece(text.substr(cuts[k], cuts[k + 1] - cuts[k]), base + cuts[k], text.size() - cuts[k], targets_,
                pieces[k]);
  });
  const std::size_t first = offsets_.size();
  graph_record::List records;
  for (auto& p : pieces) {
    // Must be read before offsets_ grows, as it turns an index in the piece into a row. With 500
    // rows present and 200 in the first piece, index 3 of the second piece becomes row 703.
    const auto at = static_cast<std::uint32_t>(offsets_.size());
    for (const auto& [i, v] : p.items) captured_items_.push_back({at + i, v});
    for (const auto& [i, v] : p.acts) captured_acts_.push_back({at + i, v});
    for (auto& block : p.fact_blocks) captured_held_.push_back(std::move(block));
    offsets_.insert(offsets_.end(), p.offsets.begin(), p.offsets.end());
    lengths_.insert(lengths_.end(), p.lengths.begin(), p.lengths.end());
    own_invalid_.insert(own_invalid_.end(), p.invalid.begin(), p.invalid.end());
    for (auto& id : p.gone) own_gone_.insert(std::move(id));
    for (auto& block : p.blocks) records.append_run(std::move(block));
  }
  pieces.clear();
  // Brings the index up to the length of the row arrays. With no records the arrays gained nothing
  // either, so skipping the call keeps them level.
  if (!records.empty()) index_->append(Stretch{&records, first});
}

// Takes in the bytes from `from` up to `end`; `from` has to be the start of a line. On text that
// is not UTF-8 it returns false, though rows of earlier stretches may already be in the arrays, so
// both callers answer a false with a rebuild.
bool LeanGraph::index_file(File& f, std::uint64_t from, std::uint64_t end) {
  std::string buf;
  std::uint64_t pos = from;
  while (pos < end) {
    std::string_view text;
    bool at_end = false;
    // Doubles the read until it holds a line feed: a 100 MiB line is missed at 64 MiB and fits at
    // 128 MiB. The cut-off line after the last line feed is dropped here and read from its start
    // in the next round.
    for (std::size_t want = kStretch;; want *= 2) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, end - pos));
      read_at(f.fd, pos, n, buf);
      // A short read counts as the end too, which covers a file that shrank after its size was
      // taken.
      at_end = buf.size() < n || pos + n >= end;
      text = buf;
      if (at_end) break;
      if (const auto nl = text.rfind('\n'); nl != std::string_view::npos) {
        text = text.substr(0, nl + 1);
        break;
      }
    }
    // The text ends at a line feed or at the end of the range, so moving from one stretch to the
    // next cannot split a multi-byte character.
    if (!text::is_valid_utf8(text)) return false;
    if (!at_end) {
      add_chunk(f, pos, text);
      pos += text.size();
      f.parsed = pos;
      continue;
    }
    // The complete lines and the unterminated rest apart, as the store reads them.
    const auto nl = text.rfind('\n');
    // For "a\nb" this is 2: "a\n" is complete and "b" is the rest. The rest gets a row if it
    // already reads as a valid node, but `parsed` stops before it, so a rest that gave no row is
    // read again once more bytes follow.
    const std::size_t whole = nl == std::string_view::npos ? 0 : nl + 1;
    add_chunk(f, pos, text.substr(0, whole));
    const std::size_t before = size();
    add_chunk(f, pos + whole, text.substr(whole));
    f.tail_rows = size() - before;
    f.parsed = pos + whole;
    pos += text.size();
    break;
  }
  // What was really read, which can be less than `end`. read_grown compares later sizes with this.
  f.size = pos;
  // With `parsed` at 5000 the guard is bytes 4936 to 4999; with `parsed` at 10 it is the first 10
  // bytes.
  const std::size_t g = static_cast<std::size_t>(std::min<std::uint64_t>(kGuardBytes, f.parsed));
  read_at(f.fd, f.parsed - g, g, f.guard);
  return true;
}

namespace {

struct Listed {
  std::vector<fs::path> paths;
  bool ok = false;
};

// Paths keep the order the directory iterator gives, and rows are numbered in that order. `ok` is
// false when the directory cannot be opened: read_grown then gives up, while full_read goes on
// with no files.
Listed list_dir(const fs::path& dir) {
  Listed out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (capture::is_startup_graph_file(it->path())) out.paths.push_back(it->path());
  }
  out.ok = true;
  return out;
}

}  // namespace

// Returns false after adding to `skip` a file found not to be UTF-8. Rows from its earlier
// stretches may be in the arrays by then, so the caller starts over with the file left out. A
// skipped file is not indexed again, so each false return adds a new name and the caller's loop
// comes to an end.
bool LeanGraph::full_read(std::unordered_set<std::string>& skip) {
  for (auto& f : files_)
    if (f.fd >= 0) ::close(f.fd);
  files_.clear();
  file_first_.clear();
  // Fresh arrays: a rebuild must not keep the old ones' pages.
  std::vector<std::uint64_t>().swap(offsets_);
  std::vector<std::uint32_t>().swap(lengths_);
  std::vector<char>().swap(own_invalid_);
  own_gone_.clear();
  clear_captured();
  index_ = std::make_shared<graph_search::SearchIndex>();
  for (const auto& p : list_dir(root_).paths) {
    File f;
    f.name = p.filename().native();
    f.path = p;
    f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) continue;
    struct stat sb {};
    // Asked of the open descriptor rather than the path, so identity and size belong to the file
    // that will be read even if the path is replaced meanwhile.
    if (::fstat(f.fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
      ::close(f.fd);
      continue;
    }
    f.dev = static_cast<std::uint64_t>(sb.st_dev);
    f.ino = static_cast<std::uint64_t>(sb.st_ino);
    f.size = static_cast<std::uint64_t>(sb.st_size);
    // Recorded before indexing, so it is the row the file's first node would take. A file that
    // yields no rows shares this number with the one after it.
    file_first_.push_back(static_cast<std::uint32_t>(size()));
    // Not UTF-8: the store leaves the whole file out, and it stays so while it only grows.
    f.skipped = skip.contains(f.name);
    files_.push_back(std::move(f));
    if (files_.back().skipped) continue;
    if (!index_file(files_.back(), 0, static_cast<std::uint64_t>(sb.st_size))) {
      skip.insert(files_.back().name);
      return false;
    }
  }
  return true;
}

// Takes in appended data without a rebuild. The first loop checks the listed files before any row
// is added; a false from the second can leave rows half added, which is acceptable because update
// then runs full_read and discards them.
bool LeanGraph::read_grown() {
  const Listed listed = list_dir(root_);
  if (!listed.ok || listed.paths.size() < files_.size()) return false;
  // Files ahead of the last one holding rows must be as they were; it and the files after it
  // (none holding rows) may have grown, and new files may follow.
  std::size_t last = 0;
  // With first rows {0, 5, 5} and 8 rows, file 0 holds rows 0 to 4, file 1 none and file 2 rows 5
  // to 7, so `last` is 2. Growth in file 0 would put its new rows behind file 2's, outside the
  // range file_first_ gives it.
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (file_first_[i] < (i + 1 < files_.size() ? file_first_[i + 1] : size())) last = i;
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < listed.paths.size(); ++i) {
    struct stat sb {};
    if (::stat(listed.paths[i].c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) return false;
    const auto now = static_cast<std::uint64_t>(sb.st_size);
    sizes.push_back(now);
    if (i >= files_.size()) continue;
    const File& old = files_[i];
    // Device and inode tell a file replaced under the same name from one that was appended to.
    // They also confirm that the descriptor held open is still the listed file.
    if (old.name != listed.paths[i].filename().native() || old.dev != static_cast<std::uint64_t>(sb.st_dev) ||
        old.ino != static_cast<std::uint64_t>(sb.st_ino) || now < old.size)
      return false;
    if (old.skipped) continue;
    if (now != old.size && (i < last || old.tail_rows != 0)) return false;
    std::string guard;
    // Checked even when the size is unchanged, since a rewrite of equal length would pass the
    // tests above. An empty guard, from a file with no complete line yet, passes.
    if (!read_at(old.fd, old.parsed - old.guard.size(), old.guard.size(), guard) || guard != old.guard) return false;
  }
  for (std::size_t i = 0; i < listed.paths.size(); ++i) {
    if (i < files_.size()) {
      File& f = files_[i];
      // Starts at `parsed`, not at the old size, so an unfinished line that gave no row is read
      // whole.
      if (!f.skipped && sizes[i] != f.size && !index_file(f, f.parsed, sizes[i])) return false;
      continue;
    }
    File f;
    f.path = listed.paths[i];
    f.name = f.path.filename().native();
    f.fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return false;
    struct stat sb {};
    if (::fstat(f.fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
      ::close(f.fd);
      return false;
    }
    f.dev = static_cast<std::uint64_t>(sb.st_dev);
    f.ino = static_cast<std::uint64_t>(sb.st_ino);
    file_first_.push_back(static_cast<std::uint32_t>(size()));
    files_.push_back(std::move(f));
    if (!index_file(files_.back(), 0, static_cast<std::uint64_t>(sb.st_size))) return false;
  }
  return true;
}

void LeanGraph::refresh(bool force) {
  try {
    update(force);
  } catch (...) {
    // Half taken in (a line read back changed under it): the next refresh reads afresh.
    built_ = false;
    // With no state, the next update treats the edges as changed and takes the link targets
    // afresh. Until that refresh succeeds, query must not be called.
    work_.reset();
    throw;
  }
}

void LeanGraph::update(bool force) {
  // Taken before the files are read: a write that lands during the read leaves the stored
  // signature older than the folder, so the next refresh looks again.
  const auto sig = capture::GraphStore::dir_sig(root_);
  auto edges = store_.edge_records();
  const bool edges_changed = !work_ || edges != edges_;
  edges_ = std::move(edges);
  if (!force && built_ && sig && sig == signature_) {
    // The node files are as they were, so the rows stay. Passing size() as the first new row tells
    // build_work_state that it may keep its facts. targets_ has to be set first, since the new
    // state copies it.
    if (edges_changed) {
      ++reads_;
      targets_ = link_targets(*edges_);
      clear_captured();
      after_nodes(size(), true);
    }
    return;
  }
  ++reads_;
  const std::size_t from = size();
  // Must come before any reading, because parse_piece tests node ids against targets_ to decide
  // which activity facts to capture.
  if (edges_changed || !work_) targets_ = link_targets(*edges_);
  clear_captured();
  const bool grown = !force && built_ && sig && read_grown();
  if (!grown) {
    std::unordered_set<std::string> skip;
    while (!full_read(skip)) {
    }
    ++full_reads_;
  }
  signature_ = sig;
  built_ = true;
  after_nodes(grown ? from : 0, edges_changed || !grown);
}

// Gives one record for each entry of `rows`, in the same order, repeats included. A line must
// still parse, pass the node check and hash to the id the index holds for the row; otherwise Stale
// is thrown rather than a wrong record returned.
graph_record::List LeanGraph::load(const std::vector<std::uint32_t>& rows) {
  graph_record::BlockBuilder b;
  std::string buf;
  for (const auto r : rows) {
    // Finds the last file whose first row is not above `r`. With first rows {0, 5, 5}, row 4 gives
    // file 0 and row 5 gives file 2, passing over file 1, which has no rows.
    const auto at = std::upper_bound(file_first_.begin(), file_first_.end(), r) - file_first_.begin() - 1;
    if (at < 0 || r >= size()) throw Stale("no such row");
    const File& f = files_[static_cast<std::size_t>(at)];
    if (!read_at(f.fd, offsets_[r], lengths_[r], buf)) throw Stale("a graph file shrank");
    auto v = b.add_line(buf);
    if (!v || !graph_record::check_node(*v) ||
        hashing::fnv1a64(str_of(*v, "node_id")) != index_->id_hash(r))
      throw Stale("a graph file changed where it was read");
  }
  return list_of_blocks(b.finish());
}

// Turns the type names into column codes once, then compares codes row by row. A name the index
// does not know is ignored; if none is known, or the list is empty, the answer is no rows rather
// than all of them. Rows come out ascending.
std::vector<std::uint32_t> LeanGraph::rows_of_types(const std::vector<std::string>& types) const {
  const auto& column = index_->node_types();
  std::vector<char> wanted(column.code_count(), 0);
  bool any = false;
  for (const auto& t : types)
    if (const auto c = column.find(t)) wanted[*c] = any = true;
  std::vector<std::uint32_t> out;
  if (!any) return out;
  for (std::uint32_t i = 0; i < size(); ++i)
    if (wanted[column.code(i)]) out.push_back(i);
  return out;
}

// --- work items -------------------------------------------------------------------------------

namespace {

// Calls `f` in the order of `rows` while holding one batch of full records: 10000 rows load as
// 4096, 4096 and 1808. A record belongs to its batch, so `f` must copy what it wants to keep, as
// its callers do through `reduced`.
template <class F>
void in_batches(const std::vector<std::uint32_t>& rows, LeanGraph& g, F f) {
  for (std::size_t at = 0; at < rows.size(); at += kLoadBatch) {
    const std::vector<std::uint32_t> part(rows.begin() + static_cast<std::ptrdiff_t>(at),
                                          rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + kLoadBatch)));
    const auto records = g.load(part);
    for (std::size_t k = 0; k < part.size(); ++k) f(part[k], records[k]);
  }
}

}  // namespace

// Hashes of the ids that may be the activity end of a link: `to` for an outward kind, and `from`
// as well when the kind counts both ways. A collision merely captures a fact too many, since
// settle compares the ids themselves.
std::unordered_set<std::uint64_t> LeanGraph::link_targets(const graph_record::List& edges) {
  std::unordered_set<std::uint64_t> out;
  for (const Value e : edges) {
    const auto rule = work_item_rules::link_rule(str_of(e, "kind"));
    if (!rule.outward) continue;
    out.insert(hashing::fnv1a64(str_of(e, "to")));
    if (rule.both_ways) out.insert(hashing::fnv1a64(str_of(e, "from")));
  }
  return out;
}

void LeanGraph::clear_captured() {
  std::vector<WorkState::Fact>().swap(captured_items_);
  std::vector<WorkState::Fact>().swap(captured_acts_);
  captured_held_.clear();
}

// Builds a new state for the current edges. `kept_rows` is how many leading rows still mean the
// same lines as in the old state; it is 0 after a full read, when old row numbers are worthless.
void LeanGraph::build_work_state(std::size_t kept_rows) {
  auto w = std::make_unique<WorkState>();
  const auto& edges = *edges_;
  auto links = work_item_rules::activity_links(edges);
  w->by_owner = std::move(links.by_owner);
  w->by_target = std::move(links.by_target);
  w->target_hashes = targets_;
  // The rows read before keep their facts: only activity nodes that no edge linked before are
  // read back (an edge append at a million nodes would otherwise read back every linked line).
  std::size_t from = 0;
  // Old facts are reused only if the old state covered exactly the kept rows. In any other case
  // `from` stays 0 and facts are gathered for the whole graph.
  if (const auto old = std::move(work_); old && kept_rows > 0 && old->slot.size() == kept_rows) {
    w->items = old->items;
    w->held = old->held;
    for (const auto& f : old->acts)
      if (w->target_hashes.contains(index_->id_hash(f.row))) w->acts.push_back(f);
    const auto act_code = index_->node_types().codes_where(
        [](const std::string& type) { return work_item_rules::is_activity_type(type); });
    std::vector<std::uint32_t> missing;
    for (std::uint32_t i = 0; i < kept_rows; ++i) {
      const auto h = index_->id_hash(i);
      // Picks activity rows that are linked now and were not before. Those linked before already
      // came over from the old state, and those no longer linked were dropped in the loop above.
      if (act_code[index_->node_types().code(i)] && w->target_hashes.contains(h) && !old->target_hashes.contains(h))
        missing.push_back(i);
    }
    graph_record::BlockBuilder facts;
    in_batches(missing, *this, [&](std::uint32_t row, Value r) { w->acts.push_back({row, facts.add(reduced(r, kActKeys))}); });
    for (auto& block : facts.finish()) w->held.push_back(std::move(block));
    // Facts read back late were put at the end. Row order has to be restored because settle takes
    // a higher fact number to mean a later append.
    std::stable_sort(w->acts.begin(), w->acts.end(), [](const Fact& a, const Fact& b) { return a.row < b.row; });
    from = kept_rows;
  }
  work_ = std::move(w);
  work_->slot.assign(size(), -1);
  grow_work_state(from, true);
}

// Adds facts for the rows from `from` on, then derives statuses: for each item when `settle_all`
// is set, otherwise just for items the new rows touch. The second way holds only while the edges
// are those by_owner and by_target were built from, which after_nodes sees to.
void LeanGraph::grow_work_state(std::size_t from, bool settle_all) {
  WorkState& w = *work_;
  w.slot.resize(size(), -1);
  const auto act_code = index_->node_types().codes_where(
      [](const std::string& type) { return work_item_rules::is_activity_type(type); });
  std::vector<std::uint32_t> item_rows, act_rows;
  for (std::size_t i = from; i < size(); ++i) {
    const auto row = static_cast<std::uint32_t>(i);
    if (index_->is_work_item(i)) item_rows.push_back(row);
    if (act_code[index_->node_types().code(i)] && w.target_hashes.contains(index_->id_hash(i)))
      act_rows.push_back(row);
  }
  auto edge_end = [&](const WorkState::Link& l, bool owner) {
    // The owner sits at `from` on a forward link and at `to` on a reversed one; the activity node
    // is at the other end.
    return str_of((*edges_)[l.edge], l.reverse == owner ? "to" : "from");
  };
  const bool first = settle_all;
  std::vector<std::uint64_t> touched;
  const std::size_t acts_before = w.acts.size(), items_before = w.items.size();
  // The facts taken while the rows were read, when they were read under these edges; else
  // read back from the files.
  auto captured = [&](const std::vector<WorkState::Fact>& facts, const std::vector<std::uint32_t>& rows) {
    // The captured facts from this row on must match the wanted rows one for one. If, say, the
    // state starts from row 0 but just the newest rows were captured, the counts differ and the
    // facts are read back from the files.
    const auto start = std::lower_bound(facts.begin(), facts.end(), static_cast<std::uint32_t>(from),
                                        [](const WorkState::Fact& f, std::uint32_t r) { return f.row < r; });
    if (static_cast<std::size_t>(facts.end() - start) != rows.size()) return false;
    return std::equal(start, facts.end(), rows.begin(), [](const WorkState::Fact& f, std::uint32_t r) { return f.row == r; });
  };
  if (captured(captured_acts_, act_rows) && captured(captured_items_, item_rows)) {
    auto tail = [&](const std::vector<WorkState::Fact>& facts, std::vector<WorkState::Fact>& into) {
      for (const auto& f : facts)
        if (f.row >= from) into.push_back(f);
    };
    tail(captured_acts_, w.acts);
    tail(captured_items_, w.items);
    for (auto& block : captured_held_) w.held.push_back(block);
  } else {
    graph_record::BlockBuilder facts;
    in_batches(act_rows, *this, [&](std::uint32_t row, Value r) {
      w.acts.push_back({row, facts.add(reduced(r, kActKeys))});
    });
    in_batches(item_rows, *this, [&](std::uint32_t row, Value r) {
      w.items.push_back({row, facts.add(reduced(r, kItemKeys))});
    });
    for (auto& block : facts.finish()) w.held.push_back(std::move(block));
  }
  clear_captured();

  // A fresh state appends and sorts once at the end, while a growing one inserts each pair in
  // place. Either way, equal hashes stay in fact order.
  auto place = [first](auto& pairs, std::uint64_t h, std::uint32_t fact) {
    const std::pair<std::uint64_t, std::uint32_t> p{h, fact};
    if (first) pairs.push_back(p);
    else pairs.insert(std::upper_bound(pairs.begin(), pairs.end(), p), p);
  };
  // A state made afresh looks up every fact, the ones it kept included.
  const std::size_t acts_from = first ? 0 : acts_before, items_from = first ? 0 : items_before;
  for (std::size_t a = acts_from; a < w.acts.size(); ++a) {
    const auto h = index_->id_hash(w.acts[a].row);
    place(w.act_at, h, static_cast<std::uint32_t>(a));
    if (first) continue;
    // A new activity node can change the status of the items linked to it, so the owner of each
    // link naming it is noted. An owner that is no known work item does no harm: the lookup in
    // item_at finds nothing.
    const auto [lo, hi] = std::equal_range(w.by_target.begin(), w.by_target.end(), WorkState::Link{h, 0, false});
    for (auto l = lo; l != hi; ++l) touched.push_back(hashing::fnv1a64(edge_end(*l, true)));
  }
  for (std::size_t k = items_from; k < w.items.size(); ++k) {
    const auto h = index_->id_hash(w.items[k].row);
    place(w.item_at, h, static_cast<std::uint32_t>(k));
    if (!first) touched.push_back(h);
  }
  if (first) {
    auto by_hash = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(w.act_at.begin(), w.act_at.end(), by_hash);
    std::stable_sort(w.item_at.begin(), w.item_at.end(), by_hash);
  }

  // Derives one item's entry: its links by owner hash, the activity facts by target hash, then
  // status, count and latest activity from the facts found.
  auto settle = [&](std::uint32_t k) {
    const WorkState::Fact& item = w.items[k];
    const std::string_view id = str_of(item.rec, "node_id");
    std::vector<std::uint32_t> idx;
    const auto [lo, hi] = std::equal_range(w.by_owner.begin(), w.by_owner.end(),
                                           WorkState::Link{hashing::fnv1a64(id), 0, false});
    for (auto l = lo; l != hi; ++l) {
      // The hash only narrows the search. Without comparing ids, a collision would lend an item
      // another item's activity.
      if (edge_end(*l, true) != id) continue;
      const std::string_view target = edge_end(*l, false);
      const auto [alo, ahi] = equal_hash(w.act_at, hashing::fnv1a64(target));
      for (auto a = alo; a != ahi; ++a)
        if (str_of(w.acts[a->second].rec, "node_id") == target) idx.push_back(a->second);
    }
    // Newest-appended first, each node once, then latest created_at first (stable).
    std::sort(idx.begin(), idx.end(), std::greater<>());
    // Works on fact numbers: an activity node reached over two edges counts once, while two rows
    // with the same node_id are two facts and count twice.
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    // created_at is compared as text. If facts 3 and 8 share a time and fact 5 is later, the order
    // goes from 8, 5, 3 to 5, 8, 3, and 5 becomes the latest.
    if (idx.size() > 1)
      std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) {
        return str_of(w.acts[a].rec, "created_at") > str_of(w.acts[b].rec, "created_at");
      });
    std::vector<Value> activity;
    activity.reserve(idx.size());
    for (const auto a : idx) activity.push_back(w.acts[a].rec);
    WorkState::Entry e;
    e.status = work_item_rules::derived_work_item_status(item.rec, activity);
    e.code = w.code_of(text::ascii_lower(e.status));
    e.count = static_cast<std::uint32_t>(idx.size());
    e.latest = idx.empty() ? -1 : static_cast<std::int32_t>(idx.front());
    // An item settled before has its entry replaced in place, so the entry numbers held in `slot`
    // stay valid.
    if (const auto s = w.slot[item.row]; s >= 0) {
      w.entries[static_cast<std::size_t>(s)] = std::move(e);
    } else {
      w.slot[item.row] = static_cast<std::int32_t>(w.entries.size());
      w.entries.push_back(std::move(e));
    }
  };
  if (first) {
    w.entries.reserve(w.items.size());
    for (std::uint32_t k = 0; k < w.items.size(); ++k) settle(k);
    return;
  }
  // An item with several new activity nodes was noted several times; it need be settled just once.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const auto h : touched) {
    const auto [lo, hi] = equal_hash(w.item_at, h);
    for (auto it = lo; it != hi; ++it) settle(it->second);
  }
}

// Worked out afresh each time, starting from the ids whose own record is invalid, because a new
// node may be one that an older edge already names.
void LeanGraph::mark_superseded() {
  marked_.clear();
  gone_ = own_gone_;
  std::unordered_set<std::uint64_t> ends;
  for (const Value e : *edges_) {
    const auto from = e["from"], to = e["to"];
    // An edge takes part only if its kind is the string "supersedes" and both ends are strings.
    if (e["kind"].str() != "supersedes" || !e["kind"].is_string() || !from.is_string() || !to.is_string()) continue;
    ends.insert(hashing::fnv1a64(from.str()));
    ends.insert(hashing::fnv1a64(to.str()));
  }
  if (ends.empty()) return;
  // Only the nodes an edge may name take part in the marks.
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < size(); ++i)
    if (ends.contains(index_->id_hash(i))) rows.push_back(i);
  // A mark's row is a position in this list, not in the graph, hence the step through `rows`
  // below.
  const auto nodes = load(rows);
  for (const auto& m : memory::detail::supersession_marks(nodes, *edges_)) {
    marked_.push_back(rows[m.row]);
    gone_.insert(std::string(str_of(nodes[m.row], "node_id")));
  }
  // active() looks rows up here by binary search.
  std::sort(marked_.begin(), marked_.end());
}

// `from` is the first new row, with 0 standing for a rebuild. New edges can change old items, so
// they call for a new state; new rows alone just extend it, and with neither the state stays as it
// is.
void LeanGraph::after_nodes(std::size_t from, bool edges_changed) {
  if (edges_changed || from == 0 || !work_) build_work_state(from);
  else if (from < size()) grow_work_state(from, false);
  mark_superseded();
}

// --- the query ----------------------------------------------------------------------------------

std::vector<json> LeanGraph::query(const graph_commands::GraphQuery& q) {
  // Rows are not tested with active() here, so superseded and invalidated nodes can be among the
  // results.
  const auto& search = *index_;
  const WorkState& work = *work_;
  const std::optional<std::string> domain =
      q.domain ? std::optional(text::ascii_lower(*q.domain)) : std::nullopt;
  const auto terms = q.text ? graph_commands::query_terms(*q.text) : std::vector<std::string>{};
  // A missing limit becomes the default and a large one is capped. A limit of 0 is kept and gives
  // an empty answer.
  const auto limit = std::min(q.limit.value_or(graph_commands::kQueryDefaultLimit), graph_commands::kQueryMaxLimit);

  // A filter left as constructed lets rows through, so an absent condition costs no special case.
  // An empty list of types or provenances counts as absent.
  graph_search::CodeFilter by_startup, by_type, by_provenance, by_domain;
  if (q.startup_id) by_startup = graph_search::CodeFilter(search.startup_ids(), {*q.startup_id});
  if (q.node_types && !q.node_types->empty()) by_type = graph_search::CodeFilter(search.node_types(), *q.node_types);
  if (q.provenance && !q.provenance->empty()) by_provenance = graph_search::CodeFilter(search.provenances(), *q.provenance);
  if (domain) by_domain = graph_search::CodeFilter(search.domains(), {*domain});
  auto passes = [&](std::size_t i) {
    return by_startup.pass(search.startup_ids().code(i)) && by_type.pass(search.node_types().code(i)) &&
           by_provenance.pass(search.provenances().code(i)) && by_domain.pass(search.domains().code(i));
  };

  std::vector<std::uint32_t> ranked;
  if (terms.empty()) {
    for (const auto i : search.newest_first()) {
      if (ranked.size() >= limit) break;
      if (passes(i)) ranked.push_back(i);
    }
  } else {
    std::vector<std::string> distinct;
    std::vector<std::size_t> term_slot;
    for (const auto& t : terms) {
      auto it = std::find(distinct.begin(), distinct.end(), t);
      // A repeated term is searched once but scored each time: terms {api, api, db} give
      // `distinct` {api, db} and slots {0, 0, 1}.
      term_slot.push_back(static_cast<std::size_t>(it - distinct.begin()));
      if (it == distinct.end()) distinct.push_back(t);
    }
    // The scratch arrays belong to the object, so two queries must not run on it at the same time.
    auto& masks = scratch_masks_;
    search.find_all(distinct, masks);
    const bool filtered = q.startup_id || (q.node_types && !q.node_types->empty()) ||
                          (q.provenance && !q.provenance->empty()) || domain;
    const auto n = static_cast<std::uint32_t>(search.size());
    auto& kept = scratch_kept_;
    kept.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      bool any = false;
      for (const auto& m : masks) any |= m[i] != 0;
      if (any && (!filtered || passes(i))) kept.push_back(i);
    }
    // Tests each term against each distinct derived status once, so that scoring a match needs
    // just a lookup by code.
    std::vector<std::vector<char>> status_holds(terms.size(), std::vector<char>(work.statuses.size()));
    for (std::size_t t = 0; t < terms.size(); ++t)
      for (std::size_t c = 0; c < work.statuses.size(); ++c) status_holds[t][c] = contains(work.statuses[c], terms[t]);
    // Score first, then the rank (equal times by position): one packed key a match.
    auto& keys = scratch_keys_;
    keys.clear();
    for (const auto i : kept) {
      const auto slot = work.slot[i];
      std::uint64_t score = 0;
      bool all = true;
      for (std::size_t t = 0; t < terms.size(); ++t) {
        const auto m = masks[term_slot[t]][i];
        score += graph_search::field_points(m);
        // For a work item, a hit in the stored status does not count as text, because the answer
        // shows the derived status; that one is tested instead. Other rows count any hit.
        const bool in_text = slot < 0 ? m != 0
                                      : (m & ~graph_search::kInStatus) != 0 ||
                                            status_holds[t][work.entries[static_cast<std::size_t>(slot)].code];
        // Each term found in the text adds 4 to its field points, and finding all terms adds 10
        // more. With field points 3 and 2 and both terms found, the score is 3 + 4 + 2 + 4 + 10 =
        // 23.
        if (in_text) score += 4;
        else all = false;
      }
      if (all) score += 10;
      const auto s32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(score, UINT32_MAX));
      // The score is subtracted so that ascending order puts the highest first. Score 23 at rank 7
      // gives 4294967272 in the upper half and 7 in the lower; the cast below keeps the lower
      // half, which newest_first turns back into a row.
      keys.push_back((std::uint64_t{UINT32_MAX - s32} << 32) | search.rank(i));
    }
    const auto take = std::min<std::size_t>(keys.size(), limit);
    const auto cut = keys.begin() + static_cast<std::ptrdiff_t>(take);
    std::partial_sort(keys.begin(), cut, keys.end());
    for (auto k = keys.begin(); k != cut; ++k) ranked.push_back(search.newest_first()[static_cast<std::uint32_t>(*k)]);
  }
  if (ranked.size() > limit) ranked.resize(limit);
  // Kept for the next query (a fresh mapping is a page fault a page), but not the arrays of a
  // query that matched most of the graph, nor the masks of many terms.
  if (scratch_masks_.size() > kKeptMasks) scratch_masks_.resize(kKeptMasks);
  if (scratch_keys_.capacity() > kKeptMatches) {
    std::vector<std::uint64_t>().swap(scratch_keys_);
    std::vector<std::uint32_t>().swap(scratch_kept_);
  }

  // The answered records and, for work items, their latest activity, read back in one go.
  std::vector<std::uint32_t> rows = ranked;
  for (const auto i : ranked)
    if (const auto slot = work.slot[i]; slot >= 0)
      if (const auto latest = work.entries[static_cast<std::size_t>(slot)].latest; latest >= 0)
        rows.push_back(work.acts[static_cast<std::size_t>(latest)].row);
  const auto records = load(rows);
  std::vector<json> out;
  out.reserve(ranked.size());
  // Walks the activity records that follow the ranked ones. With 3 ranked rows of which the first
  // and third have activity, these are records 3 and 4. The tests that skip a row here must match
  // those that pushed it above, or items would get each other's activity.
  std::size_t extra = ranked.size();
  for (std::size_t k = 0; k < ranked.size(); ++k) {
    out.push_back(records[k].to_json());
    const auto slot = work.slot[ranked[k]];
    if (slot < 0) continue;
    const auto& e = work.entries[static_cast<std::size_t>(slot)];
    json& item = out.back();
    // Replaces the stored status with the derived one. An item without activity still gets a count
    // of 0 but has no last_action members set.
    item["status"] = e.status;
    item["activity_count"] = static_cast<std::size_t>(e.count);
    if (e.latest < 0) continue;
    const Value latest = records[extra++];
    item["last_action_at"] = std::string(str_of(latest, "created_at"));
    item["last_action_title"] = std::string(str_of(latest, "title"));
    if (const auto kind = latest["action_kind"]; kind.is_string()) item["last_action_kind"] = std::string(kind.str());
  }
  return out;
}

}  // namespace lean_graph
