#include "sources/proposals.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "sources/calendar.hpp"
#include "sources/connector.hpp"
#include "sources/documents.hpp"
#include "sources/rules.hpp"
#include "support/hashing.hpp"
#include "support/logging.hpp"

namespace proposals {
namespace {

using json = nlohmann::json;

// Kind, startup id and payload joined so that no two different triples give the same text.
std::string binding_of(std::string_view kind, std::string_view startup_id, const json& payload) {
  return fmt::format("{}:{}\n{}:{}\n{}", kind.size(), kind, startup_id.size(), startup_id,
                     canonical_payload(payload));
}

std::uint64_t random64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no entropy source: nothing safe to mint with
  }
  return v;
}

}  // namespace

std::string canonical_payload(const json& payload) {
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

json send_reply_payload(std::string_view to, std::string_view cc, std::string_view subject,
                        std::string_view body, std::string_view in_reply_to) {
  return json{{"body", body},
              {"cc", cc},
              {"in_reply_to", in_reply_to},
              {"subject", subject},
              {"to", graph_index::trim_unicode_space(to)}};
}

ReceiptLedger::ReceiptLedger(std::chrono::milliseconds lifetime, Clock clock)
    : lifetime_(lifetime), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ReceiptLedger::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ReceiptLedger::drop_expired(std::chrono::steady_clock::time_point t) {
  std::erase_if(entries_, [&](const auto& e) { return t - e.second.minted > lifetime_; });
}

std::string ReceiptLedger::mint(std::string_view kind, std::string_view startup_id,
                                const json& payload) {
  std::string binding = binding_of(kind, startup_id, payload);
  std::lock_guard lock(mutex_);
  const auto t = now();
  drop_expired(t);
  if (entries_.size() >= kMaxOutstanding) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.minted < b.second.minted;
    });
    entries_.erase(oldest);
  }
  for (;;) {
    std::string id = "approval-" + hashing::hex64(random64());
    if (entries_.try_emplace(id, Entry{binding, t}).second) return id;
  }
}

bool ReceiptLedger::redeem(std::string_view receipt_id, std::string_view kind,
                           std::string_view startup_id, const json& payload) {
  const std::string binding = binding_of(kind, startup_id, payload);
  std::lock_guard lock(mutex_);
  const auto t = now();
  drop_expired(t);
  const auto it = entries_.find(std::string(receipt_id));
  if (it == entries_.end()) return false;
  const bool match = it->second.binding == binding;
  entries_.erase(it);
  return match;
}

// --- Proposed actions and their decisions ----------------------------------------------------

namespace {

constexpr const char* kTarget = "corvane_lib::proposals";
constexpr const char* kNotFound = "proposal not found or already resolved";
constexpr const char* kInProgress = "proposal approval already in progress";

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_at(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const std::string* text_ptr(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string time_now(const DecideOptions& o) { return o.now ? o.now() : capture::now_rfc3339(); }

bool blank(std::string_view s) { return graph_index::trim_unicode_space(s).empty(); }

// Every proposal id that some receipt, of any startup, names.
std::unordered_set<std::string_view> resolved_set(const Records& nodes) {
  std::unordered_set<std::string_view> resolved;
  for (const auto& node : nodes) {
    const std::string* type = text_ptr(node, "node_type");
    if (!type || *type != "action_receipt") continue;
    const json* evidence = member(node, "evidence");
    if (!evidence) continue;
    if (const std::string* id = text_ptr(*evidence, "proposal_id")) resolved.insert(*id);
  }
  return resolved;
}

bool is_proposal(const json& node) {
  const std::string* type = text_ptr(node, "node_type");
  return type && *type == "proposed_action" && text_ptr(node, "node_id");
}

std::string desk_key(const std::string& startup_id, const std::string& proposal_id) {
  return fmt::format("{}:{}\n{}", startup_id.size(), startup_id, proposal_id);
}

// Holds a proposal's decision slot for the length of one command.
class Slot {
 public:
  Slot(DecisionDesk& desk, std::string key) : desk_(desk), key_(std::move(key)), held_(desk_.begin(key_)) {}
  ~Slot() {
    if (held_) desk_.end(key_);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool held() const { return held_; }

 private:
  DecisionDesk& desk_;
  std::string key_;
  bool held_;
};

std::string unrecorded_text(const std::string& error) {
  return fmt::format("executed, but the receipt was not recorded: {}", error);
}

// Appends a receipt left unrecorded by an earlier approval; the action is not run again.
std::expected<json, std::string> retry_receipt(capture::GraphStore& store, DecisionDesk& desk,
                                               const std::string& key, const std::string& startup_id,
                                               const DecisionDesk::Unrecorded& u) {
  if (auto ok = store.append(startup_id, u.receipt); !ok) return std::unexpected(unrecorded_text(ok.error()));
  desk.drop_unrecorded(key);
  logging::event(logging::Level::Info, kTarget, "unrecorded approval receipt written",
                 {{"startup_id", startup_id}});
  return u.answer;
}

using Action = std::expected<json, std::string>;

// Runs the action; `receipt` becomes the approval receipt id it was given (minted here).
Action run_action(capture::GraphStore& store, ReceiptLedger& ledger, const capture::Records& nodes,
                  const std::string& startup_id, const std::string& proposal_id,
                  const std::string& decided_at, const std::string& kind, const json& payload,
                  std::string& receipt) {
  if (kind == "calendar_quick_add") {
    const std::string text = text_at(payload, "text");
    // The calendar is not a startup's: its receipts bind no startup id.
    receipt = ledger.mint("calendar_quick_add", "", json{{"text", graph_index::trim_unicode_space(text)}});
    return calendar::calendar_quick_add(ledger, text, receipt);
  }
  if (kind == "edit_document") {
    const std::string path = text_at(payload, "path");
    if (!documents::is_connected(nodes, path))
      return std::unexpected(fmt::format("'{}' is not a connected document — connect it first", path));
    // The editor is local and takes no receipt; the id only names the decision.
    receipt = "approval-" + hashing::fnv1a64_hex(fmt::format("{}|{}", proposal_id, decided_at));
    return documents::apply_doc_edit(path, text_at(payload, "new_content"));
  }
  if (kind == "rule_set") {
    // A local change of how future mail is filed: no receipt to redeem, the id names the decision.
    receipt = "approval-" + hashing::fnv1a64_hex(fmt::format("{}|{}", proposal_id, decided_at));
    return rules::rule_set(store, startup_id, text_at(payload, "sender_pattern"),
                           text_at(payload, "target_domain"));
  }
  if (kind == "send_reply") {
    connector::ReplyRequest r;
    r.startup_id = startup_id;
    r.to = text_at(payload, "to");
    if (std::string cc = text_at(payload, "cc"); !cc.empty()) r.cc = std::move(cc);
    r.subject = text_at(payload, "subject");
    r.body = text_at(payload, "body");
    if (std::string irt = text_at(payload, "in_reply_to"); !irt.empty()) r.in_reply_to = std::move(irt);
    receipt = ledger.mint(
        "send_reply", startup_id,
        send_reply_payload(r.to, r.cc.value_or(""), r.subject, r.body, r.in_reply_to.value_or("")));
    r.approval_receipt_id = receipt;
    auto sent = connector::send_reply(store, ledger, r);
    if (!sent && sent.error().starts_with("remember sent reply: ")) {
      // The mail left and only its "change" node failed: the action ran, so the proposal must
      // be resolved, or a retry would send the mail again.
      logging::event(logging::Level::Warn, kTarget, "reply sent, its record failed",
                     {{"startup_id", startup_id}, {"error", sent.error()}});
      return json{{"node_id", nullptr}, {"record_error", sent.error()}, {"sent", true}};
    }
    return sent;
  }
  return std::unexpected(fmt::format("unknown action_kind '{}'", kind));
}

}  // namespace

json build_proposal_node(const std::string& startup_id, const std::string& action_kind,
                         const std::string& domain, const std::string& title, const std::string& body,
                         const json& payload, const std::string& created_at) {
  const std::string hash =
      hashing::fnv1a64_hex(fmt::format("{}|{}|{}", action_kind, created_at, canonical_payload(payload)));
  return json{{"action_kind", action_kind},
              {"body", body},
              {"created_at", created_at},
              {"domain", domain},
              {"evidence", {{"occurred_at", created_at}, {"source", "agent_proposal"}}},
              {"node_id", fmt::format("{}/proposal/{}", startup_id, hash)},
              {"node_type", "proposed_action"},
              {"payload", payload},
              {"provenance", "inferred"},
              {"schema_version", 1},
              {"startup_id", startup_id},
              {"status", "pending"},
              {"title", title}};
}

json build_receipt_node(const std::string& startup_id, const std::string& proposal_id,
                        const std::string& action_kind, const std::string& status,
                        const std::string& approval_receipt_id, const std::string& body,
                        const std::string& created_at) {
  const std::string hash = hashing::fnv1a64_hex(fmt::format("{}|{}|{}", proposal_id, status, created_at));
  return json{{"action_kind", action_kind},
              {"approval_receipt_id", approval_receipt_id},
              {"body", body},
              {"created_at", created_at},
              {"domain", "support"},
              {"evidence", {{"occurred_at", created_at}, {"proposal_id", proposal_id}, {"source", "user"}}},
              {"node_id", fmt::format("{}/action_receipt/{}", startup_id, hash)},
              {"node_type", "action_receipt"},
              {"provenance", "confirmed"},
              {"schema_version", 1},
              {"startup_id", startup_id},
              {"status", status},
              {"title", fmt::format("{}: {}", status, action_kind)}};
}

std::optional<json> find_pending(const Records& nodes, const std::string& startup_id,
                                 const std::string& proposal_id) {
  if (resolved_set(nodes).contains(proposal_id)) return std::nullopt;
  for (const auto& node : nodes) {
    if (!is_proposal(node)) continue;
    const std::string* sid = text_ptr(node, "startup_id");
    if (sid && *sid == startup_id && *text_ptr(node, "node_id") == proposal_id) return node;
  }
  return std::nullopt;
}

json pending_proposals(const Records& nodes, const std::string* startup_id) {
  const auto resolved = resolved_set(nodes);
  std::vector<const json*> kept;
  for (const auto& node : nodes) {
    if (!is_proposal(node) || resolved.contains(*text_ptr(node, "node_id"))) continue;
    if (startup_id) {
      const std::string* sid = text_ptr(node, "startup_id");
      if (!sid || *sid != *startup_id) continue;
    }
    kept.push_back(&node);
  }
  static const std::string kNone;
  auto created = [](const json* n) -> const std::string& {
    const std::string* t = text_ptr(*n, "created_at");
    return t ? *t : kNone;
  };
  std::stable_sort(kept.begin(), kept.end(), [&](const json* a, const json* b) { return created(a) > created(b); });
  json out = json::array();
  for (const json* n : kept) out.push_back(*n);
  return out;
}

bool DecisionDesk::begin(const std::string& key) {
  std::lock_guard lock(mutex_);
  return running_.insert(key).second;
}

void DecisionDesk::end(const std::string& key) {
  std::lock_guard lock(mutex_);
  running_.erase(key);
}

std::optional<DecisionDesk::Unrecorded> DecisionDesk::unrecorded(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = unrecorded_.find(key);
  if (it == unrecorded_.end()) return std::nullopt;
  return it->second;
}

void DecisionDesk::keep_unrecorded(const std::string& key, Unrecorded u) {
  std::lock_guard lock(mutex_);
  unrecorded_.insert_or_assign(key, std::move(u));
}

void DecisionDesk::drop_unrecorded(const std::string& key) {
  std::lock_guard lock(mutex_);
  unrecorded_.erase(key);
}

std::expected<json, std::string> propose_send_reply(capture::GraphStore& store, const std::string& startup_id,
                                                    const std::string& to, const std::string& subject,
                                                    const std::string& body,
                                                    const std::optional<std::string>& in_reply_to,
                                                    const std::optional<std::string>& cc,
                                                    const DecideOptions& options) {
  if (blank(startup_id) || blank(to)) return std::unexpected(std::string("startup_id and to are required"));
  const std::string created_at = time_now(options);
  const json payload = send_reply_payload(to, cc.value_or(""), subject, body, in_reply_to.value_or(""));
  const json node = build_proposal_node(
      startup_id, "send_reply", "support",
      fmt::format("Reply to {}", graph_index::trim_unicode_space(to)),
      fmt::format("Subject: {}\n\n{}", subject, body), payload, created_at);
  if (auto ok = store.append(startup_id, node); !ok) return std::unexpected(ok.error());
  return json{{"proposal_id", node["node_id"]}, {"status", "pending"}};
}

std::expected<json, std::string> propose_calendar_event(capture::GraphStore& store, const std::string& startup_id,
                                                        const std::string& text, const DecideOptions& options) {
  const std::string line(graph_index::trim_unicode_space(text));
  if (blank(startup_id) || line.empty())
    return std::unexpected(std::string("startup_id and text are required"));
  const json node = build_proposal_node(startup_id, "calendar_quick_add", "schedule",
                                        fmt::format("Add event: {}", line), line, json{{"text", line}},
                                        time_now(options));
  if (auto ok = store.append(startup_id, node); !ok) return std::unexpected(ok.error());
  return json{{"proposal_id", node["node_id"]}, {"status", "pending"}};
}

json list_proposals(capture::GraphStore& store, const std::string& startup_id) {
  return pending_proposals(*store.read_all(), &startup_id);
}

json list_all_proposals(capture::GraphStore& store) { return pending_proposals(*store.read_all(), nullptr); }

std::expected<json, std::string> approve_proposal(capture::GraphStore& store, ReceiptLedger& ledger,
                                                  DecisionDesk& desk, const std::string& startup_id,
                                                  const std::string& proposal_id, const DecideOptions& options) {
  const std::string key = desk_key(startup_id, proposal_id);
  Slot slot(desk, key);
  if (!slot.held()) return std::unexpected(std::string(kInProgress));
  if (auto u = desk.unrecorded(key)) return retry_receipt(store, desk, key, startup_id, *u);

  const auto nodes = store.read_all();
  const auto proposal = find_pending(*nodes, startup_id, proposal_id);
  if (!proposal) return std::unexpected(std::string(kNotFound));
  const std::string kind = text_at(*proposal, "action_kind");
  const json* p = member(*proposal, "payload");
  const json payload = p && p->is_object() ? *p : json::object();
  const std::string decided_at = time_now(options);

  std::string receipt_id;
  auto result = run_action(store, ledger, *nodes, startup_id, proposal_id, decided_at, kind, payload, receipt_id);
  if (!result) return std::unexpected(std::move(result.error()));
  DecisionDesk::Unrecorded u{
      build_receipt_node(startup_id, proposal_id, kind, "executed", receipt_id,
                         fmt::format("executed {}: {}", kind, canonical_payload(*result)), decided_at),
      json{{"executed", true}, {"receipt_id", receipt_id}, {"result", *result}}};
  if (options.before_receipt) options.before_receipt();
  if (auto ok = store.append(startup_id, u.receipt); !ok) {
    logging::event(logging::Level::Warn, kTarget, "action executed, receipt not recorded",
                   {{"startup_id", startup_id}, {"error", ok.error()}});
    std::string error = unrecorded_text(ok.error());
    desk.keep_unrecorded(key, std::move(u));
    return std::unexpected(std::move(error));
  }
  return u.answer;
}

std::expected<json, std::string> reject_proposal(capture::GraphStore& store, DecisionDesk& desk,
                                                 const std::string& startup_id, const std::string& proposal_id,
                                                 const std::optional<std::string>& reason,
                                                 const DecideOptions& options) {
  const std::string key = desk_key(startup_id, proposal_id);
  Slot slot(desk, key);
  if (!slot.held()) return std::unexpected(std::string(kInProgress));
  if (auto u = desk.unrecorded(key)) {
    // Its action ran: it can no longer be rejected, only have its approval recorded.
    auto written = retry_receipt(store, desk, key, startup_id, *u);
    if (!written) return std::unexpected(std::move(written.error()));
    return std::unexpected(std::string(kNotFound));
  }
  const auto nodes = store.read_all();
  const auto proposal = find_pending(*nodes, startup_id, proposal_id);
  if (!proposal) return std::unexpected(std::string(kNotFound));
  const std::string kind = text_at(*proposal, "action_kind");
  const std::string decided_at = time_now(options);
  const json receipt = build_receipt_node(
      startup_id, proposal_id, kind, "rejected",
      "reject-" + hashing::fnv1a64_hex(fmt::format("{}|{}", proposal_id, decided_at)),
      reason ? *reason : std::string("rejected by human"), decided_at);
  if (auto ok = store.append(startup_id, receipt); !ok) return std::unexpected(ok.error());
  return json{{"rejected", true}};
}

}  // namespace proposals
