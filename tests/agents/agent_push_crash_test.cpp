// An agent-push pass killed (SIGKILL) between storing its nodes and saving its offsets, or
// while the offsets file is being replaced, then the program started again on the same home:
// the next pass stores what the killed one had not, and nothing twice.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "agents/agent_push.hpp"
#include "agents/hooks.hpp"
#include "commands/dispatcher.hpp"
#include "graph/capture.hpp"
#include "support/temp_home.hpp"

namespace agent_push_crash_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void append(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

std::string assistant(const std::string& text) {
  return json{{"type", "assistant"},
              {"cwd", "/repo"},
              {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}}
             .dump() +
         "\n";
}
std::string user(const std::string& text) {
  return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}
std::string node_block(const std::string& title) {
  return "<tv-node>" + json{{"node_type", "flow"}, {"title", title}, {"provenance", "inferred"}}.dump() +
         "</tv-node>";
}

// One run of the program; a restart is a new one on the same files.
struct Program {
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  agent_push::PaneStartups& startups = manage<agent_push::PaneStartups>();
  agent_push::ScanOffsets& offsets = manage<agent_push::ScanOffsets>();
  capture::GraphStore& store = manage<capture::GraphStore>();

  Program() { startups.register_pane("p1", "s1"); }
  template <class T>
  T& manage() {
    auto v = std::make_shared<T>();
    states.manage(v);
    return *v;
  }
};

void die_at(const std::string& point, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("PLORIN_TEST_CRASH_AT", point.c_str(), 1);
    body();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << point << " was not reached; the child ended with status " << status;
}

TEST(AgentPushCrash, APassKilledAtEachPointLosesNoNodeAndDoublesNone) {
  for (const std::string point : {"agent-push:nodes-synced", "atomic-write:temp-synced", "agent-push:offsets-saved"}) {
    SCOPED_TRACE(point);
    test_support::TempHome home;
    const fs::path transcript = home.path() / "projects/session-1.jsonl";
    fs::create_directories(transcript.parent_path());
    append(*hooks::events_path(), json{{"pane", "p1"},
                                       {"ts", 1},
                                       {"hook_event_name", "Stop"},
                                       {"transcript_path", transcript.string()}}
                                          .dump() +
                                      "\n");
    // A work item made active, then memory nodes that link to it.
    const json parent = {{"title", "Parent task"}};
    const auto record = agent_push::build_work_item_node("s1", "p1", transcript.string(), parent);
    ASSERT_TRUE(record);
    append(transcript, assistant("<tv-workitem>" + parent.dump() + "</tv-workitem>") +
                           user("WorkItem ID: `" + (*record)["node_id"].get<std::string>() + "`."));
    for (int i = 0; i < 3; ++i) append(transcript, assistant(node_block(fmt::format("early {}", i))));

    auto program = std::make_unique<Program>();
    agent_push::poll_once(program->app);
    // The transcript grows; the pass that reads the new lines is killed.
    for (int i = 0; i < 3; ++i) append(transcript, assistant(node_block(fmt::format("late {}", i))));
    die_at(point, [&] { agent_push::poll_once(program->app); });

    program = std::make_unique<Program>();
    agent_push::poll_once(program->app);
    agent_push::poll_once(program->app);  // and one more with nothing new

    std::map<std::string, int> titles;
    for (const auto& n : *program->store.read_all()) ++titles[n["title"].get<std::string>()];
    const std::map<std::string, int> once = {{"Parent task", 1}, {"early 0", 1}, {"early 1", 1}, {"early 2", 1},
                                             {"late 0", 1},      {"late 1", 1},  {"late 2", 1}};
    EXPECT_EQ(titles, once);
    // Not only the read model: the node file holds each node in one line.
    std::ifstream nodes(program->store.node_file_for("s1"));
    std::size_t lines = 0;
    for (std::string line; std::getline(nodes, line);) ++lines;
    EXPECT_EQ(lines, once.size());
    std::map<std::string, int> edges;
    for (const auto& e : *program->store.read_edges_all()) ++edges[e["edge_id"].get<std::string>()];
    EXPECT_EQ(edges.size(), 12u);  // two to the work item from each memory node
    for (const auto& [id, n] : edges) EXPECT_EQ(n, 1) << id;
    const auto saved = agent_push::load_offsets(program->offsets.path);
    ASSERT_TRUE(saved.contains(transcript.string()));
    EXPECT_EQ(saved.at(transcript.string()), fs::file_size(transcript));
    program.reset();
  }
}

}  // namespace
}  // namespace agent_push_crash_test
