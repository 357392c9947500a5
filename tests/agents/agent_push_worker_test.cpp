// The agent-push worker over real transcript files, its offsets file, and the whole road: a
// fake agent writes a Claude-style transcript and fires the installed hook, the watcher
// forwards the hook event and asks for a pass, and the blocks show up in graph_list.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/agent_config.hpp"
#include "agents/agent_push.hpp"
#include "graph/capture.hpp"
#include "graph/reply_body.hpp"
#include "commands/agent_report.hpp"
#include "commands/dispatcher.hpp"
#include "support/env_support.hpp"
#include "support/eventually.hpp"
#include "agents/hooks.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "panes/pty.hpp"
#include "support/runtime.hpp"
#include "support/temp_home.hpp"
#include "agents/verify.hpp"

namespace agent_push_worker_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::read_file;
using test_support::TempHome;
using test_support::write_file;

void append(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

// Claude Code transcript lines.
std::string assistant(const std::string& text, const std::string& cwd = "/repo") {
  return json{{"type", "assistant"},
              {"cwd", cwd},
              {"message",
               {{"role", "assistant"},
                {"content", json::array({{{"type", "thinking"}, {"thinking", "hm"}},
                                         {{"type", "text"}, {"text", text}}})}}}}
             .dump() +
         "\n";
}
std::string user(const std::string& text) {
  return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}
std::string tool_result(const std::string& text) {
  return json{{"type", "user"},
              {"message",
               {{"role", "user"},
                {"content", json::array({{{"type", "tool_result"}, {"content", text}}})}}}}
             .dump() +
         "\n";
}
std::string node_block(const std::string& title) {
  return "<tv-node>" +
         json{{"node_type", "flow"}, {"title", title}, {"provenance", "inferred"}}.dump() +
         "</tv-node>";
}

struct Log {
  static Log& get() {
    static Log log;
    return log;
  }
  std::size_t mark() {
    logging::flush();
    return read_file(file()).size();
  }
  std::string since(std::size_t mark) {
    logging::flush();
    return read_file(file()).substr(mark);
  }
  Log() {
    if (auto g = logging::install(dir.path(), *logging::Filter::parse("info,agent_push=debug")))
      guard = std::move(*g);
  }
  fs::path file() const {
    return dir.path() / logging::detail::daily_file_name(std::chrono::system_clock::now());
  }
  test_support::TempDir dir;
  logging::Guard guard;
};

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The shared state of one run of the program; a restart is a new one on the same files.
struct Program {
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  agent_push::PaneStartups& startups = manage<agent_push::PaneStartups>();
  agent_push::ScanOffsets& offsets = manage<agent_push::ScanOffsets>();
  capture::GraphStore& store = manage<capture::GraphStore>();

  template <class T>
  T& manage() {
    auto v = std::make_shared<T>();
    states.manage(v);
    return *v;
  }
};

class Worker : public ::testing::Test {
 protected:
  TempHome home;
  fs::path transcript = home.path() / "projects/session-1.jsonl";
  std::unique_ptr<Program> program = std::make_unique<Program>();

  void SetUp() override {
    fs::create_directories(transcript.parent_path());
    program->startups.register_pane("p1", "s1");
    hook("p1", transcript.string());
  }
  void hook(const std::string& pane, const std::string& tpath) {
    append(*hooks::events_path(),
           json{{"pane", pane}, {"ts", 1}, {"hook_event_name", "Stop"}, {"transcript_path", tpath}}
                   .dump() +
               "\n");
  }
  void pass() { agent_push::poll_once(program->app); }
  void restart() {
    program.reset();
    program = std::make_unique<Program>();
    program->startups.register_pane("p1", "s1");
  }
  std::optional<std::uint64_t> saved(const fs::path& t) {
    auto lock = program->offsets.state.lock();
    auto it = (*lock)->offsets.find(t.string());
    if (it == (*lock)->offsets.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t size(const fs::path& p) { return fs::file_size(p); }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& n : *program->store.read_all()) out.push_back(n["title"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<json> edges() { return program->store.read_edges_all()->to_records(); }
};

TEST_F(Worker, HandlesCompleteLinesAndWaitsForAPartialOne) {
  write_file(transcript, assistant(node_block("one")) + user("hi") + assistant(node_block("two")));
  const auto three = size(transcript);
  const std::string fourth = assistant(node_block("three"));
  append(transcript, fourth.substr(0, 20));
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(saved(transcript), three);
  EXPECT_EQ(read_file(program->offsets.path), (json{{transcript.string(), three}}.dump()))
      << "compact, the whole map";
  EXPECT_EQ(program->offsets.path, paths::app_dir() / "graph/.agent-push-offsets.json");

  append(transcript, fourth.substr(20));
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_EQ(saved(transcript), size(transcript));
}

TEST_F(Worker, AnUnchangedTranscriptIsNotReadAndTheFileNotRewritten) {
  write_file(transcript, assistant(node_block("one")));
  pass();
  struct stat before {};
  ASSERT_EQ(::stat(program->offsets.path.c_str(), &before), 0);
  pass();
  struct stat after {};
  ASSERT_EQ(::stat(program->offsets.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(Worker, ShrunkOrReplacedTranscriptsAreReadAgainWithoutDuplicates) {
  write_file(transcript, assistant(node_block("one")) + assistant(node_block("two")));
  pass();
  const auto first = *program->store.read_all();
  ASSERT_EQ(first.size(), 2u);

  // Rewritten shorter: from byte 0; "one" is offered again and stays one record.
  write_file(transcript, assistant(node_block("one")));
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(saved(transcript), size(transcript));
  for (const auto& n : *program->store.read_all())
    if (n["title"] == "one") {
      EXPECT_EQ(n["created_at"], first[0]["created_at"]);
    }

  // Replaced by another file that is longer than the offset: read whole, not from the offset.
  const fs::path next = transcript.string() + ".new";
  write_file(next, assistant(node_block("uno") + " padding padding padding") +
                       assistant(node_block("dos")));
  fs::rename(next, transcript);
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"dos", "one", "two", "uno"}));

  // The same after a restart, where only the bytes tell: the saved offset no longer ends a line.
  restart();
  write_file(transcript, assistant(node_block("tres") + std::string(300, ' ')));
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"dos", "one", "tres", "two", "uno"}));
}

TEST_F(Worker, DeletedTranscriptKeepsItsOffset) {
  write_file(transcript, assistant(node_block("one")));
  pass();
  const auto at = saved(transcript);
  fs::remove(transcript);
  pass();
  EXPECT_EQ(saved(transcript), at);
  EXPECT_EQ(read_file(program->offsets.path), (json{{transcript.string(), *at}}.dump()));
}

TEST_F(Worker, LinesEndingInCrLfAndLinesThatAreNotUtf8) {
  std::string bad = assistant(node_block("caf\xC3\xA9"));
  bad.replace(bad.find("\xC3\xA9"), 2, "\xE9");  // Latin-1 in the middle of the JSON text
  std::string crlf = assistant(node_block("crlf"));
  crlf.insert(crlf.size() - 1, "\r");
  write_file(transcript, bad + "not json at all\n" + crlf + assistant(node_block("after")));
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"after", "caf\xEF\xBF\xBD", "crlf"}));
  EXPECT_EQ(saved(transcript), size(transcript)) << "a bad line never stalls the transcript";
}

TEST_F(Worker, OnlyTheAssistantsTextItemsAreHarvested) {
  json thinking = json::parse(assistant("plain reply"));
  thinking["message"]["content"][0]["thinking"] = node_block("from thinking");
  write_file(transcript, user(node_block("from the user")) +
                             tool_result(node_block("from a tool")) + thinking.dump() + "\n" +
                             assistant(node_block("from the reply")));
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"from the reply"}));
}

TEST_F(Worker, EveryBlockKindOfAReplyInTextOrder) {
  const std::string reply =
      "Plan.\n<tv-intent>{\"outcome\": \"Ship\", \"hard\": [\"no downtime\"]}</tv-intent>\n" +
      node_block("fact") + "\n<tv-workitem>{\"title\": \"Follow up\"}</tv-workitem>\n" +
      "<tv-node>not json</tv-node><tv-node><tv-node>{}</tv-node>" +
      "<tv-verify>{\"claim\": \"x\"}</tv-verify>\n<tv-summary>{\"kind\": \"recap\"}</tv-summary>";
  write_file(transcript, assistant(reply));
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Follow up", "Intent: Ship", "fact"}));
  EXPECT_EQ(saved(transcript), size(transcript)) << "an unreadable claim defers nothing";
}

TEST_F(Worker, LinesOfAClaimBeingJudgedAreReadAgainUntilItsVerdict) {
  const std::string block =
      R"(<tv-verify>{"id": "c1", "claim": "the tree is clean", "kind": "status", )"
      R"("verify": "git status", "expect": {"exit": 0}}</tv-verify>)";
  write_file(transcript, assistant(node_block("fact") + "\n" + block));
  const auto claims = verify::extract_verify_claims(block);
  ASSERT_EQ(claims.size(), 1u);
  const auto key = verify::claim_key(claims[0]);
  auto judged = [&] {
    auto done = agent_push::verify_done().lock();
    return done && (*done)->contains(key);
  };
  ASSERT_FALSE(judged());

  pass();  // starts the re-run: the offset stays
  EXPECT_EQ(saved(transcript), std::nullopt);
  ASSERT_TRUE(test_support::eventually(judged)) << "the verdict thread did not finish";

  pass();  // judged: the lines are done with
  EXPECT_EQ(saved(transcript), size(transcript));
  std::size_t facts = 0;
  for (const auto& n : *program->store.read_all()) facts += n["node_type"] == "flow";
  EXPECT_EQ(facts, 1u) << "the block read twice is stored once";
}

TEST_F(Worker, ActiveWorkItemFromTheTranscriptBeforeAndAfterARestart) {
  const std::string work_item = "s1/work_item/w1";
  ASSERT_TRUE(program->store.append("s1", json{{"schema_version", 1},
                                               {"node_id", work_item},
                                               {"startup_id", "s1"},
                                               {"node_type", "work_item"},
                                               {"title", "w"},
                                               {"provenance", "inferred"},
                                               {"created_at", capture::now_rfc3339()}}));
  // A user prompt names the work item; the blocks after it link to it.
  write_file(transcript, user("Work on this. WorkItem ID: `" + work_item + "`.") +
                             assistant(node_block("linked")));
  pass();
  ASSERT_EQ(edges().size(), 2u);

  // A later pass in the same program remembers it without reading the old lines again...
  append(transcript, assistant(node_block("still linked")));
  pass();
  EXPECT_EQ(edges().size(), 4u);

  // ...and after a restart the lines already handled are read once to find it.
  restart();
  append(transcript, assistant(node_block("after restart")));
  pass();
  EXPECT_EQ(edges().size(), 6u);
  for (const auto& e : edges()) EXPECT_EQ(e["from"], work_item);

  // Another startup's id, or a bare word, changes nothing.
  append(transcript, user("WorkItem ID: s2/work_item/x") + assistant(node_block("s2 mention")));
  pass();
  EXPECT_EQ(edges().size(), 8u);
}

// A transcript whose work item is created and named in the same pass that links to it.
struct LinkedInOnePass {
  std::string text;
  std::vector<std::string> titles;  // in the order they were found
};
LinkedInOnePass linked_in_one_pass(const std::string& transcript) {
  const json parent = {{"title", "Parent task"}};
  const auto record = agent_push::build_work_item_node("s1", "p1", transcript, parent);
  LinkedInOnePass out;
  out.text = assistant("<tv-workitem>" + parent.dump() + "</tv-workitem>") +
             user("WorkItem ID: `" + (*record)["node_id"].get<std::string>() + "`.");
  out.titles.push_back("Parent task");
  for (int i = 0; i < 40; ++i) {
    out.text += assistant(node_block(fmt::format("node {:02}", 39 - i)));
    out.titles.push_back(fmt::format("node {:02}", 39 - i));
  }
  out.text += assistant("<tv-workitem>{\"title\": \"Child\"}</tv-workitem>");
  out.titles.push_back("Child");
  return out;
}

TEST_F(Worker, APassWritesItsNodesInOrderAndLinksToNodesOfTheSamePass) {
  const auto t = linked_in_one_pass(transcript.string());
  write_file(transcript, t.text);
  pass();
  std::vector<std::string> order;
  for (const auto& n : *program->store.read_all()) order.push_back(n["title"]);
  EXPECT_EQ(order, t.titles);
  // Each memory node twice to the active work item, the child three times to its parent.
  std::size_t to_parent = 0, child = 0;
  for (const auto& e : edges()) {
    if (e["kind"] == "relates_to" || e["kind"] == "relates") ++to_parent;
    else ++child;
  }
  EXPECT_EQ(to_parent, 80u);
  EXPECT_EQ(child, 3u);
  EXPECT_EQ(saved(transcript), size(transcript));

  // Read again from the start after losing the offsets: nothing is stored twice.
  const auto nodes_text = read_file(program->store.node_file_for("s1"));
  const auto edges_text = read_file(program->store.edge_file_for("s1"));
  const fs::path offsets = program->offsets.path;
  program.reset();
  fs::remove(offsets);
  restart();
  pass();
  EXPECT_EQ(read_file(program->store.node_file_for("s1")), nodes_text);
  EXPECT_EQ(read_file(program->store.edge_file_for("s1")), edges_text);
}

TEST_F(Worker, APassSavesTheOffsetsOfEveryTranscriptOnceTheirNodesAreStored) {
  std::vector<fs::path> files = {transcript};
  for (int p = 2; p <= 3; ++p) {
    files.push_back(home.path() / fmt::format("projects/session-{}.jsonl", p));
    program->startups.register_pane(fmt::format("p{}", p), "s1");
    hook(fmt::format("p{}", p), files.back().string());
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    write_file(files[i], assistant(node_block(fmt::format("from {}", i))) + user("ok"));
  pass();
  const auto stored = agent_push::load_offsets(program->offsets.path);
  ASSERT_EQ(stored.size(), files.size());
  for (const auto& f : files) EXPECT_EQ(stored.at(f.string()), size(f)) << f;
  EXPECT_EQ(titles(), (std::vector<std::string>{"from 0", "from 1", "from 2"}));
  // Nothing new: the file is not rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(program->offsets.path.c_str(), &before), 0);
  pass();
  struct stat after {};
  ASSERT_EQ(::stat(program->offsets.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// The writes that finished on the files of a folder, as the kernel reports them.
struct FinishedWrites {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::vector<std::string> names;  // one per finished write, in order
  explicit FinishedWrites(const fs::path& dir) {
    fs::create_directories(dir);
    EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE), 0);
  }
  ~FinishedWrites() { ::close(fd); }
  std::size_t count(std::string_view name) {
    alignas(inotify_event) char buffer[8192];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len) names.emplace_back(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
};

TEST_F(Worker, TheTranscriptsOfOneStartupReachItsFilesInOneWriteAPass) {
  // Three panes of s1 (one a work item with follow-ups, so edges too) and one of s2.
  std::vector<fs::path> files = {transcript};
  write_file(transcript, linked_in_one_pass(transcript.string()).text);
  for (int p = 2; p <= 4; ++p) {
    files.push_back(home.path() / fmt::format("projects/session-{}.jsonl", p));
    program->startups.register_pane(fmt::format("p{}", p), p == 4 ? "s2" : "s1");
    hook(fmt::format("p{}", p), files.back().string());
    write_file(files.back(), assistant(node_block(fmt::format("from {}", p))) + user("ok"));
  }
  FinishedWrites nodes(program->store.root()), edge_writes(program->store.root() / "edges");
  pass();
  EXPECT_EQ(nodes.count("s1.jsonl"), 1u);
  EXPECT_EQ(nodes.count("s2.jsonl"), 1u);
  EXPECT_EQ(edge_writes.count("s1.jsonl"), 1u);
  // Each transcript's nodes in the order the pass met them, in its startup's file.
  std::map<std::string, std::vector<std::string>> titles_of;
  for (const auto& n : *program->store.read_all())
    if (n["title"] != "from 2" && n["title"] != "from 3") titles_of[n["startup_id"]].push_back(n["title"]);
  EXPECT_EQ(titles_of["s1"], linked_in_one_pass(transcript.string()).titles);
  EXPECT_EQ(titles_of["s2"], std::vector<std::string>{"from 4"});
  EXPECT_EQ(titles(), ([] {
              auto all = linked_in_one_pass("").titles;
              all.insert(all.end(), {"from 2", "from 3", "from 4"});
              std::sort(all.begin(), all.end());
              return all;
            })());
  const auto stored = agent_push::load_offsets(program->offsets.path);
  for (const auto& f : files) EXPECT_EQ(stored.at(f.string()), size(f)) << f;
}

TEST_F(Worker, NodesThatCouldNotBeWrittenTakeTheirEdgesWithThem) {
  const auto t = linked_in_one_pass(transcript.string());
  write_file(transcript, t.text);
  // Another writer holds the node file's lock for the whole pass.
  const fs::path lock = program->store.root() / ".s1.jsonl.lock";
  fs::create_directories(lock.parent_path());
  write_file(lock, fmt::format("pid={}\ncreated_at_ms=1\ntarget=x\n", ::getpid()));
  const auto mark = Log::get().mark();
  pass();
  fs::remove(lock);
  EXPECT_TRUE(program->store.read_all()->empty());
  EXPECT_TRUE(edges().empty());  // no edge names a node that is not stored
  const auto log = Log::get().since(mark);
  EXPECT_EQ(count(log, "store rejected"), t.titles.size()) << log;
  EXPECT_EQ(count(log, "its node was not written"), 83u);
}

TEST_F(Worker, PanesWithoutAStartupOrTranscriptAreSkipped) {
  write_file(transcript, assistant(node_block("one")));
  program->startups.register_pane("p2", "s2");         // no hook record
  hook("p3", (home.path() / "other.jsonl").string());  // no startup
  write_file(home.path() / "other.jsonl", assistant(node_block("unregistered")));
  hook("p4", "");  // an empty transcript path
  program->startups.register_pane("p4", "s4");
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"one"}));
  auto lock = program->offsets.state.lock();
  EXPECT_EQ((*lock)->offsets.size(), 1u);
}

TEST_F(Worker, ALostOrMalformedOffsetsFileMeansReadingEverythingAgain) {
  write_file(transcript, assistant(node_block("one")));
  pass();
  for (const std::string& text : std::vector<std::string>{"", "[]", "{\"a\": -1}", "{\"a\": 1.5}",
                                                         "{\"a\": \"1\"}", "{\"a\": 1} x", "{"}) {
    write_file(program->offsets.path, text);
    EXPECT_TRUE(agent_push::load_offsets(program->offsets.path).empty()) << text;
  }
  write_file(program->offsets.path, " {\"a\": 1, \"b\": 18446744073709551615}\n ");
  EXPECT_EQ(agent_push::load_offsets(program->offsets.path),
            (std::unordered_map<std::string, std::uint64_t>{{"a", 1}, {"b", UINT64_MAX}}));

  fs::remove(program->offsets.path);
  restart();
  pass();
  EXPECT_EQ(titles(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(saved(transcript), size(transcript));
}

TEST_F(Worker, AnOffsetsFileThatCannotBeWrittenIsLoggedAndTheMapKept) {
  write_file(transcript, assistant(node_block("one")));
  fs::create_directories(program->offsets.path);  // a folder where the file belongs
  const auto mark = Log::get().mark();
  pass();
  EXPECT_EQ(saved(transcript), size(transcript));
  EXPECT_NE(
      Log::get().since(mark).find("failed to persist scan offsets; will rescan from 0 on restart"),
      std::string::npos);
}

TEST_F(Worker, PollNowRunsOneBackgroundPassAtATime) {
  write_file(transcript, assistant(node_block("one")));
  runtime::Runtime rt(1, 1);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  rt.spawn_blocking([&] {  // holds the only blocking thread
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  const auto mark = Log::get().mark();
  agent_push::poll_now(rt, program->app);
  EXPECT_TRUE(agent_push::background_pass_running());
  agent_push::poll_now(rt, program->app);  // dropped: a pass is already on its way
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(test_support::eventually([] { return !agent_push::background_pass_running(); }));
  EXPECT_EQ(count(Log::get().since(mark), "agent_push: pass done"), 1u);
  EXPECT_EQ(titles(), (std::vector<std::string>{"one"}));
}

TEST_F(Worker, CommandsAnswerNullAndTheRecords) {
  write_file(transcript, assistant(node_block("one")));
  const json no_args = json::object();
  commands::Call push{"agent_push_now", no_args, program->app};
  EXPECT_EQ(commands::agent_push_now(push), json(nullptr));
  EXPECT_EQ(titles(), (std::vector<std::string>{"one"}));
  commands::Call recover{"recover_sessions", no_args, program->app};
  auto records = commands::recover_sessions(recover);
  ASSERT_TRUE(records && records->is_array());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(json::parse((*records)[0].get<std::string>())["tpath"], transcript.string());
}

TEST(WorkerState, MissingStateIsLoggedNotFatal) {
  TempHome home;
  commands::StateRegistry states;
  events::NullEmitter emitter;
  commands::AppHandle app{states, emitter};
  const auto mark = Log::get().mark();
  agent_push::poll_once(app);
  EXPECT_NE(Log::get().since(mark).find("agent-push state not registered"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The whole road, with the real hook command and the real watcher and worker.

class RecordingEmitter : public events::Emitter {
 public:
  void emit(std::string_view name, const json& payload) override {
    std::lock_guard lock(mutex_);
    if (name == "session-hook" && payload.is_string()) lines_.push_back(payload.get<std::string>());
    cv_.notify_all();
  }
  std::optional<std::string> wait_for(std::string_view needle, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, bound, [&] {
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) found = l;
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(AgentReportsBack, HookEventAndPushedNodesReachTheFrontEnd) {
  TempHome home;
  agent_inline::ensure_claude_hooks();
  const auto settings = json::parse(read_file(home.path() / ".claude/settings.json"));
  const std::string hook_command = settings["hooks"]["Stop"][0]["hooks"][0]["command"];

  // The setup hook's steps for this road, in their order.
  RecordingEmitter emitter;
  commands::StateRegistry states;
  auto startups = std::make_shared<agent_push::PaneStartups>();
  states.manage(startups);
  states.manage(std::make_shared<agent_push::ScanOffsets>());
  states.manage(std::make_shared<capture::GraphStore>());
  commands::AppHandle app{states, emitter};
  runtime::Runtime rt(2, 4);
  agent_push::spawn_worker(rt, app);
  hooks::spawn_watcher(rt, app);
  commands::CommandTable table;
  commands::Dispatcher dispatcher(table, app, rt);

  pty::register_pane_startup(*startups, "pane-lz3k9x-ab12", "acme");

  // The fake agent: one turn into its transcript, then its Stop hook.
  const fs::path transcript = home.path() / ".claude/projects/-repo/3f2a.jsonl";
  const std::string turn = assistant(
      "Retries are capped at three.\n" +
      std::string("<tv-node>{\"node_type\": \"flow\", \"title\": \"Billing retries stop after "
                  "three attempts\", \"provenance\": \"confirmed\", \"domain\": \"revenue\", "
                  "\"evidence\": {\"detail\": \"billing/retry.ts:42\"}}</tv-node>\n"
                  "<tv-workitem>{\"title\": \"Alert when retries run out\", \"risk\": "
                  "\"high\"}</tv-workitem>\n<tv-summary>{\"kind\": \"recap\"}</tv-summary>"));
  const fs::path agent = home.path() / "fake-agent.sh";
  write_file(agent,
             "set -e\nmkdir -p \"$(dirname \"$TRANSCRIPT\")\"\nprintf '%s' \"$TURN\" >> "
             "\"$TRANSCRIPT\"\nprintf '{\"session_id\":\"3f2a\",\"transcript_path\":\"%s\","
             "\"cwd\":\"/repo\",\"hook_event_name\":\"Stop\"}\\n' \"$TRANSCRIPT\" | bash -c "
             "\"$HOOK\"\n");
  auto spec = env_support::child_spec({"/bin/bash", agent.string()});
  spec.env["VESKEL_PANE_ID"] = "pane-lz3k9x-ab12";
  spec.env["TRANSCRIPT"] = transcript.string();
  spec.env["TURN"] = turn;
  spec.env["HOOK"] = hook_command;
  auto run = env_support::run(spec, {.stdin_data = std::nullopt, .timeout = 20s});
  ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());

  const auto event = emitter.wait_for(transcript.string(), 60s);
  ASSERT_TRUE(event) << "no session-hook event";
  EXPECT_EQ(json::parse(*event), (json{{"cwd", "/repo"},
                                       {"event", "Stop"},
                                       {"pane", "pane-lz3k9x-ab12"},
                                       {"tool", ""},
                                       {"tpath", transcript.string()},
                                       {"ts", json::parse(*event)["ts"]}}));

  // The batch asked for a pass; graph_list shows its nodes once it is over.
  json nodes;
  test_support::eventually([&] {
    auto listed = dispatcher.call_now(*table.find("graph_list"), json::object());
    EXPECT_TRUE(listed) << listed.error();
    nodes = listed ? reply_body::value_of(*listed) : json::array();
    return nodes.size() >= 2 && !agent_push::background_pass_running();
  });
  ASSERT_EQ(nodes.size(), 2u) << nodes.dump();
  std::map<std::string, json> by_type;
  for (const auto& n : nodes) by_type[n["node_type"]] = n;
  EXPECT_EQ(by_type["flow"]["title"], "Billing retries stop after three attempts");
  EXPECT_EQ(by_type["flow"]["startup_id"], "acme");
  EXPECT_EQ(by_type["flow"]["domain"], "revenue");
  EXPECT_EQ(by_type["flow"]["evidence"]["session_name"],
            agent_push::session_name("pane-lz3k9x-ab12"));
  EXPECT_EQ(by_type["work_item"]["risk"], "high");
  EXPECT_EQ(by_type["work_item"]["evidence"]["transcript_path"], transcript.string());

  // An on-demand pass afterwards finds nothing new and adds nothing.
  commands::Call push{"agent_push_now", json::object(), app};
  EXPECT_EQ(commands::agent_push_now(push), json(nullptr));
  EXPECT_EQ(reply_body::value_of(*dispatcher.call_now(*table.find("graph_list"), json::object())).size(), 2u);
  rt.stop();
}

}  // namespace
}  // namespace agent_push_worker_test
