// The graph store against bare loops doing the same work by hand, side by side on one disk:
// appends against the same system calls (lock file created and synced, write, file and folder
// synced), a cold read_all of 100,000 nodes against reading the file and parsing each line with
// nlohmann::json, a warm read_all (nothing changed since the last read), and read_all right
// after one append to a grown graph.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <simdjson.h>

#include "bench_dir.hpp"
#include "graph/capture.hpp"
#include "graph/record.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A fresh folder for the run, removed at exit.
struct BenchDir {
  BenchDir() {
    path = bench_support::make_dir("plorin-graph-bench");
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& bench_root() {
  static const BenchDir dir;
  return dir.path;
}

json node(const std::string& startup, std::size_t i) {
  return json{{"schema_version", 1},
              {"node_id", fmt::format("{}/work_item/{}", startup, i)},
              {"startup_id", startup},
              {"node_type", "work_item"},
              {"provenance", "confirmed"},
              {"evidence", {{"source", "agent"}, {"occurred_at", "2024-05-01T10:00:00Z"}}},
              {"created_at", "2024-05-01T10:00:00Z"},
              {"domain", "build"},
              {"title", fmt::format("Work item number {}", i)},
              {"body", "Some text of a typical length that describes what the item is about."}};
}

std::atomic<std::size_t> g_seq{0};

void BM_AppendStore(benchmark::State& state) {
  capture::GraphStoreOptions o;
  o.root = bench_root() / "append-store";
  capture::GraphStore store(o);
  for (auto _ : state) {
    auto r = store.append("bench", node("bench", g_seq++));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The store's system calls and nothing else: the same line bytes, prepared outside the timing.
void BM_AppendBareSyscalls(benchmark::State& state) {
  const fs::path dir = bench_root() / "append-bare";
  fs::create_directories(dir);
  const fs::path file = dir / "bench.jsonl", lock = dir / ".bench.jsonl.lock";
  const std::string lock_text =
      fmt::format("pid={}\ncreated_at_ms={}\ntarget={}\n", ::getpid(), 1700000000000, file.string());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string line = node("bench", g_seq++).dump() + "\n";
    state.ResumeTiming();
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    write_all(fd, lock_text);
    ::fdatasync(fd);
    ::close(fd);
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    write_all(fd, line);
    ::fdatasync(fd);
    ::close(fd);
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fdatasync(fd);
    ::close(fd);
    ::unlink(lock.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr std::size_t kReadNodes = 100000;

const fs::path& read_root() {
  static const fs::path root = [] {
    const fs::path r = bench_root() / "read";
    fs::create_directories(r / "edges");
    std::ofstream out(r / "bench.jsonl", std::ios::binary);
    for (std::size_t i = 0; i < kReadNodes; ++i) out << node("bench", i).dump() << '\n';
    return r;
  }();
  return root;
}

void BM_ReadAllCold(benchmark::State& state) {
  capture::GraphStoreOptions o;
  o.root = read_root();
  for (auto _ : state) {
    capture::GraphStore store(o);  // empty cache: every line read, parsed and validated
    auto records = store.read_all();
    if (records->size() != kReadNodes) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations() * kReadNodes);
}

void BM_ReadBareParse(benchmark::State& state) {
  const fs::path file = read_root() / "bench.jsonl";
  for (auto _ : state) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<json> records;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      records.push_back(json::parse(text.begin() + static_cast<std::ptrdiff_t>(pos),
                                    text.begin() + static_cast<std::ptrdiff_t>(nl)));
      pos = nl + 1;
    }
    if (records.size() != kReadNodes) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations() * kReadNodes);
}

void BM_ReadAllWarm(benchmark::State& state) {
  capture::GraphStoreOptions o;
  o.root = read_root();
  capture::GraphStore store(o);
  (void)store.read_all();
  for (auto _ : state) {
    auto records = store.read_all();  // signature check, then the shared snapshot
    if (records->size() != kReadNodes) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(records);
  }
}

// Cold reads beside simdjson over the same bytes, in MB/s: the store's read_all (parse,
// validate, build the records it hands out) against simdjson's DOM parser alone, both reading
// the file first. simdjson runs twice: over the whole file as one document stream (its best
// case) and line by line with one reused parser (the store's unit of work).

// A node file of `count` records in a folder of its own, built once per count.
const fs::path& sized_root(std::size_t count) {
  static std::map<std::size_t, fs::path> roots;
  auto& root = roots[count];
  if (root.empty()) {
    root = bench_root() / fmt::format("read-{}", count);
    fs::create_directories(root / "edges");
    std::ofstream out(root / "bench.jsonl", std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) out << node("bench", i).dump() << '\n';
  }
  return root;
}

// The whole file in one read into a buffer of its size, as the store reads it.
std::string slurp(const fs::path& file) {
  std::string out(fs::file_size(file), '\0');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t got = 0;
  while (fd >= 0 && got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  out.resize(got);
  return out;
}

// The read alone: the store and the records of one read are freed outside the timing, before
// the next read (BM_ColdReadRelease weighs that part).
void BM_ColdReadStore(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  capture::GraphStoreOptions o;
  o.root = sized_root(count);
  const auto bytes = fs::file_size(*o.root / "bench.jsonl");
  for (auto _ : state) {
    auto store = std::make_unique<capture::GraphStore>(o);
    auto records = store->read_all();
    state.PauseTiming();
    if (records->size() != count) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(records);
    records.reset();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// The same read in the store's compact form (records()), which readers share.
void BM_ColdReadStoreCompact(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  capture::GraphStoreOptions o;
  o.root = sized_root(count);
  const auto bytes = fs::file_size(*o.root / "bench.jsonl");
  for (auto _ : state) {
    auto store = std::make_unique<capture::GraphStore>(o);
    auto records = store->records();
    state.PauseTiming();
    if (records->size() != count) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(records);
    records.reset();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// What the last holder of a cold read's records pays when it lets them go.
void BM_ColdReadRelease(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  capture::GraphStoreOptions o;
  o.root = sized_root(count);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<capture::GraphStore>(o);
    auto records = store->read_all();
    if (records->size() != count) state.SkipWithError("wrong record count");
    state.ResumeTiming();
    records.reset();
    store.reset();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// The compact records of the same file, on one thread like the simdjson line parse below:
// parse, build and check every line. "bytes_per_line" is what a record keeps against its line.
void BM_ColdReadRecords(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path file = sized_root(count) / "bench.jsonl";
  std::size_t held = 0;
  for (auto _ : state) {
    const std::string text = slurp(file);
    auto blocks = graph_record::read_valid(false, text);
    state.PauseTiming();
    std::size_t n = 0;
    held = 0;
    for (const auto& b : blocks) {
      n += b->size();
      held += b->bytes();
    }
    if (n != count) state.SkipWithError("wrong record count");
    blocks.clear();
    state.ResumeTiming();
  }
  state.counters["bytes_per_record"] = static_cast<double>(held) / static_cast<double>(count);
  state.counters["bytes_per_line"] = static_cast<double>(fs::file_size(file)) / static_cast<double>(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// The build alone (no checks), to tell building from checking in the figure above.
void BM_ColdReadRecordsBuildOnly(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path file = sized_root(count) / "bench.jsonl";
  for (auto _ : state) {
    const std::string text = slurp(file);
    graph_record::BlockBuilder builder;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      if (!builder.add_line(std::string_view(text).substr(pos, nl - pos))) state.SkipWithError("bad line");
      pos = nl + 1;
    }
    auto blocks = builder.finish();
    state.PauseTiming();
    std::size_t n = 0;
    for (const auto& b : blocks) n += b->size();
    if (n != count) state.SkipWithError("wrong record count");
    blocks.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_ColdReadSimdjsonStream(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path file = sized_root(count) / "bench.jsonl";
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(file.string()).get(text)) state.SkipWithError("load failed");
    simdjson::dom::document_stream docs;
    if (parser.parse_many(text).get(docs)) state.SkipWithError("parse_many failed");
    std::size_t n = 0;
    for (auto doc : docs) {
      if (doc.error()) state.SkipWithError("bad document");
      ++n;
    }
    if (n != count) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// simdjson's parse of every line of `text` with one reused parser; answers the line count.
std::size_t parse_lines(simdjson::dom::parser& parser, const std::string& text,
                        benchmark::State& state) {
  std::size_t pos = 0, n = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    simdjson::dom::element doc;
    if (parser.parse(text.data() + pos, nl - pos).get(doc)) state.SkipWithError("bad line");
    benchmark::DoNotOptimize(doc);
    ++n;
    pos = nl + 1;
  }
  return n;
}

void BM_ColdReadSimdjsonLines(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path file = sized_root(count) / "bench.jsonl";
  simdjson::dom::parser parser;
  for (auto _ : state) {
    const std::string text = slurp(file);
    const std::size_t n = parse_lines(parser, text, state);
    if (n != count) state.SkipWithError("wrong record count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// simdjson's line-by-line parse of text already in memory: the yardstick without the file read,
// whose page faults weigh on a fresh buffer of the file's size more on some machines than others.
void BM_ColdReadSimdjsonParseOnly(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path file = sized_root(count) / "bench.jsonl";
  const std::string text = slurp(file);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    const std::size_t n = parse_lines(parser, text, state);
    if (n != count) state.SkipWithError("wrong record count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// The store's per-line work (read, parse, validate, keep the records, free them) with the
// fast parser and with nlohmann alone, side by side: the old and the new read path.
void BM_ColdReadPath(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const auto count = static_cast<std::size_t>(state.range(1));
  const fs::path file = sized_root(count) / "bench.jsonl";
  for (auto _ : state) {
    const std::string text = slurp(file);
    std::vector<json> records;
    for (const auto line : graph_index::split_lines(text)) {
      auto v = fast ? graph_index::parse_jsonl_value(line)
                    : graph_index::parse_jsonl_value_exact(line);
      if (v && graph_index::check_node(*v)) records.push_back(std::move(*v));
    }
    if (records.size() != count) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetLabel(fast ? "simdjson + copy" : "nlohmann");
}

// The parser alone on the same lines: the fast path against nlohmann, no file, no validation.
void BM_LineParse(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const std::string text = slurp(sized_root(10000) / "bench.jsonl");
  const auto lines = graph_index::split_lines(text);
  for (auto _ : state) {
    for (const auto line : lines) {
      auto v = fast ? graph_index::parse_jsonl_value(line)
                    : graph_index::parse_jsonl_value_exact(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(fast ? "simdjson + copy" : "nlohmann");
}

// A folder of `n` nodes in one startup file, written once per size.
fs::path grown_root(std::size_t n) {
  const fs::path r = bench_root() / fmt::format("grown-{}", n);
  if (!fs::exists(r / "bench.jsonl")) {
    fs::create_directories(r / "edges");
    std::ofstream out(r / "bench.jsonl", std::ios::binary);
    for (std::size_t i = 0; i < n; ++i) out << node("bench", i).dump() << '\n';
  }
  return r;
}

// read_all right after one append to a grown graph: only the appended line is parsed. With
// `hold` the caller keeps the previous snapshot, as a long-lived view does; the new snapshot
// shares its records all the same.
void read_after_append(benchmark::State& state, bool hold) {
  const auto n = static_cast<std::size_t>(state.range(0));
  capture::GraphStoreOptions o;
  o.root = grown_root(n);
  capture::GraphStore store(o);
  capture::RecordsSnapshot held = store.read_all();
  std::size_t seq = held->size();  // earlier runs of the program appended too
  if (!hold) held.reset();
  for (auto _ : state) {
    state.PauseTiming();
    auto r = store.append("bench", node("bench", seq++));
    state.ResumeTiming();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    auto records = store.read_all();
    if (records->size() != seq) {
      state.SkipWithError("wrong record count");
      break;
    }
    benchmark::DoNotOptimize(records);
    if (hold) held = std::move(records);
  }
}

void BM_ReadAllAfterAppend(benchmark::State& state) { read_after_append(state, false); }
void BM_ReadAllAfterAppendHeld(benchmark::State& state) { read_after_append(state, true); }

}  // namespace

BENCHMARK(BM_ReadAllAfterAppend)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAllAfterAppendHeld)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendStore)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_AppendBareSyscalls)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReadAllCold)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ReadBareParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ReadAllWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdReadStore)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ColdReadStoreCompact)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ColdReadRelease)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ColdReadSimdjsonParseOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ColdReadSimdjsonStream)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ColdReadRecords)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ColdReadRecordsBuildOnly)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ColdReadSimdjsonLines)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ColdReadPath)->ArgsProduct({{0, 1}, {10000, 100000}})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LineParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
