#pragma once
// Verification claims that agents write into their replies: parsing, keys, the command check,
// re-runs and verdicts. The agent-push worker offers each reply text here.
//
// The agent's word is not trusted, and neither is its command: a claimed command runs only
// after the check below has accepted it, as the checked argument vector itself (no shell), in
// a folder inside the startup's granted folder, in its own process group with a time-out,
// without credential variables, and its output is redacted before it is stored or typed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "support/app_state.hpp"
#include "support/env_support.hpp"
#include "support/guarded.hpp"

namespace runtime {
class Runtime;
}

namespace verify {

// ---------------------------------------------------------------------------------------------
// Claims

enum class ClaimKind { Test, Build, Lint, File, Status, Cmd, Other };

// What the re-run must show.
struct ExpectExit {
  std::int32_t exit = 0;
  std::optional<std::string> stdout_contains;  // judged on stdout followed by stderr
  bool operator==(const ExpectExit&) const = default;
};
struct ExpectFileExists {
  std::string file;  // relative to the folder the command runs in
  bool exists = false;
  bool operator==(const ExpectFileExists&) const = default;
};
struct ExpectFileContains {
  std::string file;
  std::string contains;
  bool operator==(const ExpectFileContains&) const = default;
};
using Expect = std::variant<ExpectExit, ExpectFileExists, ExpectFileContains>;

// The payload of one <tv-verify> block.
struct VerifyClaim {
  std::string id;
  std::string claim;
  ClaimKind kind = ClaimKind::Other;
  std::string kind_text;  // the kind as written (the catch-all keeps its word)
  std::string verify;
  Expect expect;
  std::optional<std::string> cwd;  // relative to the repository root; absent: the root

  bool operator==(const VerifyClaim&) const = default;
};

ClaimKind parse_kind(std::string_view text);

// Reads an "expect" object; fails with the first rule's message ("expect must be a JSON
// object", "unknown expect field \"x\"", …, "expect matches no known variant").
std::expected<Expect, std::string> read_expect(const nlohmann::json& value);

// Reads one payload (the text inside a block): its first JSON value, anything after it
// ignored. Missing or mistyped required keys, or a known key given twice, fail.
std::expected<VerifyClaim, std::string> read_claim(std::string_view payload);

// Every readable claim of the text's <tv-verify> blocks, in order. An unclosed block takes the
// rest of the text; unreadable payloads are dropped silently.
std::vector<VerifyClaim> extract_verify_claims(std::string_view text);

// ASCII letters lower-cased, digits kept, everything else (each non-ASCII character too) "-";
// leading and trailing "-" removed; "x" when nothing is left.
std::string slug(std::string_view text);
// SipHash-1-3 (zero keys) of the bytes followed by 0xFF, low 32 bits as 8 hex digits.
std::string short_hash(std::string_view text);
// slug(id) + "-" + short_hash(verify): "abc" hashes to 895a251d.
std::string claim_key(const VerifyClaim& claim);

// The given folder or its nearest ancestor holding a ".git" folder or file (a broken link does
// not count); the folder itself when none has one. Reads the file system; never fails.
std::filesystem::path resolve_repo_root(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// The command check

// Checks the verify text and the claim's cwd and returns the argument vector that will run.
// Refuses shell metacharacters (quoted or not), unquoted glob/brace/paren/comment characters
// (nothing expands them: the vector runs without a shell), escaping cwds, absolute, home,
// traversing and credential-store paths, then applies validate_command.
std::expected<std::vector<std::string>, std::string> check_command(
    std::string_view verify_text, const std::optional<std::string>& cwd);

// The allowlist of programs, sub-commands and refused options, on an already split vector.
std::expected<void, std::string> validate_command(const std::vector<std::string>& argv);

// Refuses the first argument equal to a denied flag or starting with flag + "=":
// "denied arg \"{arg}\" for {program}".
std::expected<void, std::string> deny_args(std::string_view program,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string_view>& denied);

// The same word checks (absolute/home, traversal, credential store) the command's words get,
// for the path an expectation names.
std::expected<void, std::string> check_path_word(std::string_view word);

// `text` in double quotes, with backslash escapes for quotes, backslashes and control
// characters, as rejection and verdict texts show outside text.
std::string quote_text(std::string_view text);

// The non-empty pieces of `text` between runs of Unicode white space, joined by one space.
std::string collapse_white_space(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Re-runs and verdicts

enum class VerdictStatus { Verified, Failed, Unsafe, Unrunnable };

// "verified", "failed", "unsafe", "unrunnable".
std::string_view status_word(VerdictStatus status);
// "Verified", "Failed", "Unsafe", "Unrunnable" (log lines).
std::string_view status_label(VerdictStatus status);

struct Verdict {
  VerdictStatus status = VerdictStatus::Unrunnable;
  std::optional<std::int32_t> actual_exit;
  std::string stdout_tail;  // redacted
  std::string detail;
  bool operator==(const Verdict&) const = default;
};

inline constexpr std::size_t kTailBytes = 2000;

// At most the last 2000 bytes, cut on a character boundary, with "…" in front when cut.
std::string tail(std::string_view text);

struct RerunOptions {
  std::chrono::milliseconds timeout{120000};    // then TERM to the group, KILL after the grace
  std::chrono::milliseconds kill_grace{2000};
  std::size_t output_cap = 4 * 1024 * 1024;     // per stream
  // A stop request ends the wait for a slot and the run: the verdict is then unrunnable
  // (kStoppedDetail) and says nothing of the claim.
  std::stop_token stop{};
};

inline constexpr const char* kStoppedDetail = "re-run abandoned: the application is stopping";

// At most two re-runs run at once across the application; further callers wait, woken one at
// a time. A slot is taken only after the command check passed.
class RerunGate {
 public:
  static constexpr std::size_t kLimit = 2;
  class Slot {
   public:
    explicit Slot(RerunGate& gate) : gate_(&gate) {}
    Slot(Slot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_) gate_->release();
    }

   private:
    RerunGate* gate_;
  };

  // Waits for a slot; nothing when `stop` is requested first.
  std::optional<Slot> acquire(std::stop_token stop = {});
  std::size_t running();
  std::size_t waiting();

 private:
  void release();
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

// The application's one gate.
RerunGate& rerun_gate();

// The environment of a re-run is env_support::rerun_environment.
using env_support::is_credential_variable;
using env_support::rerun_environment;

// Checks, runs and judges one claim. `granted_folder` is the startup's granted folder (or why
// there is none): the folder the command runs in (repository root, then the claim's cwd) must
// lie inside it, else the verdict is unrunnable. Blocks for the run and the wait for a gate
// slot; never fails (every problem is a verdict).
Verdict rerun_and_judge(const VerifyClaim& claim, const std::filesystem::path& repo_root,
                        const std::expected<std::filesystem::path, std::string>& granted_folder,
                        const RerunOptions& options = {});

// The "verification_receipt" node of one verdict; claim and command texts are redacted.
nlohmann::json verdict_node(const std::string& startup_id, const std::string& pane_id,
                            const VerifyClaim& claim, const Verdict& verdict,
                            std::optional<std::chrono::system_clock::time_point> at = {});

// "[VESKEL VERIFY] …" on one line for failed verdicts (and the refusal notice for unsafe
// ones, which is built but not typed); none for the others.
std::optional<std::string> correction_for_pane(const VerifyClaim& claim, const Verdict& verdict);

// What the verdict threads use beyond the shared state; registered by the setup hook.
// Without one, the defaults below apply and the carriage return waits on a thread of its own.
struct Settings {
  RerunOptions rerun;
  std::chrono::milliseconds submit_delay{200};  // between the correction and its carriage return
  // Which agent runs in a pane; default pane_inspect::pane_agent_provider.
  std::function<std::optional<std::string>(const std::string& pane_id)> agent_provider;
  runtime::Runtime* runtime = nullptr;  // runs the carriage-return task
};

// Setup-hook step: registers the Settings that hand the verdict threads the runtime.
void install(app_state::StateRegistry& states, runtime::Runtime& runtime);

// Schedules the re-run of every claim in one reply text that this process has not judged yet,
// each on a thread of its own: one of the Settings' runtime, which stops and joins it before
// the state goes (without a runtime, a detached thread, and `app`'s registry and emitter must
// outlive it). Returns true when a claim of the text is still being re-run (or was just
// started), so that the caller keeps its transcript offset and offers the same lines again on
// its next pass.
bool schedule_claims(const app_state::AppHandle& app, const std::string& startup_id,
                     const std::string& pane_id, const std::string& text,
                     const std::optional<std::filesystem::path>& working_folder);

}  // namespace verify

namespace agent_push {

using KeySet = guarded::Guarded<std::unordered_set<std::string>>;

// Claim keys whose verdict thread runs, and those judged in this process (never removed).
KeySet& verify_inflight();
KeySet& verify_done();
// Verdict node ids for which a correction was attempted.
KeySet& verify_corrected();

// Re-runs and judges the claim, records the verdict node in the startup's graph and, for a
// failed verdict, types the correction into the pane once per node id. A stop request cuts
// the re-run short and records nothing. Never fails; problems are logged (target "agent_push").
void run_and_record_verdict(const app_state::AppHandle& app, const std::string& startup_id,
                            const std::string& pane_id, const verify::VerifyClaim& claim,
                            const std::optional<std::filesystem::path>& working_folder,
                            std::stop_token stop = {});

// Types `text` (control characters removed) into the pane when an agent runs there, then
// submits it with a carriage return after the settings' delay, if the agent still runs.
void inject_into_pane(const app_state::AppHandle& app, const std::string& pane_id,
                      const std::string& text);

}  // namespace agent_push
