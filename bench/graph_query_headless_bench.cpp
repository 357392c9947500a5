// graph_query and workitem_context through the running program (`plorin --headless`, the
// headless protocol over loopback), on a generated graph of 100,000 and 1,000,000 nodes in the
// program's own graph folder (a tenth work items, each with a linked action; every title holds
// "billing", so the text query below matches every node):
//
//   - text query warm, the AI brain down (nothing listens on 127.0.0.1:8757);
//   - text query warm, the brain up: a stand-in on 127.0.0.1:8757 answering the rank request in
//     the service's format, with its own time per request reported apart (service_ms);
//   - the first text query right after one record is appended to the graph file (brain down);
//   - workitem_context (brain down) beside the bare pass in this process over the same file
//     (the cached records read and one key looked up in each: the least any reader does).
//
// BM_MillionTargets prints every target of a sparser graph side by side in one run (titles
// "deploy item N for ops", every 7th "retry ...", every 100th "... for billing": "retry billing"
// keeps about 15 % of the nodes, "item" all of them): start to the first answered query with
// the file in the page cache (beside simdjson's single-threaded line-by-line parse of the
// file), resident memory after the first read, the first append and 100 appends (the
// program's workitem_create and an outside writer in turn), warm queries against a bare pass
// in this process (memmem per term over the same lower-cased texts held end to end, the
// rule's points, a partial sort to the limit) plus a no-op command's round trip, the first
// query after each append, the query whose term is in every node, SQLite FTS5 (trigram) for
// information when its headers are there (PLORIN_BENCH_FTS5=0 leaves it out: 30 s to build at
// a million), and graph.search through the MCP server timed by the MCP SDK's own client with
// the serving plorin-graph's memory after it.
//
// Each case reports the median and p90 of its calls in milliseconds as counters. The program
// runs from this build (PLORIN_BINARY) unless PLORIN_BENCH_PROGRAM names another;
// PLORIN_BENCH_NODES overrides the sizes ("100000").
// Needs port 8757 free; the folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <cctype>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>
#ifdef PLORIN_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "bench_dir.hpp"
#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "graph/record.hpp"
#include "support/net.hpp"
#include "support/plorin_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kBrainPort = 8757;

// The cores this process may run on, as taskset would list them.
std::string cores_text() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}
constexpr int kCalls = 15;

// One generated node: every tenth a work item; `stamp` empty gives a time from its number.
std::string generated_line(std::size_t i, const std::string& stamp, std::string title, std::string domain) {
  const bool work_item = i % 10 == 0;
  return json{{"schema_version", 1},
              {"node_id", fmt::format("acme/{}/{}", work_item ? "work_item" : "action", i)},
              {"startup_id", "acme"},
              {"node_type", work_item ? "work_item" : "action"},
              {"provenance", "inferred"},
              {"created_at", stamp.empty() ? fmt::format("2024-01-01T{:02}:{:02}:{:02}Z", i / 3600 % 24,
                                                         i / 60 % 60, i % 60)
                                           : stamp},
              {"title", std::move(title)},
              {"body", "Some body text that is long enough to be realistic for a node."},
              {"domain", std::move(domain)}}
      .dump();
}

// Every title holds "billing": the text query matches every node.
std::string node_line(std::size_t i, const std::string& stamp) {
  return generated_line(i, stamp, fmt::format("{} item {} for billing", i % 7 ? "deploy" : "retry", i),
                        i % 3 ? "ops" : "sales");
}

// The graph folder of a program whose HOME is `home`.
fs::path graph_dir(const fs::path& home) { return home / ".local" / "share" / "VeskelAI" / "graph"; }

void write_graph(const fs::path& dir, std::size_t nodes) {
  fs::create_directories(dir / "edges");
  std::ofstream n(dir / "acme.jsonl"), e(dir / "edges" / "acme.jsonl");
  for (std::size_t i = 0; i < nodes; ++i) {
    n << node_line(i, "") << '\n';
    if (i % 10 == 0 && i + 1 < nodes)
      e << graph_commands::edge_value("acme", fmt::format("acme/work_item/{}", i), "produced",
                                      fmt::format("acme/action/{}", i + 1), "bench")
               .dump()
        << '\n';
  }
}

// One whole line in one write, as the store appends.
void append_line(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) std::abort();
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

bool port_accepts(std::uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(0, 200000);
  return static_cast<bool>(c.Get("/health"));
}

// The rank endpoint in the service's format; scores by how many query words a candidate holds,
// equal scores in the order sent (as the shipped service does).
class StandInBrain {
 public:
  StandInBrain() {
    server_.Post("/rank", [this](const httplib::Request& req, httplib::Response& res) {
      const auto t0 = Clock::now();
      const json body = json::parse(req.body);
      std::istringstream words(body["query"].get<std::string>());
      std::vector<std::string> terms{std::istream_iterator<std::string>(words), {}};
      const auto& cands = body["candidates"];
      std::vector<std::pair<int, std::size_t>> scored;
      for (std::size_t i = 0; i < cands.size(); ++i) {
        const auto& text = cands[i].get_ref<const std::string&>();
        int score = 0;
        for (const auto& t : terms) score += text.find(t) != std::string::npos;
        scored.emplace_back(-score, i);
      }
      std::stable_sort(scored.begin(), scored.end());
      const std::size_t top = std::min<std::size_t>(body.value("top_k", 8), scored.size());
      json ranked = json::array();
      for (std::size_t k = 0; k < top; ++k)
        ranked.push_back({{"index", scored[k].second}, {"score", -scored[k].first / 10.0}});
      res.set_content(json{{"ranked", ranked}, {"backend", "bench"}}.dump(), "application/json");
      std::lock_guard lock(mutex_);
      service_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      sent_ = cands.size();
    });
    bound_ = server_.bind_to_port("127.0.0.1", kBrainPort);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (bound_ && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StandInBrain() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<double> take_service_ms() {
    std::lock_guard lock(mutex_);
    return std::exchange(service_ms_, {});
  }
  std::size_t sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<double> service_ms_;
  std::size_t sent_ = 0;
};

// This build's program, or PLORIN_BENCH_PROGRAM (say, a build from before a change).
std::string program_path() {
  const char* other = std::getenv("PLORIN_BENCH_PROGRAM");
  return other && *other ? other : PLORIN_BINARY;
}

// The program with the generated graph, kept for every case of one size.
struct Program {
  explicit Program(std::size_t nodes) : nodes(nodes), process(program_path()) {
    write_graph(graph_dir(process.home()), nodes);
    client = std::make_unique<httplib::Client>("127.0.0.1", process.port());
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_read_timeout(600);
  }
  // Milliseconds of one invocation; aborts the run on anything but an "ok" answer.
  double invoke(const json& body, json* result = nullptr) {
    const auto t0 = Clock::now();
    auto res = client->Post("/ipc/invoke", {{"X-Plorin-Token", process.token()}}, body.dump(),
                            "application/json");
    const auto t1 = Clock::now();
    if (!res || res->status != 200) throw std::runtime_error("invoke failed");
    auto answer = json::parse(res->body);
    if (!answer.contains("ok")) throw std::runtime_error(answer.dump());
    if (result) *result = std::move(answer["ok"]);
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  std::size_t nodes;
  test_support::PlorinProcess process;
  std::unique_ptr<httplib::Client> client;
  std::size_t appended = 0;
};

Program& program_of(std::size_t nodes) {
  static std::unique_ptr<Program> current;
  if (!current || current->nodes != nodes) {
    current.reset();  // one program (and its memory) at a time
    current = std::make_unique<Program>(nodes);
  }
  return *current;
}

const json kTextQuery = {{"cmd", "graph_query"}, {"args", {{"text", "retry billing"}}}};

void report(benchmark::State& state, std::vector<double> ms, const std::string& prefix = "") {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[prefix + "median_ms"] = ms[ms.size() / 2];
  state.counters[prefix + "p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_GraphQueryTextBrainDown(benchmark::State& state) {
  auto& p = program_of(static_cast<std::size_t>(state.range(0)));
  if (port_accepts(kBrainPort)) return state.SkipWithError("something listens on 127.0.0.1:8757");
  std::vector<double> ms;
  try {
    json first;
    state.counters["first_ms"] = p.invoke(kTextQuery, &first);  // cold read and index build
    state.counters["results"] = static_cast<double>(first.size());
    for (auto _ : state)
      for (int i = 0; i < kCalls; ++i) ms.push_back(p.invoke(kTextQuery));
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  report(state, ms);
}

void BM_GraphQueryTextBrainUp(benchmark::State& state) {
  auto& p = program_of(static_cast<std::size_t>(state.range(0)));
  StandInBrain brain;
  if (!brain.bound()) return state.SkipWithError("port 8757 is taken");
  std::vector<double> ms;
  try {
    // The first call may still see the outage of the runs before (rechecked after 2 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    p.invoke(kTextQuery);
    brain.take_service_ms();
    for (auto _ : state)
      for (int i = 0; i < kCalls; ++i) ms.push_back(p.invoke(kTextQuery));
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  auto service = brain.take_service_ms();
  if (service.size() < ms.size()) return state.SkipWithError("the service was not asked every time");
  report(state, ms);
  report(state, service, "service_");
  state.counters["sent"] = static_cast<double>(brain.sent());
}

void BM_GraphQueryTextAfterAppend(benchmark::State& state) {
  auto& p = program_of(static_cast<std::size_t>(state.range(0)));
  if (port_accepts(kBrainPort)) return state.SkipWithError("something listens on 127.0.0.1:8757");
  const auto file = graph_dir(p.process.home()) / "acme.jsonl";
  std::vector<double> ms;
  try {
    p.invoke(kTextQuery);
    for (auto _ : state)
      for (int i = 0; i < kCalls; ++i) {
        append_line(file, node_line(p.nodes + p.appended++, "2030-01-01T00:00:00Z"));
        ms.push_back(p.invoke(kTextQuery));
      }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  report(state, ms);
}

void BM_WorkItemContextVsBarePass(benchmark::State& state) {
  auto& p = program_of(static_cast<std::size_t>(state.range(0)));
  if (port_accepts(kBrainPort)) return state.SkipWithError("something listens on 127.0.0.1:8757");
  const json body = {{"cmd", "workitem_context"},
                     {"args", {{"startupId", "acme"}, {"workItemId", fmt::format("acme/work_item/{}", p.nodes / 20 * 10)}}}};
  capture::GraphStore store(capture::GraphStoreOptions{.root = graph_dir(p.process.home())});
  store.read_all();
  std::vector<double> ms, bare;
  try {
    json first;
    p.invoke(body, &first);
    state.counters["facts"] = static_cast<double>(first["facts"].size());
    for (auto _ : state)
      for (int i = 0; i < kCalls; ++i) {
        ms.push_back(p.invoke(body));
        const auto t0 = Clock::now();
        const auto nodes = store.read_all();
        std::size_t of_startup = 0;
        for (const auto& n : *nodes) {
          const auto it = n.find("startup_id");
          if (it != n.end() && it->is_string() && it->get_ref<const std::string&>() == "acme") ++of_startup;
        }
        benchmark::DoNotOptimize(of_startup);
        bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  report(state, ms);
  report(state, bare, "bare_");
  std::sort(ms.begin(), ms.end());
  std::sort(bare.begin(), bare.end());
  state.counters["ratio"] = ms[ms.size() / 2] / bare[bare.size() / 2];
}


// --- a sparser graph at a million nodes: every target figure side by side --------------------

// Titles "deploy item N for ops", every 7th "retry item ...", every 100th "... for billing": the
// query "retry billing" keeps about 15 % of the nodes, "item" every node.
std::string sparse_line(std::size_t i, const std::string& stamp) {
  return generated_line(i, stamp,
                        fmt::format("{} item {} for {}", i % 7 ? "deploy" : "retry", i, i % 100 ? "ops" : "billing"),
                        "ops");
}

std::uint64_t write_sparse_graph(const fs::path& dir, std::size_t nodes) {
  fs::create_directories(dir / "edges");
  std::ofstream n(dir / "acme.jsonl"), e(dir / "edges" / "acme.jsonl");
  for (std::size_t i = 0; i < nodes; ++i) {
    n << sparse_line(i, "") << '\n';
    if (i % 10 == 0 && i + 1 < nodes)
      e << graph_commands::edge_value("acme", fmt::format("acme/work_item/{}", i), "produced",
                                      fmt::format("acme/action/{}", i + 1), "bench")
               .dump()
        << '\n';
  }
  n.close();
  return fs::file_size(dir / "acme.jsonl");
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// VmRSS of a process in bytes (0 when it is gone).
std::uint64_t rss_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The first child of `parent` whose command name is `name`, or -1.
pid_t child_named(pid_t parent, std::string_view name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.empty() || !std::isdigit(static_cast<unsigned char>(pid_text[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm == name) return static_cast<pid_t>(std::stol(pid_text));
  }
  return -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The least a text query can do, in this process: each term found by memmem in the nodes'
// lower-cased search texts held end to end, the search rule's points for the nodes a term
// occurs in, and a partial sort by score, then created_at, to the limit.
class BarePass {
 public:
  explicit BarePass(const graph_record::List& nodes) {
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (auto& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return out;
    };
    for (const auto n : nodes) {
      const std::size_t start = text_.size();
      auto add = [&](std::string_view key) { text_ += lower(n[key].str()); };
      add("node_id");
      const auto id_end = text_.size() - start;
      text_ += ' ';
      add("title");
      const auto title_end = text_.size() - start;
      text_ += ' ';
      add("body");
      text_ += ' ';
      const auto domain_at = text_.size() - start;
      add("domain");
      const auto domain_end = text_.size() - start;
      text_ += ' ';
      add("node_type");
      text_ += ' ';
      add("artifact_type");
      text_ += ' ';
      add("action_kind");
      const auto kinds_end = text_.size() - start;
      text_ += ' ';
      add("risk");
      text_ += ' ';
      add("status");
      text_ += '\n';
      starts_.push_back(start);
      bounds_.push_back({static_cast<std::uint32_t>(id_end), static_cast<std::uint32_t>(title_end),
                         static_cast<std::uint32_t>(domain_at), static_cast<std::uint32_t>(domain_end),
                         static_cast<std::uint32_t>(kinds_end)});
      created_.emplace_back(n["created_at"].str());
    }
    starts_.push_back(text_.size());
  }

  std::vector<std::uint32_t> query(const std::vector<std::string>& terms, std::size_t limit) const {
    const std::size_t n = bounds_.size();
    std::vector<std::uint8_t> hit(n, 0);
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const auto& term = terms[t];
      std::size_t pos = 0, node = 0;
      while (pos < text_.size()) {
        const void* at = memmem(text_.data() + pos, text_.size() - pos, term.data(), term.size());
        if (!at) break;
        const auto off = static_cast<std::size_t>(static_cast<const char*>(at) - text_.data());
        while (starts_[node + 1] <= off) ++node;
        hit[node] |= static_cast<std::uint8_t>(1u << std::min<std::size_t>(t, 7));
        pos = starts_[node + 1];
      }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;  // score, node
    for (std::size_t i = 0; i < n; ++i) {
      if (!hit[i]) continue;
      const std::string_view text(text_.data() + starts_[i], starts_[i + 1] - starts_[i] - 1);
      const auto& b = bounds_[i];
      const auto id = text.substr(0, b.id_end);
      const auto title = text.substr(b.id_end + 1, b.title_end - b.id_end - 1);
      const auto domain = text.substr(b.domain_at, b.domain_end - b.domain_at);
      const auto kinds = text.substr(b.domain_end + 1, b.kinds_end - b.domain_end - 1);
      std::uint32_t score = 0;
      bool all = true;
      for (std::size_t t = 0; t < terms.size(); ++t) {
        const auto& term = terms[t];
        if (id.find(term) != std::string_view::npos) score += 30;
        if (title.find(term) != std::string_view::npos) score += 24;
        if (domain == term) score += 14;
        else if (domain.find(term) != std::string_view::npos) score += 8;
        if (kinds.find(term) != std::string_view::npos) score += 8;
        if (hit[i] & (1u << std::min<std::size_t>(t, 7))) score += 4;
        else all = false;
      }
      if (all) score += 10;
      kept.emplace_back(score, static_cast<std::uint32_t>(i));
    }
    const auto take = std::min(limit, kept.size());
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end(),
                      [&](const auto& a, const auto& b) {
                        if (a.first != b.first) return a.first > b.first;
                        if (created_[a.second] != created_[b.second]) return created_[a.second] > created_[b.second];
                        return a.second < b.second;
                      });
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < take; ++k) out.push_back(kept[k].second);
    return out;
  }

 private:
  struct Bounds {
    std::uint32_t id_end, title_end, domain_at, domain_end, kinds_end;
  };
  std::string text_;
  std::vector<std::size_t> starts_;
  std::vector<Bounds> bounds_;
  std::vector<std::string> created_;
};

// simdjson's single-threaded parse of the file, line by line (the least a cold read parses).
double simdjson_line_parse_ms(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  simdjson::dom::parser parser;
  std::size_t objects = 0;
  const double ms = time_ms([&] {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      simdjson::dom::element e;
      if (!parser.parse(text.data() + pos, nl - pos, true).get(e) && e.is_object()) ++objects;
      pos = nl + 1;
    }
  });
  benchmark::DoNotOptimize(objects);
  return ms;
}

#ifdef PLORIN_HAVE_SQLITE3
// SQLite FTS5 with the trigram tokenizer on the same titles and bodies: its build and the
// median query `"retry" OR "billing"` by bm25 to 80 rows.
std::pair<double, double> fts5_ms(const graph_record::List& nodes, const std::string& match) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return {-1, -1};
  const double build = time_ms([&] {
    sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(title, body, tokenize='trigram')", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(title, body) VALUES(?, ?)", -1, &ins, nullptr);
    for (const auto n : nodes) {
      const auto title = n["title"].str(), body = n["body"].str();
      sqlite3_bind_text(ins, 1, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 80", -1, &q, nullptr);
  std::vector<double> ms;
  for (int i = 0; i < 7; ++i)
    ms.push_back(time_ms([&] {
      sqlite3_bind_text(q, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
      std::size_t rows = 0;
      while (sqlite3_step(q) == SQLITE_ROW) ++rows;
      sqlite3_reset(q);
      benchmark::DoNotOptimize(rows);
    }));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return {build, median(ms)};
}
#endif

// graph.search through the local MCP server, timed by the SDK's client in node: the median of
// its calls and the helper's resident memory after them.
struct McpFigures {
  double median_ms = -1;
  std::uint64_t helper_rss = 0;
  long results = -1;
};
McpFigures mcp_search(const fs::path& graph, const std::string& query) {
  McpFigures out;
  int in[2], res[2];
  if (pipe(in) != 0 || pipe(res) != 0) return out;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(res[1], 1);
    close(in[1]);
    close(res[0]);
    setenv("PLORIN_MCP_SDK_DIR", PLORIN_MCP_SDK_DIR, 1);
    execlp("node", "node", PLORIN_MCP_CLIENT, PLORIN_MCP_ENTRY, graph.c_str(), query.c_str(), "7",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(res[1]);
  std::string line;
  char c;
  while (::read(res[0], &c, 1) == 1 && c != '\n') line += c;
  const json answer = json::parse(line, nullptr, false);
  if (answer.is_object()) {
    std::vector<double> ms = answer["ms"].get<std::vector<double>>();
    out.median_ms = median(ms);
    out.results = answer.value("results", -1L);
    const pid_t server = answer.value("server_pid", -1);
    if (const pid_t helper = child_named(server, "plorin-graph"); helper > 0) out.helper_rss = rss_of(helper);
  }
  (void)!::write(in[1], "\n", 1);
  close(in[1]);
  close(res[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

void BM_MillionTargets(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  const fs::path data = bench_support::make_dir("plorin-graph-targets");
  const fs::path graph = data / "VeskelAI" / "graph";
  const std::uint64_t file = write_sparse_graph(graph, nodes);
  const std::vector<std::string> retry_billing{"retry", "billing"};
  struct Row {
    std::string what, figure, target;
    bool met;
  };
  std::vector<Row> rows;
  auto row = [&](std::string what, double value, const char* unit, std::string target, bool met) {
    rows.push_back({std::move(what), fmt::format("{:.1f} {}", value, unit), std::move(target), met});
  };
  try {
    for (auto _ : state) {
      // Start to the first answered query, the file in the page cache (just written).
      std::unique_ptr<test_support::PlorinProcess> proc;
      json first;
      const auto t0 = Clock::now();
      proc = std::make_unique<test_support::PlorinProcess>(
          program_path(), std::vector<std::string>{},
          std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", data.string()}});
      httplib::Client client("127.0.0.1", proc->port());
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(600);
      auto invoke = [&](const json& body, json* result = nullptr) {
        const auto a = Clock::now();
        auto r = client.Post("/ipc/invoke", {{"X-Plorin-Token", proc->token()}}, body.dump(), "application/json");
        const auto b = Clock::now();
        if (!r || r->status != 200) throw std::runtime_error("invoke failed");
        auto answer = json::parse(r->body);
        if (!answer.contains("ok")) throw std::runtime_error(answer.dump());
        if (result) *result = std::move(answer["ok"]);
        return std::chrono::duration<double, std::milli>(b - a).count();
      };
      invoke(kTextQuery, &first);
      const double cold = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const pid_t pid = child_named(getpid(), "plorin");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the trim thread's pass
      const std::uint64_t rss_read = rss_of(pid);

      std::vector<double> warm, all, noop;
      for (int i = 0; i < 7; ++i) warm.push_back(invoke(kTextQuery));

      // Appends: the first through the program, then 99 more, the program's and an outside
      // writer's in turn, each followed by the query.
      std::uint64_t appended = 0;
      std::vector<double> after;
      const auto node_file = graph / "acme.jsonl";
      auto append_one = [&](int k) {
        const auto before = fs::file_size(node_file);
        if (k % 2 == 0) {
          invoke({{"cmd", "workitem_create"},
                  {"args", {{"startupId", "acme"}, {"title", fmt::format("retry appended item {}", k)}}}});
        } else {
          append_line(node_file, sparse_line(nodes + static_cast<std::size_t>(k), "2030-01-01T00:00:00Z"));
        }
        appended += fs::file_size(node_file) - before;
      };
      // Each append's query is paired with a warm one right after it, so both series see the
      // same moments of the machine's load.
      std::vector<double> warm_after;
      append_one(0);
      after.push_back(invoke(kTextQuery));
      warm_after.push_back(invoke(kTextQuery));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const std::uint64_t rss_first_append = rss_of(pid);
      for (int k = 1; k < 100; ++k) {
        append_one(k);
        after.push_back(invoke(kTextQuery));
        warm_after.push_back(invoke(kTextQuery));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const std::uint64_t rss_appends = rss_of(pid);

      // After the appends: a query that keeps every node leaves its working arrays (kept for
      // the next query) at a million entries, which the appends' figure must not count.
      const json all_query = {{"cmd", "graph_query"}, {"args", {{"text", "item"}}}};
      json all_first;
      invoke(all_query, &all_first);
      for (int i = 0; i < 7; ++i) all.push_back(invoke(all_query));
      const json noop_cmd = {{"cmd", "revoke_project_path"}, {"args", {{"startupId", "bench"}}}};
      for (int i = 0; i < 15; ++i) noop.push_back(invoke(noop_cmd));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const std::uint64_t rss_all = rss_of(pid);

      // The bare pass, in this process on the same records and cores.
      capture::GraphStore store(capture::GraphStoreOptions{.root = graph});
      const BarePass bare(*store.records());
      std::vector<double> bare_ms;
      for (int i = 0; i < 7; ++i)
        bare_ms.push_back(time_ms([&] { benchmark::DoNotOptimize(bare.query(retry_billing, 80)); }));
      const double parse_ms = simdjson_line_parse_ms(node_file);

      const double warm_ms = median(warm), all_ms = median(all), noop_ms = median(noop);
      const double bare_q = median(bare_ms), after_ms = median(after), warm_after_ms = median(warm_after);
      const double cap = 2.0 * static_cast<double>(file);
      const double appends_cap = static_cast<double>(rss_read) + 20.0 * 1024 * 1024 + 2.0 * static_cast<double>(appended);
      row("start to the first graph_query", cold, "ms", "< 1000 ms", cold < 1000);
      row("  simdjson line-by-line parse, one thread (reference)", parse_ms, "ms", "", true);
      // Twice the file is the million's target; a small graph sits on the program's own floor.
      const bool million = nodes >= 1000000;
      row("RSS after the first read", mib(rss_read), "MiB",
          million ? fmt::format("< {:.0f} MiB (2x file)", mib(cap)) : "", !million || rss_read < cap);
      row("RSS after the first append (workitem_create)", mib(rss_first_append), "MiB",
          million ? fmt::format("< {:.0f} MiB", mib(cap)) : "", !million || rss_first_append < cap);
      row("RSS after 100 appends", mib(rss_appends), "MiB",
          fmt::format("< {:.1f} MiB (first read + 20 MiB + 2x {:.0f} KiB)", mib(static_cast<std::uint64_t>(appends_cap)),
                      static_cast<double>(appended) / 1024),
          static_cast<double>(rss_appends) < appends_cap && (!million || rss_appends < cap));
      row("graph_query \"retry billing\" warm", warm_ms, "ms",
          fmt::format("< {:.1f} ms (1.5x (bare + no-op))", 1.5 * (bare_q + noop_ms)), warm_ms < 1.5 * (bare_q + noop_ms));
      row("  bare pass in this process", bare_q, "ms", "", true);
      row("  no-op command round trip", noop_ms, "ms", "", true);
      row("first query after an append (median of 100)", after_ms, "ms",
          fmt::format("< {:.1f} ms (the warm query after each + 5)", warm_after_ms + 5), after_ms <= warm_after_ms + 5);
      row("graph_query warm, every node matches (\"item\")", all_ms, "ms", "< 50 ms", all_ms < 50);
      row("  RSS after it (its working arrays kept for the next query)", mib(rss_all), "MiB",
          million ? fmt::format("< {:.0f} MiB (2x file)", mib(cap)) : "", !million || rss_all < cap);
#ifdef PLORIN_HAVE_SQLITE3
      if (const char* e = std::getenv("PLORIN_BENCH_FTS5"); !e || std::string_view(e) != "0") {
        const auto [build, q] = fts5_ms(*store.records(), "\"retry\" OR \"billing\"");
        row("  SQLite FTS5 trigram, \"retry\" OR \"billing\", bm25, 80 (information)", q, "ms",
            fmt::format("(built in {:.1f} s)", build / 1000), true);
      }
#endif
      proc.reset();  // the program's memory back before the helper reads the graph
      const auto mcp = mcp_search(graph, "retry billing");
      row("graph.search through the MCP server (SDK client)", mcp.median_ms, "ms", "< 50 ms",
          mcp.median_ms >= 0 && mcp.median_ms < 50);
      row("plorin-graph resident", mib(mcp.helper_rss), "MiB",
          fmt::format("< {:.0f} MiB (file + 50)", mib(file) + 50), mcp.helper_rss > 0 && mib(mcp.helper_rss) < mib(file) + 50);
      state.counters["results"] = static_cast<double>(first.size());
      state.counters["file_mib"] = mib(file);
      state.counters["cold_ms"] = cold;
      state.counters["rss_read_mib"] = mib(rss_read);
      state.counters["rss_appends_mib"] = mib(rss_appends);
      state.counters["warm_ms"] = warm_ms;
      state.counters["all_match_ms"] = all_ms;
    }
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove_all(data, ec);
    return state.SkipWithError(e.what());
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  std::printf("\n%zu nodes, %.1f MiB file, cores %s\n", nodes, mib(file), cores_text().c_str());
  for (const auto& r : rows)
    std::printf("  %-72s %14s  %-52s %s\n", r.what.c_str(), r.figure.c_str(), r.target.c_str(),
                r.target.empty() || r.target.starts_with("(") ? "" : (r.met ? "met" : "MISSED"));
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes = {100000, 1000000};
  if (const char* env = std::getenv("PLORIN_BENCH_NODES"); env && *env) {
    sizes.clear();
    std::istringstream in(env);
    for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stol(item));
  }
  // Only writes the sparse graph of the first size into this folder (a graph root), for
  // profiling a cold start by hand.
  if (const char* out = std::getenv("PLORIN_BENCH_WRITE_GRAPH"); out && *out) {
    const auto bytes = write_sparse_graph(out, static_cast<std::size_t>(sizes.front()));
    std::printf("%s: %.1f MiB\n", out, mib(bytes));
    return 0;
  }
  for (const long n : sizes) {
    for (auto [name, fn] : {std::pair{"BM_GraphQueryTextBrainDown", &BM_GraphQueryTextBrainDown},
                            std::pair{"BM_GraphQueryTextBrainUp", &BM_GraphQueryTextBrainUp},
                            std::pair{"BM_GraphQueryTextAfterAppend", &BM_GraphQueryTextAfterAppend},
                            std::pair{"BM_WorkItemContextVsBarePass", &BM_WorkItemContextVsBarePass},
                            std::pair{"BM_MillionTargets", &BM_MillionTargets}})
      benchmark::RegisterBenchmark(name, fn)->Arg(n)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
