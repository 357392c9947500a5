/*
 * Runs one repository check on request and stores the outcome as a verification run. The requested
 * text selects a plan from the fixed table or, failing that, from freshly detected checks; the
 * plan's words, not the text, become the child's arguments. The text, root, working folder and
 * script are checked before the child starts. Once it ends, its status and redacted tails go into
 * a new record, which is mirrored into the graph store and then announced by an event, in that
 * order.
 */
#include "missions/verification_runner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "missions/record_create.hpp"
#include "missions/record_projection.hpp"
#include "missions/record_validation.hpp"
#include "missions/redaction.hpp"
#include "missions/repo.hpp"
#include "missions/segments.hpp"
#include "support/env_support.hpp"
#include "support/text.hpp"

namespace parallel_mission {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using text::display;

// The project's own checks: its mission tests (the mission test programs carry the label) and
// its whole suite, both through CTest on the build folder.
const std::vector<VerificationAllowlistEntry>& table() {
  // An entry with accepted texts matches those; one with an empty list matches its argv joined by
  // spaces. The static vector lives until the program ends, so pointers to entries and spans over
  // them stay valid after return.
  static const std::vector<VerificationAllowlistEntry> t = {
      {{"scripts/verify-local.sh", "./scripts/verify-local.sh"}, {"./scripts/verify-local.sh"}, 600s, true},
      {{}, {"ctest", "--test-dir", "build", "-L", "missions"}, 120s},
      {{}, {"ctest", "--test-dir", "build"}, 180s},
      {{}, {"pnpm", "--filter", "@tolvane/shared", "test"}, 120s},
      {{}, {"pnpm", "--filter", "@tolvane/shared", "typecheck"}, 120s},
      {{}, {"pnpm", "--filter", "corvane", "test"}, 120s},
      {{}, {"pnpm", "--filter", "corvane", "typecheck"}, 120s},
      {{}, {"git", "diff", "--check"}, 30s},
  };
  return t;
}

const VerificationAllowlistEntry* lookup(std::string_view command) {
  for (const auto& e : table()) {
    // Whole texts are compared, so ctest --test-dir build does not select the entry that adds -L
    // missions, and a doubled space matches neither.
    if (e.accepted.empty() ? text::join(e.argv, " ") == command
                           : std::find(e.accepted.begin(), e.accepted.end(), command) != e.accepted.end())
      return &e;
  }
  return nullptr;
}

VerificationCommandPlan plan_of(const VerificationAllowlistEntry& e) {
  return {std::vector<std::string>(e.argv.begin(), e.argv.end()), e.timeout, e.repo_script, false};
}

std::string seconds_text(std::chrono::milliseconds t) {
  // 600000 ms gives 600 and 1500 ms gives 1.5.
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000);
  return fmt::format("{}", static_cast<double>(t.count()) / 1000.0);
}

// Builds the Markdown kept with the run. Both streams must arrive already redacted, because they
// are pasted in as they are. A child that did not start has no exit code and is shown with none.
std::string evidence(const std::string& command, const std::string& cwd, const std::string& status,
                     const std::optional<std::int32_t>& exit_code, const U128& duration, const std::string& out,
                     const std::string& err) {
  std::string e;
  e += "## Davedaz Udedizo Real Verification\n\n";
  e += "- Command: `" + command + "`\n";
  e += "- CWD: `" + cwd + "`\n";
  e += "- Status: " + status + "\n";
  e += "- Exit code: " + (exit_code ? std::to_string(*exit_code) : std::string("none")) + "\n";
  e += "- Duration: " + to_string(duration) + "ms\n\n";
  e += "### Stdout tail\n\n```text\n" + out + "\n```\n\n";
  e += "### Stderr tail\n\n```text\n" + err + "\n```\n";
  return e;
}

}  // namespace

std::span<const VerificationAllowlistEntry> verification_allowlist() { return table(); }

std::expected<fs::path, std::string> checked_repo_script(const fs::path& canonical_root) {
  const fs::path script = canonical_root / "scripts/verify-local.sh";
  std::error_code ec;
  // A missing script or a dangling link fails here. Links are resolved, so the next test judges
  // the real target: a link to another file within the root is accepted, one leading out is
  // refused. The given root must itself be canonical for that comparison to hold.
  const fs::path canonical_script = fs::canonical(script, ec);
  if (ec)
    return std::unexpected(
        fmt::format("repo verification script could not be found at {}: {}", display(script), ec.message()));
  if (!paths::is_within(canonical_root, canonical_script))
    return std::unexpected(std::string("repo verification script resolves outside the repository root"));
  if (!fs::is_regular_file(canonical_script, ec))
    return std::unexpected(std::string("repo verification script path is not a file"));
  return canonical_script;
}

std::optional<VerificationCommandPlan> plan_verification_command(std::string_view command,
                                                                 const std::vector<DetectedCheck>& detected) {
  if (const auto* entry = lookup(command)) return plan_of(*entry);
  for (const auto& check : detected)
    if (check.command == command && !check.argv.empty())
      return VerificationCommandPlan{check.argv, kDetectedCheckTimeout, false, true};
  return std::nullopt;
}

nlohmann::json to_json(const MissionControlVerificationCommandRunResult& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  // Absent optionals become null and keep their keys. The 128-bit duration is narrowed to 64 bits
  // for JSON.
  return {{"status", r.status},
          {"message", r.message},
          {"receipt_id", opt(r.receipt_id)},
          {"state_path", opt(r.state_path)},
          {"command", r.command},
          {"argv", r.argv},
          {"cwd", r.cwd},
          {"exit_code", r.exit_code ? nlohmann::json(*r.exit_code) : nlohmann::json(nullptr)},
          {"duration_ms", static_cast<std::uint64_t>(r.duration_ms.value)},
          {"stdout_tail", r.stdout_tail},
          {"stderr_tail", r.stderr_tail},
          {"evidence_markdown", r.evidence_markdown}};
}

std::expected<MissionControlVerificationCommandRunResult, std::string> parallel_mission_verification_command_run(
    paths::PathAllowlist& allowlist, capture::GraphStore& store, events::Emitter& emitter,
    const std::optional<std::string>& repo_root, const MissionControlVerificationCommandRunRequest& request,
    const VerificationOptions& options) {
  auto root_or = resolve_repo_root(allowlist, repo_root);
  if (!root_or) return std::unexpected(std::move(root_or.error()));
  const fs::path root = *root_or;
  const std::string command(trim_white(request.command));
  if (command.empty()) return std::unexpected(std::string("verification command is empty"));
  // These characters would have no effect as syntax, since the child gets an argument list and no
  // shell; such texts are refused outright, before any lookup.
  if (command.find_first_of("\n\r$&;<>`|") != std::string::npos)
    return std::unexpected(
        std::string("verification command contains shell control, redirection, or substitution syntax"));
  std::optional<VerificationCommandPlan> plan;
  if (const auto* entry = lookup(command)) plan = plan_of(*entry);
  std::error_code ec;
  // ec is kept rather than reported at once: a failure skips detection, and an unknown command is
  // then reported ahead of the root's own error. Both tests must come before ec is reused for the
  // working folder.
  const fs::path canonical_root = fs::canonical(root, ec);
  // Detected afresh for this run: the user's text only selects one of the repository's own
  // checks, whose fixed words are what runs.
  if (!plan && !ec && options.detect_checks)
    plan = plan_verification_command(command, options.detect_checks(canonical_root).checks);
  if (!plan)
    return std::unexpected("verification command is not in the explicit Davedaz Udedizo allowlist: " + command);
  if (ec) return std::unexpected("repo root could not be canonicalized: " + ec.message());
  fs::path cwd = canonical_root;
  if (request.cwd && !trim_white(*request.cwd).empty()) {
    const fs::path given = std::string(trim_white(*request.cwd));
    const fs::path joined = given.is_absolute() ? given : canonical_root / given;
    // Links and .. are resolved before the containment test, so an existing packages/a under the
    // root is accepted and ../other is refused. A blank cwd does not get here and keeps the root.
    cwd = fs::canonical(joined, ec);
    if (ec)
      return std::unexpected(
          fmt::format("verification cwd could not be canonicalized at {}: {}", display(joined), ec.message()));
    if (!paths::is_within(canonical_root, cwd))
      return std::unexpected(std::string("verification cwd resolves outside the repository root"));
  }
  // A copy, so the record keeps the plan's words, such as ./scripts/verify-local.sh, while the
  // child gets the script's resolved path.
  std::vector<std::string> exec_argv = plan->argv;
  if (plan->repo_script) {
    auto script = checked_repo_script(canonical_root);
    if (!script) return std::unexpected(std::move(script.error()));
    // The checked file itself runs, whatever the working folder holds under the same name.
    exec_argv.front() = script->string();
  }
  const std::string cwd_text = display(cwd);

  auto spec = env_support::child_spec(std::move(exec_argv));
  spec.cwd = cwd;
  // A check runs the repository's own code: no credentials, nothing that redirects git.
  spec.env = env_support::rerun_environment(cwd);
  env_support::RunOptions run;
  run.hygiene = false;
  // The plan's 120 s becomes 120000 ms unless the options give a value. The time-out message below
  // dereferences run.timeout and relies on it being set here.
  run.timeout = options.timeout.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(plan->timeout));
  run.kill_grace = 100ms;
  run.output_cap = options.keep_bytes;
  run.keep_tail = true;
  // A steady clock keeps the duration from jumping when the system time is changed. The span
  // includes starting the child.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = env_support::run(std::move(spec), run);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  U128 duration;
  duration.value = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  std::string status, message, out_tail, err_tail;
  std::optional<std::int32_t> exit_code;
  // A child that does not start is still recorded as a failed run, with no exit code and empty
  // tails, instead of returning an error at this point.
  if (!outcome) {
    status = "failed";
    message = "command failed to start: verification command failed to start: " + outcome.error();
  } else {
    exit_code = outcome->exit_code;
    // Tested before success, so a run that timed out is failed whatever exit code came back.
    if (outcome->timed_out) {
      status = "failed";
      message = fmt::format("command timed out after {}s and was killed", seconds_text(*run.timeout));
    } else if (outcome->success()) {
      status = "passed";
      message = "command exited successfully with code 0";
    } else {
      status = "failed";
      message = "command exited with code " + (exit_code ? std::to_string(*exit_code) : std::string("signal"));
    }
    // The record, its Markdown and the result use these redacted tails and not the raw output.
    out_tail = redacted_tail(outcome->out);
    err_tail = redacted_tail(outcome->err);
  }

  // The read, the id and the write happen under the file's lock, after the child has ended, so
  // two runs finishing together keep both records and never share an id; the shared cycle puts
  // the later-stored of two same-millisecond runs first, as every record file does.
  const std::vector<std::string>& argv = plan->argv;
  auto written = store_new_record<MissionControlVerificationRunsFile>(
      root,
      [&](const MissionControlVerificationRunsFile& file,
          std::int64_t now) -> std::expected<MissionControlVerificationRunRecord, std::string> {
        // The captured values are copied, not moved, since the status, argv and tails are needed
        // again for the result. One time, now, serves both the id and created_at_ms.
        MissionControlVerificationRunRecord r;
        r.id = unique_verification_run_id(status, command, now, file);
        r.command = command;
        r.argv = argv;
        r.cwd = cwd_text;
        r.status = status;
        r.exit_code = exit_code;
        r.duration_ms = duration;
        r.stdout_tail = out_tail;
        r.stderr_tail = err_tail;
        r.evidence_markdown = evidence(command, cwd_text, status, exit_code, duration, out_tail, err_tail);
        r.created_at_ms = now;
        return r;
      },
      options.state);
  if (!written) return std::unexpected(std::move(written.error()));
  const MissionControlVerificationRunRecord& record = written->record;
  // A mirror failure is returned as an error although the run is already stored, hence a message
  // carrying its id; calling again would run the command again. The changed event is skipped in
  // this case.
  if (auto ok = remember_verification_command_recorded(store, root, written->file.state_path, record); !ok)
    return std::unexpected(mirror_failed_message("verification runs", record.id, ok.error()));
  emit_mission_control_changed(emitter, root, "verification_run", record.id, options.state.clock);

  MissionControlVerificationCommandRunResult result;
  result.status = status;
  result.message = message;
  result.receipt_id = record.id;
  result.state_path = std::string(kVerificationRunsPath);
  result.command = command;
  result.argv = argv;
  result.cwd = cwd_text;
  result.exit_code = exit_code;
  result.duration_ms = duration;
  // The tails can be moved now: the record took its own copies, and nothing below reads the local
  // ones.
  result.stdout_tail = std::move(out_tail);
  result.stderr_tail = std::move(err_tail);
  result.evidence_markdown = record.evidence_markdown;
  return result;
}

}  // namespace parallel_mission
