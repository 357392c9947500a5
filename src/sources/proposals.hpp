// Actions that leave the machine run only with a receipt of the user's approval. The ledger
// mints one receipt per approval, bound to the action's kind, its startup and its payload, and
// lets the action redeem it once, shortly after.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/capture.hpp"

namespace capture {
class GraphStore;
}

namespace proposals {

// The compact JSON of a payload: no blanks, keys in ascending byte order, only '"', '\' and
// control characters escaped (short forms where JSON has them, else \u00xx in lower case),
// everything else as UTF-8 (ill-formed bytes as U+FFFD). Both sides of a receipt compare this.
std::string canonical_payload(const nlohmann::json& payload);

// The payload of a "send_reply" action, as the proposal stores it and as the sender rebuilds
// it from its own arguments: {body, cc, in_reply_to, subject, to}, `to` trimmed, the rest
// unchanged, absent texts empty.
nlohmann::json send_reply_payload(std::string_view to, std::string_view cc,
                                  std::string_view subject, std::string_view body,
                                  std::string_view in_reply_to);

// Process-wide managed state. Thread-safe.
class ReceiptLedger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{300};
  static constexpr std::size_t kMaxOutstanding = 1024;

  explicit ReceiptLedger(std::chrono::milliseconds lifetime = kLifetime, Clock clock = {});

  // A fresh receipt id "approval-" + 16 hexadecimal digits (random, never reused while held),
  // bound to `kind`, `startup_id` and canonical_payload(`payload`). Past kMaxOutstanding
  // unredeemed receipts the oldest is dropped.
  std::string mint(std::string_view kind, std::string_view startup_id,
                   const nlohmann::json& payload);

  // True once: for a receipt minted within the lifetime for the same kind, startup id and
  // payload. Any redemption of a known receipt spends it, so a mismatched or failed attempt
  // cannot be retried with the same id.
  bool redeem(std::string_view receipt_id, std::string_view kind, std::string_view startup_id,
              const nlohmann::json& payload);

 private:
  struct Entry {
    std::string binding;
    std::chrono::steady_clock::time_point minted;
  };
  std::chrono::steady_clock::time_point now() const;
  void drop_expired(std::chrono::steady_clock::time_point now);

  std::chrono::milliseconds lifetime_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// --- Proposed actions and their decisions ----------------------------------------------------

using Records = std::vector<nlohmann::json>;

// A "proposed_action" node; its node id hashes the kind, `created_at` and the payload.
nlohmann::json build_proposal_node(const std::string& startup_id, const std::string& action_kind,
                                   const std::string& domain, const std::string& title,
                                   const std::string& body, const nlohmann::json& payload,
                                   const std::string& created_at);

// An "action_receipt" node naming the proposal; its node id hashes the proposal id, the status
// and `created_at`.
nlohmann::json build_receipt_node(const std::string& startup_id, const std::string& proposal_id,
                                  const std::string& action_kind, const std::string& status,
                                  const std::string& approval_receipt_id, const std::string& body,
                                  const std::string& created_at);

// The pending proposal of that startup with that node id (exact comparisons), or nothing.
std::optional<nlohmann::json> find_pending(const capture::RecordList& nodes, const std::string& startup_id,
                                           const std::string& proposal_id);
std::optional<nlohmann::json> find_pending(const graph_record::List& nodes, const std::string& startup_id,
                                           const std::string& proposal_id);

// The pending proposals (of one startup, or of all), whole, newest `created_at` first, stable.
nlohmann::json pending_proposals(const capture::RecordList& nodes, const std::string* startup_id);
nlohmann::json pending_proposals(const graph_record::List& nodes, const std::string* startup_id);

// Process-wide managed state: which approvals are running, and the journal of approvals that
// left the program. Before an approved action runs, its intent (the receipt id and what will
// recognise the outcome outside: a reply's Message-ID, an event's text and time) is appended
// to the journal and synced; after it, the outcome. A proposal whose last journal line is an
// intent ran into a crash mid-way: its outcome is unknown, and it is neither pending nor
// resolved until the sent mail, or the user, settles it. The journal is the file
// "approvals.jsonl" of the application folder (one JSON object a line, appended whole under
// its lock file and synced). Thread-safe.
class DecisionDesk {
 public:
  struct Unrecorded {
    nlohmann::json receipt;  // the receipt node still to append
    nlohmann::json answer;   // the approval's answer once it is appended
  };
  // What the journal knows of one proposal.
  struct Standing {
    enum class Kind { Unknown, Executed } kind = Kind::Unknown;
    nlohmann::json intent;  // Unknown: the intent line
    Unrecorded done;        // Executed: the receipt and the answer
  };
  // Whether a sent reply with that "<…>" Message-ID is in the account's sent mail: true,
  // false, or an error when the mail server cannot be asked.
  using SentLookup = std::function<std::expected<bool, std::string>(const std::string& message_id)>;

  // `journal` empty: "approvals.jsonl" in paths::app_dir(), resolved at first use.
  explicit DecisionDesk(std::filesystem::path journal = {}, SentLookup lookup = {});

  // False when a decision on this proposal is running already.
  bool begin(const std::string& key);
  void end(const std::string& key);
  bool running(const std::string& key);

  // The journal's word on a proposal, or nothing (never acted on, or its action failed).
  // Errors: "approvals journal {path}: {reason}" when the journal cannot be read.
  std::expected<std::optional<Standing>, std::string> standing(const std::string& key);
  // Every proposal the journal holds an unsettled word on, by key.
  std::expected<std::vector<std::pair<std::string, Standing>>, std::string> open_standings();
  // Appends one line (synced) and applies it. `line` holds `key` and `stage` ("intent",
  // "executed" with `receipt` and `answer`, "failed").
  std::expected<void, std::string> record(const nlohmann::json& line);
  // A receipt that ends an executed action, once it is in the graph: the journal forgets it.
  void forget(const std::string& key);

  std::expected<bool, std::string> sent_mail_has(const std::string& message_id);
  // Whether the sent mail was already asked about this id by this process (asked once a run).
  bool first_lookup(const std::string& message_id);

  const std::filesystem::path& journal_path();

  // Compatibility with callers of the in-memory form: the executed-but-unrecorded standing.
  std::optional<Unrecorded> unrecorded(const std::string& key);
  void keep_unrecorded(const std::string& key, Unrecorded u);
  void drop_unrecorded(const std::string& key);

 private:
  std::expected<void, std::string> load_locked();
  void apply_locked(const nlohmann::json& line);

  std::mutex mutex_;
  std::filesystem::path journal_;
  SentLookup lookup_;
  bool loaded_ = false;
  std::unordered_set<std::string> running_;
  std::unordered_map<std::string, Standing> standings_;
  std::vector<std::string> order_;  // keys in the order the journal first named them
  std::unordered_set<std::string> looked_up_;
  std::unordered_set<std::string> forgotten_;
};

struct DecideOptions {
  std::function<std::string()> now;             // the time text; default the system clock
  std::function<void()> before_receipt;         // runs after the action, before its receipt
  // Runs at the named point of an approval: "before_intent", "after_intent" (the action
  // not yet run), "after_outcome" (the receipt not yet in the graph).
  std::function<void(std::string_view point)> at_point;
  // For a proposal whose outcome is unknown: run the action again all the same.
  bool send_again = false;
};

// A debug setting for crash drills: PLORIN_APPROVAL_HOLD="{point}={file}" makes every approval
// create {file} when it reaches {point} (one of DecideOptions::at_point's) and then wait there
// for ten minutes, so that a test can kill the program at exactly that point.
void hold_for_debug(std::string_view point);

std::expected<nlohmann::json, std::string> propose_send_reply(
    capture::GraphStore& store, const std::string& startup_id, const std::string& to,
    const std::string& subject, const std::string& body, const std::optional<std::string>& in_reply_to,
    const std::optional<std::string>& cc, const DecideOptions& options = {});

std::expected<nlohmann::json, std::string> propose_calendar_event(
    capture::GraphStore& store, const std::string& startup_id, const std::string& text,
    const DecideOptions& options = {});

nlohmann::json list_proposals(capture::GraphStore& store, const std::string& startup_id);
nlohmann::json list_all_proposals(capture::GraphStore& store);

// The same, with the journal's word: a proposal whose outcome is unknown is listed with
// `outcome` "unknown" and its `intent` ({action_kind, approval_receipt_id, at, message_id |
// text}); an executed one whose receipt never reached the graph gets it written and is left
// out. A reply of unknown outcome is first looked up in the sent mail (once a run) and
// settled when found.
nlohmann::json list_proposals(capture::GraphStore& store, DecisionDesk& desk, const std::string& startup_id);
nlohmann::json list_all_proposals(capture::GraphStore& store, DecisionDesk& desk);

// The error of an approval of a proposal whose outcome is unknown, without send_again.
inline constexpr const char* kOutcomeUnknown =
    "outcome unknown: this action may already have run before the program stopped; mark it as "
    "done, or approve it again with send again knowing a second copy may go";

// For a proposal whose outcome is unknown: the user says the action did take effect. Appends
// the "executed" receipt (result {settled_by: "user"}). Errors: "proposal approval already in
// progress", "proposal not found or already resolved", "the outcome of this proposal is not
// unknown", the journal's and the store's texts.
std::expected<nlohmann::json, std::string> mark_proposal_done(
    capture::GraphStore& store, DecisionDesk& desk, const std::string& startup_id,
    const std::string& proposal_id, const DecideOptions& options = {});

// Runs the proposal's action ("send_reply", "calendar_quick_add", "edit_document", or "rule_set",
// which sets the mail rule of its payload) with a receipt minted for exactly the payload it
// passes on, then appends the "executed" receipt. A reply or an event leaves the machine only
// after its intent is in the journal; a reply goes out with the Message-ID its intent names.
// On a proposal whose outcome is unknown, a reply is first looked up in the sent mail (found:
// the receipt is written and nothing is sent); otherwise it fails with kOutcomeUnknown unless
// `options.send_again`. Errors: the journal's text, "proposal approval already in progress", "proposal
// not found or already resolved", "unknown action_kind '{}'", "'{}' is not a connected
// document — connect it first", the action's text, "executed, but the receipt was not
// recorded: {}" (a later decision on it retries only the receipt).
std::expected<nlohmann::json, std::string> approve_proposal(
    capture::GraphStore& store, ReceiptLedger& ledger, DecisionDesk& desk,
    const std::string& startup_id, const std::string& proposal_id, const DecideOptions& options = {});

// Appends the "rejected" receipt. Errors: "proposal approval already in progress", "proposal
// not found or already resolved", the store's text. On a proposal whose action ran but whose
// receipt is unrecorded it writes that receipt instead and answers "proposal not found or
// already resolved" (or "executed, but the receipt was not recorded: {}" again).
std::expected<nlohmann::json, std::string> reject_proposal(
    capture::GraphStore& store, DecisionDesk& desk, const std::string& startup_id,
    const std::string& proposal_id, const std::optional<std::string>& reason,
    const DecideOptions& options = {});

}  // namespace proposals
