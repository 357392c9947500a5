/*
 * Checks and normalises the text that goes into mission records, and builds the ids those records
 * are stored under. The validators trim their input first and return either a cleaned copy or a
 * message for the caller; the optional ones treat blank text as absent instead of as an error. The
 * id builders join a fixed prefix, segments made from the record's own fields and a millisecond
 * time, then hand that base and the existing records to unique_id_among. No state is kept between
 * calls, so an id is only as unique as the list passed in.
 */
#include "missions/record_validation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "missions/repo.hpp"
#include "missions/segments.hpp"
#include "support/hashing.hpp"

namespace parallel_mission {
namespace {

// Compares fixed ranges instead of calling std::isalnum, so the result does not depend on the
// locale and negative char values are simply refused.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII letters, digits, ".", "_" and "-", first a letter or digit, no "..".
bool safe_segment_chars(std::string_view s) {
  // The empty test must come first, since front() on an empty view is undefined. Callers rely on
  // it to refuse empty input.
  if (s.empty() || !ascii_alnum(s.front())) return false;
  if (s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Lower case is part of the rule: the lookup is exact, so "High" does not match.
constexpr std::string_view kRiskLevels[] = {"low", "medium", "high", "critical"};
// "other" is an ordinary entry that must be sent as such; an unknown kind is refused, not turned
// into it.
constexpr std::string_view kActionKinds[] = {"email_send",     "data_delete",    "payment_refund",  "payment_invoice",
                                             "deploy_release", "social_publish", "connector_write", "other"};

}  // namespace

// Trims, then refuses empty text, then measures. With a limit of 5, "  hello " passes as "hello"
// and "hello!" fails. The label only shapes the message.
std::expected<std::string, std::string> validate_completion_text(std::string_view value, std::string_view label,
                                                                 std::size_t max_bytes) {
  const std::string_view t = trim_white(value);
  if (t.empty()) return std::unexpected(fmt::format("completion-control {} is required", label));
  if (t.size() > max_bytes)
    return std::unexpected(fmt::format("completion-control {} must be {} bytes or less", label, max_bytes));
  return std::string(t);
}

std::expected<std::optional<std::string>, std::string> validate_optional_completion_text(
    const std::optional<std::string>& value, std::string_view label, std::size_t max_bytes) {
  // Blank input has to be caught here, because validate_completion_text would report it as a
  // missing required value.
  if (!value || trim_white(*value).empty()) return std::optional<std::string>();
  auto t = validate_completion_text(*value, label, max_bytes);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// Blank items are dropped, the rest are trimmed and keep their order, and the first item over the
// byte limit fails the whole list. An empty list, or one of only blanks, gives an empty result.
std::expected<std::vector<std::string>, std::string> validate_completion_text_list(
    const std::vector<std::string>& items, std::string_view label, std::size_t max_items, std::size_t max_bytes) {
  // Counts items before blanks are dropped: with a limit of 2, the list "a", "", "b" is refused
  // although only two items would remain.
  if (items.size() > max_items)
    return std::unexpected(fmt::format("completion-control {} list must be {} items or fewer", label, max_items));
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (trim_white(item).empty()) continue;
    auto t = validate_completion_text(item, label, max_bytes);
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

// The id is required: blank text trims to nothing and safe_segment_chars refuses it. "run-1.a"
// passes, "a/b" and "-a" fail. A single trailing dot is allowed here, unlike in a review snapshot
// id.
std::expected<std::string, std::string> validate_completion_run_id(std::string_view value) {
  const std::string_view t = trim_white(value);
  if (t.size() > 160 || !safe_segment_chars(t))
    return std::unexpected(std::string("completion-control run id must be a safe single path segment"));
  return std::string(t);
}

// Missing and blank values succeed as nullopt, so callers must look inside the result to know
// whether an id was given.
std::expected<std::optional<std::string>, std::string> validate_optional_review_snapshot_id(
    const std::optional<std::string>& value, std::string_view label) {
  if (!value) return std::optional<std::string>();
  const std::string_view t = trim_white(*value);
  if (t.empty()) return std::optional<std::string>();
  // The blank case has returned above, so back() has a character to read. The trailing dot needs
  // its own test because safe_segment_chars accepts one.
  if (t.size() > 160 || t.back() == '.' || !safe_segment_chars(t))
    return std::unexpected(fmt::format("Davedaz Udedizo review snapshot {} must be a safe single path segment", label));
  return std::optional<std::string>(std::string(t));
}

// Checks form only, not a list of known statuses: 1 to 80 ASCII letters, digits, dashes or
// underscores. "needs_work" passes, while "needs work" and "v1.2" fail.
std::expected<std::string, std::string> validate_review_snapshot_status(std::string_view value) {
  const std::string_view t = trim_white(value);
  const bool ok = !t.empty() && t.size() <= 80 &&
                  std::all_of(t.begin(), t.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
  if (!ok) return std::unexpected(std::string("Davedaz Udedizo review snapshot status must be a short slug"));
  return std::string(t);
}

// Stricter than validate_completion_text_list: at least one item is needed, and a blank item is an
// error instead of being skipped. Twenty items pass, twenty-one fail, and each may hold 2000 bytes
// after trimming.
std::expected<std::vector<std::string>, std::string> validate_review_finding_evidence(
    const std::vector<std::string>& items) {
  if (items.empty())
    return std::unexpected(std::string("Davedaz Udedizo review finding requires at least one evidence item"));
  if (items.size() > 20)
    return std::unexpected(std::string("Davedaz Udedizo review finding evidence list must be 20 items or fewer"));
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto t = validate_completion_text(item, "review finding evidence", 2000);
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

// Accepts only a JSON object, so null, arrays and bare values fail before any size check. An empty
// object passes.
std::expected<void, std::string> validate_review_snapshot_payload(const nlohmann::json& payload) {
  if (!payload.is_object())
    return std::unexpected(std::string("Davedaz Udedizo review snapshot payload must be a JSON object"));
  std::string compact;
  try {
    // dump() throws when a string in the payload is not valid UTF-8, which the catch turns into an
    // ordinary error. Its default output has no added white space, so the size test measures the
    // compact form and not the text the payload was parsed from.
    compact = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Davedaz Udedizo review snapshot payload is not JSON: {}", e.what()));
  }
  // The limit comes from kMaxPayloadBytes but the message spells out its number, so the two have
  // to be changed together.
  if (compact.size() > kMaxPayloadBytes)
    return std::unexpected(std::string("Davedaz Udedizo review snapshot payload must be 80000 bytes or less"));
  return {};
}

// Looks for the trimmed value in the allowed list, with case significant. A miss appends that
// value directly to unknown_prefix, so the prefix must bring its own separator, as the callers
// here do with a colon and a space.
std::expected<std::string, std::string> validate_one_of(std::string_view value,
                                                        std::span<const std::string_view> allowed,
                                                        std::string_view unknown_prefix) {
  const std::string_view t = trim_white(value);
  if (std::find(allowed.begin(), allowed.end(), t) == allowed.end())
    return std::unexpected(fmt::format("{}{}", unknown_prefix, t));
  return std::string(t);
}

std::expected<std::string, std::string> validate_external_approval_risk_level(std::string_view value) {
  return validate_one_of(value, kRiskLevels, "unknown Davedaz Udedizo external approval risk level: ");
}

std::expected<std::string, std::string> validate_external_approval_action_kind(std::string_view value) {
  return validate_one_of(value, kActionKinds, "unknown Davedaz Udedizo external approval action kind: ");
}

// Returns the hash in lower case, so the same commit written in either case is stored alike: "
// ABC1234 " becomes "abc1234". Missing or blank input gives nullopt; whether a commit is required
// is left to the caller.
std::expected<std::optional<std::string>, std::string> validate_merge_commit(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  const std::string_view t = trim_white(*value);
  if (t.empty()) return std::optional<std::string>();
  const bool hex = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // Seven to 64 hex digits pass, which covers short hashes, full 40-digit SHA-1 and 64-digit
  // SHA-256. Only the form is checked, not whether the commit exists.
  if (t.size() < 7 || t.size() > 64 || !hex)
    return std::unexpected(std::string("Davedaz Udedizo merge commit must be a short or full git hash"));
  std::string lower(t);
  // Only A to F need changing, as the test above let through nothing else but digits and lower
  // case a to f. The cast is there because char arithmetic yields an int.
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return std::optional<std::string>(std::move(lower));
}

// ---- Identifiers ----------------------------------------------------------------------------------

std::string unique_completion_run_id(std::string_view title, std::int64_t ms,
                                     const MissionControlCompletionRunsFile& existing) {
  return unique_id_among(fmt::format("run-{}-{}", ms, safe_graph_segment(title, "untitled", 42)), existing.runs);
}

std::string unique_reissue_event_id(std::string_view kind, const std::optional<std::string>& worker_id,
                                    std::int64_t ms, const MissionControlReissueEventsFile& existing) {
  // A missing worker becomes "all" in the id. A worker id that is present but blank still goes
  // through safe_graph_segment with "worker" as its second argument.
  const std::string worker = worker_id ? safe_graph_segment(*worker_id, "worker", 60) : std::string("all");
  return unique_id_among(fmt::format("reissue-{}-{}-{}", safe_graph_segment(kind, "event", 48), worker, ms),
                         existing.events);
}

std::string unique_learning_event_id(std::string_view kind, std::int64_t ms,
                                     const MissionControlLearningEventsFile& existing) {
  return unique_id_among(fmt::format("learning-{}-{}", safe_graph_segment(kind, "learning", 48), ms), existing.events);
}

std::string unique_merge_decision_id(std::string_view status, std::int64_t ms,
                                     const MissionControlMergeDecisionsFile& existing) {
  return unique_id_among(fmt::format("merge-{}-{}", safe_graph_segment(status, "decision", 48), ms),
                         existing.decisions);
}

std::string unique_review_finding_id(std::string_view source, const std::optional<std::string>& worker_id,
                                     std::int64_t ms, const MissionControlReviewFindingsFile& existing) {
  // Uses the same "all" for a finding without a worker as the reissue ids do.
  const std::string worker = worker_id ? safe_graph_segment(*worker_id, "worker", 60) : std::string("all");
  return unique_id_among(
      fmt::format("review-finding-{}-{}-{}", safe_graph_segment(source, "source", 48), worker, ms), existing.findings);
}

// Builds the same base as parallel_mission_merge_receipt_create_inner, so a change of format
// belongs in both.
std::string unique_merge_receipt_id(std::string_view status, std::int64_t ms,
                                    const MissionControlMergeReceiptsFile& existing) {
  return unique_id_among(fmt::format("merge-receipt-{}-{}", safe_graph_segment(status, "receipt", 48), ms),
                         existing.receipts);
}

std::string unique_review_snapshot_id(std::string_view kind, const std::optional<std::string>& worker_id,
                                      std::int64_t ms, const MissionControlReviewSnapshotsFile& existing) {
  // A snapshot without a worker gets "global" here, not the "all" used for findings and reissue
  // events.
  const std::string worker = worker_id ? safe_graph_segment(*worker_id, "worker", 60) : std::string("global");
  return unique_id_among(fmt::format("snap-{}-{}-{}", safe_graph_segment(kind, "review", 40), worker, ms),
                         existing.snapshots);
}

// Status and target kind both go into the base, so acceptances of different kinds in the same
// millisecond normally do not collide.
std::string unique_human_acceptance_id(std::string_view status, std::string_view target_kind, std::int64_t ms,
                                       const MissionControlHumanAcceptancesFile& existing) {
  return unique_id_among(fmt::format("acceptance-{}-{}-{}", safe_graph_segment(status, "status", 32),
                                     safe_graph_segment(target_kind, "target", 48), ms),
                         existing.acceptances);
}

std::string unique_execution_receipt_id(std::string_view status, std::string_view action_kind, std::int64_t ms,
                                        const MissionControlExecutionReceiptsFile& existing) {
  return unique_id_among(fmt::format("execution-receipt-{}-{}-{}", safe_graph_segment(status, "status", 40),
                                     safe_graph_segment(action_kind, "action", 56), ms),
                         existing.receipts);
}

// Has the layout of the execution receipt id; the prefix is what tells the two apart.
std::string unique_external_approval_id(std::string_view status, std::string_view action_kind, std::int64_t ms,
                                        const MissionControlExternalApprovalsFile& existing) {
  return unique_id_among(fmt::format("external-approval-{}-{}-{}", safe_graph_segment(status, "status", 40),
                                     safe_graph_segment(action_kind, "action", 56), ms),
                         existing.approvals);
}

// The base matches the one made in parallel_mission_worktree_cleanup_receipt_create_inner, worker
// before status.
std::string unique_worktree_cleanup_receipt_id(std::string_view worker_id, std::string_view status, std::int64_t ms,
                                               const MissionControlWorktreeCleanupReceiptsFile& existing) {
  return unique_id_among(fmt::format("worktree-cleanup-{}-{}-{}", safe_graph_segment(worker_id, "worker", 48),
                                     safe_graph_segment(status, "receipt", 48), ms),
                         existing.receipts);
}

std::string unique_verification_run_id(std::string_view status, std::string_view command, std::int64_t ms,
                                       const MissionControlVerificationRunsFile& existing) {
  // The command enters as a 64-bit FNV-1a hash of its trimmed text, which keeps its length and
  // characters out of the id. "make" and " make " hash alike, while different commands run with
  // one status in the same millisecond normally get different bases.
  return unique_id_among(fmt::format("verification-run-{}-{}-{}", safe_graph_segment(status, "status", 24), ms,
                                     hashing::hex64(hashing::fnv1a64(trim_white(command)))),
                         existing.runs);
}

}  // namespace parallel_mission
