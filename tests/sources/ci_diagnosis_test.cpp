// CI failure diagnosis against stand-ins of the GitHub API and its log host, with a stand-in
// `claude` on PATH that records how it was started.
#include "sources/ci_diagnosis.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "graph/capture.hpp"
#include "sources/service_http.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace ci_diagnosis_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::StandInServer;
using test_support::write_file;

// --- text rules ----------------------------------------------------------------------------

TEST(CiText, RunAddresses) {
  ScopedEnv web(connector::kGithubWebUrlEnv, std::nullopt);
  using R = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* url;
    R parsed;
  } cases[] = {
      {"https://github.com/acme/app/actions/runs/123", R{{"acme/app", "123"}}},
      {"https://github.com/acme/app/actions/runs/123/job/456", R{{"acme/app", "123"}}},
      {"https://github.com/my.org/app_x-1/actions/runs/9/attempts/2", R{{"my.org/app_x-1", "9"}}},
      {"https://github.com/acme/app/actions/runs", std::nullopt},
      {"https://github.com/acme/app/actions/runs/", std::nullopt},
      {"https://github.com/acme/app/pull/7", std::nullopt},
      {"https://gitlab.com/acme/app/actions/runs/1", std::nullopt},
      // the run id is the number's leading digits: a glued query or fragment is no part of it
      {"https://github.com/acme/app/actions/runs/123?x=1", R{{"acme/app", "123"}}},
      {"https://github.com/acme/app/actions/runs/123?check_suite_focus=true&x=/y", R{{"acme/app", "123"}}},
      {"https://github.com/acme/app/actions/runs/77#step:4:12", R{{"acme/app", "77"}}},
      {"https://github.com/acme/app/actions/runs/12a", R{{"acme/app", "12"}}},
      {"https://github.com/acme/app/actions/runs/?x=1", std::nullopt},
      {"https://github.com/acme/app/actions/runs/x12", std::nullopt},
      {"https://github.com/../app/actions/runs/1", std::nullopt},
      {"https://github.com/ac%2Fme/app/actions/runs/1", std::nullopt},
      {"https://github.com/acme/app/actions/runs/1github.com/x", R{{"acme/app", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(connector::parse_run_url(c.url), c.parsed) << c.url;

  struct Title {
    const char* title;
    const char* workflow;
  } titles[] = {
      {"[acme/app] CI 실패: Build and test (main)", "Build and test"},
      {"[acme/app] CI 실패: Deploy (prod) (main)", "Deploy (prod)"},
      {"[acme/app] CI 실패: ", ""},
      {"[acme/app] CI 실패: NoBranch", ""},
      {"something else (main)", ""},
  };
  for (const auto& t : titles) EXPECT_EQ(connector::workflow_from_title(t.title), t.workflow) << t.title;
  EXPECT_EQ(connector::ci_cause_id("acme", "acme/app", "Build & Test", "42"), "acme/ci-cause/acme-app-build---test-42");
}

TEST(CiText, ErrorLineDigest) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += fmt::format("2024-01-01T00:00:{:02}Z line {} error\n", i, i);
  std::string quiet;
  for (int i = 0; i < 20; ++i) quiet += fmt::format("t{} plain {}\r\n", i, i);
  std::string expected_many, expected_quiet;
  for (int i = 5; i < 20; ++i) expected_many += fmt::format("{}line {} error", i == 5 ? "" : "\n", i);
  for (int i = 5; i < 20; ++i) expected_quiet += fmt::format("{}plain {}", i == 5 ? "" : "\n", i);
  struct Case {
    std::string log, digest;
  } cases[] = {
      {"", std::string(connector::kNoErrorLines)},
      {"2024-01-01T00:00:00Z \n2024-01-01T00:00:01Z   \n", std::string(connector::kNoErrorLines)},
      {"2024-01-01T00:00:00Z ##[error]Process completed with exit code 1.\n",
       "##[error]Process completed with exit code 1."},
      {"ts ok\nts BUILD ERROR here  \t\nts fine\n", "BUILD ERROR here"},
      {"ts ok\nts ✖ 2 tests\nts not ok 3 - thing\nts ASSERTION\nts Panicked\n",
       "✖ 2 tests\nnot ok 3 - thing\nASSERTION\nPanicked"},
      {"ts 실패 FATAL: ΣΦΑΛΜΑ Exception\n", "실패 FATAL: ΣΦΑΛΜΑ Exception"},
      {"nospace-error\nts   indented error", "nospace-error\n  indented error"},
      {"no keyword at all\nts second line", "keyword at all\nsecond line"},
      {many, expected_many},
      {quiet, expected_quiet},
  };
  for (const auto& c : cases) EXPECT_EQ(connector::error_line_digest(c.log), c.digest) << c.log;
  EXPECT_EQ(connector::kNoErrorLines.size(), 108u);
}

TEST(CiText, PromptAndRecurrenceNote) {
  const std::string two = connector::ci_prompt("build", "test", "E1", 2);
  EXPECT_EQ(two,
            "너는 개발팀의 운영 비서야. 아래는 GitHub Actions 실패 로그야 (잡='build', 실패 단계='test').\n"
            "로그에 실제로 나온 근거만 써서, 비개발자도 이해하게 한국어로 정확히 3줄로 정리해줘:\n"
            "문제: <뭐가 왜 깨졌는지 한 문장, 쉬운 말>\n"
            "해결: <구체적으로 뭘 하면 되는지 한 문장>\n"
            "영향: <이 실패가 지금 막고 있는 것 한 문장>\n"
            "추측/창작 금지. 로그에 단서가 없으면 그 줄에 '로그만으로는 불명'이라고 써. 다른 말은 붙이지 마.\n\n로그:\nE1");
  const std::string three = connector::ci_prompt("", "", "E1", 3);
  EXPECT_NE(three.find("다른 말은 붙이지 마.\n참고: 이 실패는 기록상 3번 반복됐어."), std::string::npos);
  EXPECT_TRUE(three.ends_with("설정 고정)까지 한 문장에 담아줘.\n\n로그:\nE1"));
}

// --- diagnosis -----------------------------------------------------------------------------

// A stand-in agent: each call gets a numbered folder with its arguments (NUL-separated), its
// working folder and its environment; CLAUDE_STUB_MODE picks the answer.
constexpr const char* kStubAgent = R"SH(#!/bin/sh
d="$CLAUDE_STUB_DIR/calls/$(ls "$CLAUDE_STUB_DIR/calls" | wc -l)"
mkdir -p "$d"
pwd > "$d/cwd"
env > "$d/env"
for a in "$@"; do printf '%s\000' "$a"; done > "$d/args"
case "$CLAUDE_STUB_MODE" in
  hang) sleep 60 & echo $! > "$d/child"; wait ;;
  fail) echo "문제: partial"; exit 3 ;;
  blank) printf '  \n\t\n' ;;
  *) printf '\n문제: 테스트가 깨졌어요\n해결: 고치세요\n영향: 배포가 막혀요  token ghp_abcdefghijklmnopqrstuvwxyz0123456789\n' ;;
esac
)SH";

class CiDiagnosis : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(stub_dir / "calls");
    write_file(bin / "claude", kStubAgent);
    fs::permissions(bin / "claude", fs::perms::owner_all);
    github.set_routes(json::array({
        {{"path", "/repos/acme/app/actions/runs/123/jobs"},
         {"json", {{"jobs",
                    {{{"id", 70}, {"name", "lint"}, {"conclusion", "success"}},
                     {{"id", 77}, {"name", "build"}, {"conclusion", "failure"},
                      {"steps", {{{"name", "checkout"}, {"conclusion", "success"}},
                                 {{"name", "test"}, {"conclusion", "failure"}},
                                 {{"name", "later"}, {"conclusion", "failure"}}}}}}}}}},
        {{"path", "/repos/acme/app/actions/jobs/77/logs"}, {"redirect", logs.url() + "/blob/77.txt"}},
        {{"prefix", "/repos/acme/app/actions/runs/"}, {"json", {{"jobs", json::array()}}}},
    }));
    logs.set_routes(json::array({{{"path", "/blob/77.txt"},
                                  {"body", "2024-01-01T00:00:00Z setup ok\n"
                                           "2024-01-01T00:00:01Z FAIL src/a.test.ts token=ghp_abcdefghijklmnopqrstuvwxyz0123456789\n"
                                           "2024-01-01T00:00:02Z ##[error]Process completed with exit code 1.\n"}}}));
  }

  std::vector<fs::path> calls() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(stub_dir / "calls")) out.push_back(e.path());
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
      return std::stoi(a.filename().string()) < std::stoi(b.filename().string());
    });
    return out;
  }
  std::vector<std::string> args_of(const fs::path& call) const {
    std::vector<std::string> out;
    const std::string raw = read_file(call / "args");
    std::size_t start = 0;
    for (std::size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(raw.substr(start, nul - start));
    return out;
  }
  std::vector<json> causes() {
    std::vector<json> out;
    for (const auto& n : *store.read_all())
      if (n["node_type"] == "learning") out.push_back(n);
    return out;
  }
  json ci_issue(const std::string& workflow, const std::string& run_id, const std::string& occurred_at,
                std::string body = {}, const std::string& startup = "acme") {
    if (body.empty()) body = "https://github.test/acme/app/actions/runs/" + run_id;
    return json{{"schema_version", 1},
                {"node_id", startup + "/github:acme/app/ci-" + run_id},
                {"startup_id", startup},
                {"node_type", "issue"},
                {"domain", "ci"},
                {"provenance", "inferred"},
                {"created_at", occurred_at},
                {"title", fmt::format("[acme/app] CI 실패: {} (main)", workflow)},
                {"body", body},
                {"evidence", {{"source", "github:acme/app"}, {"occurred_at", occurred_at}}}};
  }

  test_support::TempHome home;
  fs::path bin = home.path() / "stub-bin";
  fs::path stub_dir = home.path() / "stub";
  StandInServer github;
  StandInServer logs;
  ScopedEnv api{connector::kGithubApiUrlEnv, github.url()};
  ScopedEnv web{connector::kGithubWebUrlEnv, "https://github.test"};
  ScopedEnv token{"GITHUB_TOKEN", "ghp_t"};
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  ScopedEnv stub{"CLAUDE_STUB_DIR", stub_dir.string()};
  ScopedEnv mode{"CLAUDE_STUB_MODE", std::nullopt};
  ScopedEnv anthropic_key{"ANTHROPIC_API_KEY", "sk-ant-secret"};
  ScopedEnv anthropic_token{"ANTHROPIC_AUTH_TOKEN", "tok-secret"};
  ScopedEnv pane{"VESKEL_PANE_ID", "pane-1"};
  capture::GraphStore store;
  const std::string run_url = "https://github.test/acme/app/actions/runs/123";
};

TEST_F(CiDiagnosis, DiagnosesOnceAndAnswersFromTheStoredCause) {
  auto fresh = connector::github_ci_diagnosis(store, "acme", run_url, "CI");
  ASSERT_TRUE(fresh) << fresh.error();
  const std::string digest = "FAIL src/a.test.ts token=[REDACTED]\n##[error]Process completed with exit code 1.";
  EXPECT_EQ((*fresh)["cached"], false);
  EXPECT_EQ((*fresh)["job"], "build");
  EXPECT_EQ((*fresh)["failed_step"], "test");
  EXPECT_EQ((*fresh)["error_lines"], digest);
  const std::string summary = (*fresh)["summary"];
  EXPECT_TRUE(summary.starts_with("문제: 테스트가 깨졌어요\n해결: 고치세요\n영향: 배포가 막혀요")) << summary;
  EXPECT_EQ(summary.find("ghp_abcdefghij"), std::string::npos) << "the answer is redacted";

  // How the agent was started.
  ASSERT_EQ(calls().size(), 1u);
  const auto call = calls()[0];
  const auto args = args_of(call);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_EQ(args[1], connector::ci_prompt("build", "test", digest, 0));
  EXPECT_EQ((std::vector<std::string>(args.begin() + 2, args.end())),
            (std::vector<std::string>{"--model", "claude-haiku-4-5", "--strict-mcp-config"}));
  const fs::path cwd = test_support::read_file(call / "cwd").substr(0, read_file(call / "cwd").find('\n'));
  EXPECT_NE(cwd, home.path());
  EXPECT_TRUE(cwd.filename().string().starts_with("plorin-ci-")) << cwd;
  EXPECT_FALSE(fs::exists(cwd)) << "the agent's folder is removed afterwards";
  const std::string env = read_file(call / "env");
  for (const char* gone : {"ANTHROPIC_API_KEY=", "ANTHROPIC_AUTH_TOKEN=", "VESKEL_PANE_ID="})
    EXPECT_EQ(env.find(std::string("\n") + gone), std::string::npos) << gone;
  EXPECT_NE(env.find("PATH=" + (home.path() / ".local/bin").string() + ":"), std::string::npos);

  // The requests: the jobs with the token, the log redirected to another port without it.
  const auto jobs = github.requests_to("/repos/acme/app/actions/runs/123/jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].target, "/repos/acme/app/actions/runs/123/jobs?per_page=30");
  EXPECT_EQ(jobs[0].header("User-Agent"), "VeskelAI-github");
  const auto log_api = github.requests_to("/repos/acme/app/actions/jobs/77/logs");
  ASSERT_EQ(log_api.size(), 1u);
  EXPECT_EQ(log_api[0].header("Authorization"), "Bearer ghp_t");
  EXPECT_FALSE(log_api[0].header("X-GitHub-Api-Version"));
  ASSERT_EQ(logs.requests().size(), 1u);
  EXPECT_FALSE(logs.requests()[0].header("Authorization")) << "the token stays with the API host";

  // The cause node.
  ASSERT_EQ(causes().size(), 1u);
  const json node = causes()[0];
  EXPECT_EQ(node["node_id"], "acme/ci-cause/acme-app-ci-123");
  EXPECT_EQ(node["title"], "CI 진단: acme/app CI → 'test' 실패");
  EXPECT_EQ(node["body"], summary);
  EXPECT_EQ(node["domain"], "ci");
  EXPECT_EQ(node["provenance"], "inferred");
  EXPECT_EQ(node["evidence"]["source"], "github-ci-analysis");
  EXPECT_EQ(node["evidence"]["run_url"], run_url);
  EXPECT_EQ(node["evidence"]["workflow"], "CI");
  EXPECT_EQ(node["evidence"]["error_lines"], digest);
  EXPECT_EQ(node["evidence"]["occurred_at"], node["created_at"]);

  // Asked again: from the node, with no request and no agent.
  github.clear_requests();
  auto cached = connector::github_ci_diagnosis(store, "acme", run_url + "/job/77", "CI");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, (json{{"cached", true}, {"error_lines", digest}, {"failed_step", "test"}, {"job", "build"},
                           {"summary", summary}}));
  EXPECT_TRUE(github.requests().empty());
  EXPECT_EQ(calls().size(), 1u);

  // A later run of the same workflow gets its own diagnosis.
  auto later = connector::github_ci_diagnosis(store, "acme", "https://github.test/acme/app/actions/runs/124", "CI");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["cached"], false);
  EXPECT_EQ((*later)["job"], "");
  EXPECT_EQ((*later)["error_lines"], std::string(connector::kNoErrorLines));
  EXPECT_EQ(causes().size(), 2u);
  EXPECT_TRUE(github.requests_to("/repos/acme/app/actions/jobs/77/logs").empty()) << "no failed job, no log";
}

// An agent that is missing, fails, stays silent or outlives its wait still ends the diagnosis:
// the cause is stored with the failed job's error lines as its body, and later requests are
// answered from it instead of asking again.
TEST_F(CiDiagnosis, AFailedAgentStoresTheErrorLinesAsTheCause) {
  const std::string digest = "FAIL src/a.test.ts token=[REDACTED]\n##[error]Process completed with exit code 1.";
  test_support::TempDir empty_bin;
  struct Case {
    const char* mode;
    std::optional<std::string> path;  // PATH while asking; the stub's folder unless given
  } cases[] = {{"fail", {}}, {"blank", {}}, {"hang", {}}, {nullptr, empty_bin.path().string()}};
  int run = 500;
  for (const auto& c : cases) {
    const std::string label = c.mode ? c.mode : "missing";
    ScopedEnv agent_mode("CLAUDE_STUB_MODE", c.mode ? std::optional<std::string>(c.mode) : std::nullopt);
    std::optional<ScopedEnv> no_agent;
    if (c.path) no_agent.emplace("PATH", *c.path);
    // Each case its own run of the workflow, all with the failed job above.
    const std::string url = fmt::format("https://github.test/acme/app/actions/runs/{}", ++run);
    github.set_routes(json::array({
        {{"path", fmt::format("/repos/acme/app/actions/runs/{}/jobs", run)},
         {"json", {{"jobs", {{{"id", 77}, {"name", "build"}, {"conclusion", "failure"},
                              {"steps", {{{"name", "test"}, {"conclusion", "failure"}}}}}}}}}},
        {{"path", "/repos/acme/app/actions/jobs/77/logs"}, {"redirect", logs.url() + "/blob/77.txt"}},
    }));
    const auto before = causes().size();
    auto r = connector::github_ci_diagnosis(store, "acme", url, "CI", false, {.agent_timeout = 500ms, .now = {}});
    ASSERT_TRUE(r) << label << ": " << r.error();
    EXPECT_EQ(*r, (json{{"cached", false}, {"error_lines", digest}, {"failed_step", "test"}, {"job", "build"},
                        {"summary", ""}}))
        << label;
    ASSERT_EQ(causes().size(), before + 1) << label;
    const json node = causes().back();
    EXPECT_EQ(node["node_id"], fmt::format("acme/ci-cause/acme-app-ci-{}", run)) << label;
    EXPECT_EQ(node["body"], digest) << label;
    EXPECT_EQ(node["evidence"]["error_lines"], digest) << label;
    EXPECT_EQ(node["title"], "CI 진단: acme/app CI → 'test' 실패") << label;

    // Asked again without `refresh`: the stored cause, no request, no agent.
    github.clear_requests();
    const auto agent_runs = calls().size();
    auto again = connector::github_ci_diagnosis(store, "acme", url, "CI");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (json{{"cached", true}, {"error_lines", digest}, {"failed_step", "test"}, {"job", "build"},
                            {"summary", digest}}))
        << label;
    EXPECT_TRUE(github.requests().empty()) << label;
    EXPECT_EQ(calls().size(), agent_runs) << label;
  }
  // The hung agent's own child went with its group.
  const std::string pid = read_file(calls().back() / "child");
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for its new parent to reap it.
  const std::string stat = read_file(fmt::format("/proc/{}/stat", std::stoi(pid)));
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

// Asking again is for a cause the agent did not answer: an answer then becomes the newest
// diagnosis of the run; the same error lines again add nothing; an answered cause stays as is.
TEST_F(CiDiagnosis, AskingAgainReplacesOnlyACauseWithoutAnswer) {
  // First with a log that cannot be read, and an agent that fails.
  logs.set_routes(json::array({{{"path", "/blob/77.txt"}, {"status", 410}, {"body", "gone"}}}));
  {
    ScopedEnv failing("CLAUDE_STUB_MODE", "fail");
    ASSERT_TRUE(connector::github_ci_diagnosis(store, "acme", run_url, "CI"));
    // Still failing, the same lines: asked, nothing new stored.
    auto still = connector::github_ci_diagnosis(store, "acme", run_url, "CI", true);
    ASSERT_TRUE(still);
    EXPECT_EQ((*still)["cached"], false);
    EXPECT_EQ((*still)["summary"], "");
    EXPECT_EQ((*still)["error_lines"], std::string(connector::kNoErrorLines));
  }
  ASSERT_EQ(calls().size(), 2u);
  ASSERT_EQ(causes().size(), 1u);

  // The log reads now: its lines are kept, though the agent still gives no answer.
  logs.set_routes(json::array({{{"path", "/blob/77.txt"}, {"body", "ts fatal: new lines\n"}}}));
  {
    ScopedEnv failing("CLAUDE_STUB_MODE", "fail");
    auto changed = connector::github_ci_diagnosis(store, "acme", run_url, "CI", true);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["error_lines"], "fatal: new lines");
  }
  ASSERT_EQ(causes().size(), 2u);
  EXPECT_EQ(causes().back()["node_id"], "acme/ci-cause/acme-app-ci-123/retry");
  auto cached = connector::github_ci_diagnosis(store, "acme", run_url, "CI");
  EXPECT_EQ((*cached)["summary"], "fatal: new lines") << "the newest diagnosis answers";

  // The agent answers now.
  auto answered = connector::github_ci_diagnosis(store, "acme", run_url, "CI", true);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["cached"], false);
  const std::string summary = (*answered)["summary"];
  EXPECT_TRUE(summary.starts_with("문제: 테스트가 깨졌어요")) << summary;
  ASSERT_EQ(causes().size(), 3u);
  EXPECT_EQ(causes().back()["node_id"], "acme/ci-cause/acme-app-ci-123/retry-2");
  EXPECT_EQ(causes().back()["body"], summary);
  EXPECT_EQ(causes()[0]["node_id"], "acme/ci-cause/acme-app-ci-123") << "the graph keeps the first node";

  // From now on the answer is the run's cause, `refresh` or not, and the agent is not asked.
  const auto agent_runs = calls().size();
  for (bool refresh : {false, true}) {
    auto r = connector::github_ci_diagnosis(store, "acme", run_url, "CI", refresh);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["cached"], true);
    EXPECT_EQ((*r)["summary"], summary);
  }
  EXPECT_EQ(calls().size(), agent_runs);
  EXPECT_EQ(causes().size(), 3u);

  // `refresh` of a run never diagnosed is an ordinary first diagnosis.
  auto first = connector::github_ci_diagnosis(store, "acme", "https://github.test/acme/app/actions/runs/124", "CI", true);
  ASSERT_TRUE(first);
  EXPECT_EQ(causes().back()["node_id"], "acme/ci-cause/acme-app-ci-124");
}

TEST_F(CiDiagnosis, ErrorsAndTheLogCap) {
  EXPECT_EQ(connector::github_ci_diagnosis(store, "acme", "https://github.test/acme/app/pull/1", "CI").error(),
            "run URL을 해석하지 못했어요");
  EXPECT_EQ(connector::github_ci_diagnosis(store, "acme", "https://github.test/acme/app/actions/runs/?q=1", "CI").error(),
            "run URL을 해석하지 못했어요");
  github.set_routes(json::array({{{"prefix", "/repos/"}, {"status", 404}, {"body", "{\"message\":\"Not Found\"}"}}}));
  EXPECT_EQ(connector::github_ci_diagnosis(store, "acme", run_url, "CI").error(),
            "github API 404: {\"message\":\"Not Found\"}");
  EXPECT_TRUE(causes().empty());
  EXPECT_TRUE(calls().empty());

  // A log over 10 MiB is not read: the diagnosis goes on without it.
  SetUp();
  logs.set_routes(json::array({{{"path", "/blob/77.txt"}, {"body", std::string(connector::kMaxLogBytes + 1, 'e')}}}));
  auto r = connector::github_ci_diagnosis(store, "acme", run_url, "CI");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["error_lines"], std::string(connector::kNoErrorLines));

  test_support::TempDir empty_bin;
  ScopedEnv no_token("GITHUB_TOKEN", std::nullopt);
  ScopedEnv no_gh("PATH", empty_bin.path().string());
  EXPECT_EQ(connector::github_ci_diagnosis(store, "acme", "not a url", "CI").error(),
            "GitHub 자격증명 없음 (연결 센터에서 연결)");
}

TEST_F(CiDiagnosis, RecurrenceCountsTheWorkflowsIssueNodes) {
  const std::string t = "2026-01-01T00:00:00Z";
  for (const char* run : {"1", "2", "3"}) ASSERT_TRUE(store.append("acme", ci_issue("CI", run, t)));
  ASSERT_TRUE(store.append("acme", ci_issue("Other", "4", t)));
  EXPECT_EQ(connector::recurrence_count(store, "acme", "CI"), 3u);
  EXPECT_EQ(connector::recurrence_count(store, "beta", "CI"), 0u);
  ASSERT_TRUE(connector::github_ci_diagnosis(store, "acme", run_url, "CI"));
  EXPECT_NE(args_of(calls().at(0)).at(1).find("참고: 이 실패는 기록상 3번 반복됐어."), std::string::npos);
}

TEST_F(CiDiagnosis, PrewarmTakesTheNewestRunOfFiveRecentWorkflows) {
  using std::chrono::system_clock;
  const auto now = system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto at = [&](std::int64_t seconds_ago) { return capture::rfc3339_utc(now - std::chrono::seconds(seconds_ago)); };
  // W0 has an older run too, and a newest one whose body is no address: it is not diagnosed.
  ASSERT_TRUE(store.append("acme", ci_issue("W0", "100", at(50))));
  ASSERT_TRUE(store.append("acme", ci_issue("W0", "101", at(10), "see the log")));
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(store.append("acme", ci_issue(fmt::format("W{}", i), std::to_string(200 + i), at(100 * i))));
  ASSERT_TRUE(store.append("acme", ci_issue("Old", "300", at(connector::kPrewarmWindowSeconds))));

  const connector::CiOptions options{.now = [&] { return now; }};
  EXPECT_EQ(connector::prewarm_pass(store, "acme", options), 5u);
  std::set<std::string> diagnosed;
  for (const auto& n : causes()) diagnosed.insert(n["evidence"]["workflow"]);
  EXPECT_EQ(diagnosed, (std::set<std::string>{"W1", "W2", "W3", "W4", "W5"}))
      << "W0's newest node has no address; W6, W7 and Old are beyond the five";
  EXPECT_EQ(connector::prewarm_pass(store, "acme", options), 0u) << "stored causes are skipped";

  // The window: a node exactly 8 days old is skipped, one a second younger is taken.
  ASSERT_TRUE(store.append("beta", ci_issue("Old", "400", at(connector::kPrewarmWindowSeconds), {}, "beta")));
  ASSERT_TRUE(store.append("beta", ci_issue("Edge", "401", at(connector::kPrewarmWindowSeconds - 1), {}, "beta")));
  EXPECT_EQ(connector::prewarm_pass(store, "beta", options), 1u);
  ASSERT_EQ(causes().size(), 6u);
  EXPECT_EQ(causes().back()["node_id"], "beta/ci-cause/acme-app-edge-401");
}

TEST_F(CiDiagnosis, PrewarmStoresTheCauseOfAFailedAgentAndLeavesItToTheScreen) {
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(store.append("acme", ci_issue("CI", "123", capture::rfc3339_utc(now))));
  {
    ScopedEnv failing("CLAUDE_STUB_MODE", "fail");
    EXPECT_EQ(connector::prewarm_pass(store, "acme"), 1u);
    EXPECT_EQ(connector::prewarm_pass(store, "acme"), 0u) << "a stored cause is not diagnosed again";
  }
  EXPECT_EQ(calls().size(), 1u);
  ASSERT_EQ(causes().size(), 1u);
  EXPECT_EQ(causes()[0]["body"], causes()[0]["evidence"]["error_lines"]);
  // The screen asks again and gets the answer.
  auto r = connector::github_ci_diagnosis(store, "acme", run_url, "CI", true);
  ASSERT_TRUE(r);
  EXPECT_NE((*r)["summary"], "");
  EXPECT_EQ(causes().size(), 2u);
  EXPECT_EQ(connector::prewarm_pass(store, "acme"), 0u);

  ScopedEnv no_token("GITHUB_TOKEN", std::nullopt);
  ScopedEnv no_gh("PATH", "/nonexistent");
  EXPECT_EQ(connector::prewarm_pass(store, "acme"), 0u);
}

// A query glued to the run's address: the jobs of the run itself are asked for.
TEST_F(CiDiagnosis, ARunAddressWithAQueryKeepsItsRunId) {
  auto r = connector::github_ci_diagnosis(store, "acme", run_url + "?check_suite_focus=true", "CI");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["job"], "build");
  const auto jobs = github.requests_to("/repos/acme/app/actions/runs/123/jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].target, "/repos/acme/app/actions/runs/123/jobs?per_page=30");
  ASSERT_EQ(causes().size(), 1u);
  EXPECT_EQ(causes()[0]["node_id"], "acme/ci-cause/acme-app-ci-123");
  EXPECT_EQ(causes()[0]["evidence"]["run_url"], run_url + "?check_suite_focus=true");
  // The same run without the query is the same cause.
  github.clear_requests();
  EXPECT_EQ((*connector::github_ci_diagnosis(store, "acme", run_url, "CI"))["cached"], true);
  EXPECT_TRUE(github.requests().empty());
}

}  // namespace
}  // namespace ci_diagnosis_test
