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
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "bench_dir.hpp"
#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "support/net.hpp"
#include "support/plorin_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kBrainPort = 8757;
constexpr int kCalls = 15;

std::string node_line(std::size_t i, const std::string& stamp) {
  const bool work_item = i % 10 == 0;
  return json{{"schema_version", 1},
              {"node_id", fmt::format("acme/{}/{}", work_item ? "work_item" : "action", i)},
              {"startup_id", "acme"},
              {"node_type", work_item ? "work_item" : "action"},
              {"provenance", "inferred"},
              {"created_at", stamp.empty() ? fmt::format("2024-01-01T{:02}:{:02}:{:02}Z", i / 3600 % 24,
                                                         i / 60 % 60, i % 60)
                                           : stamp},
              {"title", fmt::format("{} item {} for billing", i % 7 ? "deploy" : "retry", i)},
              {"body", "Some body text that is long enough to be realistic for a node."},
              {"domain", i % 3 ? "ops" : "sales"}}
      .dump();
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes = {100000, 1000000};
  if (const char* env = std::getenv("PLORIN_BENCH_NODES"); env && *env) {
    sizes.clear();
    std::istringstream in(env);
    for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stol(item));
  }
  for (const long n : sizes) {
    for (auto [name, fn] : {std::pair{"BM_GraphQueryTextBrainDown", &BM_GraphQueryTextBrainDown},
                            std::pair{"BM_GraphQueryTextBrainUp", &BM_GraphQueryTextBrainUp},
                            std::pair{"BM_GraphQueryTextAfterAppend", &BM_GraphQueryTextAfterAppend},
                            std::pair{"BM_WorkItemContextVsBarePass", &BM_WorkItemContextVsBarePass}})
      benchmark::RegisterBenchmark(name, fn)->Arg(n)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
