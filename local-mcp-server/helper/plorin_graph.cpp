// plorin-graph: the back end's graph code behind the local MCP server's tools.
//
//   plorin-graph --graph-dir DIR TOOL   (the tool's JSON arguments on stdin)
//
//   plorin-graph --graph-dir DIR --serve  (one request a line on stdin, one answer a line out)
//
//   plorin-graph --help | --version
//
// A call prints exactly one JSON line on stdout: {"ok": <answer>} or {"error": "<text>"}, and
// exits 0; a usage fault exits 2. The local MCP server keeps one serving helper for its life.
// Records are written through capture::GraphStore on DIR and read as its read gives them, so
// validation, quarantine, de-duplication, fsync and the writer lock are those the running
// application uses. The serving helper holds the search index and one file position a line,
// not the records: the answered lines are read back from the files (graph_tools, lean_graph). Nothing here opens a socket or logs: no logger is installed, so stdout
// carries only the answer and no argument (bodies may hold secrets) reaches any output.
#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <iterator>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "graph_tools.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

capture::GraphStoreOptions options(const fs::path& dir) {
  capture::GraphStoreOptions o;
  o.root = dir;
  return o;
}

// Hands freed heap back once the answer is out: a read frees its stretches' text and records,
// parsed on threads of their own, whose arenas mallinfo2 (the main arena only) does not count.
void give_back(bool read) {
  if (read || ::mallinfo2().fordblks > (std::size_t{8} << 20)) ::malloc_trim(0);
}

void print(const json& line) {
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

// Serving: one request a line on stdin, {"id": <number or string>, "tool": "<name>", "args":
// {...}}, one answer a line on stdout with the same id. The store stays open between calls, so
// a call reads only what was appended since the last one and the search index is kept. A line
// that is no such request is answered with an error (id null when it has none) and the helper
// goes on; it ends when its input ends, so it never outlives the server that started it.
int serve(const fs::path& dir) {
  capture::GraphStore store(options(dir));
  const auto source = graph_tools::lean_source(store);
  // Read and index the folder before the first request arrives, so that call finds it warm.
  try {
    source->refresh(false);
  } catch (const std::exception&) {
    // The first call reads again and answers the fault.
  }
  give_back(true);
  std::uint64_t reads = source->reads();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (graph_index::trim_unicode_space(line).empty()) continue;
    const json request = json::parse(line, nullptr, false);
    json id = nullptr;
    if (request.is_object()) {
      if (auto it = request.find("id"); it != request.end() && (it->is_number_integer() || it->is_string())) id = *it;
    }
    json answer;
    if (!request.is_object() || id.is_null())
      answer = json{{"error", "a request must be one JSON object with an id, a tool and its arguments"}};
    else if (auto tool = request.find("tool"); tool == request.end() || !tool->is_string())
      answer = json{{"error", "the request names no tool"}};
    else if (auto args = request.find("args"); args == request.end())
      answer = graph_tools::respond(*source, tool->get_ref<const std::string&>(), json::object());
    else
      answer = graph_tools::respond(*source, tool->get_ref<const std::string&>(), *args);
    answer["id"] = std::move(id);
    print(answer);
    give_back(source->reads() != reads);
    reads = source->reads();
  }
  return 0;
}

constexpr const char* kUsage =
    "usage: plorin-graph --graph-dir DIR TOOL (JSON arguments on stdin)\n"
    "       plorin-graph --graph-dir DIR --serve (one JSON request a line on stdin)\n";

// What --help prints after the usage; packaging/man/plorin-graph.1.in says the same.
void print_help() {
  std::cout << kUsage
            << "\n"
               "Runs the local MCP server's graph tools on the graph folder DIR (an existing absolute\n"
               "folder) through the store the application uses. A call reads the tool's JSON\n"
               "arguments on stdin and prints one line, {\"ok\": ...} or {\"error\": \"...\"}.\n"
               "\n"
               "  --graph-dir DIR  the graph folder\n"
               "  TOOL             one of";
  std::size_t column = 80;  // the names are wrapped below the option's text
  for (const auto& name : graph_tools::tool_names()) {
    if (column + name.size() > 78) {
      std::cout << "\n                  ";
      column = 18;
    }
    std::cout << ' ' << name;
    column += name.size() + 1;
  }
  std::cout << "\n"
               "  --serve          answer one JSON request a line, {\"id\": ..., \"tool\": ...,\n"
               "                   \"args\": {...}}, with one line each, until stdin ends\n"
               "  --help           show this help and exit\n"
               "  --version        show the version and exit\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--help") {
    print_help();
    return 0;
  }
  if (!args.empty() && args[0] == "--version") {
    std::cout << "plorin-graph " << PLORIN_APP_VERSION << '\n';
    return 0;
  }
  if (args.size() != 3 || args[0] != "--graph-dir") {
    if (!args.empty() && args[0].starts_with("-") && args[0] != "--graph-dir")
      std::cerr << "plorin-graph: unknown option: " << args[0] << '\n';
    std::cerr << kUsage;
    return 2;
  }
  const fs::path dir(args[1]);
  std::error_code ec;
  if (!dir.is_absolute() || !fs::is_directory(dir, ec)) {
    std::cerr << "plorin-graph: the graph folder must be an existing absolute folder\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  // As the program does: blocks of 1 MiB or more are mapped apart and unmapped when freed, so
  // the stretches read while indexing (64 MiB of text and their records, one after another)
  // never stay behind as free heap; few arenas keep the side-by-side index build's small.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, 4);
  if (args[2] == "--serve") return serve(dir);
  const auto names = graph_tools::tool_names();
  if (std::find(names.begin(), names.end(), args[2]) == names.end()) {
    print(json{{"error", fmt::format("unknown tool: {}", args[2])}});
    return 0;
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const json parsed = json::parse(input, nullptr, false);
  capture::GraphStore store(options(dir));
  const auto source = graph_tools::lean_source(store);
  print(graph_tools::respond(*source, args[2], parsed.is_discarded() ? json() : parsed));
  return 0;
}
