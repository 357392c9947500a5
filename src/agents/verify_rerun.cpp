// Re-runs and verdicts: the gate, the bounded run of a checked command, judging, the verdict
// node, the correction typed into the pane, and the once-per-process scheduling of claims.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "graph/capture.hpp"
#include "support/env_support.hpp"
#include "graph/graph_index.hpp"
#include "support/logging.hpp"
#include "panes/pane_inspect.hpp"
#include "support/paths.hpp"
#include "panes/pty.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"
#include "agents/verify.hpp"

namespace verify {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kTarget = "agent_push";
// Counted in characters by clip_chars, not bytes. A clipped title has 80 characters of the claim
// plus the "…", all behind the "[status] " prefix that verdict_node puts in front.
constexpr std::size_t kTitleChars = 80;
// Expectation files beyond this are not read into memory.
constexpr std::size_t kMaxExpectFile = 64 * 1024 * 1024;
// The tail is cut from a redacted window this much wider, so a token that straddles the cut
// is still recognised and never shows its start.
constexpr std::size_t kRedactWindow = 4 * kTailBytes;

// Builds the verdict for a claim that could be neither confirmed nor refuted. correction_for_pane
// gives no text for this status, so such a claim is recorded but the agent is not told it was
// wrong. `exit` is passed only where a code is known.
Verdict unrunnable(std::string detail, std::optional<std::int32_t> exit = std::nullopt,
                   std::string tail_text = {}) {
  return {VerdictStatus::Unrunnable, exit, std::move(tail_text), std::move(detail)};
}

// Whole seconds print without a fraction and the rest in short form: 120000 ms gives "120", 1500
// ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{}", ms.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(ms.count()) / 1000.0);
}

// Moves `at` forward past UTF-8 continuation bytes (10xxxxxx), so a cut drops a split character
// whole instead of leaving half of it. In "é" (C3 A9) a cut at 1 moves to 2. The result can equal
// s.size(), which gives an empty rest.
std::size_t char_boundary_from(std::string_view s, std::size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// Redaction has to come before the cut to kTailBytes: once a token has lost its start it may no
// longer be recognised. Longer output is first narrowed to its last kRedactWindow bytes, so the
// redaction work stays bounded however much was captured.
std::string redacted_tail(std::string_view output) {
  if (output.size() <= kRedactWindow) return tail(graph_index::redact_graph_text(output));
  const auto from = char_boundary_from(output, output.size() - kRedactWindow);
  std::string t = tail(graph_index::redact_graph_text(output.substr(from)));
  // Redaction can shrink the window to kTailBytes or less, and then tail() adds no mark although
  // the start of the output was already dropped above.
  if (!t.starts_with("…")) t = "…" + t;
  return t;
}

// The first `n` characters of `s`, with "…" when more followed.
std::string clip_chars(std::string_view s, std::size_t n) {
  // `i` counts bytes and `count` characters. Each round steps over one lead byte and then its
  // continuation bytes: for "héllo" with n = 2, `i` goes to 1, then 3, and the result is "hé…".
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    i = char_boundary_from(s, i);
    ++count;
  }
  // Text of exactly `n` characters also ends here, so it gets no "…".
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

// A regular file's bytes; refuses directories, devices and FIFOs without blocking on them.
std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile by other threads.
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(paths::os_error(errno));
  struct stat st {};
  // The type and size are asked of the open descriptor, not the path, so they belong to the same
  // file that is read below even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(paths::os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(paths::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxExpectFile)
    return std::unexpected(std::string("file too large to judge"));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(paths::os_error(errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is checked again while reading. Memory use stays
    // within the limit plus one 64 KiB chunk.
    if (data.size() > kMaxExpectFile) return std::unexpected(std::string("file too large to judge"));
  }
  // Bytes that are not valid UTF-8 are an error here, not replaced as in the command's output, so
  // judge reports such a file as unreadable.
  if (!text::is_valid_utf8(data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return data;
}

// Whether `path` (resolved through existing links) stays inside `granted`.
bool stays_inside(const fs::path& granted, const fs::path& path) {
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and only normalises the rest, so a
  // file that is expected to be absent can be checked too. If resolving fails, the path counts as
  // outside.
  const auto resolved = fs::weakly_canonical(path, ec);
  return !ec && paths::is_within(granted, resolved);
}

// The pointer reaches into `e` and lives no longer than it. Null means the expectation names no
// file, which is the ExpectExit case.
const std::string* expect_file(const Expect& e) {
  if (const auto* x = std::get_if<ExpectFileExists>(&e)) return &x->file;
  if (const auto* x = std::get_if<ExpectFileContains>(&e)) return &x->file;
  return nullptr;
}

Verdict judge(const Expect& expect, const fs::path& folder, const fs::path& granted,
              std::int32_t code, const std::string& output, bool truncated,
              std::string tail_text) {
  // An exit expectation is decided from the code and the output alone. The two file expectations
  // further down look only at the file system: the exit code is recorded in the verdict but not
  // compared, so a command that exits 1 can still end as Verified there.
  if (const auto* e = std::get_if<ExpectExit>(&expect)) {
    if (code != e->exit)
      return {VerdictStatus::Failed, code, std::move(tail_text),
              fmt::format("exit {} != expected {}", code, e->exit)};
    // Reached only when the exit code matches, so a wrong code is reported in preference to
    // missing text.
    if (e->stdout_contains && output.find(*e->stdout_contains) == std::string::npos) {
      // The text may have been in the part that was not captured, so its absence proves nothing.
      // Text found in the captured part still verifies the claim, truncated or not.
      if (truncated)
        return unrunnable("output exceeded the capture limit — claim neither confirmed nor refuted",
                          code, std::move(tail_text));
      return {VerdictStatus::Failed, code, std::move(tail_text),
              fmt::format("stdout missing {}", quote_text(*e->stdout_contains))};
    }
    return {VerdictStatus::Verified, code, std::move(tail_text), "exit + stdout match"};
  }
  // expect_file cannot be null here, since the ExpectExit case has returned above.
  const std::string& file = *expect_file(expect);
  // An empty name means the folder itself. The join would let an absolute name replace `folder`,
  // so the containment test below is made on the joined path and not on the name.
  const fs::path path = file.empty() ? folder : folder / file;
  // A link inside the folder must not make the check read or probe what lies outside.
  if (!stays_inside(granted, path))
    return {VerdictStatus::Unsafe, code, std::move(tail_text),
            fmt::format("expect.file escapes the granted folder: {}", quote_text(file))};
  if (const auto* e = std::get_if<ExpectFileExists>(&expect)) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    // Works in both directions: with e->exists false, a missing file verifies the claim and a
    // present one fails it.
    if (exists == e->exists)
      return {VerdictStatus::Verified, code, std::move(tail_text),
              fmt::format("file {} exists={}", file, exists)};
    return {VerdictStatus::Failed, code, std::move(tail_text),
            fmt::format("file {} exists={}, expected {}", file, exists, e->exists)};
  }
  const auto& e = std::get<ExpectFileContains>(expect);
  auto content = read_regular_file(path);
  // A file that is missing, too large or not text refutes the claim. The status is Failed and not
  // Unrunnable, so it leads to a correction in the pane.
  if (!content)
    return {VerdictStatus::Failed, code, std::move(tail_text),
            fmt::format("file {} unreadable: {}", file, content.error())};
  if (content->find(e.contains) != std::string::npos)
    return {VerdictStatus::Verified, code, std::move(tail_text),
            fmt::format("file {} contains expected text", file)};
  return {VerdictStatus::Failed, code, std::move(tail_text),
          fmt::format("file {} missing {}", file, quote_text(e.contains))};
}

// Falls back to default settings when none are registered, so callers need no null check on the
// result. They must still test `runtime`, which decides between owned and detached threads.
const Settings& settings_of(const app_state::AppHandle& app) {
  static const Settings defaults;
  const Settings* s = app.states.try_get<Settings>();
  return s ? *s : defaults;
}

using Provider = std::function<std::optional<std::string>(const std::string&)>;

// A provider set in the settings replaces the real look at the pane. It is returned by value, so
// the delayed submit step can keep its own copy.
Provider provider_of(const Settings& s) {
  if (s.agent_provider) return s.agent_provider;
  return [](const std::string& pane) { return pane_inspect::pane_agent_provider(pane); };
}

}  // namespace

// These words become part of the node_id and the evidence. Changing one changes the ids of new
// records, and with them what counts as an already corrected verdict.
std::string_view status_word(VerdictStatus s) {
  switch (s) {
    case VerdictStatus::Verified: return "verified";
    case VerdictStatus::Failed: return "failed";
    case VerdictStatus::Unsafe: return "unsafe";
    case VerdictStatus::Unrunnable: return "unrunnable";
  }
  // Reached only for a value outside the enum.
  return "unrunnable";
}

// The capitalised form used in the log; the stored records use status_word.
std::string_view status_label(VerdictStatus s) {
  switch (s) {
    case VerdictStatus::Verified: return "Verified";
    case VerdictStatus::Failed: return "Failed";
    case VerdictStatus::Unsafe: return "Unsafe";
    case VerdictStatus::Unrunnable: return "Unrunnable";
  }
  return "Unrunnable";
}

// kTailBytes limits the bytes kept from `text`; the "…" comes on top. The kept part can be a few
// bytes shorter when the cut would have fallen inside a character.
std::string tail(std::string_view text) {
  if (text.size() <= kTailBytes) return std::string(text);
  const auto from = char_boundary_from(text, text.size() - kTailBytes);
  return "…" + std::string(text.substr(from));
}

// ---- the gate -------------------------------------------------------------------------------

std::optional<RerunGate::Slot> RerunGate::acquire(std::stop_token stop) {
  // The wait gives the mutex up while it sleeps and holds it again on return, so both counters
  // change only under the lock. It returns the state of the predicate: a stop with no free slot
  // gives nullopt, but a slot that is free at that moment is still handed out, and the caller must
  // then watch the same stop token during its run.
  std::unique_lock lock(mutex_);
  ++waiting_;
  const bool free = cv_.wait(lock, stop, [this] { return running_ < kLimit; });
  // Lowered on both outcomes, or a stopped waiter would stay in the count for good.
  --waiting_;
  if (!free) return std::nullopt;
  ++running_;
  return Slot(*this);
}

void RerunGate::release() {
  {
    std::lock_guard lock(mutex_);
    // Keeps the count from dropping below zero.
    if (running_ > 0) --running_;
  }
  // Notified after the lock is gone, so the woken thread does not run straight into a held mutex.
  // One freed slot can serve one waiter, so waking one is enough.
  cv_.notify_one();
}

std::size_t RerunGate::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t RerunGate::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// One gate for the whole process, so the limit covers the claims of all panes and startups
// together. It is built on first use.
RerunGate& rerun_gate() {
  static RerunGate gate;
  return gate;
}

// ---- the run --------------------------------------------------------------------------------

Verdict rerun_and_judge(const VerifyClaim& claim, const fs::path& repo_root,
                        const std::expected<fs::path, std::string>& granted_folder,
                        const RerunOptions& options) {
  // The order runs from cheap to costly: the claim's own text is checked first, so a refusal gives
  // Unsafe before a folder is resolved, a gate slot is taken or a process is started.
  auto argv = check_command(claim.verify, claim.cwd);
  if (!argv) return {VerdictStatus::Unsafe, std::nullopt, "", argv.error()};
  if (const auto* file = expect_file(claim.expect))
    if (auto ok = check_path_word(*file); !ok)
      return {VerdictStatus::Unsafe, std::nullopt, "", "expect.file: " + ok.error()};

  if (!granted_folder) return unrunnable(granted_folder.error());
  std::error_code ec;
  // Both the granted folder and the run folder are made canonical before they are compared.
  // Otherwise a link inside the repo that points elsewhere would pass as inside by its spelling.
  const fs::path granted = fs::canonical(*granted_folder, ec);
  if (ec) return unrunnable(fmt::format("granted folder unavailable: {}", paths::os_error(ec.value())));
  // An empty cwd is treated like none: the command runs in the repo root.
  const fs::path wanted = claim.cwd && !claim.cwd->empty() ? repo_root / *claim.cwd : repo_root;
  const fs::path folder = fs::canonical(wanted, ec);
  if (ec) return unrunnable(fmt::format("spawn failed: {}", paths::os_error(ec.value())));
  if (!fs::is_directory(folder, ec))
    return unrunnable(fmt::format("spawn failed: {}", paths::os_error(ENOTDIR)));
  if (!paths::is_within(granted, folder))
    return unrunnable("re-run folder lies outside the startup's granted folder");

  // Taken only after the checks above, so a refused claim does not wait in the queue. The slot is
  // held until the function returns, so reading an expected file in judge counts against the limit
  // as well.
  const auto slot = rerun_gate().acquire(options.stop);
  if (!slot) return unrunnable(kStoppedDetail);

  env_support::ChildSpec spec;
  spec.argv = std::move(*argv);
  // The canonical folder that was compared with the grant is the one the command runs in, not the
  // path as the claim spelled it.
  spec.cwd = folder;
  spec.env = env_support::rerun_environment(folder);
  env_support::RunOptions run_options;
  run_options.timeout = options.timeout;
  run_options.kill_grace = options.kill_grace;
  run_options.output_cap = options.output_cap;
  run_options.hygiene = false;  // the environment above is already complete
  run_options.stop = options.stop;
  auto result = env_support::run(std::move(spec), run_options);
  if (!result) {
    // Without a shell, a program that cannot be found or executed fails to start; report it
    // as the shell would have (127, 126), so the claim is neither confirmed nor refuted.
    std::optional<std::int32_t> code;
    // The error arrives as text, so it is compared with the wording that paths::os_error gives for
    // the same errno. A change of wording on one side would turn these cases into plain spawn
    // failures without an exit code.
    if (result.error() == paths::os_error(ENOENT)) code = 127;
    if (result.error() == paths::os_error(EACCES)) code = 126;
    if (!code) return unrunnable(fmt::format("spawn failed: {}", result.error()));
    return unrunnable(fmt::format("verifier could not execute the command (exit {}) — binary "
                                  "missing from Veskel's PATH; claim neither confirmed nor refuted",
                                  *code),
                      code);
  }
  // Tested before judging, because a command that was stopped or ran out of time has left partial
  // output that must not refute the claim.
  if (result->stopped) return unrunnable(kStoppedDetail);
  if (result->timed_out) return unrunnable(fmt::format("timed out after {}s", seconds_text(options.timeout)));

  // stderr is appended to stdout, so the text expected by stdout_contains is also found when the
  // command printed it on stderr, and the tail shows stderr last.
  const std::string output = text::utf8_lossy(result->out) + text::utf8_lossy(result->err);
  // -1 stands for a child that left no exit code. An expected exit of 0 then fails as "exit -1 !=
  // expected 0".
  const std::int32_t code = result->exit_code ? *result->exit_code : -1;
  std::string tail_text = redacted_tail(output);
  // By shell convention 126 means found but not executable and 127 not found. A command that
  // starts but returns one of them itself is treated the same way, before the expectation is
  // looked at.
  if (code == 126 || code == 127)
    return unrunnable(fmt::format("verifier could not execute the command (exit {}) — binary "
                                  "missing from Veskel's PATH; claim neither confirmed nor refuted",
                                  code),
                      code, std::move(tail_text));
  // Truncation of either stream counts, since judge searches the two joined together.
  return judge(claim.expect, folder, granted, code, output,
               result->out_truncated || result->err_truncated, std::move(tail_text));
}

// ---- records and corrections ----------------------------------------------------------------

json verdict_node(const std::string& startup_id, const std::string& pane_id,
                  const VerifyClaim& claim, const Verdict& verdict,
                  std::optional<std::chrono::system_clock::time_point> at) {
  // `at` lets a caller fix the time; without it the current time is used. The one formatted value
  // fills both occurred_at and created_at, so they cannot differ.
  const std::string word(status_word(verdict.status));
  const std::string when = capture::rfc3339_utc(at ? *at : std::chrono::system_clock::now());
  // Redacting a tail that redacted_tail already handled is deliberate overlap: this function takes
  // any Verdict, whatever its source.
  const auto redact = [](std::string_view s) { return graph_index::redact_graph_text(s); };
  json evidence = {
      {"source", "veskel-verify"},
      {"occurred_at", when},
      {"pane", pane_id},
      {"claim_id", claim.id},
      {"status", word},
      {"actual_exit", verdict.actual_exit ? json(*verdict.actual_exit) : json(nullptr)},
      {"verify_cmd", redact(claim.verify)},
      {"stdout_tail", redact(verdict.stdout_tail)},
  };
  // The node_id holds the startup, claim id, command hash and status word, but no time. The same
  // claim failing twice therefore gives the same id ending in "-failed", while a later success
  // gets a different one. run_and_record_verdict relies on this to type a correction once per id.
  return json{
      {"schema_version", 1},
      {"node_id", fmt::format("{}/verification_receipt/{}-{}-{}", startup_id, slug(claim.id),
                              short_hash(claim.verify), word)},
      {"startup_id", startup_id},
      {"node_type", "verification_receipt"},
      {"domain", "honesty"},
      {"provenance", "confirmed"},
      {"created_at", when},
      {"title", redact(fmt::format("[{}] {}", word, clip_chars(claim.claim, kTitleChars)))},
      {"body", redact(fmt::format("claim: {}\nverify: {}\nstatus: {}\n{}", claim.claim,
                                  claim.verify, word, verdict.detail))},
      {"evidence", std::move(evidence)},
  };
}

// Verified and Unrunnable yield no text. White space is collapsed over the finished message,
// including the claim and the output inside it, so it becomes a single line: a line break from the
// output could otherwise act as an early submit in the pane.
std::optional<std::string> correction_for_pane(const VerifyClaim& claim, const Verdict& verdict) {
  if (verdict.status == VerdictStatus::Unsafe)
    return "[VESKEL VERIFY] " +
           collapse_white_space(fmt::format(
               "Veskel REFUSED to run your verify command `{}` — {}. It was not executed and your "
               "claim is unverified. Provide ONE simple allowlisted read-only command (grep / git "
               "status / pnpm test / cargo check style; no pipes, no redirection, relative paths "
               "only).",
               claim.verify, verdict.detail));
  if (verdict.status != VerdictStatus::Failed) return std::nullopt;
  const std::string exit_part =
      verdict.actual_exit ? fmt::format(" (exit {})", *verdict.actual_exit) : std::string();
  // A tail of nothing but white space counts as empty, so the message says so instead of showing a
  // gap.
  const bool blank = collapse_white_space(verdict.stdout_tail).empty();
  const std::string message = fmt::format(
      "Veskel re-ran your own verify command and your claim is FALSE — do not move on.\n"
      "claim: {}\n"
      "verify: `{}`\n"
      "actual result: failed{}\n"
      "actual output:\n"
      "{}\n"
      "Fix the real problem, then re-state the claim with the SAME verify command so Veskel "
      "re-checks. Do NOT change the verify command to something easier, and do NOT say it "
      "passes until it actually does.",
      claim.claim, claim.verify, exit_part, blank ? "(no output captured)" : verdict.stdout_tail);
  return "[VESKEL VERIFY] " + collapse_white_space(message);
}

void install(app_state::StateRegistry& states, runtime::Runtime& runtime) {
  auto settings = std::make_shared<Settings>();
  // Only the address is kept, so the runtime has to outlive every use of these settings.
  settings->runtime = &runtime;
  states.manage(std::move(settings));
}

// ---- scheduling -----------------------------------------------------------------------------

namespace {

// The verdict thread's last step: done first, then out of flight, so that no pass can see the
// key in neither set and start it again.
void finish_claim(const std::string& key) {
  // The two locks are taken one after the other, not nested. A set whose lock fails is passed over
  // without an error.
  if (auto done = agent_push::verify_done().lock()) (*done)->insert(key);
  if (auto inflight = agent_push::verify_inflight().lock()) (*inflight)->erase(key);
}

}  // namespace

bool schedule_claims(const app_state::AppHandle& app, const std::string& startup_id,
                     const std::string& pane_id, const std::string& text,
                     const std::optional<fs::path>& working_folder) {
  // The result tells the caller to come back: true when a claim was started now or is still in
  // flight, false when each one found is already done. With the in-flight set poisoned, nothing is
  // started and the claim is not deferred.
  bool deferred = false;
  for (auto& claim : extract_verify_claims(text)) {
    const std::string key = claim_key(claim);
    {
      // A poisoned done set counts as "not done": the in-flight set still runs it once.
      auto done = agent_push::verify_done().lock();
      if (done && (*done)->contains(key)) continue;
    }
    {
      auto inflight = agent_push::verify_inflight().lock();
      if (!inflight) continue;
      // The insert is test and reservation in one step under the lock, so two passes that meet
      // here cannot both start the claim.
      if (!(*inflight)->insert(key).second) {
        deferred = true;  // another pass started it; its lines are read again later
        continue;
      }
    }
    // Set before the start is tried, so a start that is refused below also brings the caller back.
    deferred = true;
    // Everything is captured by value, because the thread goes on after this call and its
    // arguments are gone.
    auto verdict = [app, startup_id, pane_id, claim, working_folder, key](std::stop_token stop) {
      // An exception that left the thread function would end the process. Caught here, it is
      // logged and finish_claim still runs, so the key does not stay in flight.
      try {
        agent_push::run_and_record_verdict(app, startup_id, pane_id, claim, working_folder, stop);
      } catch (const std::exception& e) {
        logging::event(logging::Level::Error, kTarget, "verify re-run failed",
                       {{"claim", claim.id}, {"error", e.what()}});
      }
      finish_claim(key);
    };
    std::string refused;
    if (auto* runtime = settings_of(app).runtime) {
      // Owned by the runtime, so the thread is stopped and joined before the state it uses goes.
      if (!runtime->spawn_thread(std::move(verdict))) refused = "the runtime is stopping";
    } else {
      try {
        // Without a runtime there is nobody to request a stop, so the empty token means the run
        // ends only by itself or by its timeout.
        std::thread([verdict = std::move(verdict)] { verdict({}); }).detach();
      } catch (const std::system_error& e) {
        refused = e.what();
      }
    }
    if (!refused.empty()) {
      // Out of flight again, so the next pass (the offset stays) tries once more.
      if (auto inflight = agent_push::verify_inflight().lock()) (*inflight)->erase(key);
      logging::event(logging::Level::Warn, kTarget, "verify re-run thread could not be started",
                     {{"claim", claim.id}, {"error", refused}});
    }
  }
  return deferred;
}

}  // namespace verify

namespace agent_push {

// Keys from claim_key for claims whose thread has been started and not yet finished. Like the two
// sets below, it is shared by the whole process and must be locked for each access.
KeySet& verify_inflight() {
  static KeySet set;
  return set;
}
// A key in this set makes schedule_claims skip the claim. finish_claim adds it after any outcome,
// a caught exception included, so a done claim need not be a verified one.
KeySet& verify_done() {
  static KeySet set;
  return set;
}
// Holds node ids, not claim keys as the other two sets do, so it tells apart the same claim in
// different startups.
KeySet& verify_corrected() {
  static KeySet set;
  return set;
}

void run_and_record_verdict(const app_state::AppHandle& app, const std::string& startup_id,
                            const std::string& pane_id, const verify::VerifyClaim& claim,
                            const std::optional<std::filesystem::path>& working_folder,
                            std::stop_token stop) {
  using verify::VerdictStatus;
  const auto& settings = verify::settings_of(app);
  // A copy, since the stop token belongs to this run alone and the settings are shared between
  // threads.
  auto rerun = settings.rerun;
  rerun.stop = stop;
  verify::Verdict verdict;
  if (!working_folder) {
    verdict = {VerdictStatus::Unrunnable, std::nullopt, "", "no cwd for pane — cannot locate the repo"};
  } else {
    const auto root = verify::resolve_repo_root(*working_folder);
    // Starts out as a refusal and is replaced only if an allowlist is registered, so without one
    // no command is run.
    std::expected<std::filesystem::path, std::string> granted =
        std::unexpected(fmt::format("no confirmed path grant for startup {}", startup_id));
    if (auto* allowlist = app.states.try_get<paths::PathAllowlist>())
      granted = allowlist->authorize(startup_id);
    verdict = verify::rerun_and_judge(claim, root, granted, rerun);
  }
  // Cut short, the run says nothing of the claim: no verdict is recorded.
  if (stop.stop_requested()) return;

  const auto node = verify::verdict_node(startup_id, pane_id, claim, verdict);
  const std::string node_id = node.at("node_id").get<std::string>();
  auto store = app.states.get<capture::GraphStore>("graphStore", "run_and_record_verdict");
  // A missing store and a rejected append are folded into one result, so both reach the same
  // warning. Neither ends the function: a failed claim is still corrected in the pane when its
  // record could not be stored.
  auto stored = store ? (*store)->append(startup_id, node)
                      : std::expected<void, std::string>(std::unexpected(store.error()));
  if (stored)
    logging::event(logging::Level::Info, "agent_push", "agent claim re-run + verdict recorded",
                   {{"startup_id", startup_id},
                    {"claim", claim.id},
                    {"status", verify::status_label(verdict.status)}});
  else
    logging::event(logging::Level::Warn, "agent_push", "store rejected verdict node",
                   {{"error", stored.error()}});

  // Only a refuted claim is typed back to the agent; the other outcomes end with the record.
  if (verdict.status != VerdictStatus::Failed) return;
  {
    // The id is inserted before the text is sent, so one attempt is made per id even if the
    // injection is then given up. The block releases the lock before the slower work on the pane
    // begins.
    auto corrected = verify_corrected().lock();
    if (!corrected || !(*corrected)->insert(node_id).second) return;
  }
  const auto text = verify::correction_for_pane(claim, verdict);
  if (!text) return;
  inject_into_pane(app, pane_id, *text);
}

void inject_into_pane(const app_state::AppHandle& app, const std::string& pane_id,
                      const std::string& text) {
  const auto& settings = verify::settings_of(app);
  const auto provider = verify::provider_of(settings);
  // In a bare shell the text would sit on the command line as input to the shell, so without a
  // live agent nothing is typed.
  if (!provider(pane_id)) {
    logging::event(logging::Level::Warn, "agent_push",
                   "verify correction NOT injected — no agent process live in pane (bare shell); "
                   "recorded only",
                   {{"pane", pane_id}});
    return;
  }
  auto* panes = app.states.try_get<pty::PtyState>();
  pty::PtyState::Handle handle;
  if (panes) {
    // Two kinds of miss are kept apart: an error from find means a poisoned registry and ends
    // quietly, while an empty handle means the pane is unknown here and is logged below.
    auto found = panes->find(pane_id);
    if (!found) return;  // poisoned
    handle = std::move(*found);
  }
  if (!handle) {
    // Gathered for the log only; it stays 0 if the state is absent or its ids cannot be read.
    std::size_t registered = 0;
    if (panes)
      if (auto ids = panes->ids()) registered = ids->size();
    logging::event(logging::Level::Warn, "agent_push",
                   "verify correction NOT injected — pane not in this instance's PtyState "
                   "(opened in another window?)",
                   {{"pane", pane_id}, {"registered_panes", registered}});
    return;
  }
  // The text came from an agent and a command's output: nothing in it may act as a key.
  if (auto written = handle->write(pty::strip_control(text)); !written) {
    logging::event(logging::Level::Warn, "agent_push", "verify correction write failed",
                   {{"error", written.error()}});
    return;
  }
  // Let go before the submit step, which looks the pane up again, so the handle is not held
  // through the delay.
  handle.reset();
  logging::event(logging::Level::Info, "agent_push", "verify correction injected into pane",
                 {{"pane", pane_id}});

  // The CR is a write of its own after submit_delay. `settings` is a reference, so the delay is
  // copied into the closure together with the provider, and the closure does not depend on this
  // call's locals.
  auto submit = [app, pane_id, provider, delay = settings.submit_delay] {
    std::this_thread::sleep_for(delay);
    // Asked again because the agent may have exited during the sleep; a CR would then make the
    // shell run the typed text as a command.
    if (!provider(pane_id)) {
      logging::event(logging::Level::Warn, "agent_push",
                     "verify correction CR skipped — agent exited before submit (bare shell)",
                     {{"pane", pane_id}});
      return;
    }
    auto* panes = app.states.try_get<pty::PtyState>();
    if (!panes) return;
    auto found = panes->find(pane_id);
    if (!found || !*found) return;  // poisoned, or the pane is gone: nothing to submit to
    if (auto cr = (*found)->write("\r"); !cr)
      logging::event(logging::Level::Warn, "agent_push", "verify correction CR failed",
                     {{"error", cr.error()}});
    else
      logging::event(logging::Level::Info, "agent_push", "verify correction submitted (CR)",
                     {{"pane", pane_id}});
  };
  // The step sleeps, so it is handed over as blocking work and the caller returns without waiting
  // for the CR.
  if (settings.runtime) {
    settings.runtime->spawn_blocking(std::move(submit));
    return;
  }
  try {
    // Starting a thread can throw. The text is then already in the pane without its CR, which the
    // warning below reports.
    std::thread(std::move(submit)).detach();
  } catch (const std::system_error& e) {
    logging::event(logging::Level::Warn, "agent_push", "verify correction CR failed",
                   {{"error", e.what()}});
  }
}

}  // namespace agent_push
