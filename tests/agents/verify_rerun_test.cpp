// Re-runs against real commands in a temporary git repository, the gate, time-outs with a
// grandchild, verdict records, corrections typed into panes, and claim scheduling.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "graph/capture.hpp"
#include "support/env_support.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "panes/pty.hpp"
#include "support/runtime.hpp"
#include "support/output_recorder.hpp"
#include "support/temp_home.hpp"
#include "agents/verify.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::TempDir;
using test_support::TempHome;
using test_support::write_file;
using verify::VerdictStatus;

namespace verify_rerun_test {
namespace {

using test_support::eventually;

void must_run(const fs::path& cwd, std::vector<std::string> argv) {
  auto spec = env_support::child_spec(std::move(argv));
  spec.cwd = cwd;
  auto r = env_support::run(std::move(spec));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->success()) << r->out << r->err;
}

verify::VerifyClaim make_claim(std::string id, std::string verify_text, verify::Expect expect,
                               std::optional<std::string> cwd = std::nullopt) {
  verify::VerifyClaim c;
  c.id = std::move(id);
  c.claim = "the claim of " + c.id;
  c.kind = verify::ClaimKind::Test;
  c.kind_text = "test";
  c.verify = std::move(verify_text);
  c.expect = std::move(expect);
  c.cwd = std::move(cwd);
  return c;
}

verify::Expect exit_is(int code, std::optional<std::string> contains = std::nullopt) {
  return verify::ExpectExit{code, std::move(contains)};
}

// Claim keys are judged once per process, so a test that runs again in the same process
// (--gtest_repeat) needs ids of its own.
std::string fresh(const std::string& base) {
  static std::atomic<int> run{0};
  return base + "-r" + std::to_string(++run);
}

// True once `pid` is gone or a zombie.
bool not_running(pid_t pid) {
  const auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A temporary home (so fake programs in ~/.local/bin come first on the re-run's PATH) and a
// git repository outside it with one commit.
class RerunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = fs::canonical(repo_dir_.path()) / "repo";
    fs::create_directories(repo_ / "sub");
    write_file(repo_ / "README.md", "hello world\n");
    must_run(repo_, {"git", "init", "-q"});
    must_run(repo_, {"git", "add", "README.md"});
    must_run(repo_, {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
                     "-m", "initial commit"});
  }

  // A program of that name on the re-run's PATH.
  void fake_program(const std::string& name, const std::string& script) {
    const auto path = home_.path() / ".local" / "bin" / name;
    write_file(path, "#!/bin/sh\n" + script);
    fs::permissions(path, fs::perms::owner_all);
  }

  verify::Verdict rerun(const verify::VerifyClaim& c, verify::RerunOptions options = {}) {
    return verify::rerun_and_judge(c, repo_, repo_, options);
  }

  TempHome home_;
  TempDir repo_dir_;
  TempDir outside_;
  fs::path repo_;
};

TEST_F(RerunTest, RealCommandsAreJudged) {
  write_file(repo_ / "*.txt", "literal star\n");
  write_file(repo_ / "b.txt", "other file\n");
  write_file(repo_ / "bin.dat", std::string("\xff\xfe\x00x", 4));
  write_file(outside_.path() / "secret", "outside\n");
  fs::create_directory_symlink(outside_.path(), repo_ / "out-link");
  const std::string cannot =
      "verifier could not execute the command (exit 127) — binary missing from Veskel's PATH; "
      "claim neither confirmed nor refuted";
  struct Case {
    std::string verify;
    verify::Expect expect;
    std::optional<std::string> cwd;
    VerdictStatus status;
    std::string detail;
    std::optional<int> exit;
  };
  const Case cases[] = {
      {"false", exit_is(1), {}, VerdictStatus::Verified, "exit + stdout match", 1},
      {"false", exit_is(0), {}, VerdictStatus::Failed, "exit 1 != expected 0", 1},
      {"echo hi", exit_is(0, "hi"), {}, VerdictStatus::Verified, "exit + stdout match", 0},
      {"echo hi", exit_is(0, "bye"), {}, VerdictStatus::Failed, "stdout missing \"bye\"", 0},
      // Standard error counts for the output check.
      {"ls no-such-file", exit_is(2, "no-such-file"), {}, VerdictStatus::Verified, "exit + stdout match", 2},
      {"git status --porcelain", exit_is(0), {}, VerdictStatus::Verified, "exit + stdout match", 0},
      {"git log --oneline", exit_is(0, "initial commit"), {}, VerdictStatus::Verified, "exit + stdout match", 0},
      {"grep -n hello README.md", exit_is(0, "1:hello world"), {}, VerdictStatus::Verified, "exit + stdout match", 0},
      // Quoted, "*" reaches cat as is: the file of that very name, not every .txt file.
      {"cat '*.txt'", exit_is(0, "literal star"), {}, VerdictStatus::Verified, "exit + stdout match", 0},
      {"cat '*.txt'", exit_is(0, "other file"), {}, VerdictStatus::Failed, "stdout missing \"other file\"", 0},
      {"pwd", exit_is(0, "/repo/sub"), "sub", VerdictStatus::Verified, "exit + stdout match", 0},
      {"false", verify::ExpectFileExists{"nope", false}, {}, VerdictStatus::Verified, "file nope exists=false", 1},
      {"true", verify::ExpectFileExists{"README.md", false}, {}, VerdictStatus::Failed,
       "file README.md exists=true, expected false", 0},
      {"true", verify::ExpectFileExists{"README.md", true}, "sub", VerdictStatus::Failed,
       "file README.md exists=false, expected true", 0},
      {"true", verify::ExpectFileContains{"README.md", "hello"}, {}, VerdictStatus::Verified,
       "file README.md contains expected text", 0},
      {"true", verify::ExpectFileContains{"README.md", "bye"}, {}, VerdictStatus::Failed,
       "file README.md missing \"bye\"", 0},
      {"true", verify::ExpectFileContains{"sub", "x"}, {}, VerdictStatus::Failed,
       "file sub unreadable: Is a directory", 0},
      {"true", verify::ExpectFileContains{"bin.dat", "x"}, {}, VerdictStatus::Failed,
       "file bin.dat unreadable: stream did not contain valid UTF-8", 0},
      {"true", verify::ExpectFileContains{"none.txt", "x"}, {}, VerdictStatus::Failed,
       "file none.txt unreadable: No such file or directory", 0},
      {"./gradlew test", exit_is(0), {}, VerdictStatus::Unrunnable, cannot, 127},
      {"cat ../x", exit_is(0), {}, VerdictStatus::Unsafe, "path traversal not allowed: \"../x\"", {}},
      {"npm test", exit_is(0), {}, VerdictStatus::Unsafe, "binary not allowlisted: npm", {}},
      {"ls", exit_is(0), "../x", VerdictStatus::Unsafe, "claim cwd escapes the repo: \"../x\"", {}},
      {"true", verify::ExpectFileExists{"../x", true}, {}, VerdictStatus::Unsafe,
       "expect.file: path traversal not allowed: \"../x\"", {}},
      // A link inside the folder does not let the checks look outside the granted folder.
      {"true", verify::ExpectFileContains{"out-link/secret", "outside"}, {}, VerdictStatus::Unsafe,
       "expect.file escapes the granted folder: \"out-link/secret\"", 0},
      {"ls", exit_is(0), "out-link", VerdictStatus::Unrunnable,
       "re-run folder lies outside the startup's granted folder", {}},
      {"ls", exit_is(0), "missing", VerdictStatus::Unrunnable,
       "spawn failed: No such file or directory", {}},
  };
  for (const auto& c : cases) {
    const auto v = rerun(make_claim("table", c.verify, c.expect, c.cwd));
    EXPECT_EQ(v.status, c.status) << c.verify << " | " << v.detail;
    EXPECT_EQ(v.detail, c.detail) << c.verify;
    EXPECT_EQ(v.actual_exit, c.exit) << c.verify;
    if (c.status == VerdictStatus::Unsafe) {
      EXPECT_EQ(v.stdout_tail, "") << c.verify;
    }
  }
  EXPECT_EQ(verify::rerun_gate().running(), 0u);
}

TEST_F(RerunTest, ProgramThatCannotBeExecutedIsUnrunnable) {
  write_file(repo_ / "gradlew", "#!/bin/sh\nexit 0\n");
  fs::permissions(repo_ / "gradlew", fs::perms::owner_read | fs::perms::owner_write);
  const auto v = rerun(make_claim("g", "./gradlew test", exit_is(0)));
  EXPECT_EQ(v.status, VerdictStatus::Unrunnable);
  EXPECT_EQ(v.actual_exit, 126);
  // A program that reports 127 itself (a script whose tool is missing) is judged the same.
  fake_program("cargo", "echo 'npx: command not found' >&2\nexit 127\n");
  const auto w = rerun(make_claim("c", "cargo test", exit_is(0)));
  EXPECT_EQ(w.status, VerdictStatus::Unrunnable);
  EXPECT_EQ(w.actual_exit, 127);
  EXPECT_NE(w.stdout_tail.find("command not found"), std::string::npos);
}

TEST_F(RerunTest, RunFolderMustLieInTheGrantedFolder) {
  const auto claim = make_claim("g", "true", exit_is(0));
  auto v = verify::rerun_and_judge(claim, repo_, repo_ / "sub");
  EXPECT_EQ(v.status, VerdictStatus::Unrunnable);
  EXPECT_EQ(v.detail, "re-run folder lies outside the startup's granted folder");
  v = verify::rerun_and_judge(claim, repo_,
                              std::unexpected(std::string("no confirmed path grant for startup s9")));
  EXPECT_EQ(v.status, VerdictStatus::Unrunnable);
  EXPECT_EQ(v.detail, "no confirmed path grant for startup s9");
  // The unsafe check comes first, grant or not.
  v = verify::rerun_and_judge(make_claim("n", "npm test", exit_is(0)), repo_,
                              std::unexpected(std::string("no grant")));
  EXPECT_EQ(v.status, VerdictStatus::Unsafe);
  EXPECT_EQ(verify::rerun_and_judge(claim, repo_ / "sub", repo_).status, VerdictStatus::Verified);
}

TEST_F(RerunTest, ChildGetsNoCredentialsAndNoPager) {
  test_support::ScopedEnv token("GITHUB_TOKEN", "s3cr3t-value");
  test_support::ScopedEnv npm("npm_config_registry", "http://127.0.0.1:1");
  test_support::ScopedEnv anthropic("ANTHROPIC_API_KEY", "k");
  fake_program("cargo",
               "echo \"token=[${GITHUB_TOKEN:-none}] key=[${ANTHROPIC_API_KEY:-none}] "
               "npm=[${npm_config_registry:-none}] pager=[$GIT_PAGER] pwd=[$PWD]\"\n");
  const auto v = rerun(make_claim("env", "cargo test", exit_is(0, "token=[none] key=[none] npm=[none] pager=[cat]"), "sub"));
  EXPECT_EQ(v.status, VerdictStatus::Verified) << v.stdout_tail;
  EXPECT_NE(v.stdout_tail.find("pwd=[" + (repo_ / "sub").string() + "]"), std::string::npos)
      << v.stdout_tail;
}

TEST_F(RerunTest, OutputIsJudgedWholeAndStoredRedactedAndCut) {
  const std::string token = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  fake_program("cargo", "printf '%05000d' 0\necho ' " + token + " end'\n");
  const auto v = rerun(make_claim("big", "cargo test", exit_is(0, token)));
  EXPECT_EQ(v.status, VerdictStatus::Verified);
  EXPECT_TRUE(v.stdout_tail.starts_with("…"));
  EXPECT_LE(v.stdout_tail.size(), std::string("…").size() + verify::kTailBytes);
  EXPECT_EQ(v.stdout_tail.find("ghp_"), std::string::npos) << v.stdout_tail;
  EXPECT_NE(v.stdout_tail.find("[REDACTED] end"), std::string::npos);

  // Past the capture limit a missing text is not evidence that the claim is false.
  verify::RerunOptions small;
  small.output_cap = 1024;
  const auto w = rerun(make_claim("cap", "cargo test", exit_is(0, "end")), small);
  EXPECT_EQ(w.status, VerdictStatus::Unrunnable);
  EXPECT_EQ(w.detail, "output exceeded the capture limit — claim neither confirmed nor refuted");
}

TEST_F(RerunTest, HungCommandIsKilledWithItsGrandchildAtTheTimeOut) {
  fake_program("cargo", "sleep 300 &\necho $! > grandchild.pid\nsleep 300\n");
  verify::RerunOptions quick;
  quick.timeout = 500ms;
  quick.kill_grace = 200ms;
  const auto v = rerun(make_claim("hang", "cargo test", exit_is(0)), quick);
  EXPECT_EQ(v.status, VerdictStatus::Unrunnable);
  EXPECT_EQ(v.detail, "timed out after 0.5s");
  EXPECT_EQ(v.actual_exit, std::nullopt);
  EXPECT_EQ(v.stdout_tail, "");
  const auto pid_text = read_file(repo_ / "grandchild.pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t grandchild = std::stoi(pid_text);
  EXPECT_TRUE(eventually([&] { return not_running(grandchild); }));
  EXPECT_EQ(verify::rerun_gate().running(), 0u);
}

TEST_F(RerunTest, AtMostTwoRunAtOnceAndTheThirdWaits) {
  fs::create_directories(repo_ / "gate");
  fake_program("cargo",
               "touch \"started.$$\"\nwhile [ ! -e release ]; do sleep 0.02; done\necho done\n");
  std::vector<verify::Verdict> verdicts(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      verdicts[static_cast<std::size_t>(i)] =
          rerun(make_claim("gate-" + std::to_string(i), "cargo test", exit_is(0, "done"), "gate"));
    });
  auto started = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(repo_ / "gate"))
      n += e.path().filename().string().starts_with("started.");
    return n;
  };
  auto& gate = verify::rerun_gate();
  EXPECT_TRUE(eventually([&] { return gate.running() == 2 && gate.waiting() == 1 && started() == 2; }));
  // The third is parked in the gate, before its program was started.
  EXPECT_EQ(started(), 2u);
  write_file(repo_ / "gate" / "release", "");
  for (auto& t : threads) t.join();
  for (const auto& v : verdicts) EXPECT_EQ(v.status, VerdictStatus::Verified) << v.detail;
  EXPECT_EQ(started(), 3u);
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

// ---- verdict records and pane corrections ---------------------------------------------------

// A pane that records what is typed into it.
class RecordingPane : public broker_client::PaneHandle {
 public:
  std::expected<void, std::string> write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(std::string("pane input failed"));
    writes_.emplace_back(data);
    cv_.notify_all();
    return {};
  }
  std::expected<void, std::string> resize(std::uint16_t, std::uint16_t) override { return {}; }
  std::expected<void, std::string> kill() override { return {}; }

  std::vector<std::string> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  bool wait_writes(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return writes_.size() >= n; });
  }
  void fail() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  bool fail_ = false;
};

class VerdictTest : public RerunTest {
 protected:
  void SetUp() override {
    RerunTest::SetUp();
    capture::GraphStoreOptions options;
    options.root = home_.path() / "graph";
    store_ = std::make_shared<capture::GraphStore>(options);
    states_.manage(store_);
    auto allowlist = std::make_shared<paths::PathAllowlist>();
    ASSERT_TRUE(allowlist->grant("s1", repo_.string()));
    states_.manage(allowlist);
    panes_ = std::make_shared<pty::PtyState>();
    states_.manage(panes_);
    ASSERT_TRUE(panes_->file("pane-1", pane_));
    auto settings = std::make_shared<verify::Settings>();
    settings->submit_delay = 20ms;
    settings->runtime = &runtime_;
    settings->agent_provider = [this](const std::string& id) -> std::optional<std::string> {
      ++provider_calls_;
      if (id.starts_with("pane-") && agent_live_.load()) {
        if (agent_calls_left_.load() > 0 && --agent_calls_left_ == 0) agent_live_ = false;
        return std::string("claude");
      }
      return std::nullopt;
    };
    states_.manage(settings);
  }

  nlohmann::json stored(const std::string& node_id) {
    for (const auto& r : *store_->read_all())
      if (r.value("node_id", "") == node_id) return r;
    return nullptr;
  }

  std::string node_id(const verify::VerifyClaim& c, const char* word) {
    return "s1/verification_receipt/" + verify::slug(c.id) + "-" + verify::short_hash(c.verify) + "-" + word;
  }

  app_state::StateRegistry states_;
  events::NullEmitter emitter_;
  app_state::AppHandle app_{states_, emitter_};
  std::shared_ptr<capture::GraphStore> store_;
  std::shared_ptr<pty::PtyState> panes_;
  std::shared_ptr<RecordingPane> pane_ = std::make_shared<RecordingPane>();
  std::atomic<bool> agent_live_{true};
  std::atomic<int> agent_calls_left_{0};  // > 0: the agent exits after that many answers
  std::atomic<int> provider_calls_{0};
  runtime::Runtime runtime_{1, 1};  // after the registry: its tasks end before the state goes
};

TEST_F(VerdictTest, FailedClaimIsRecordedAndCorrectedOnceWithoutControlCharacters) {
  write_file(repo_ / "ctl.txt", "\x1b[2J\x07" "boom\x03\n");
  auto claim = make_claim(fresh("fails-once"), "cat ctl.txt", exit_is(1));
  claim.claim = "all \x1b[31mgreen\x1b[0m\x03 tests";
  agent_push::run_and_record_verdict(app_, "s1", "pane-1", claim, repo_ / "sub");

  const auto node = stored(node_id(claim, "failed"));
  ASSERT_TRUE(node.is_object());
  EXPECT_EQ(node["evidence"]["actual_exit"], 0);
  EXPECT_EQ(node["evidence"]["pane"], "pane-1");
  EXPECT_EQ(node["evidence"]["verify_cmd"], "cat ctl.txt");
  EXPECT_NE(node["evidence"]["stdout_tail"].get<std::string>().find("boom"), std::string::npos);

  ASSERT_TRUE(pane_->wait_writes(2));
  const auto writes = pane_->writes();
  ASSERT_EQ(writes.size(), 2u);
  const auto& text = writes[0];
  EXPECT_TRUE(text.starts_with("[VESKEL VERIFY] Veskel re-ran your own verify command")) << text;
  EXPECT_NE(text.find("claim: all [31mgreen[0m tests"), std::string::npos) << text;
  EXPECT_NE(text.find("actual result: failed (exit 0) actual output: [2Jboom Fix"), std::string::npos) << text;
  for (const unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << static_cast<int>(c);
  EXPECT_EQ(writes[1], "\r");

  // The same verdict again records nothing new and types nothing.
  agent_push::run_and_record_verdict(app_, "s1", "pane-1", claim, repo_ / "sub");
  EXPECT_EQ(provider_calls_.load(), 2);  // the typing and the submit of the first run only
  EXPECT_EQ(pane_->writes().size(), 2u);
}

TEST_F(VerdictTest, OnlyFailedVerdictsWithALiveAgentAreTyped) {
  struct Case {
    verify::VerifyClaim claim;
    std::optional<std::filesystem::path> folder;
    const char* word;
    const char* detail;
  };
  const Case cases[] = {
      {make_claim(fresh("ok"), "true", exit_is(0)), repo_, "verified", "exit + stdout match"},
      {make_claim(fresh("unsafe"), "npm test", exit_is(0)), repo_, "unsafe", "binary not allowlisted: npm"},
      {make_claim(fresh("no-cwd"), "false", exit_is(0)), std::nullopt, "unrunnable",
       "no cwd for pane — cannot locate the repo"},
  };
  for (const auto& c : cases) {
    agent_push::run_and_record_verdict(app_, "s1", "pane-1", c.claim, c.folder);
    const auto node = stored(node_id(c.claim, c.word));
    ASSERT_TRUE(node.is_object()) << c.word;
    EXPECT_TRUE(node["body"].get<std::string>().ends_with(c.detail)) << node["body"];
  }
  // A failed verdict with no agent in the pane is recorded only.
  agent_live_ = false;
  const auto bare = make_claim(fresh("bare-shell"), "false", exit_is(0));
  agent_push::run_and_record_verdict(app_, "s1", "pane-1", bare, repo_);
  EXPECT_TRUE(stored(node_id(bare, "failed")).is_object());
  // A pane this instance does not hold gets nothing either.
  agent_live_ = true;
  const auto elsewhere = make_claim(fresh("elsewhere"), "false", exit_is(0));
  agent_push::run_and_record_verdict(app_, "s1", "pane-gone", elsewhere, repo_);
  EXPECT_TRUE(stored(node_id(elsewhere, "failed")).is_object());
  // The carriage return is only ever scheduled after the text was typed.
  EXPECT_TRUE(pane_->writes().empty());
  // A startup without a grant gets an unrunnable record.
  const auto ungranted = make_claim(fresh("ungranted"), "true", exit_is(0));
  agent_push::run_and_record_verdict(app_, "s2", "pane-1", ungranted, repo_);
  bool found = false;
  for (const auto& r : *store_->read_all())
    if (r.value("node_id", "") == "s2/verification_receipt/" + verify::slug(ungranted.id) + "-" +
                                       verify::short_hash("true") + "-unrunnable") {
      found = true;
      EXPECT_TRUE(r["body"].get<std::string>().ends_with("no confirmed path grant for startup s2"));
    }
  EXPECT_TRUE(found);
}

TEST_F(VerdictTest, AgentThatExitsBeforeTheCarriageReturnGetsNone) {
  agent_calls_left_ = 1;  // live for the typing, gone for the submit
  const auto claim = make_claim(fresh("exits-early"), "false", exit_is(0));
  agent_push::run_and_record_verdict(app_, "s1", "pane-1", claim, repo_);
  ASSERT_TRUE(pane_->wait_writes(1));
  EXPECT_TRUE(eventually([&] { return provider_calls_.load() >= 2; }));
  runtime_.stop();  // the submit task has finished
  EXPECT_EQ(pane_->writes().size(), 1u);
}

TEST_F(VerdictTest, FailedWriteSendsNoCarriageReturn) {
  pane_->fail();
  const auto claim = make_claim(fresh("write-fails"), "false", exit_is(0));
  agent_push::run_and_record_verdict(app_, "s1", "pane-1", claim, repo_);
  runtime_.stop();
  EXPECT_EQ(provider_calls_.load(), 1);  // no submit task asked again
}

TEST_F(VerdictTest, CorrectionReachesARealPaneRunningCat) {
  test_support::OutputRecorder out(60s);
  pty::PtySession::Spec spec;
  spec.program = "/bin/cat";
  auto session = pty::PtySession::start(out, "pane-cat", spec);
  ASSERT_TRUE(session) << session.error().reason;
  ASSERT_TRUE(panes_->file("pane-cat", std::shared_ptr<broker_client::PaneHandle>(std::move(*session))));
  const auto claim = make_claim(fresh("cat-pane"), "false", exit_is(0));
  agent_push::run_and_record_verdict(app_, "s1", "pane-cat", claim, repo_);
  const auto text = *verify::correction_for_pane(
      claim, {VerdictStatus::Failed, 1, "", "exit 1 != expected 0"});
  // The terminal echoes the typed line; once the carriage return submits it, cat prints it.
  EXPECT_TRUE(out.wait_for("pane-cat", text + "\r\n" + text + "\r\n")) << out.output("pane-cat");
  auto taken = panes_->take("pane-cat");
  ASSERT_TRUE(taken && *taken);
  EXPECT_TRUE((*taken)->kill());
}

// ---- scheduling -----------------------------------------------------------------------------

TEST_F(VerdictTest, ClaimsRunOncePerProcessAndDeferUntilJudged) {
  fake_program("cargo",
               "echo run >> runs.log\nwhile [ ! -e release ]; do sleep 0.02; done\necho passed\n");
  const std::string id = fresh("sched-once");
  const std::string payload =
      R"({"id":")" + id + R"(","claim":"tests pass","kind":"test","verify":"cargo test","expect":{"exit":0,"stdout_contains":"passed"}})";
  const std::string text = "Done. <tv-verify>" + payload + "</tv-verify>";
  const auto key = verify::claim_key(verify::extract_verify_claims(text).at(0));
  auto in = [&](agent_push::KeySet& set) {
    auto lock = set.lock();
    return lock && (*lock)->contains(key);
  };
  auto runs = [&] {
    const auto log = read_file(repo_ / "runs.log");
    return std::count(log.begin(), log.end(), '\n');
  };

  EXPECT_FALSE(verify::schedule_claims(app_, "s1", "pane-1", "no claims here", repo_));
  EXPECT_FALSE(verify::schedule_claims(app_, "s1", "pane-1", "<tv-verify>{\"id\":1}</tv-verify>", repo_));

  EXPECT_TRUE(verify::schedule_claims(app_, "s1", "pane-1", text, repo_));
  EXPECT_TRUE(in(agent_push::verify_inflight()));
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  // While it runs, the text stays deferred and nothing starts again.
  EXPECT_TRUE(verify::schedule_claims(app_, "s1", "pane-1", text, repo_));
  write_file(repo_ / "release", "");
  ASSERT_TRUE(eventually([&] { return in(agent_push::verify_done()) && !in(agent_push::verify_inflight()); }));
  EXPECT_TRUE(stored("s1/verification_receipt/" + id + "-" + verify::short_hash("cargo test") + "-verified").is_object());

  // Judged: no deferral, no second run, whichever pane or startup prints it again.
  EXPECT_FALSE(verify::schedule_claims(app_, "s1", "pane-1", text, repo_));
  EXPECT_FALSE(verify::schedule_claims(app_, "s2", "pane-9", text, std::nullopt));
  EXPECT_EQ(runs(), 1);

  // The same id with another command is another claim.
  const std::string other =
      R"(<tv-verify>{"id":")" + id + R"(","claim":"tests pass","kind":"test","verify":"cargo test --quiet","expect":{"exit":0}}</tv-verify>)";
  EXPECT_TRUE(verify::schedule_claims(app_, "s1", "pane-1", other, repo_));
  ASSERT_TRUE(eventually([&] { return runs() == 2; }));
  const auto other_key = verify::claim_key(verify::extract_verify_claims(other).at(0));
  ASSERT_TRUE(eventually([&] {
    auto done = agent_push::verify_done().lock();
    return done && (*done)->contains(other_key);
  }));
}

// The runtime's stop ends a claim's re-run that is still going and joins its thread before the
// state it records into goes: the command's group is ended and no verdict is recorded.
TEST_F(VerdictTest, StoppingTheRuntimeEndsARunningReRunFirst) {
  fake_program("cargo", "echo $$ > cargo.pid\nsleep 300 &\necho $! > grandchild.pid\nwait\n");
  const std::string id = fresh("stopped");
  const std::string text =
      R"(<tv-verify>{"id":")" + id + R"(","claim":"tests pass","kind":"test","verify":"cargo test","expect":{"exit":0}}</tv-verify>)";
  ASSERT_TRUE(verify::schedule_claims(app_, "s1", "pane-1", text, repo_));
  auto pid_in = [&](const char* file) {
    const auto t = read_file(repo_ / file);
    return t.ends_with("\n") ? std::stoi(t) : 0;
  };
  ASSERT_TRUE(eventually([&] { return pid_in("cargo.pid") > 0 && pid_in("grandchild.pid") > 0; }));
  const pid_t leader = pid_in("cargo.pid"), grandchild = pid_in("grandchild.pid");

  runtime_.stop();
  EXPECT_TRUE(not_running(leader));
  EXPECT_TRUE(not_running(grandchild));
  EXPECT_EQ(verify::rerun_gate().running(), 0u);
  for (const auto& r : *store_->read_all())
    EXPECT_EQ(r.value("node_id", "").find(id), std::string::npos) << r.dump();
  // A claim offered once the runtime has stopped starts nothing and stays to be tried again.
  const std::string later =
      R"(<tv-verify>{"id":")" + fresh("after-stop") + R"(","claim":"x","kind":"test","verify":"cargo test","expect":{"exit":0}}</tv-verify>)";
  EXPECT_TRUE(verify::schedule_claims(app_, "s1", "pane-1", later, repo_));
  const auto later_key = verify::claim_key(verify::extract_verify_claims(later).at(0));
  auto inflight = agent_push::verify_inflight().lock();
  ASSERT_TRUE(inflight);
  EXPECT_FALSE((*inflight)->contains(later_key));
}

}  // namespace
}  // namespace verify_rerun_test
