// CI failure diagnosis: a failed GitHub Actions run explained in three Korean lines by the
// Claude Code agent, from the failed job's log reduced to its error lines, and kept as one CI
// cause node per run ("{startup}/ci-cause/{slug of repository, workflow and run id}"). When the
// agent is missing, fails or stays silent, the node keeps the error lines as its body, so a
// diagnosis always ends in a stored cause; such a cause may be asked for again. The command
// answers a stored cause without asking again; the pre-warm prepares the causes of recent
// failed runs after a sync.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/app_state.hpp"

namespace capture {
class GraphStore;
}
namespace runtime {
class Runtime;
}

namespace connector {

inline constexpr std::size_t kMaxErrorLines = 15;
inline constexpr std::size_t kMaxLogBytes = 10 * 1024 * 1024;
inline constexpr std::int64_t kPrewarmWindowSeconds = 691'200;  // 8 days
inline constexpr std::size_t kPrewarmMaxRuns = 5;
inline constexpr const char* kCiModel = "claude-haiku-4-5";
inline constexpr std::string_view kNoErrorLines =
    "로그에서 에러 라인을 찾지 못했어요 (재실행됐거나 로그가 만료됐을 수 있어요).";

struct CiOptions {
  std::chrono::milliseconds agent_timeout{60'000};
  // The clock of `created_at` and of the pre-warm's age check; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Repository (owner/name) and run id of "{web host}/{owner}/{name}/actions/runs/{id}[/...]".
// Only GitHub's name characters (letters, digits, ".", "_", "-") in owner and name are
// accepted, and the run id is the leading digits of its path segment ("123?pr=4" gives 123;
// no digits: no run), so nothing of the address can change the API path.
std::optional<std::pair<std::string, std::string>> parse_run_url(std::string_view url);

// The workflow inside "[repo] CI 실패: {workflow} ({branch})", or "".
std::string workflow_from_title(std::string_view title);

// "{startup}/ci-cause/{slugify(repo-workflow-run)}".
std::string ci_cause_id(const std::string& startup_id, const std::string& repo,
                        const std::string& workflow, const std::string& run_id);

// How many CI issue nodes of the startup name this workflow.
std::uint64_t recurrence_count(capture::GraphStore& store, const std::string& startup_id,
                               const std::string& workflow);

// At most 15 cleaned error lines of a log (the last lines with a failure keyword, else the
// last lines), time stamps dropped; the fixed sentence when nothing is left.
std::string error_line_digest(std::string_view log);

// The prompt for the agent.
std::string ci_prompt(const std::string& job, const std::string& step, const std::string& digest,
                      std::uint64_t recurrences);

// Runs `claude -p {prompt} --model claude-haiku-4-5 --strict-mcp-config` through the shared
// runner in a new empty temporary folder (removed afterwards) with the augmented PATH and
// without ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN and VESKEL_PANE_ID; at the time-out its whole
// group is killed. The trimmed output of a successful run, or nothing.
std::optional<std::string> run_claude_sync(const std::string& prompt,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// One diagnosis: the run's jobs, the failed job's log, the digest, the agent; then the cause
// node is appended under `cause_id` (digest and answer redacted), its body the answer or, when
// the agent gave none, the digest. Answers {cached: false, error_lines, failed_step, job,
// summary} ("" when the agent gave no answer). Error: the jobs request's text, nothing stored.
std::expected<nlohmann::json, std::string> diagnose_and_store(
    capture::GraphStore& store, const std::string& startup_id, const std::string& cause_id,
    const std::string& repo, const std::string& run_id, const std::string& run_url,
    const std::string& workflow, std::uint64_t recurrences, const std::string& token,
    const CiOptions& options = {});

// The command: the run's stored cause is answered with `cached` true (the newest of it, when
// it was asked for again); otherwise a fresh diagnosis. `refresh` asks again for a cause whose
// agent gave no answer: the new diagnosis is stored as "{cause id}/retry[-n]" when the agent
// answers or the error lines changed; a cause with an answer is answered as stored.
// Errors: "GitHub 자격증명 없음 (연결 센터에서 연결)", "run URL을 해석하지 못했어요", the jobs
// request's text.
std::expected<nlohmann::json, std::string> github_ci_diagnosis(capture::GraphStore& store,
                                                               const std::string& startup_id,
                                                               const std::string& run_url,
                                                               const std::string& workflow,
                                                               bool refresh = false,
                                                               const CiOptions& options = {});

// One pre-warm pass for a startup: the newest CI issue node of each of at most five workflows
// younger than 8 days, diagnosed one after another unless its cause is stored (with or
// without an answer). Returns how many diagnoses were started.
std::size_t prewarm_pass(capture::GraphStore& store, const std::string& startup_id,
                         const CiOptions& options = {});

// Sets the pre-warm hook of the sync: each startup's pass runs on the runtime's blocking pool,
// at most one pass per startup at a time. `runtime` must outlive every sync.
void install_ci_prewarm(runtime::Runtime& runtime);

}  // namespace connector
