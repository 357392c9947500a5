#include "graph/capture.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "support/hashing.hpp"
#include "support/logging.hpp"
#include "support/env_support.hpp"
#include "support/huge_pages.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/side_by_side.hpp"
#include "support/text.hpp"

namespace capture {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kTarget = "graphstore";
constexpr std::size_t kMaxStartupIdBytes = 243;  // "." + id + ".jsonl.lock" <= 255

std::string display(const fs::path& p) { return text::utf8_lossy(p.native()); }


// Reads a whole file; the error is the system's description.
std::expected<std::string, std::string> read_bytes(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(paths::os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(paths::os_error(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(paths::os_error(EISDIR));
  }
  std::string out;
  out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 65536);  // the file grew meanwhile
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(paths::os_error(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::expected<std::string, std::string> read_utf8(const fs::path& p) {
  auto bytes = read_bytes(p);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

const std::string* string_member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string quoted(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Per startup: which ids the file's lines carry, without holding the ids. Each complete line
// read so far that seems to carry an id is one 64-bit word: 24 bits of the id's hash above the
// line's offset. A look-up reads and parses only the lines whose word has the id's hash bits,
// and the file decides: a line counts only if it really is a JSON object with that id. At a
// million lines that is 8 MB where two sets of strings took over 200 MB. The words are kept
// current by reading only the bytes appended since `scanned` (by this or any other process),
// so a duplicate test never re-reads the whole file.
//
// The known-stored ids of the store's rule are the valid lines read when the entry was made
// (those before `valid_upto`), plus the ids this process appended or found by scanning.
struct GraphStore::IdState {
  std::vector<std::uint64_t> sorted;  // words in ascending order
  std::vector<std::uint64_t> recent;  // words of lines read since the last sort
  std::uint64_t scanned = 0;          // bytes read into the words; always just after a "\n"
  std::uint64_t valid_upto = 0;       // lines before it were read when the entry was made
  std::unordered_set<std::string> known;  // appended ids, scan hits, the unterminated piece's
  std::unordered_set<std::string> far;    // ids of lines past what a word's offset can hold
  dev_t dev = 0;
  ino_t ino = 0;
};

std::expected<void, std::string> check_startup_id(std::string_view id) {
  auto refuse = [&](std::string_view why) -> std::expected<void, std::string> {
    return std::unexpected(
        fmt::format("GraphStore refuses startup id {}: {}", quoted(id), why));
  };
  if (id.empty()) return refuse("it is empty");
  if (id.size() > kMaxStartupIdBytes)
    return refuse(fmt::format("it is longer than {} bytes", kMaxStartupIdBytes));
  if (id.front() == '.') return refuse("it must not begin with \".\"");
  if (!text::is_valid_utf8(id)) return refuse("it is not UTF-8");
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '/') return refuse("it must not contain \"/\"");
    if (b < 0x20 || b == 0x7F) return refuse("it must not contain control characters");
  }
  return {};
}

std::expected<GraphStoreWriteLock, std::string> acquire_graph_store_write_lock(
    const fs::path& target, std::string_view label) {
  locked_file::LockOptions o;
  o.subject = fmt::format("GraphStore {}", label);
  return locked_file::acquire(target, o);
}

bool jsonl_file_contains_id(const fs::path& path, std::string_view key, std::string_view id) {
  const auto text = read_utf8(path);
  if (!text) return false;
  for (const auto line : graph_index::split_lines(*text)) {
    const auto v = graph_index::parse_jsonl_value(line);
    if (!v) continue;
    if (const std::string* s = string_member(*v, key); s && *s == id) return true;
  }
  return false;
}

void sync_parent_dir(const fs::path& path) noexcept { locked_file::sync_parent_dir(path); }

GraphStore::GraphStore() : GraphStore(GraphStoreOptions{}) {}

GraphStore::GraphStore(GraphStoreOptions options)
    : root_(options.root ? *options.root : paths::app_dir() / "graph"),
      options_(std::move(options)),
      node_ids_(std::make_unique<guarded::Guarded<IdMap>>()),
      edge_ids_(std::make_unique<guarded::Guarded<IdMap>>()) {
  std::error_code ec;
  fs::create_directories(root_ / "edges", ec);
}

GraphStore::~GraphStore() = default;

fs::path GraphStore::node_file_for(std::string_view startup_id) const {
  return root_ / (std::string(startup_id) + ".jsonl");
}

fs::path GraphStore::edge_file_for(std::string_view startup_id) const {
  return root_ / "edges" / (std::string(startup_id) + ".jsonl");
}

locked_file::LockOptions GraphStore::lock_options(bool edges) const {
  locked_file::LockOptions o;
  o.subject = edges ? "GraphStore edge JSONL" : "GraphStore node JSONL";
  o.wait = options_.lock_wait;
  o.retry = options_.lock_retry;
  o.stale_after = options_.lock_stale_after;
  o.clock = options_.clock;
  o.pid_alive = options_.pid_alive;
  return o;
}

namespace {

struct LineScan {
  bool edges;
  std::optional<std::string_view> startup;
};

constexpr unsigned kOffsetBits = 40;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;

std::uint64_t hash_bits(std::string_view id) {
  std::uint64_t h = hashing::fnv1a64(id);
  h ^= h >> 31;
  h *= 0x9E3779B97F4A7C15ull;
  return h >> kOffsetBits << kOffsetBits;  // the top 24 bits
}

// The id of a compact line without parsing it: the line holds `"<key>"` exactly once, right
// before `:"`, and the value has no escapes. Anything else is parsed.
std::optional<std::string_view> quick_id(std::string_view line, std::string_view quoted_key) {
  const std::size_t at = line.find(quoted_key);
  if (at == std::string_view::npos) return std::nullopt;
  if (line.find(quoted_key, at + 1) != std::string_view::npos) return std::nullopt;
  std::size_t v = at + quoted_key.size();
  if (line.compare(v, 2, ":\"") != 0) return std::nullopt;
  v += 2;
  const std::size_t end = line.find_first_of("\"\\", v);
  if (end == std::string_view::npos || line[end] != '"') return std::nullopt;
  return line.substr(v, end - v);
}

// Calls on_id(id) with the id a line seems to carry: the quick read, else the parsed line's
// string member. The quick read copies nothing: a string a line, freed at once, left the heap
// of a first append at a million lines fragmented by tens of MB.
template <class OnId>
void with_line_id(std::string_view line, const LineScan& how, OnId on_id) {
  if (const auto id = quick_id(line, how.edges ? "\"edge_id\"" : "\"node_id\"")) return on_id(*id);
  const auto v = graph_index::parse_jsonl_value(line);
  if (!v) return;
  if (const std::string* sid = string_member(*v, how.edges ? "edge_id" : "node_id")) on_id(std::string_view(*sid));
}

// Reads the file's bytes [from, to) in pieces of a few MiB (a whole file at once cost a copy
// of it in memory), calling on_line(line, offset) for each complete line. Returns the offset
// just after the last "\n" read and whether every piece was UTF-8; `rest` gets the bytes after
// that "\n" (the unterminated piece) when `to` is the file's end.
struct Scanned {
  std::uint64_t end;
  bool utf8;
  std::string rest;
};
template <class OnLine>
Scanned scan_file(int fd, std::uint64_t from, std::uint64_t to, OnLine on_line) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  Scanned out{from, true, {}};
  std::string buf;
  std::uint64_t at = from;  // file offset of buf[0]
  while (at + buf.size() < to) {
    const std::size_t keep = buf.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, to - at - keep));
    buf.resize(keep + want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, buf.data() + keep + got, want - got,
                                static_cast<off_t>(at + keep + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    buf.resize(keep + got);
    const std::string_view bytes(buf);
    const std::size_t last_nl = bytes.rfind('\n');
    if (last_nl != std::string_view::npos) {
      const std::string_view whole = bytes.substr(0, last_nl + 1);
      if (out.utf8 && !text::is_valid_utf8(whole)) out.utf8 = false;
      std::size_t pos = 0;
      while (pos < whole.size()) {
        const std::size_t nl = whole.find('\n', pos);
        on_line(whole.substr(pos, nl - pos), at + pos);
        pos = nl + 1;
      }
      buf.erase(0, last_nl + 1);
      at += last_nl + 1;
      out.end = at;
    }
    if (got < want) break;  // the file ended early
  }
  if (out.utf8 && !text::is_valid_utf8(buf)) out.utf8 = false;
  out.rest = std::move(buf);
  return out;
}

template <class State>
void add_word(State& st, std::string_view id, std::uint64_t offset) {
  if (offset > kOffsetMask) {
    st.far.emplace(id);
    return;
  }
  st.recent.push_back(hash_bits(id) | offset);
  // Merged into the sorted words once they are a sixteenth of them, so a look-up's linear
  // part stays short and the merges cost O(1) a word over time.
  if (st.recent.size() > std::max<std::size_t>(4096, st.sorted.size() / 16)) {
    std::sort(st.recent.begin(), st.recent.end());
    const auto mid = static_cast<std::ptrdiff_t>(st.sorted.size());
    st.sorted.insert(st.sorted.end(), st.recent.begin(), st.recent.end());
    std::inplace_merge(st.sorted.begin(), st.sorted.begin() + mid, st.sorted.end());
    st.recent.clear();
    st.recent.shrink_to_fit();
  }
}

// The complete line at `offset`, without its "\n".
std::optional<std::string> line_at(int fd, std::uint64_t offset) {
  std::string line;
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset + line.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    if (const std::size_t nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl));
      return line;
    }
    line.append(got);
  }
}

// Calls test(line) for each line read so far whose word has the id's hash bits, until it
// answers true.
template <class State, class Test>
bool any_line_with(State& st, const fs::path& path, const std::string& id, Test test) {
  const std::uint64_t bits = hash_bits(id);
  std::vector<std::uint64_t> offsets;
  for (auto it = std::lower_bound(st.sorted.begin(), st.sorted.end(), bits);
       it != st.sorted.end() && (*it & ~kOffsetMask) == bits; ++it)
    offsets.push_back(*it & kOffsetMask);
  for (const auto w : st.recent)
    if ((w & ~kOffsetMask) == bits) offsets.push_back(w & kOffsetMask);
  if (offsets.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  for (const auto offset : offsets)
    if (const auto line = line_at(fd, offset); line && test(*line, offset)) {
      found = true;
      break;
    }
  ::close(fd);
  return found;
}

// Whether a line of the file carries `id` as the state last read it (validation not applied).
template <class State>
bool raw_contains(State& st, const fs::path& path, const LineScan& how,
                  const std::string& id) {
  if (st.far.contains(id)) return true;
  const std::string_view key = how.edges ? "edge_id" : "node_id";
  return any_line_with(st, path, id, [&](const std::string& line, std::uint64_t) {
    const auto v = graph_index::parse_jsonl_value(line);
    const std::string* sid = v ? string_member(*v, key) : nullptr;
    return sid && *sid == id;
  });
}

// Whether `id` is known stored: appended or found by this process, or on a valid line read
// when the entry was made.
template <class State>
bool known_valid(State& st, const fs::path& path, const LineScan& how,
                 const std::string& id) {
  if (st.known.contains(id)) return true;
  if (st.valid_upto == 0) return false;
  return any_line_with(st, path, id, [&](const std::string& line, std::uint64_t offset) {
    if (offset >= st.valid_upto) return false;
    const auto v = graph_index::parse_jsonl_value(line);
    if (!v) return false;
    const auto ok = how.edges ? graph_index::check_edge(*v, how.startup) : graph_index::check_node(*v);
    return ok && *ok == id;
  });
}

template <class State>
void reset_lines(State& st) {
  st.sorted = {};
  st.recent = {};
  st.far.clear();
  st.scanned = 0;
  // The lines the known ids were read from are gone with the file they were in.
  st.valid_upto = 0;
}

// Brings the words up to the file's current end: reads only what was appended since
// `scanned`, or everything again when the file was replaced or shrank.
template <class State>
void refresh(State& st, const fs::path& path, const LineScan& how) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    if (st.scanned != 0) reset_lines(st);
    return;
  }
  if (st.scanned != 0 && (sb.st_dev != st.dev || sb.st_ino != st.ino ||
                          static_cast<std::uint64_t>(sb.st_size) < st.scanned))
    reset_lines(st);
  st.dev = sb.st_dev;
  st.ino = sb.st_ino;
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  if (size <= st.scanned) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const auto done = scan_file(fd, st.scanned, size, [&](std::string_view line, std::uint64_t offset) {
    with_line_id(line, how, [&](std::string_view id) { add_word(st, id, offset); });
  });
  ::close(fd);
  st.scanned = done.end;
}

}  // namespace

namespace {

template <class Map>
typename Map::mapped_type& hydrated(Map& map, const std::string& startup_id, const fs::path& path,
                                    const LineScan& how) {
  auto it = map.find(startup_id);
  if (it != map.end()) return it->second;
  auto& st = map[startup_id];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return st;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
    ::close(fd);
    return st;
  }
  st.dev = sb.st_dev;
  st.ino = sb.st_ino;
  st.sorted.reserve(static_cast<std::size_t>(sb.st_size) / 128 + 16);
  auto done = scan_file(fd, 0, std::numeric_limits<std::uint64_t>::max(),
                        [&](std::string_view line, std::uint64_t offset) {
                          with_line_id(line, how, [&](std::string_view id) {
                            if (offset > kOffsetMask) st.far.emplace(id);
                            else st.sorted.push_back(hash_bits(id) | offset);
                          });
                        });
  ::close(fd);
  st.scanned = done.end;
  // A file that is not UTF-8 as a whole gives no known ids (its lines are not read as records).
  if (done.utf8) {
    st.valid_upto = st.scanned;
    // The unterminated last piece counts as a line for the known ids, but stays unscanned so
    // the words pick it up once a line feed ends it.
    const std::string_view rest = graph_index::trim_unicode_space(done.rest);
    if (!rest.empty())
      if (auto v = graph_index::parse_jsonl_value(done.rest)) {
        const auto ok = how.edges ? graph_index::check_edge(*v, how.startup) : graph_index::check_node(*v);
        if (ok) st.known.emplace(*ok);
      }
  }
  std::sort(st.sorted.begin(), st.sorted.end());
  st.sorted.shrink_to_fit();
  return st;
}

}  // namespace

void GraphStore::ensure_hydrated(const std::string& startup_id) {
  if (!check_startup_id(startup_id)) return;
  auto ids = node_ids_->lock();
  if (!ids) return;
  hydrated(**ids, startup_id, node_file_for(startup_id), LineScan{false, std::nullopt});
}

void GraphStore::ensure_edges_hydrated(const std::string& startup_id) {
  if (!check_startup_id(startup_id)) return;
  auto ids = edge_ids_->lock();
  if (!ids) return;
  hydrated(**ids, startup_id, edge_file_for(startup_id),
           LineScan{true, std::string_view(startup_id)});
}

bool GraphStore::has_id(bool edges, const std::string& startup_id, const std::string& id,
                        bool scan) {
  if (!check_startup_id(startup_id)) return false;
  auto ids = (edges ? edge_ids_ : node_ids_)->lock();
  if (!ids) return false;
  const fs::path path = edges ? edge_file_for(startup_id) : node_file_for(startup_id);
  const LineScan how{edges, edges ? std::optional<std::string_view>(startup_id) : std::nullopt};
  auto& st = hydrated(**ids, startup_id, path, how);
  if (known_valid(st, path, how, id)) return true;
  if (!scan) return false;
  refresh(st, path, how);
  if (!raw_contains(st, path, how, id)) return false;
  st.known.insert(id);
  return true;
}

bool GraphStore::has(const std::string& startup_id, const std::string& node_id) {
  return has_id(false, startup_id, node_id, true);
}

bool GraphStore::has_edge(const std::string& startup_id, const std::string& edge_id) {
  return has_id(true, startup_id, edge_id, false);
}

namespace {

std::expected<std::pair<std::string, std::string>, std::string> checked_node(
    const std::string& startup_id, const json& record) {
  auto node = graph_index::normalize_node(record);
  if (!node) return std::unexpected(node.error().message());
  if (node->startup_id != startup_id)
    return std::unexpected(fmt::format("startup_id mismatch: argument {}, record {}", startup_id,
                                       node->startup_id));
  return std::pair{std::move(node->node_id), std::move(node->raw_json)};
}

std::expected<std::pair<std::string, std::string>, std::string> checked_edge(
    const std::string& startup_id, const json& edge) {
  auto view = graph_index::normalize_edge(edge, std::string_view(startup_id));
  if (!view) return std::unexpected(view.error().message());
  return std::pair{std::move(view->edge_id), std::move(view->raw_json)};
}

}  // namespace

std::expected<std::string, std::string> check_node_for(const std::string& startup_id,
                                                       const json& record) {
  if (auto ok = check_startup_id(startup_id); !ok) return std::unexpected(ok.error());
  auto checked = checked_node(startup_id, record);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->first);
}

std::expected<std::string, std::string> check_edge_for(const std::string& startup_id,
                                                       const json& edge) {
  if (auto ok = check_startup_id(startup_id); !ok) return std::unexpected(ok.error());
  auto checked = checked_edge(startup_id, edge);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->first);
}

std::expected<void, std::string> GraphStore::append(const std::string& startup_id,
                                                     const json& record) {
  auto out = append_batch(startup_id, Records{record});
  return std::move(out.front());
}

std::expected<void, std::string> GraphStore::append_edge(const std::string& startup_id,
                                                         const json& edge) {
  auto out = append_edge_batch(startup_id, Records{edge});
  return std::move(out.front());
}

std::expected<GraphStore::Appended, std::string> GraphStore::append_new(
    const std::string& startup_id, const json& record) {
  if (auto ok = check_startup_id(startup_id); !ok) return std::unexpected(ok.error());
  auto checked = checked_node(startup_id, record);
  if (!checked) return std::unexpected(std::move(checked.error()));
  BatchOutcome out(1);
  std::vector<char> written(1, 0);
  std::vector<PendingLine> lines;
  lines.push_back({0, std::move(checked->first), std::move(checked->second)});
  append_records(false, startup_id, std::move(lines), out, &written);
  if (!out.front()) return std::unexpected(std::move(out.front().error()));
  return written.front() ? Appended::Written : Appended::AlreadyStored;
}

std::expected<std::string, std::string> append_with_fresh_id(GraphStore& store,
                                                             const std::string& startup_id,
                                                             json& record,
                                                             std::string_view base_id) {
  for (unsigned n = 1; n <= 1000; ++n) {
    std::string id = n == 1 ? std::string(base_id) : fmt::format("{}-{}", base_id, n);
    record["node_id"] = id;
    auto appended = store.append_new(startup_id, record);
    if (!appended) return std::unexpected(std::move(appended.error()));
    if (*appended == GraphStore::Appended::Written) return id;
  }
  return std::unexpected(fmt::format("no free node id for {}", base_id));
}

GraphStore::BatchOutcome GraphStore::append_batch(const std::string& startup_id,
                                                  const Records& records) {
  BatchOutcome out(records.size());
  if (auto ok = check_startup_id(startup_id); !ok) {
    for (auto& o : out) o = ok;
    return out;
  }
  std::vector<PendingLine> lines;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto checked = checked_node(startup_id, records[i]);
    if (!checked) out[i] = std::unexpected(std::move(checked.error()));
    else lines.push_back({i, std::move(checked->first), std::move(checked->second)});
  }
  if (!lines.empty()) append_records(false, startup_id, std::move(lines), out);
  return out;
}

GraphStore::BatchOutcome GraphStore::append_edge_batch(const std::string& startup_id,
                                                       const Records& edges) {
  BatchOutcome out(edges.size());
  if (auto ok = check_startup_id(startup_id); !ok) {
    for (auto& o : out) o = ok;
    return out;
  }
  std::vector<PendingLine> lines;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    auto checked = checked_edge(startup_id, edges[i]);
    if (!checked) out[i] = std::unexpected(std::move(checked.error()));
    else lines.push_back({i, std::move(checked->first), std::move(checked->second)});
  }
  if (!lines.empty()) append_records(true, startup_id, std::move(lines), out);
  return out;
}

void GraphStore::append_records(bool edges, const std::string& startup_id,
                                std::vector<PendingLine> lines, BatchOutcome& out,
                                std::vector<char>* written_out) {
  const fs::path path = edges ? edge_file_for(startup_id) : node_file_for(startup_id);
  const LineScan how{edges, edges ? std::optional<std::string_view>(startup_id) : std::nullopt};
  auto& id_sets = edges ? *edge_ids_ : *node_ids_;
  auto fail_all = [&](const std::string& error) {
    for (const auto& l : lines) out[l.index] = std::unexpected(error);
  };

  auto lock = locked_file::acquire(path, lock_options(edges));
  if (!lock) return fail_all(lock.error());

  // Duplicate test under the file lock: the in-memory sets first, then the lines other
  // writers appended since this process last looked, then the batch's own earlier lines.
  std::uint64_t size_before = 0;
  bool up_to_date = false;
  std::string bytes;
  std::vector<std::string> written_ids;
  std::vector<std::size_t> written_index;
  {
    auto ids = id_sets.lock();
    if (!ids) return fail_all(ids.error());
    auto& st = hydrated(**ids, startup_id, path, how);
    refresh(st, path, how);
    std::unordered_set<std::string_view> in_batch;
    for (const auto& l : lines) {
      if (in_batch.contains(l.id) || known_valid(st, path, how, l.id)) continue;
      if (raw_contains(st, path, how, l.id)) {
        st.known.insert(l.id);
        continue;
      }
      in_batch.insert(l.id);
      bytes += l.line;
      bytes.push_back('\n');
      written_ids.push_back(l.id);
      written_index.push_back(l.index);
    }
    if (bytes.empty()) return;  // every outcome stays success
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0) {
      size_before = static_cast<std::uint64_t>(sb.st_size);
      up_to_date = size_before == st.scanned;
    } else {
      up_to_date = st.scanned == 0;
    }
  }

  auto written = locked_file::append_line(path, bytes);
  if (!written) {
    // Only the lines that were to be written failed; duplicates stay success.
    std::unordered_set<std::string_view> failed(written_ids.begin(), written_ids.end());
    for (const auto& l : lines)
      if (failed.contains(l.id)) out[l.index] = std::unexpected(written.error());
    return;
  }
  if (written->repaired_torn_line)
    logging::event(logging::Level::Warn, kTarget, "append: ended a torn last line first",
                   {{"path", display(path)}});

  if (written_out)
    for (const auto i : written_index) (*written_out)[i] = 1;
  auto ids = id_sets.lock();
  if (!ids) return;  // written and synced; only the in-memory set could not learn it
  auto& st = hydrated(**ids, startup_id, path, how);
  for (auto& id : written_ids) st.known.insert(std::move(id));
  if (up_to_date && !written->repaired_torn_line &&
      written->end_offset == size_before + bytes.size() && st.scanned == size_before)
    st.scanned = written->end_offset;
}

std::optional<std::uint64_t> GraphStore::dir_sig(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!is_startup_graph_file(p)) continue;
    struct stat sb {};
    if (::stat(p.c_str(), &sb) != 0) continue;
    std::uint64_t ns = 0;
    if (sb.st_mtim.tv_sec >= 0)
      ns = static_cast<std::uint64_t>(sb.st_mtim.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(sb.st_mtim.tv_nsec);
    entries.emplace_back(text::utf8_lossy(p.filename().native()),
                         static_cast<std::uint64_t>(sb.st_size), ns);
  }
  std::sort(entries.begin(), entries.end());
  hashing::SipHasher13 h(0, 0);
  h.write_u64_le(entries.size());
  for (const auto& [name, size, ns] : entries) {
    h.write(name);
    h.write_u8(0xFF);
    h.write_u64_le(size);
    h.write_u64_le(ns);  // 128-bit little-endian: low half, then the (zero) high half
    h.write_u64_le(0);
  }
  return h.finish();
}

GraphStoreReadReport GraphStore::read_impl(bool edges, bool want_report, bool keep_records) {
  GraphStoreReadReport report;
  const fs::path dir = edges ? root_ / "edges" : root_;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logging::event(logging::Level::Warn, kTarget,
                   edges ? "read_edges_all: edges dir unreadable — superseded nodes may resurface"
                         : "read_all: graph dir unreadable — returning EMPTY memory",
                   {{"dir", display(dir)}, {"error", ec.message()}});
    return report;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!is_startup_graph_file(p)) continue;
    const auto text = read_utf8(p);
    if (!text) {
      logging::event(logging::Level::Warn, kTarget,
                     edges ? "read_edges_all: skipping unreadable edge file"
                           : "read_all: skipping unreadable node file",
                     {{"path", display(p)}, {"error", text.error()}});
      continue;
    }
    std::optional<std::string> stem;
    if (edges && text::is_valid_utf8(p.stem().native())) stem = p.stem().native();
    auto inspected = graph_index::inspect_and_collect(
        edges, display(p), *text, stem ? std::optional<std::string_view>(*stem) : std::nullopt,
        want_report, keep_records);
    if (report.records.empty()) report.records = std::move(inspected.records);
    else
      std::move(inspected.records.begin(), inspected.records.end(),
                std::back_inserter(report.records));
    if (want_report) {
      auto& q = inspected.inspection.quarantined_records;
      report.quarantined_records.insert(report.quarantined_records.end(), q.begin(), q.end());
      report.inspections.push_back(std::move(inspected.inspection));
    }
  }
  return report;
}

GraphStoreReadReport GraphStore::read_all_with_report() { return read_impl(false, true); }
GraphStoreReadReport GraphStore::read_edges_all_with_report() { return read_impl(true, true); }

namespace {

constexpr std::size_t kGuardBytes = 64;

// A large read is split over this many threads (the cores this process may use, at most
// four): the kernel's copy into fresh pages, and their zeroing, is most of a cold read's first
// half second on a large graph, and runs side by side per range.
constexpr std::size_t kSplitReadBytes = std::size_t{16} << 20;

std::size_t read_parts(std::size_t bytes) {
  if (bytes < kSplitReadBytes) return 1;
  static const std::size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::size_t{1};
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  }();
  return std::min({cores, std::size_t{4}, bytes / (kSplitReadBytes / 2)});
}

// Fills data[0, room) from the file at `offset` in ranges read side by side. Returns the bytes
// read before the first range that came back short (the end of the file, or an error, which
// goes to `error`); `whole` is whether every range was filled.
std::size_t pread_ranges(int fd, char* data, std::size_t room, std::uint64_t offset, std::size_t parts,
                         int& error, bool& whole) {
  std::vector<std::size_t> got(parts, 0);
  std::vector<int> errors(parts, 0);
  side_by_side::run(parts, [&](std::size_t k) {
    const std::size_t begin = room * k / parts, end = room * (k + 1) / parts;
    while (begin + got[k] < end) {
      const ssize_t n = ::pread(fd, data + begin + got[k], end - begin - got[k],
                                static_cast<off_t>(offset + begin + got[k]));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) errors[k] = errno;
      if (n <= 0) break;
      got[k] += static_cast<std::size_t>(n);
    }
  });
  std::size_t total = 0;
  whole = true;
  for (std::size_t k = 0; k < parts && whole; ++k) {
    total += got[k];
    if (got[k] < room * (k + 1) / parts - room * k / parts) {
      whole = false;
      error = errors[k];
    }
  }
  return total;
}

// Whether `text` is UTF-8, checked in pieces side by side on a large text: a piece cut just
// after an ASCII byte never splits a sequence, so the pieces' verdicts are the whole's.
bool valid_utf8(std::string_view text) {
  const std::size_t parts = read_parts(text.size());
  if (parts <= 1) return text::is_valid_utf8(text);
  std::vector<std::size_t> cuts{0};
  for (std::size_t k = 1; k < parts; ++k) {
    std::size_t at = std::max(cuts.back(), text.size() * k / parts);
    while (at < text.size() && static_cast<unsigned char>(text[at - 1]) >= 0x80) ++at;
    cuts.push_back(at);
  }
  cuts.push_back(text.size());
  std::vector<char> ok(parts, 0);
  side_by_side::run(parts, [&](std::size_t k) { ok[k] = text::is_valid_utf8(text.substr(cuts[k], cuts[k + 1] - cuts[k])); });
  return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

// Reads from `offset` to the end of an open file (which may grow meanwhile). The bytes go
// straight into the string, which is never zero-filled first: a cold read of a large graph
// would otherwise write every byte twice.
std::expected<std::string, std::string> read_from(int fd, std::uint64_t offset,
                                                  std::uint64_t size_hint) {
  std::string out;
  std::size_t got = 0;
  int error = 0;
  // One byte of room past the expected end, so the read that meets the end of the file needs
  // no larger buffer (growing it copied the whole text once more).
  std::size_t want = (size_hint > offset ? static_cast<std::size_t>(size_hint - offset) : 0) + 1;
  for (bool more = true; more;) {
    if (got == want) want += 65536;
    out.resize_and_overwrite(want, [&](char* data, std::size_t room) {
      // A buffer of a large file's size is fresh memory: a cold read of 35 MB once spent
      // 100 ms in first touches of small pages.
      if (got == 0) huge_pages::advise(data, room, std::size_t{8} << 20);
      if (const std::size_t parts = got == 0 ? read_parts(room) : 1; parts > 1) {
        bool whole = false;
        got = pread_ranges(fd, data, room, offset, parts, error, whole);
        if (!whole) more = false;
        return got;
      }
      while (got < room) {
        const ssize_t n = ::pread(fd, data + got, room - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) {
          more = false;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
  }
  if (error) return std::unexpected(paths::os_error(error));
  return out;
}

bool guard_matches(int fd, std::uint64_t parsed, const std::string& guard) {
  if (guard.size() > parsed) return false;
  std::string now(guard.size(), '\0');
  const auto at = static_cast<off_t>(parsed - guard.size());
  return ::pread(fd, now.data(), now.size(), at) == static_cast<ssize_t>(now.size()) &&
         now == guard;
}

}  // namespace

RecordList::RecordList(Records records) {
  append_run(std::make_shared<const Records>(std::move(records)));
}

const nlohmann::json& RecordList::at(std::size_t i) const {
  if (i >= size_) throw std::out_of_range("RecordList::at");
  return (*this)[i];
}

std::size_t RecordList::run_of(std::size_t i) const noexcept {
  // The last run that starts at or before `i`; runs are few (see kMergeRunsBelow).
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

std::size_t RecordList::index_of(const nlohmann::json* p) const noexcept {
  std::less<const nlohmann::json*> before;
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    const Records& run = *runs_[r];
    if (!before(p, run.data()) && before(p, run.data() + run.size()))
      return starts_[r] + static_cast<std::size_t>(p - run.data());
  }
  return npos;
}

std::size_t RecordList::shared_prefix(const RecordList& older) const noexcept {
  std::size_t n = 0;
  for (std::size_t r = 0; r < runs_.size() && r < older.runs_.size(); ++r) {
    if (runs_[r] != older.runs_[r]) break;
    n += runs_[r]->size();
  }
  return n;
}

void RecordList::append_run(Run run) {
  if (!run || run->empty()) return;
  starts_.push_back(size_);
  size_ += run->size();
  runs_.push_back(std::move(run));
}

namespace {

// Appends add small runs to a file's list. The last two are merged (their records copied once
// more) while the older is at most twice the newer and both together stay below this: a file
// then has O(log) small runs plus one per this many appended records, and no append copies
// more than this many records, however many a reader holds.
constexpr std::size_t kMergeRunsBelow = 4096;

void push_run(std::vector<RecordList::Run>& runs, Records fresh) {
  if (fresh.empty()) return;
  runs.push_back(std::make_shared<const Records>(std::move(fresh)));
  while (runs.size() >= 2) {
    const Records& older = *runs[runs.size() - 2];
    const Records& newer = *runs.back();
    if (older.size() > 2 * newer.size() || older.size() + newer.size() >= kMergeRunsBelow) break;
    Records merged;
    merged.reserve(older.size() + newer.size());
    merged.insert(merged.end(), older.begin(), older.end());
    merged.insert(merged.end(), newer.begin(), newer.end());
    runs.pop_back();
    runs.back() = std::make_shared<const Records>(std::move(merged));
  }
}

}  // namespace

template <class Form>
std::shared_ptr<const typename Form::List> GraphStore::refresh_cache(bool edges,
                                                               CacheOf<typename Form::List>& cache) {
  using List = typename Form::List;
  using CachedFile = CachedFileOf<typename List::Run>;
  const fs::path dir = edges ? root_ / "edges" : root_;
  // Taken before the files are read: a write landing during the read changes the next
  // signature, so the next call looks again.
  const auto sig = dir_sig(dir);
  if (!sig) return Form::whole(read_impl(edges, false).records);
  std::lock_guard lock(cache.mutex);
  if (cache.records && cache.signature == sig) return cache.records;

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    cache.signature.reset();
    cache.records.reset();
    cache.files.clear();
    return Form::whole(read_impl(edges, false).records);
  }

  std::unordered_map<std::string_view, const CachedFile*> before;
  for (const auto& f : cache.files) before.emplace(f.name, &f);
  std::vector<CachedFile> files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!is_startup_graph_file(p)) continue;
    auto skip = [&](const std::string& error) {
      logging::event(logging::Level::Warn, kTarget,
                     edges ? "read_edges_all: skipping unreadable edge file"
                           : "read_all: skipping unreadable node file",
                     {{"path", display(p)}, {"error", error}});
    };
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      skip(paths::os_error(errno));
      continue;
    }
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
      const int err = S_ISDIR(sb.st_mode) ? EISDIR : errno;
      ::close(fd);
      skip(paths::os_error(err));
      continue;
    }
    CachedFile state;
    state.name = p.filename().native();
    state.dev = static_cast<std::uint64_t>(sb.st_dev);
    state.ino = static_cast<std::uint64_t>(sb.st_ino);
    const CachedFile* old = nullptr;
    if (const auto b = before.find(state.name); b != before.end()) {
      const CachedFile& f = *b->second;
      if (f.dev == state.dev && f.ino == state.ino &&
          static_cast<std::uint64_t>(sb.st_size) >= f.parsed && guard_matches(fd, f.parsed, f.guard))
        old = &f;
    }
    std::optional<std::string> stem;
    if (edges && text::is_valid_utf8(p.stem().native())) stem = p.stem().native();
    const auto startup = stem ? std::optional<std::string_view>(*stem) : std::nullopt;
    if constexpr (Form::kStreams) {
      // A file read afresh is parsed as it streams through small buffers: a copy of a large
      // file's whole text cost as many fresh pages, zeroed and then filled.
      if (!old) {
        auto read = graph_record::read_valid_file(edges, fd, static_cast<std::uint64_t>(sb.st_size), startup,
                                                  {.last_bytes = kGuardBytes});
        if (read.error || !read.utf8) {
          ::close(fd);
          skip(read.error ? paths::os_error(read.error) : std::string("stream did not contain valid UTF-8"));
          continue;
        }
        if (!read.changed) {
          ::close(fd);
          Form::push_blocks(state.runs, std::move(read.blocks));
          if (!read.rest.empty()) state.tail = Form::tail(edges, display(p), read.rest, startup);
          state.parsed = read.whole;
          state.guard = std::move(read.last_bytes);
          files.push_back(std::move(state));
          continue;
        }
        // The file shrank under the read: read it again whole, as any other.
      }
    }
    auto bytes = read_from(fd, old ? old->parsed : 0, static_cast<std::uint64_t>(sb.st_size));
    // UTF-8 checked piecewise is the whole-file check: the pieces split just after a "\n".
    if (bytes && old && !valid_utf8(*bytes)) {
      old = nullptr;
      bytes = read_from(fd, 0, static_cast<std::uint64_t>(sb.st_size));
    }
    ::close(fd);
    if (!bytes) {
      skip(bytes.error());
      continue;
    }
    if (!old && !valid_utf8(*bytes)) {
      skip("stream did not contain valid UTF-8");
      continue;
    }
    const std::string_view text(*bytes);
    const std::size_t nl = text.rfind('\n');
    const std::size_t whole = nl == std::string_view::npos ? 0 : nl + 1;
    // Parsing the complete lines and the unterminated rest apart gives what parsing them
    // together does; only the complete lines are kept for the next read. The kept runs are
    // shared with the snapshots handed out before, never copied or moved from.
    if (old) state.runs = old->runs;
    Form::push(state.runs, edges, display(p), text.substr(0, whole), startup);
    if (whole < text.size()) state.tail = Form::tail(edges, display(p), text.substr(whole), startup);
    state.parsed = (old ? old->parsed : 0) + whole;
    // Only the last bytes are kept: copying the whole text first cost a full copy of the file.
    const std::string_view added = text.substr(0, whole);
    std::string guard;
    if (added.size() < kGuardBytes && old) guard = old->guard;
    guard.append(added.substr(added.size() - std::min(added.size(), kGuardBytes)));
    if (guard.size() > kGuardBytes) guard.erase(0, guard.size() - kGuardBytes);
    state.guard = std::move(guard);
    files.push_back(std::move(state));
  }

  // Always a new list object, even when nothing but one file's tail changed: whoever keyed on
  // the old snapshot's identity (a weak pointer) sees it expire instead of its contents change.
  auto records = std::make_shared<List>();
  for (const auto& f : files) {
    for (const auto& run : f.runs) records->append_run(run);
    records->append_run(f.tail);
  }
  cache.signature = sig;
  cache.records = std::move(records);
  cache.files = std::move(files);
  return cache.records;
}

namespace {

// The nlohmann form of the cached read.
struct TreeForm {
  using List = RecordList;
  static constexpr bool kStreams = false;
  static std::shared_ptr<const List> whole(Records records) {
    return std::make_shared<const List>(std::move(records));
  }
  static void push(std::vector<List::Run>& runs, bool edges, const std::string& path,
                   std::string_view text, std::optional<std::string_view> startup) {
    push_run(runs, graph_index::inspect_and_collect(edges, path, text, startup, false).records);
  }
  static List::Run tail(bool edges, const std::string& path, std::string_view text,
                        std::optional<std::string_view> startup) {
    auto rest = graph_index::inspect_and_collect(edges, path, text, startup, false).records;
    if (rest.empty()) return nullptr;
    return std::make_shared<const Records>(std::move(rest));
  }
};

// The compact form: blocks built straight from the lines. Small blocks of appends are merged
// as the tree form merges its runs, so a file keeps few blocks.
struct CompactForm {
  using List = graph_record::List;
  static constexpr bool kStreams = true;
  static std::shared_ptr<const List> whole(const Records& records) {
    graph_record::BlockBuilder b;
    for (const auto& r : records) b.add(r);
    auto list = std::make_shared<List>();
    for (auto& block : b.finish()) list->append_run(std::move(block));
    return list;
  }
  static void push(std::vector<List::Run>& runs, bool edges, const std::string&,
                   std::string_view text, std::optional<std::string_view> startup) {
    push_blocks(runs, graph_record::read_valid_parallel(edges, text, startup));
  }
  static void push_blocks(std::vector<List::Run>& runs, graph_record::Blocks blocks) {
    for (auto& block : blocks) {
      if (block->empty()) continue;
      runs.push_back(std::move(block));
      while (runs.size() >= 2) {
        const auto& older = *runs[runs.size() - 2];
        const auto& newer = *runs.back();
        if (older.size() > 2 * newer.size() || older.size() + newer.size() >= kMergeRunsBelow) break;
        auto both = graph_record::merged(older, newer);
        if (!both) break;
        runs.pop_back();
        runs.back() = std::move(both);
      }
    }
  }
  static List::Run tail(bool edges, const std::string&, std::string_view text,
                        std::optional<std::string_view> startup) {
    auto blocks = graph_record::read_valid(edges, text, startup);
    if (blocks.empty() || blocks.front()->empty()) return nullptr;
    return std::move(blocks.front());
  }
};

}  // namespace

RecordsSnapshot GraphStore::read_cached(bool edges) {
  return refresh_cache<TreeForm>(edges, edges ? edge_cache_ : node_cache_);
}

CompactSnapshot GraphStore::records() { return refresh_cache<CompactForm>(false, compact_node_cache_); }
CompactSnapshot GraphStore::edge_records() { return refresh_cache<CompactForm>(true, compact_edge_cache_); }

RecordsSnapshot GraphStore::read_all() { return read_cached(false); }
RecordsSnapshot GraphStore::read_edges_all() { return read_cached(true); }

bool is_startup_graph_file(const fs::path& path) {
  // The offsets file (".agent-push-offsets.json") is kept out by its extension.
  return path.extension() == ".jsonl" && path.filename() != "embeddings.jsonl";
}

// ---------------------------------------------------------------------------------------------
// Integrity report

nlohmann::ordered_json GraphStoreRepairCandidate::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["title"] = title;
  j["detail"] = detail;
  j["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
  j["destructive"] = destructive;
  return j;
}

nlohmann::ordered_json GraphStoreIntegrityReport::to_json() const {
  nlohmann::ordered_json j;
  j["graph_root"] = graph_root;
  j["checked_at_ms"] = checked_at_ms;
  j["status"] = status;
  j["file_count"] = file_count;
  j["valid_node_count"] = valid_node_count;
  j["valid_edge_count"] = valid_edge_count;
  j["quarantined_record_count"] = quarantined_record_count;
  j["unknown_schema_count"] = unknown_schema_count;
  j["missing_required_count"] = missing_required_count;
  j["partial_write_count"] = partial_write_count;
  j["residue_files"] = residue_files;
  auto& ins = j["inspections"] = nlohmann::ordered_json::array();
  for (const auto& i : inspections) ins.push_back(i.to_json());
  j["projection"] = projection.to_json();
  auto& plan = j["repair_plan"] = nlohmann::ordered_json::array();
  for (const auto& c : repair_plan) plan.push_back(c.to_json());
  return j;
}

namespace {

void scan_residue(const fs::path& dir, std::set<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = text::utf8_lossy(it->path().filename().native());
    if (name.ends_with(".tmp") || name.ends_with(".lock")) out.insert(display(it->path()));
  }
}

}  // namespace

GraphStoreIntegrityReport GraphStore::integrity_report() {
  GraphStoreIntegrityReport r;
  r.graph_root = display(root_);
  r.checked_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The node records themselves are not kept: every valid one is an indexable id of its
  // file's inspection (its node_id), which is all the read model needs of it.
  auto nodes = read_impl(false, true, false);
  auto edges = read_edges_all_with_report();

  std::vector<std::string> raw, indexed;
  std::size_t valid_nodes = 0;
  for (const auto& i : nodes.inspections) {
    raw.insert(raw.end(), i.raw_record_ids.begin(), i.raw_record_ids.end());
    indexed.insert(indexed.end(), i.indexable_record_ids.begin(), i.indexable_record_ids.end());
    valid_nodes += i.valid_count;
  }
  const std::vector<std::string>& read_model = indexed;
  std::vector<graph_index::GraphProjectionEdgeRef> refs;
  refs.reserve(edges.records.size());
  for (const auto& e : edges.records) {
    const auto* id = string_member(e, "edge_id");
    const auto* from = string_member(e, "from");
    const auto* to = string_member(e, "to");
    if (id && from && to) refs.push_back({*id, *from, *to});
  }
  r.projection = graph_index::detect_graph_projection_divergence(raw, indexed, read_model, {}, refs);

  r.inspections = std::move(nodes.inspections);
  r.inspections.insert(r.inspections.end(), std::make_move_iterator(edges.inspections.begin()),
                       std::make_move_iterator(edges.inspections.end()));
  for (const auto& i : r.inspections) {
    r.quarantined_record_count += i.quarantined_count;
    r.unknown_schema_count += i.unknown_schema_count;
    r.missing_required_count += i.missing_required_count;
    r.partial_write_count += i.partial_write_count;
  }
  std::set<std::string> residue;
  scan_residue(root_, residue);
  scan_residue(root_ / "edges", residue);
  r.residue_files.assign(residue.begin(), residue.end());

  if (r.quarantined_record_count > 0)
    r.repair_plan.push_back(
        {"review-quarantined-jsonl-lines", "Review quarantined GraphStore JSONL lines",
         "Copy the raw JSONL aside, inspect reported line numbers, and rebuild derived "
         "projections from valid lines only. Do not delete raw graph data automatically.",
         display(root_), false});
  if (!r.projection.dangling_edges.empty())
    r.repair_plan.push_back(
        {"review-dangling-graph-edges", "Review dangling GraphStore edges",
         "Keep raw edge records intact, then decide whether the missing endpoint should be "
         "replayed or the derived projection should ignore the edge.",
         display(root_ / "edges"), false});
  if (!r.residue_files.empty())
    r.repair_plan.push_back(
        {"review-graphstore-write-residue", "Review GraphStore write residue",
         "Confirm no writer is active before manually removing stale lock or temp files. State "
         "Doctor does not delete files.",
         display(root_), false});

  const auto& p = r.projection;
  const bool block = r.quarantined_record_count > 0 || r.unknown_schema_count > 0 ||
                     r.missing_required_count > 0 || !p.dangling_edges.empty() ||
                     !p.raw_ids_missing_from_indexed_projection.empty() ||
                     !p.raw_ids_missing_from_read_model.empty() ||
                     !p.duplicate_raw_node_ids.empty() || !r.residue_files.empty();
  r.status = block ? "block" : "pass";
  r.file_count = r.inspections.size();
  r.valid_node_count = valid_nodes;
  r.valid_edge_count = edges.records.size();
  return r;
}

// ---------------------------------------------------------------------------------------------
// Git change capture

namespace {

constexpr std::string_view kCaptureTarget = "capture";
constexpr std::size_t kMaxTitleChars = 200;

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `n` scalar values of valid UTF-8.
std::string_view prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string run_git(const std::string& folder, const std::vector<std::string>& args,
                    const CaptureOptions& options) {
  std::vector<std::string> argv{options.git, "-C", folder};
  argv.insert(argv.end(), args.begin(), args.end());
  env_support::RunOptions run_options;
  run_options.timeout = options.git_timeout;
  run_options.hygiene = false;  // the inherited environment, unchanged
  auto result = env_support::run(env_support::child_spec(std::move(argv)), run_options);
  if (!result) {
    logging::event(logging::Level::Warn, kCaptureTarget, "git failed", {{"error", result.error()}});
    return {};
  }
  if (result->timed_out) {
    // Partial output could end inside a commit's fields; nothing from it is used.
    logging::event(logging::Level::Warn, kCaptureTarget, "git failed",
                   {{"error", fmt::format("timed out after {} ms", options.git_timeout.count())}});
    return {};
  }
  return text::utf8_lossy(result->out);
}

json change_node(std::string_view startup_id, std::string_view hash,
                 std::string_view committer_date, std::string_view subject,
                 std::string_view stat) {
  std::string title(graph_index::trim_unicode_space(subject));
  if (count_chars(title) > kMaxTitleChars)
    title = std::string(prefix_chars(title, kMaxTitleChars - 1)) + "\u2026";
  return json{{"schema_version", 1},
              {"node_id", fmt::format("{}/change/{}", startup_id, hash)},
              {"startup_id", startup_id},
              {"node_type", "change"},
              {"provenance", "confirmed"},
              {"created_at", now_rfc3339()},
              {"title", std::move(title)},
              {"body", std::string(graph_index::trim_unicode_space(stat))},
              {"evidence", {{"source", "git"}, {"hash", hash}, {"occurred_at", committer_date}}}};
}

void poll_once(paths::PathAllowlist& allowlist, GraphStore& store, const CaptureOptions& options) {
  static const std::string kFormat = "--pretty=format:%H\x1f%cI\x1f%s";
  for (const auto& [startup_id, folder] : allowlist.snapshot()) {
    const std::string dir = folder.string();
    const std::string out =
        run_git(dir, {"log", "--no-merges", "-n", "200", kFormat, "-z"}, options);
    if (out.empty()) continue;
    std::string_view rest = out;
    while (!rest.empty()) {
      const auto nul = rest.find('\0');
      const std::string_view raw = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
      const auto piece = graph_index::trim_unicode_space(raw);
      if (piece.empty()) continue;
      const auto s1 = piece.find('\x1f');
      if (s1 == std::string_view::npos) continue;
      const auto s2 = piece.find('\x1f', s1 + 1);
      if (s2 == std::string_view::npos) continue;
      const std::string hash(piece.substr(0, s1));
      if (hash.empty()) continue;
      const auto date = piece.substr(s1 + 1, s2 - s1 - 1);
      const auto subject = piece.substr(s2 + 1);
      if (store.has(startup_id, fmt::format("{}/change/{}", startup_id, hash))) continue;
      const std::string stat =
          run_git(dir, {"show", "--stat=1000,1000", "--oneline", "--no-color", hash}, options);
      // A grant revoked (its startup deleted) or moved elsewhere while this pass runs ends the
      // pass for that startup at once: no change node is written for a folder no longer granted.
      if (auto now = allowlist.authorize(startup_id); !now || *now != folder) {
        logging::event(logging::Level::Info, kCaptureTarget, "grant withdrawn during capture",
                       {{"startup_id", startup_id}});
        break;
      }
      if (auto r = store.append(startup_id, change_node(startup_id, hash, date, subject, stat)); r)
        logging::event(logging::Level::Info, kCaptureTarget, "change node",
                       {{"startup_id", startup_id}, {"hash", hash}});
      else
        logging::event(logging::Level::Warn, kCaptureTarget, "append rejected",
                       {{"startup_id", startup_id}, {"error", r.error()}});
    }
  }
}

void spawn_worker(runtime::Runtime& runtime, paths::PathAllowlist& allowlist, GraphStore& store,
                  CaptureOptions options) {
  runtime.every(std::chrono::milliseconds(0), std::chrono::seconds(60),
                [&allowlist, &store, options = std::move(options)] {
                  poll_once(allowlist, store, options);
                });
}

void capture_now(paths::PathAllowlist& allowlist, GraphStore& store,
                 const CaptureOptions& options) {
  poll_once(allowlist, store, options);
}

}  // namespace capture

