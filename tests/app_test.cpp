#include "app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "support/env_support.hpp"
#include "support/eventually.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace app_test {
namespace {

using nlohmann::json;

TEST(CommandLine, ReadsHeadlessAndPort) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool headless;
    int port;
  };
  for (const auto& c : std::vector<Case>{{{}, true, false, 0},
                                         {{"--headless"}, true, true, 0},
                                         {{"--headless", "--port", "8123"}, true, true, 8123},
                                         {{"--port=0"}, true, false, 0},
                                         {{"--port", "65536"}, false, false, 0},
                                         {{"--port", "-1"}, false, false, 0},
                                         {{"--port"}, false, false, 0},
                                         {{"--port", "12x"}, false, false, 0},
                                         {{"--window"}, false, false, 0}}) {
    auto o = app::parse_args(c.args);
    ASSERT_EQ(o.has_value(), c.ok) << (c.args.empty() ? "" : c.args.back());
    if (!o) continue;
    EXPECT_EQ(o->headless, c.headless);
    EXPECT_EQ(o->port, c.port);
  }
}

// The program's own command line answers without starting anything: --help and --version on
// stdout with exit 0, a line it cannot read with the fault and the usage on stderr, exit 2.
TEST(CommandLine, HelpVersionAndFaultsOfTheProgram) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_part;
  };
  const std::string version = fmt::format("plorin {}\n", app::kAppVersion);
  for (const auto& c : std::vector<Case>{{{"--help"}, 0, "usage: plorin ", ""},
                                         {{"-h", "--headless"}, 0, "usage: plorin ", ""},
                                         {{"--version"}, 0, version, ""},
                                         {{"--bogus"}, 2, "", "plorin: unknown argument: --bogus\nusage: plorin "},
                                         {{"--port"}, 2, "", "plorin: --port needs a number\n"}}) {
    std::vector<std::string> argv{PLORIN_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    env_support::RunOptions run;
    run.timeout = std::chrono::seconds(60);  // only a program that wrongly starts waits that long
    auto r = env_support::run(env_support::child_spec(argv), run);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, c.exit_code) << r->err;
    if (c.out == version) {
      EXPECT_EQ(r->out, version);
    } else {
      EXPECT_TRUE(r->out.starts_with(c.out)) << r->out;
    }
    if (c.exit_code == 0) {
      if (c.out != version) EXPECT_THAT(r->out, ::testing::HasSubstr("--version"));
      EXPECT_EQ(r->err, "");
    } else {
      EXPECT_THAT(r->err, ::testing::HasSubstr(c.err_part));
    }
  }
}

class HeadlessProgram : public ::testing::Test {
 protected:
  test_support::PlorinProcess plorin{PLORIN_BINARY};
  httplib::Client client() {
    httplib::Client c("127.0.0.1", plorin.port());
    c.set_read_timeout(20);
    return c;
  }
  json invoke(const std::string& cmd, const json& args) {
    auto res = client().Post("/ipc/invoke", {{"X-Plorin-Token", plorin.token()}},
                             json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
};

TEST_F(HeadlessProgram, AnnouncesItsUrlServesThePageAndQuitsCleanly) {
  ASSERT_TRUE(std::regex_match(plorin.first_line(),
                               std::regex("PLORIN_URL=http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{64}")))
      << plorin.first_line();

  // The start-up events reach the log; its writer runs on its own, so give it a moment. The
  // log is read whole (up to the command's cap): the background tasks go on logging, and in a
  // short tail their lines could push the first one out before the last one came.
  std::string all;
  test_support::eventually(
      [&] {
        auto tail = invoke("runtime_log_tail", {{"onlyProblems", false}, {"limit", 4000}});
        EXPECT_TRUE(tail.contains("ok")) << tail.dump();
        all.clear();
        for (const auto& line : tail.value("ok", json::array())) all += line["text"].get<std::string>() + "\n";
        return all.find("application set-up complete") != std::string::npos;
      },
      test_support::kEventualBound, std::chrono::milliseconds(50));
  EXPECT_NE(all.find("lifecycle: VeskelAI starting version=\"0.1.0\""), std::string::npos) << all;
  EXPECT_NE(all.find("application set-up complete"), std::string::npos) << all;
  EXPECT_EQ(all.find(plorin.token()), std::string::npos) << "the token reached the log";

  auto sessions = invoke("list_pane_sessions", json::object());
  EXPECT_TRUE(sessions.contains("ok") && sessions["ok"].is_array()) << sessions.dump();

  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex("src=\"(/assets/[^\"]+\\.js)\"")));
  auto script = client().Get(m[1].str());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");

  EXPECT_EQ(plorin.stop(), 0);
  const auto logs = plorin.home() / ".local/state/VeskelAI/logs";
  bool dated = false;
  for (const auto& e : std::filesystem::directory_iterator(logs))
    dated |= std::regex_match(e.path().filename().string(),
                              std::regex("runtime\\.log\\.[0-9]{4}-[0-9]{2}-[0-9]{2}"));
  EXPECT_TRUE(dated);
}

using test_support::eventually;

// The agents' configuration is written after the URL line, off the start-up path; it still
// gets written, all of it, in a fresh home.
TEST_F(HeadlessProgram, InstallsTheAgentIntegrationsOnceServing) {
  const auto home = plorin.home();
  const auto app = home / ".local/share/VeskelAI";
  auto holds = [](const std::filesystem::path& file, std::string_view text) {
    std::error_code ec;
    return std::filesystem::exists(file, ec) &&
           test_support::read_file(file).find(text) != std::string::npos;
  };
  EXPECT_TRUE(eventually([&] {
    return holds(app / "bin/claude", "#!/bin/bash") && holds(app / "bin/tv-directive.txt", "VESKEL") &&
           holds(home / ".zshrc", "VeskelAI (auto) v2") &&
           holds(home / ".claude/settings.json", "session-events.jsonl") &&
           holds(home / ".codex/AGENTS.md", "VeskelAI (auto)");
  }));
  std::error_code ec;
  const auto perms = std::filesystem::status(app / "bin/claude", ec).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  // The state the commands take was registered before the line, installs or not.
  auto sessions = invoke("list_pane_sessions", json::object());
  EXPECT_TRUE(sessions.contains("ok")) << sessions.dump();
  EXPECT_EQ(plorin.stop(), 0);
}

// Event streams each hold a worker for their life; the shell starts workers as they are
// needed, so invocations are still answered while many streams are open.
TEST_F(HeadlessProgram, AnswersWhileManyEventStreamsHoldWorkers) {
  constexpr int kStreams = 40;
  std::vector<int> streams;
  for (int i = 0; i < kStreams; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(plorin.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /ipc/events?token=" + plorin.token() +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(plorin.port()) +
                                "\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    // The headers come once a worker serves the stream.
    std::string head;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 20000) == 1 &&
           ::read(fd, &c, 1) == 1)
      head += c;
    ASSERT_NE(head.find("text/event-stream"), std::string::npos) << head;
    streams.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    auto reply = invoke("list_pane_sessions", json::object());
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  }
  for (int fd : streams) ::close(fd);
  EXPECT_EQ(plorin.stop(), 0);
}

TEST(BundledResources, CandidatesAreTriedInOrderOnlyForUnsetVariables) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created under the resource folder
    bool mcp_set, brain_set;
    std::optional<std::string> mcp, brain;  // expected, relative to the folder
  };
  const std::vector<Case> cases = {
      {"nothing shipped", {}, false, false, std::nullopt, std::nullopt},
      {"both MCP entries: dist/src wins",
       {"local-mcp-server/dist/src/index.js", "local-mcp-server/dist/index.js"}, false, false,
       "local-mcp-server/dist/src/index.js", std::nullopt},
      {"only the flat MCP entry", {"local-mcp-server/dist/index.js"}, false, false,
       "local-mcp-server/dist/index.js", std::nullopt},
      {"an MCP entry that is a folder counts", {"local-mcp-server/dist/src/index.js/x"}, false,
       false, "local-mcp-server/dist/src/index.js", std::nullopt},
      {"brain at the top", {"ai-brain/server.py", "ai-brain/ai-brain/server.py"}, false, false,
       std::nullopt, "ai-brain"},
      {"only the nested brain", {"ai-brain/ai-brain/server.py"}, false, false, std::nullopt,
       "ai-brain/ai-brain"},
      {"brain folder without server.py", {"ai-brain/README"}, false, false, std::nullopt,
       std::nullopt},
      {"variables already set (even empty) are kept",
       {"local-mcp-server/dist/src/index.js", "ai-brain/server.py"}, true, true, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::TempDir res;
    for (const auto& f : c.files) {
      std::filesystem::create_directories((res.path() / f).parent_path());
      test_support::write_file(res.path() / f, "x");
    }
    auto found = app::resolve_bundled(res.path(), c.mcp_set, c.brain_set);
    EXPECT_EQ(found.mcp_index, c.mcp ? std::optional(res.path() / *c.mcp) : std::nullopt)
        << c.name;
    EXPECT_EQ(found.brain_dir, c.brain ? std::optional(res.path() / *c.brain) : std::nullopt)
        << c.name;
  }
}

TEST(BundledResources, TheFolderIsBesideTheProgramUnlessOverridden) {
  {
    test_support::ScopedEnv over("PLORIN_RESOURCE_DIR", "/srv/plorin-resources");
    EXPECT_EQ(app::resource_dir(), std::filesystem::path("/srv/plorin-resources"));
  }
  test_support::ScopedEnv unset("PLORIN_RESOURCE_DIR", std::nullopt);
  auto dir = app::resource_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), "plorin");
  EXPECT_EQ(dir->parent_path().filename(), "share");
}

TEST(BundledResources, TheProgramSetsTheVariablesAndTheHookLogsThem) {
  test_support::TempDir res;
  std::filesystem::create_directories(res.path() / "local-mcp-server/dist/src/index.js");
  std::filesystem::create_directories(res.path() / "ai-brain/ai-brain");
  test_support::write_file(res.path() / "ai-brain/ai-brain/server.py", "");
  test_support::PlorinProcess plorin{PLORIN_BINARY, {}, {{"PLORIN_RESOURCE_DIR", res.path().string()}}};
  ASSERT_GT(plorin.port(), 0);
  httplib::Client c("127.0.0.1", plorin.port());
  auto r = c.Post("/ipc/invoke", {{"X-Plorin-Token", plorin.token()}},
                  json{{"cmd", "runtime_log_tail"}, {"args", {{"onlyProblems", false}, {"limit", 50}}}}.dump(),
                  "application/json");
  ASSERT_TRUE(r);
  const auto reply = json::parse(r->body);
  std::string all;
  for (const auto& line : reply["ok"]) all += line["text"].get<std::string>() + "\n";
  const auto mcp = (res.path() / "local-mcp-server/dist/src/index.js").string();
  const auto brain = (res.path() / "ai-brain/ai-brain").string();
  EXPECT_NE(all.find("lifecycle: resolved bundled local MCP server path=\"" + mcp + "\""),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("lifecycle: resolved bundled AI brain dir path=\"" + brain + "\""),
            std::string::npos)
      << all;
  // Logged by the hook, before its closing line.
  EXPECT_LT(all.find("application set-up complete"), all.find("resolved bundled AI brain dir"))
      << "the tail lists the newest line first";
}

TEST_F(HeadlessProgram, ServesPluginCommandsThroughThePermissionSet) {
  struct Case {
    const char* cmd;
    json args;
    json reply;
  };
  for (const auto& c : std::vector<Case>{
           {"plugin:app|version", json::object(), {{"ok", "0.2.63"}}},
           {"plugin:dialog|open", {{"options", {{"directory", true}}}}, {{"err", "unsupported"}}},
           {"plugin:notification|is_permission_granted", json::object(), {{"ok", false}}},
           {"plugin:dialog|save", json::object(),
            {{"err", "Command plugin:dialog|save not allowed by ACL"}}},
           {"plugin:process|exit", json::object(),
            {{"err", "Command plugin:process|exit not allowed by ACL"}}},
           {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
            {{"err", "Not allowed to open url file:///etc/passwd"}}},
           {"plugin:updater|check", json::object(),
            {{"err", "updates are installed from the desktop window"}}},
           {"no_such_command", json::object(), {{"err", "Command no_such_command not found"}}},
       })
    EXPECT_EQ(invoke(c.cmd, c.args), c.reply) << c.cmd;
}

// The process plugin's restart replaces the running program with a fresh run of its file: the
// same process id announces a new address and token.
TEST(ProcessPlugin, RestartReExecsTheProgram) {
  test_support::TempDir home;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("HOME", home.path().c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) unsetenv(v);
    execl(PLORIN_BINARY, PLORIN_BINARY, "--headless", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string buffer;
  auto next_url = [&]() -> std::string {
    for (int waited = 0; waited < 300;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.starts_with("PLORIN_URL=")) return line.substr(11);
        continue;
      }
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        ++waited;
        continue;
      }
      char chunk[512];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return {};
  };
  const std::string first = next_url();
  ASSERT_FALSE(first.empty());
  const int port = std::stoi(first.substr(first.find(':', 7) + 1));
  const std::string token = first.substr(first.find("token=") + 6);
  {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5);
    // No answer comes back: the program is replaced while the request is open.
    c.Post("/ipc/invoke", {{"X-Plorin-Token", token}},
           json{{"cmd", "plugin:process|restart"}, {"args", json::object()}}.dump(),
           "application/json");
  }
  const std::string second = next_url();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the restarted program is the same process";
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What one run of the program left: its exit status (or 128 + signal) and its stderr.
struct Ending {
  int delay_ms = 0;
  int status = -1;
  std::string err;
};

// Whether `pid` has a handler for TERM (its status line "SigCgt"), i.e. the program, not the
// default action, will answer the signal.
bool catches_term(pid_t pid) {
  const auto status = test_support::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:\t");
  if (at == std::string::npos) return false;
  const unsigned long long caught = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (caught >> (SIGTERM - 1)) & 1;
}

// Starts `plorin --headless` in its own temp home with the real AI-brain stand-in as its
// bundled service and sends it TERM `delay` after it has taken the signal over (or, with the
// quit signals blocked by its launcher, `delay` after the start); waits up to 60 s for it.
Ending term_after(std::chrono::milliseconds delay, bool launcher_blocks_quit = false) {
  namespace fs = std::filesystem;
  Ending ending;
  ending.delay_ms = static_cast<int>(delay.count());
  test_support::TempDir home;
  const fs::path resources = home.path() / "resources";
  fs::create_directories(resources);
  fs::create_symlink(fs::path(PLORIN_TEST_SOURCE_DIR).parent_path() / "ai-brain",
                     resources / "ai-brain");
  const fs::path err_path = home.path() / "stderr";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    if (name == "HOME" || name.starts_with("XDG_") || name.starts_with("VESKEL_") ||
        name.starts_with("PLORIN_") || name.starts_with("ASAN_") || name.starts_with("UBSAN_") ||
        name.starts_with("LSAN_"))
      continue;
    env.emplace_back(kv);
  }
  env.push_back("HOME=" + home.path().string());
  env.push_back("PLORIN_RESOURCE_DIR=" + resources.string());
  env.push_back("PLORIN_EMBEDDING_MODEL_URL=http://127.0.0.1:9");
  env.push_back("ASAN_OPTIONS=detect_leaks=1");
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = PLORIN_BINARY, headless = "--headless";
  char* argv[] = {binary.data(), headless.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  if (launcher_blocks_quit)
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, sig);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &files, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    ending.err = "spawn failed";
    return ending;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  // Before its handler is in place a TERM would be the default action's, not the program's.
  if (!launcher_blocks_quit)
    for (int i = 0; i < 6000 && !catches_term(pid) && poll(&p, 1, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(delay);
  kill(pid, SIGTERM);
  if (pidfd < 0 || poll(&p, 1, 60000) != 1) {
    kill(pid, SIGKILL);
    ending.err = "did not end within 60 s of TERM\n";
  }
  if (pidfd >= 0) close(pidfd);
  int status = 0;
  waitpid(pid, &status, 0);
  ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ending.err += test_support::read_file(err_path);
  return ending;
}

void expect_clean(const Ending& e) {
  EXPECT_EQ(e.status, 0) << e.err;
  for (const char* report : {"Sanitizer", "runtime error:", "did not end"})
    EXPECT_THAT(e.err, ::testing::Not(::testing::HasSubstr(report)));
}

// TERM at any moment of the program's life (start-up, the set-up hook, the AI brain's set-up
// script and its supervised start, the idle shell) ends it through the same orderly shutdown:
// exit status 0 and not one sanitizer report, each time. A few runs at once.
TEST(Shutdown, TermAtAnyMomentExitsCleanly) {
  constexpr int kRuns = 30, kAtOnce = 6;
  std::mt19937 random(std::random_device{}());
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < kRuns; ++i)
    delays.emplace_back(std::uniform_int_distribution<int>(0, 3000)(random));
  std::vector<Ending> endings(kRuns);
  std::atomic<int> next{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kAtOnce; ++w)
      workers.emplace_back([&] {
        for (int i; (i = next++) < kRuns;) endings[i] = term_after(delays[i]);
      });
  }
  for (const auto& e : endings) {
    SCOPED_TRACE(::testing::Message() << "TERM " << e.delay_ms << " ms after the handler");
    expect_clean(e);
  }
}

// A launcher that blocked the quit signals (they stay blocked across exec) hands them to the
// program with everything else: a TERM sent at once, pending from the start, still ends it.
TEST(Shutdown, QuitSignalsBlockedByTheLauncherAreTakenOver) {
  expect_clean(term_after(std::chrono::milliseconds(0), true));
}

TEST(HeadlessProgramFailures, RefusesABusyPort) {
  test_support::PlorinProcess first{PLORIN_BINARY};
  ASSERT_GT(first.port(), 0);
  test_support::PlorinProcess second{PLORIN_BINARY, {"--port", std::to_string(first.port())}};
  EXPECT_TRUE(second.url().empty());
  EXPECT_EQ(second.stop(), 1);
}

}  // namespace
}  // namespace app_test
