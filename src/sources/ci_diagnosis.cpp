/*
 * Turns a failed GitHub Actions run into a short explanation and keeps it in the graph as a cause
 * node. The run's address gives repository and run id, these and the workflow give the node id,
 * and that id decides whether a stored diagnosis is answered or a new one made. A new one goes
 * through the jobs request, the failed job's log, its error lines, redaction and the agent; a
 * missing log or answer leaves less to show but does not end it. The command and the pre-warm pass
 * share this path and the graph store, so a cause prepared by the pass is a cache hit for the
 * command.
 */
#include "sources/ci_diagnosis.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <set>

#include "agents/agent_inline.hpp"
#include "agents/transcript_text.hpp"
#include "graph/agent_reason.hpp"
#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "sources/connector.hpp"
#include "sources/fetchers.hpp"
#include "sources/service_http.hpp"
#include "support/env_support.hpp"
#include "support/logging.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "sources/json_fields.hpp"

namespace connector {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {


std::chrono::system_clock::time_point now_of(const CiOptions& o) {
  return o.now ? o.now() : std::chrono::system_clock::now();
}

// "." and ".." consist of allowed characters but would act as path steps once the name is put into
// an API path, so they are refused before the character check.
bool github_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool is_ci_issue(graph_record::Value node, const std::string& startup_id) {
  return node["startup_id"].str() == startup_id && node["node_type"].str() == "issue" &&
         node["domain"].str() == "ci";
}

// Trims the end only, so a log line keeps its indentation. The two-sided trim gives a view into
// `s`, and the distance to it plus its length is where the text ends: for "  ab " the offset 2 and
// length 2 keep the first 4 characters. An all-blank line returns early.
std::string_view trim_end(std::string_view s) {
  const std::string_view t = graph_index::trim_unicode_space(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Searched for in lines with non-ASCII bytes, after lower-casing, so each entry must be
// lower-case. The ASCII entries are repeated in the switch of `ascii_keyword`; a keyword added to
// one place only would be found in some lines and missed in others. The three symbols need no case
// there, as an ASCII line cannot hold them.
constexpr std::array<std::string_view, 10> kKeywords = {"error", "fail", "panic", "assert", "exception",
                                                        "fatal", "✗", "✘", "✖", "not ok"};

// Whether `word` (lower-case ASCII) starts at `at` in `s`, ignoring ASCII case.
bool ascii_word_at(std::string_view s, std::size_t at, std::string_view word) {
  // Callers pass an `at` inside `s`, so the subtraction cannot wrap; a word longer than the rest
  // of the line is refused before any byte is read.
  if (s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = s[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// NotAscii is no verdict on the line: it tells the caller to repeat the search with full Unicode
// lower-casing.
enum class Match { Found, NotFound, NotAscii };

// The keywords in an ASCII line, in one pass keyed by their first letters (for ASCII text,
// ASCII case folding is the full lower-casing); NotAscii as soon as a byte above 0x7F shows.
Match ascii_keyword(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast is needed because plain `char` may be signed, and a byte such as 0xE2 would then
    // compare as negative. A keyword found before such a byte has already returned Found, which
    // the slower search would confirm.
    if (static_cast<unsigned char>(s[i]) >= 0x80) return Match::NotAscii;
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form ('E' 0x45 to 'e'
    // 0x65), so one case serves both.
    switch (s[i] | 0x20) {
      case 'e':
        if (ascii_word_at(s, i, "error") || ascii_word_at(s, i, "exception")) return Match::Found;
        break;
      case 'f':
        if (ascii_word_at(s, i, "fail") || ascii_word_at(s, i, "fatal")) return Match::Found;
        break;
      case 'p':
        if (ascii_word_at(s, i, "panic")) return Match::Found;
        break;
      case 'a':
        if (ascii_word_at(s, i, "assert")) return Match::Found;
        break;
      case 'n':
        if (ascii_word_at(s, i, "not ok")) return Match::Found;
        break;
      default:
        break;
    }
  }
  return Match::NotFound;
}

// Matches are plain substrings, so "0 failed" or "no errors" counts as a failure line too.
// `scratch` is written only for lines with non-ASCII bytes; pure ASCII lines are decided without a
// copy.
bool has_failure_keyword(std::string_view line, std::string& scratch) {
  const Match m = ascii_keyword(line);
  if (m != Match::NotAscii) return m == Match::Found;
  scratch = text::unicode_lower(line);
  for (const auto k : kKeywords)
    if (scratch.find(k) != std::string::npos) return true;
  return false;
}

// The job's log: redirects followed (the token stays with the API host), 10 MiB at most.
std::string fetch_job_log(const std::string& repo, std::int64_t job_id, const std::string& token) {
  auto request = service_request("GET", fmt::format("{}{}/actions/jobs/{}/logs", github_api_url(), repo_path(repo), job_id),
                                 {{"Authorization", "Bearer " + token},
                                  {"Accept", "application/vnd.github+json"},
                                  {"User-Agent", "VeskelAI-github"}});
  // GitHub answers a job's log request with a redirect to the download, so without redirects no
  // log text would arrive.
  request.max_redirects = 5;
  request.body_cap = kMaxLogBytes;
  auto answer = http_client::send(request);
  // A log can hold arbitrary bytes, while its lines end up in a JSON node, which needs valid
  // UTF-8.
  if (answer) return text::utf8_lossy(answer->body);
  const auto& f = answer.error();
  std::string error;
  if (f.kind == http_client::Failure::Kind::Status)
    error = fmt::format("github API {}: {}", f.status, http_client::first_chars(f.body, 160));
  else if (f.message.starts_with("answer body over"))
    error = fmt::format("github log read: {}", f.message);
  else
    error = fmt::format("github request failed: {}", f.message);
  // A failure becomes an empty log, not an error: the digest then is the fixed "no error lines"
  // sentence and the diagnosis goes on.
  logging::event(logging::Level::Warn, kLogTarget, "ci job log fetch failed; diagnosing without log",
                 {{"repo", repo}, {"job_id", job_id}, {"error", error}});
  return {};
}

// A node stored when the agent gave no answer holds the digest as its body (the answer's
// place), which an answer never equals: that is the diagnosis the screen may ask again for.
bool agent_failed(const json& node) {
  const json* body = member(node, "body");
  const json* evidence = member(node, "evidence");
  const json* lines = evidence ? member(*evidence, "error_lines") : nullptr;
  // A node without a text body or without error lines counts as answered, so it is returned as
  // stored and not asked again.
  return body && lines && body->is_string() && *body == *lines;
}

// Where a diagnosis asked again is stored: the cause id's own sub-id, which no other cause id
// can share (a slug holds no "/").
std::string retry_base(const std::string& cause_id) { return cause_id + "/retry"; }

// The newest stored diagnosis of a cause: the cause node, or the last diagnosis asked again.
std::optional<json> latest_cause(capture::GraphStore& store, const std::string& startup_id,
                                 const std::string& cause_id) {
  // Retries count only beside their base node: with no node under `cause_id` itself, the cause is
  // treated as never diagnosed.
  if (!store.has(startup_id, cause_id)) return std::nullopt;
  const std::string retry = retry_base(cause_id);
  std::optional<json> latest;
  // The last match in record order wins, so this relies on later diagnoses standing behind earlier
  // ones in the store.
  for (const graph_record::Value node : *store.records()) {
    if (node["startup_id"].str() != startup_id) continue;
    const std::string_view id = node["node_id"].str();
    // The prefix covers both "{cause}/retry" and its numbered followers such as "{cause}/retry-2".
    if (id == cause_id || id.starts_with(retry)) latest = node.to_json();
  }
  return latest;
}

// Gives a stored node the same keys as a fresh result; a missing part becomes null. For a cause
// without an agent answer the summary here is the error lines, since they are the node's body,
// whereas the fresh result had "".
json stored_result(const json& node) {
  const json* evidence = member(node, "evidence");
  auto field = [&](const json* object, std::string_view key) -> json {
    const json* v = object ? member(*object, key) : nullptr;
    return v ? *v : json(nullptr);
  };
  return json{{"cached", true},
              {"error_lines", field(evidence, "error_lines")},
              {"failed_step", field(evidence, "failed_step")},
              {"job", field(evidence, "job")},
              {"summary", field(&node, "body")}};
}

}  // namespace

// Cuts the first five path segments after the web host: "acme/app/actions/runs/123/job/9" gives
// acme, app, actions, runs and 123, and "job/9" is ignored. The result is {"acme/app", "123"}.
std::optional<std::pair<std::string, std::string>> parse_run_url(std::string_view url) {
  const std::string marker = github_web_host() + "/";
  const auto at = url.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + marker.size());
  // If the text holds the host a second time, only the part before that is read, so segments of
  // two addresses are not mixed.
  rest = rest.substr(0, rest.find(marker));
  std::array<std::string_view, 5> piece;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto slash = rest.find('/');
    // The first four segments must each be followed by a slash; the fifth, the run id, may end the
    // text.
    if (slash == std::string_view::npos && i + 1 < piece.size()) return std::nullopt;
    piece[i] = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (piece[2] != "actions" || piece[3] != "runs") return std::nullopt;
  if (!github_name(piece[0]) || !github_name(piece[1])) return std::nullopt;
  // The run id is the number's leading digits: a query or fragment glued to it ("123?pr=4",
  // "123#step:2") is no part of the id, and nothing but digits reaches the API path.
  const std::string_view run = piece[4];
  const auto digits = std::find_if(run.begin(), run.end(), [](char c) { return c < '0' || c > '9'; }) - run.begin();
  if (digits == 0) return std::nullopt;
  return std::pair{fmt::format("{}/{}", piece[0], piece[1]), std::string(run.substr(0, static_cast<std::size_t>(digits)))};
}

// The last " (" starts the branch, so parentheses in the workflow's own name survive: "[app] CI
// 실패: Build (x64) (main)" gives "Build (x64)". A title without the marker or without a branch part
// gives "".
std::string workflow_from_title(std::string_view title) {
  constexpr std::string_view kMarker = "CI 실패: ";
  const auto at = title.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = title.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find(kMarker));
  const auto paren = rest.rfind(" (");
  if (paren == std::string_view::npos) return {};
  return std::string(rest.substr(0, paren));
}

// This id is the cache key: equal inputs must give the equal id on each call. The workflow is part
// of it, so the command finds a pre-warmed cause only when given the same workflow text as the
// issue's title holds.
std::string ci_cause_id(const std::string& startup_id, const std::string& repo, const std::string& workflow,
                        const std::string& run_id) {
  return fmt::format("{}/ci-cause/{}", startup_id, slugify(fmt::format("{}-{}-{}", repo, workflow, run_id)));
}

// Reads through all records and compares the workflow exactly, including case. An issue already
// stored for the current failure is counted too, so the number is not just the earlier ones.
std::uint64_t recurrence_count(capture::GraphStore& store, const std::string& startup_id,
                               const std::string& workflow) {
  std::uint64_t n = 0;
  for (const graph_record::Value node : *store.records())
    if (is_ci_issue(node, startup_id) && workflow_from_title(std::string(node["title"].str())) == workflow) ++n;
  return n;
}

std::string error_line_digest(std::string_view log) {
  // Lines are visited from the end, so a long log with failures near its end is read only
  // that far back.
  std::vector<std::string_view> matched, last;
  std::string scratch;
  if (!log.empty()) {
    std::size_t end = log.size();
    // The final newline ends the last line and does not start another, empty one.
    if (log.back() == '\n') --end;
    for (;;) {
      // Searches for the newline before this line; at `end` 0, `end - 1` would wrap round. For
      // "a\nb\n" `end` starts at 3, the newline at 1 gives the line "b", then `end` is 1, no
      // newline is left and "a" is the last line visited.
      const std::size_t nl = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
      const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      std::string_view line = log.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Collects the fallback along the way, so a log without any keyword needs no second pass.
      if (last.size() < kMaxErrorLines) last.push_back(line);
      if (has_failure_keyword(line, scratch)) {
        matched.push_back(line);
        // Fifteen matches end the walk; earlier failures in the log are left out in favour of the
        // later ones.
        if (matched.size() == kMaxErrorLines) break;
      }
      if (nl == std::string_view::npos) break;
      end = nl;
    }
  }
  // One matching line is enough to drop the fallback; the two lists are not mixed.
  const auto& taken = matched.empty() ? last : matched;
  std::string joined;
  // Both lists were filled from the end, so going through them backwards restores the order of the
  // log.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    std::string_view line = *it;
    // Drops everything up to the first space, where Actions puts the time stamp: "{time} error: x"
    // becomes "error: x". A line without a space stays whole. The keyword search ran on the full
    // line before this.
    if (const auto space = line.find(' '); space != std::string_view::npos) line.remove_prefix(space + 1);
    line = trim_end(line);
    // Blank lines are dropped after the limit was applied, so the digest may hold fewer than 15
    // lines.
    if (line.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined.append(line);
  }
  // Makes sure the digest is never empty, so the prompt and a cause node without an answer have
  // text to show.
  if (graph_index::trim_unicode_space(joined).empty()) return std::string(kNoErrorLines);
  return joined;
}

std::string ci_prompt(const std::string& job, const std::string& step, const std::string& digest,
                      std::uint64_t recurrences) {
  std::string note;
  // The third failure is the first to ask for a lasting remedy: a count of 2 adds nothing, 3 adds
  // the note with that number in it.
  if (recurrences >= 3)
    note = fmt::format(
        "\n참고: 이 실패는 기록상 {}번 반복됐어. '해결'은 일회성 수정이 아니라 재발을 막을 근본 조치(예: "
        "pre-commit 훅, CI 게이트, 설정 고정)까지 한 문장에 담아줘.",
        recurrences);
  // Job, step and digest go in as arguments, which fmt does not parse, so braces in a log line
  // come out unchanged.
  return fmt::format(
      "너는 개발팀의 운영 비서야. 아래는 GitHub Actions 실패 로그야 (잡='{}', 실패 단계='{}').\n"
      "로그에 실제로 나온 근거만 써서, 비개발자도 이해하게 한국어로 정확히 3줄로 정리해줘:\n"
      "문제: <뭐가 왜 깨졌는지 한 문장, 쉬운 말>\n"
      "해결: <구체적으로 뭘 하면 되는지 한 문장>\n"
      "영향: <이 실패가 지금 막고 있는 것 한 문장>\n"
      "추측/창작 금지. 로그에 단서가 없으면 그 줄에 '로그만으로는 불명'이라고 써. 다른 말은 붙이지 마.{}"
      "\n\n로그:\n{}",
      job, step, note, digest);
}

std::optional<std::string> run_claude_sync(const std::string& prompt, std::chrono::milliseconds timeout) {
  // A fresh empty folder: the prompt carries log text anyone able to push can write, so the
  // agent is started where it can find nothing of the user's.
  std::string folder = (fs::temp_directory_path() / "plorin-ci-XXXXXX").string();
  // mkdtemp replaces the X's inside `folder` itself, so from here on the string names the folder
  // that was created.
  if (!::mkdtemp(folder.data())) {
    logging::event(logging::Level::Warn, kLogTarget, "ci agent folder not created", {{"error", std::strerror(errno)}});
    return std::nullopt;
  }
  // The prompt is one argument of its own, not part of a shell line. With --strict-mcp-config and
  // no configuration given, the agent loads no MCP servers.
  auto spec = env_support::child_spec({agent_inline::find_claude(), "-p", prompt, "--model", kCiModel,
                                       "--strict-mcp-config"});
  spec.cwd = folder;
  spec.env["PATH"] = env_support::augmented_path();
  // An API key or token in the environment can take the place of the agent's own sign-in, so the
  // child starts without them.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "VESKEL_PANE_ID"}) spec.env.erase(name);
  env_support::RunOptions options;
  options.hygiene = false;  // PATH set above; nothing else removed
  options.timeout = timeout;
  options.output_cap = 1024 * 1024;
  auto run = env_support::run(std::move(spec), options);
  std::error_code ec;
  // Runs before the outcome is looked at, so the folder is removed on the failure returns as well.
  // The `error_code` form keeps a failed removal from throwing and losing the answer.
  fs::remove_all(folder, ec);
  if (!run) {
    logging::event(logging::Level::Warn, kLogTarget, "ci agent not started", {{"error", run.error()}});
    return std::nullopt;
  }
  if (!run->success()) {
    logging::event(logging::Level::Warn, kLogTarget, "ci agent gave no answer",
                   {{"timed_out", run->timed_out},
                    {"exit_code", run->exit_code ? *run->exit_code : -1},
                    {"reason", agent_reason::failure_reason(*run, 300)}});
    return std::nullopt;
  }
  std::string answer(graph_index::trim_unicode_space(text::utf8_lossy(run->out)));
  // Blank output counts as no answer, so callers have one case to handle instead of two.
  if (answer.empty()) return std::nullopt;
  return answer;
}

namespace {

// One diagnosis, not yet stored: the answer, and the cause node to keep (under `cause_id`).
struct Fresh {
  json result;
  json node;
  // Tells a silent agent apart: when false, the result's summary is "" and the node's body is the
  // digest.
  bool answered = false;
};

// Does the work without touching the store, so each caller chooses the id to store under and
// whether to store at all. It blocks for two HTTP requests and the agent run.
std::expected<Fresh, std::string> diagnose(const std::string& startup_id, const std::string& cause_id,
                                           const std::string& repo, const std::string& run_id,
                                           const std::string& run_url, const std::string& workflow,
                                           std::uint64_t recurrences, const std::string& token,
                                           const CiOptions& options) {
  // One page of at most 30 jobs is requested, and the failed job is looked for among those.
  auto jobs = github_get(fmt::format("{}{}/actions/runs/{}/jobs", github_api_url(), repo_path(repo), run_id),
                         {{"per_page", "30"}}, token);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  std::string job_name, step_name;
  std::int64_t job_id = 0;
  if (const json* list = member(*jobs, "jobs"); list && list->is_array()) {
    for (const json& job : *list) {
      // The first job with conclusion "failure" is taken, and within it the first such step; other
      // failed jobs are not reported. If there is none, the names stay empty, `job_id` stays 0 and
      // no log is fetched, but the agent is still asked.
      if (str_of(member(job, "conclusion")) != "failure") continue;
      job_name = str_of(member(job, "name"));
      // Only an integer that fits a signed 64-bit value is taken as the id; a larger unsigned one
      // would turn into a different number in the conversion.
      if (const json* id = member(job, "id"); id && id->is_number_integer() &&
                                              !(id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX))
        job_id = id->get<std::int64_t>();
      if (const json* steps = member(job, "steps"); steps && steps->is_array())
        for (const json& step : *steps)
          if (str_of(member(step, "conclusion")) == "failure") {
            step_name = str_of(member(step, "name"));
            break;
          }
      break;
    }
  }
  const std::string log = job_id != 0 ? fetch_job_log(repo, job_id, token) : std::string();
  // Redacted before it reaches the agent or the graph: CI logs print tokens.
  const std::string digest = graph_index::redact_graph_text(error_line_digest(log));
  const auto answer = run_claude_sync(ci_prompt(job_name, step_name, digest, recurrences), options.agent_timeout);
  // The answer is redacted as well, since the agent may quote from what it was given.
  const std::string summary = answer ? graph_index::redact_graph_text(*answer) : std::string();

  // Taken once, so `created_at` and `occurred_at` of the node are equal.
  const std::string now = capture::rfc3339_utc(now_of(options));
  Fresh fresh;
  fresh.answered = answer.has_value();
  fresh.node = json{
      // Without an answer the failed job's error lines are the cause: the screen shows them
      // instead of waiting for an answer that is not coming.
      {"body", answer ? summary : digest},
      {"created_at", now},
      {"domain", "ci"},
      {"evidence",
       {{"error_lines", digest},
        {"failed_step", step_name},
        {"job", job_name},
        {"occurred_at", now},
        {"run_url", run_url},
        {"source", "github-ci-analysis"},
        {"workflow", workflow}}},
      {"node_id", cause_id},
      {"node_type", "learning"},
      {"provenance", "inferred"},
      {"schema_version", 1},
      {"startup_id", startup_id},
      {"title", fmt::format("CI 진단: {} {} → '{}' 실패", repo, workflow, step_name)},
  };
  fresh.result = json{{"cached", false}, {"error_lines", digest}, {"failed_step", step_name},
                      {"job", job_name}, {"summary", summary}};
  return fresh;
}

// A refused append is only logged: the user still gets the diagnosis, and as nothing was stored,
// the next request makes it again.
void log_rejected(const std::expected<void, std::string>& appended) {
  if (!appended) logging::event(logging::Level::Warn, kLogTarget, "ci-cause append rejected", {{"error", appended.error()}});
}

}  // namespace

std::expected<json, std::string> diagnose_and_store(capture::GraphStore& store, const std::string& startup_id,
                                                    const std::string& cause_id, const std::string& repo,
                                                    const std::string& run_id, const std::string& run_url,
                                                    const std::string& workflow, std::uint64_t recurrences,
                                                    const std::string& token, const CiOptions& options) {
  auto fresh = diagnose(startup_id, cause_id, repo, run_id, run_url, workflow, recurrences, token, options);
  // Nothing was appended at this point, so the run stays undiagnosed and a later call starts over.
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  log_rejected(store.append(startup_id, fresh->node));
  return std::move(fresh->result);
}

std::expected<json, std::string> github_ci_diagnosis(capture::GraphStore& store, const std::string& startup_id,
                                                     const std::string& run_url, const std::string& workflow,
                                                     bool refresh, const CiOptions& options) {
  const auto token = github_token();
  // Checked before the store is read, so without a token even a stored cause is not answered.
  if (!token) return std::unexpected(std::string("GitHub 자격증명 없음 (연결 센터에서 연결)"));
  const auto run = parse_run_url(run_url);
  if (!run) return std::unexpected(std::string("run URL을 해석하지 못했어요"));
  const std::string cause_id = ci_cause_id(startup_id, run->first, workflow, run->second);
  const auto stored = latest_cause(store, startup_id, cause_id);
  // `refresh` has an effect only if the newest diagnosis holds no agent answer. A retry that
  // failed too is again the newest and can be asked for once more; once one was answered, later
  // refreshes return it.
  if (stored && !(refresh && agent_failed(*stored))) return stored_result(*stored);
  const std::uint64_t recurrences = recurrence_count(store, startup_id, workflow);
  if (!stored)
    return diagnose_and_store(store, startup_id, cause_id, run->first, run->second, run_url, workflow, recurrences,
                              *token, options);

  // Asked again after the agent failed: an answer, or error lines that changed (a log that
  // could not be read before), is kept as the newest diagnosis of the cause; the same lines
  // again add nothing.
  auto fresh = diagnose(startup_id, cause_id, run->first, run->second, run_url, workflow, recurrences, *token, options);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  const json* before = member(*stored, "evidence");
  // A stored node without error lines counts as changed. If the first log fetch failed, the node
  // holds the fixed sentence, so real lines now differ from it and are stored even when the agent
  // is silent again.
  const bool changed = !before || !member(*before, "error_lines") ||
                       *member(*before, "error_lines") != fresh->result["error_lines"];
  if (fresh->answered || changed) {
    // The cause id is taken by the first diagnosis, so the new one is stored beside it under the
    // retry base, where `latest_cause` finds it.
    auto appended = capture::append_with_fresh_id(store, startup_id, fresh->node, retry_base(cause_id));
    if (!appended) log_rejected(std::unexpected(appended.error()));
  }
  return std::move(fresh->result);
}

std::size_t prewarm_pass(capture::GraphStore& store, const std::string& startup_id, const CiOptions& options) {
  const auto token = github_token();
  if (!token) return 0;
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_of(options).time_since_epoch()).count();
  const auto snapshot = store.records();
  std::vector<graph_record::Value> issues;
  for (const graph_record::Value node : *snapshot)
    if (is_ci_issue(node, startup_id)) issues.push_back(node);
  auto occurred = [](graph_record::Value n) { return std::string(n["evidence"]["occurred_at"].str()); };
  // Newest first. The times are compared as text, which matches time order for RFC 3339 stamps of
  // the same form and offset; equal ones keep their record order.
  std::stable_sort(issues.begin(), issues.end(),
                   [&](graph_record::Value a, graph_record::Value b) { return occurred(a) > occurred(b); });

  std::set<std::string> workflows;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const graph_record::Value node : issues) {
    const auto when = transcript_text::parse_rfc3339_ms(occurred(node));
    if (!when) continue;
    // Age in whole seconds: 691,199 is still taken, 691,200 is not. A time ahead of the clock
    // gives a negative age and passes.
    if ((now_ms - *when) / 1000 >= kPrewarmWindowSeconds) continue;
    std::string workflow = workflow_from_title(std::string(node["title"].str()));
    // The newest issue in the window claims its workflow even if its body turns out to be no link;
    // older issues of that workflow are then not tried.
    if (workflow.empty() || !workflows.insert(workflow).second) continue;
    const std::string body(node["body"].str());
    if (body.size() >= 4 && body.starts_with("http")) pairs.emplace_back(std::move(workflow), body);
    // The limit counts collected links, including runs whose cause is already stored, so a pass
    // may start fewer than five diagnoses.
    if (pairs.size() == kPrewarmMaxRuns) break;
  }

  std::size_t started = 0;
  for (const auto& [workflow, url] : pairs) {
    const auto run = parse_run_url(url);
    if (!run) continue;
    const std::string cause_id = ci_cause_id(startup_id, run->first, workflow, run->second);
    // Looks for the first diagnosis only, so a cause the agent failed on is not asked again with
    // every sync.
    if (store.has(startup_id, cause_id)) continue;
    // Counted before the outcome is known: a diagnosis that fails is logged below, still counts,
    // and does not stop the remaining ones.
    ++started;
    auto done = diagnose_and_store(store, startup_id, cause_id, run->first, run->second, url, workflow,
                                   recurrence_count(store, startup_id, workflow), *token, options);
    if (!done)
      logging::event(logging::Level::Warn, kLogTarget, "ci pre-warm diagnosis failed", {{"error", done.error()}});
  }
  return started;
}

void install_ci_prewarm(runtime::Runtime& runtime) {
  struct Running {
    std::mutex mutex;
    std::set<std::string> startups;
  };
  // Shared ownership lets the hook and the running tasks use the set without either having to
  // outlive the other.
  auto running = std::make_shared<Running>();
  set_prewarm_hook([&runtime, running](app_state::AppHandle app, const std::string& startup_id) {
    {
      std::lock_guard lock(running->mutex);
      // A sync during a running pass is dropped, not queued; its new failures wait for a later
      // sync.
      if (!running->startups.insert(startup_id).second) return;  // a pass for it is under way
    }
    // The pass waits on HTTP and on the agent, up to a minute for each run, so it goes to the
    // blocking pool. `startup_id` is copied because the hook's reference may be gone by then.
    runtime.spawn_blocking([app, running, startup_id] {
      if (auto* store = app.states.try_get<capture::GraphStore>()) prewarm_pass(*store, startup_id);
      // Locked only after the pass, so passes of other startups can start and finish meanwhile.
      std::lock_guard lock(running->mutex);
      running->startups.erase(startup_id);
    });
  });
}

}  // namespace connector
