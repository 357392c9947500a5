#include "sources/proposals.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "graph/capture.hpp"
#include "graph/record_access.hpp"
#include "graph/graph_index.hpp"
#include "sources/calendar.hpp"
#include "sources/connector.hpp"
#include "sources/documents.hpp"
#include "sources/imap_client.hpp"
#include "sources/rules.hpp"
#include "sources/smtp_send.hpp"
#include "sources/state_files.hpp"
#include "sources/vault.hpp"
#include "support/hashing.hpp"
#include "support/locked_file.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"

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

// A reply proposal's payload as the mail sender reads it.
connector::ReplyRequest reply_request(const std::string& startup_id, const json& payload) {
  connector::ReplyRequest r;
  r.startup_id = startup_id;
  r.to = text_at(payload, "to");
  if (std::string cc = text_at(payload, "cc"); !cc.empty()) r.cc = std::move(cc);
  r.subject = text_at(payload, "subject");
  r.body = text_at(payload, "body");
  if (std::string irt = text_at(payload, "in_reply_to"); !irt.empty()) r.in_reply_to = std::move(irt);
  return r;
}

std::string time_now(const DecideOptions& o) { return o.now ? o.now() : capture::now_rfc3339(); }

bool blank(std::string_view s) { return graph_index::trim_unicode_space(s).empty(); }

// Every proposal id that some receipt, of any startup, names. The readers below take either
// record form: the store's compact snapshot, or JSON values a caller holds.
template <class Nodes>
std::unordered_set<std::string_view> resolved_set(const Nodes& nodes) {
  std::unordered_set<std::string_view> resolved;
  for (const auto& node : nodes) {
    const auto type = graph_record::str_at(node, "node_type");
    if (!type || *type != "action_receipt") continue;
    if (const auto id = graph_record::evidence_str(node, "proposal_id")) resolved.insert(*id);
  }
  return resolved;
}

template <class Record>
bool is_proposal(const Record& node) {
  const auto type = graph_record::str_at(node, "node_type");
  return type && *type == "proposed_action" && graph_record::str_at(node, "node_id");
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

using Action = std::expected<json, std::string>;

// Runs the action; `receipt` becomes the approval receipt id it was given (minted here).
// Before a reply or an event leaves, `intent` records what will recognise it outside (its
// Message-ID, or its text); a failure there stops the action.
using Intent = std::function<std::expected<void, std::string>(const std::string& receipt, const json& identity)>;

std::string fresh_message_id() {
  const auto account = connector::gmail_account();
  const auto at = account ? account->rfind('@') : std::string::npos;
  std::string domain = at == std::string::npos ? std::string() : account->substr(at + 1);
  const bool plain = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
  if (!plain) domain = "plorin.invalid";
  return fmt::format("<{}.{}@{}>", hashing::hex64(random64()), hashing::hex64(random64()), domain);
}

Action run_action(capture::GraphStore& store, ReceiptLedger& ledger, const graph_record::List& nodes,
                  const std::string& startup_id, const std::string& proposal_id,
                  const std::string& decided_at, const std::string& kind, const json& payload,
                  std::string& receipt, const Intent& intent) {
  if (kind == "calendar_quick_add") {
    const std::string text = text_at(payload, "text");
    // The calendar is not a startup's: its receipts bind no startup id.
    const std::string line(graph_index::trim_unicode_space(text));
    receipt = ledger.mint("calendar_quick_add", "", json{{"text", line}});
    if (auto ok = intent(receipt, json{{"text", line}}); !ok) return std::unexpected(ok.error());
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
    connector::ReplyRequest r = reply_request(startup_id, payload);
    receipt = ledger.mint(
        "send_reply", startup_id,
        send_reply_payload(r.to, r.cc.value_or(""), r.subject, r.body, r.in_reply_to.value_or("")));
    r.approval_receipt_id = receipt;
    r.message_id = fresh_message_id();
    if (auto ok = intent(receipt, json{{"message_id", *r.message_id}}); !ok) return std::unexpected(ok.error());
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

namespace {

template <class Nodes>
std::optional<json> pending_in(const Nodes& nodes, const std::string& startup_id,
                               const std::string& proposal_id) {
  if (resolved_set(nodes).contains(proposal_id)) return std::nullopt;
  for (const auto& node : nodes) {
    if (!is_proposal(node)) continue;
    const auto sid = graph_record::str_at(node, "startup_id");
    if (sid && *sid == startup_id && *graph_record::str_at(node, "node_id") == proposal_id)
      return graph_record::json_of(node);
  }
  return std::nullopt;
}

template <class Nodes>
json pending_list(const Nodes& nodes, const std::string* startup_id) {
  const auto resolved = resolved_set(nodes);
  std::vector<std::size_t> kept;
  std::vector<std::string_view> created;
  std::size_t i = 0;
  for (const auto& node : nodes) {
    const std::size_t at = i++;
    if (!is_proposal(node) || resolved.contains(*graph_record::str_at(node, "node_id"))) continue;
    if (startup_id) {
      const auto sid = graph_record::str_at(node, "startup_id");
      if (!sid || *sid != *startup_id) continue;
    }
    kept.push_back(at);
    created.push_back(graph_record::str_at(node, "created_at").value_or(std::string_view()));
  }
  std::vector<std::size_t> order(kept.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return created[a] > created[b]; });
  json out = json::array();
  for (const std::size_t k : order) out.push_back(graph_record::json_of(nodes[kept[k]]));
  return out;
}

}  // namespace

std::optional<json> find_pending(const capture::RecordList& nodes, const std::string& startup_id,
                                 const std::string& proposal_id) {
  return pending_in(nodes, startup_id, proposal_id);
}
std::optional<json> find_pending(const graph_record::List& nodes, const std::string& startup_id,
                                 const std::string& proposal_id) {
  return pending_in(nodes, startup_id, proposal_id);
}

json pending_proposals(const capture::RecordList& nodes, const std::string* startup_id) {
  return pending_list(nodes, startup_id);
}
json pending_proposals(const graph_record::List& nodes, const std::string* startup_id) {
  return pending_list(nodes, startup_id);
}

namespace {

// Asks the connected account's sent mail over IMAP, with short waits: this runs while the user
// waits for a listing or an approval.
std::expected<bool, std::string> imap_sent_mail_has(const std::string& message_id) {
  const auto account = connector::gmail_account();
  if (!account) return std::unexpected(std::string("no connected Gmail account"));
  auto stored = connector::secret("GMAIL_APP_PASSWORD");
  if (!stored) stored = vault::get_value("GMAIL_APP_PASSWORD");
  if (!stored) return std::unexpected(std::string("no Gmail app-password"));
  const imap_client::Settings settings = imap_client::settings();
  const std::string host = connector::secret("IMAP_HOST").value_or(settings.default_host);
  auto tls = imap_client::TlsContext::create(settings.ca_file);
  if (!tls) return std::unexpected("tls build: " + tls.error());
  const auto bounded = [](std::chrono::milliseconds a, std::chrono::milliseconds b) { return std::min(a, b); };
  auto session = imap_client::Session::connect(
      *tls, {host, settings.port, bounded(settings.connect_timeout, std::chrono::seconds(5)),
             bounded(settings.io_timeout, std::chrono::seconds(10)),
             bounded(settings.call_timeout, std::chrono::seconds(20))});
  if (!session) return std::unexpected("imap connect: " + session.error());
  if (auto in = session->login(*account, connector::app_password(*stored)); !in)
    return std::unexpected("imap login: " + in.error());
  auto boxes = session->list();
  if (!boxes) return std::unexpected("imap list: " + boxes.error());
  const auto sent = imap_client::sent_mailbox(*boxes);
  if (!sent) return std::unexpected(std::string("the account has no sent-mail folder"));
  if (auto selected = session->select(*sent); !selected) return std::unexpected("imap select: " + selected.error());
  auto found = session->search_header("Message-ID", message_id);
  if (!found) return std::unexpected("imap search: " + found.error());
  session->logout();
  return !found->empty();
}

std::string journal_error(const std::filesystem::path& path, std::string_view reason) {
  return fmt::format("approvals journal {}: {}", path.string(), reason);
}

}  // namespace

DecisionDesk::DecisionDesk(std::filesystem::path journal, SentLookup lookup)
    : journal_(std::move(journal)), lookup_(std::move(lookup)) {}

const std::filesystem::path& DecisionDesk::journal_path() {
  std::lock_guard lock(mutex_);
  if (journal_.empty()) journal_ = paths::app_dir() / "approvals.jsonl";
  return journal_;
}

bool DecisionDesk::begin(const std::string& key) {
  std::lock_guard lock(mutex_);
  return running_.insert(key).second;
}

void DecisionDesk::end(const std::string& key) {
  std::lock_guard lock(mutex_);
  running_.erase(key);
}

bool DecisionDesk::running(const std::string& key) {
  std::lock_guard lock(mutex_);
  return running_.contains(key);
}

void DecisionDesk::apply_locked(const json& line) {
  const std::string key = text_at(line, "key");
  const std::string stage = text_at(line, "stage");
  if (key.empty()) return;
  if (!standings_.contains(key) && std::find(order_.begin(), order_.end(), key) == order_.end())
    order_.push_back(key);
  if (stage == "intent") {
    standings_[key] = Standing{Standing::Kind::Unknown, line, {}};
    forgotten_.erase(key);
  } else if (stage == "executed") {
    const json* receipt = member(line, "receipt");
    const json* answer = member(line, "answer");
    if (!receipt || !answer) return;
    standings_[key] = Standing{Standing::Kind::Executed, json(), {*receipt, *answer}};
  } else if (stage == "failed" || stage == "recorded") {
    standings_.erase(key);
  }
}

std::expected<void, std::string> DecisionDesk::load_locked() {
  if (loaded_) return {};
  if (journal_.empty()) journal_ = paths::app_dir() / "approvals.jsonl";
  std::error_code ec;
  if (!std::filesystem::exists(journal_, ec)) {
    if (ec) return std::unexpected(journal_error(journal_, ec.message()));
    loaded_ = true;
    return {};
  }
  std::ifstream in(journal_, std::ios::binary);
  if (!in) return std::unexpected(journal_error(journal_, "cannot be read"));
  // A line cut short by a crash is no intent: its action never started.
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) apply_locked(j);
  }
  if (in.bad()) return std::unexpected(journal_error(journal_, "cannot be read"));
  loaded_ = true;
  return {};
}

std::expected<std::optional<DecisionDesk::Standing>, std::string> DecisionDesk::standing(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto ok = load_locked(); !ok) return std::unexpected(ok.error());
  if (forgotten_.contains(key)) return std::nullopt;
  const auto it = standings_.find(key);
  if (it == standings_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<std::pair<std::string, DecisionDesk::Standing>>, std::string>
DecisionDesk::open_standings() {
  std::lock_guard lock(mutex_);
  if (auto ok = load_locked(); !ok) return std::unexpected(ok.error());
  std::vector<std::pair<std::string, Standing>> out;
  for (const auto& key : order_) {
    if (forgotten_.contains(key)) continue;
    if (const auto it = standings_.find(key); it != standings_.end()) out.emplace_back(key, it->second);
  }
  return out;
}

std::expected<void, std::string> DecisionDesk::record(const json& line) {
  std::lock_guard lock(mutex_);
  if (auto ok = load_locked(); !ok) return std::unexpected(ok.error());
  auto held = locked_file::acquire(journal_, state_files::lock_options("approvals journal"));
  if (!held) return std::unexpected(held.error());
  if (auto ok = locked_file::append_line(journal_, canonical_payload(line) + "\n"); !ok)
    return std::unexpected(journal_error(journal_, ok.error()));
  apply_locked(line);
  return {};
}

void DecisionDesk::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  standings_.erase(key);
  forgotten_.insert(key);
}

std::expected<bool, std::string> DecisionDesk::sent_mail_has(const std::string& message_id) {
  SentLookup lookup;
  {
    std::lock_guard lock(mutex_);
    lookup = lookup_;
  }
  return lookup ? lookup(message_id) : imap_sent_mail_has(message_id);
}

bool DecisionDesk::first_lookup(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  return looked_up_.insert(message_id).second;
}

std::optional<DecisionDesk::Unrecorded> DecisionDesk::unrecorded(const std::string& key) {
  auto s = standing(key);
  if (!s || !*s || (*s)->kind != Standing::Kind::Executed) return std::nullopt;
  return (*s)->done;
}

void DecisionDesk::keep_unrecorded(const std::string& key, Unrecorded u) {
  std::lock_guard lock(mutex_);
  if (!standings_.contains(key) && std::find(order_.begin(), order_.end(), key) == order_.end())
    order_.push_back(key);
  standings_[key] = Standing{Standing::Kind::Executed, json(), std::move(u)};
  forgotten_.erase(key);
}

void DecisionDesk::drop_unrecorded(const std::string& key) { forget(key); }

void hold_for_debug(std::string_view point) {
  const char* setting = std::getenv("PLORIN_APPROVAL_HOLD");
  if (!setting) return;
  const std::string_view text(setting);
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || text.substr(0, eq) != point) return;
  const std::filesystem::path marker(std::string(text.substr(eq + 1)));
  { std::ofstream(marker) << point << "\n"; }
  logging::event(logging::Level::Warn, kTarget, "approval held for a crash drill", {{"point", std::string(point)}});
  std::this_thread::sleep_for(std::chrono::minutes(10));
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
  return pending_proposals(*store.records(), &startup_id);
}

json list_all_proposals(capture::GraphStore& store) { return pending_proposals(*store.records(), nullptr); }

namespace {

constexpr const char* kNotUnknown = "the outcome of this proposal is not unknown";

bool resolved_in(const graph_record::List& nodes, const std::string& proposal_id) {
  return resolved_set(nodes).contains(proposal_id);
}

json journal_line(const std::string& key, const std::string& startup_id, const std::string& proposal_id,
                  const std::string& stage, const std::string& at) {
  return json{{"at", at}, {"key", key}, {"proposal_id", proposal_id}, {"stage", stage}, {"startup_id", startup_id}};
}

// Writes the receipt of an executed action and tells the journal it is in the graph.
std::expected<json, std::string> record_receipt(capture::GraphStore& store, DecisionDesk& desk,
                                                const std::string& key, const std::string& startup_id,
                                                const DecisionDesk::Unrecorded& u) {
  if (auto ok = store.append(startup_id, u.receipt); !ok) {
    logging::event(logging::Level::Warn, kTarget, "action executed, receipt not recorded",
                   {{"startup_id", startup_id}, {"error", ok.error()}});
    return std::unexpected(unrecorded_text(ok.error()));
  }
  desk.forget(key);
  return u.answer;
}

// The "change" node a reply's sender writes once it has left, for a reply settled later.
void remember_settled_reply(capture::GraphStore& store, const std::string& startup_id, const json& proposal,
                            const std::string& receipt_id, const std::string& at) {
  const json* p = member(proposal, "payload");
  const json payload = p && p->is_object() ? *p : json::object();
  const connector::ReplyRequest r = reply_request(startup_id, payload);
  if (auto id = connector::remember_sent_reply(store, r, receipt_id, at); !id)
    logging::event(logging::Level::Warn, kTarget, "settled reply not remembered",
                   {{"startup_id", startup_id}, {"error", id.error()}});
}

// Settles an unknown outcome as executed: the journal first, then the graph.
std::expected<json, std::string> settle_executed(capture::GraphStore& store, DecisionDesk& desk,
                                                 const std::string& key, const std::string& startup_id,
                                                 const std::string& proposal_id, const std::string& kind,
                                                 const json& intent, const json& result,
                                                 const std::string& at, const json& proposal) {
  const std::string receipt_id = text_at(intent, "approval_receipt_id");
  DecisionDesk::Unrecorded u{
      build_receipt_node(startup_id, proposal_id, kind, "executed", receipt_id,
                         fmt::format("executed {}: {}", kind, canonical_payload(result)), at),
      json{{"executed", true}, {"receipt_id", receipt_id}, {"result", result}}};
  json line = journal_line(key, startup_id, proposal_id, "executed", at);
  line["answer"] = u.answer;
  line["receipt"] = u.receipt;
  if (auto ok = desk.record(line); !ok) return std::unexpected(ok.error());
  if (kind == "send_reply") remember_settled_reply(store, startup_id, proposal, receipt_id, at);
  return record_receipt(store, desk, key, startup_id, u);
}

// A reply of unknown outcome found in the sent mail: settled. Nothing when it is not found or
// the mail server cannot be asked (the user decides then).
std::optional<std::expected<json, std::string>> settle_from_sent_mail(
    capture::GraphStore& store, DecisionDesk& desk, const std::string& key, const std::string& startup_id,
    const std::string& proposal_id, const json& intent, const std::string& at, const json& proposal) {
  if (text_at(intent, "action_kind") != "send_reply") return std::nullopt;
  const std::string message_id = text_at(intent, "message_id");
  if (message_id.empty()) return std::nullopt;
  auto found = desk.sent_mail_has(message_id);
  if (!found) {
    logging::event(logging::Level::Warn, kTarget, "sent mail could not be asked about an unknown outcome",
                   {{"startup_id", startup_id}, {"error", found.error()}});
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  logging::event(logging::Level::Info, kTarget, "reply of unknown outcome found in the sent mail",
                 {{"startup_id", startup_id}});
  return settle_executed(store, desk, key, startup_id, proposal_id, "send_reply", intent,
                         json{{"message_id", message_id}, {"sent", true}, {"settled_by", "sent_mail"}}, at,
                         proposal);
}

// The pending proposals with the journal's word: executed ones get their receipt and leave the
// list, unknown ones are looked up once and otherwise carry `outcome` "unknown".
json listed_with_journal(capture::GraphStore& store, DecisionDesk& desk, const std::string* startup_id) {
  auto open = desk.open_standings();
  if (!open) {
    logging::event(logging::Level::Warn, kTarget, "approvals journal not read", {{"error", open.error()}});
    return pending_proposals(*store.records(), startup_id);
  }
  const auto nodes = store.records();
  const auto resolved = resolved_set(*nodes);
  for (const auto& [key, standing] : *open) {
    const json* source = standing.kind == DecisionDesk::Standing::Kind::Executed ? &standing.done.receipt
                                                                                   : &standing.intent;
    const std::string sid = text_at(*source, "startup_id");
    if (startup_id && sid != *startup_id) continue;
    if (standing.kind == DecisionDesk::Standing::Kind::Executed) {
      const json* evidence = member(standing.done.receipt, "evidence");
      const std::string pid = evidence ? text_at(*evidence, "proposal_id") : std::string();
      if (!resolved.contains(pid)) (void)record_receipt(store, desk, key, sid, standing.done);
      else desk.forget(key);
      continue;
    }
    const std::string pid = text_at(standing.intent, "proposal_id");
    if (resolved.contains(pid)) continue;
    const std::string message_id = text_at(standing.intent, "message_id");
    if (!message_id.empty() && desk.first_lookup(message_id)) {
      Slot slot(desk, key);
      const auto proposal = find_pending(*nodes, sid, pid);
      if (slot.held() && proposal)
        (void)settle_from_sent_mail(store, desk, key, sid, pid, standing.intent, capture::now_rfc3339(), *proposal);
    }
  }
  json listed = pending_proposals(*store.records(), startup_id);
  auto after = desk.open_standings();
  if (!after) return listed;
  std::unordered_map<std::string, const json*> unknown;
  for (const auto& [key, standing] : *after)
    if (standing.kind == DecisionDesk::Standing::Kind::Unknown) unknown[key] = &standing.intent;
  for (auto& node : listed) {
    const std::string key = desk_key(text_at(node, "startup_id"), text_at(node, "node_id"));
    const auto it = unknown.find(key);
    // An approval still running has written its intent and not yet its outcome: not unknown.
    if (it == unknown.end() || desk.running(key)) continue;
    json intent{{"action_kind", text_at(*it->second, "action_kind")},
                {"approval_receipt_id", text_at(*it->second, "approval_receipt_id")},
                {"at", text_at(*it->second, "at")}};
    for (const char* k : {"message_id", "text"})
      if (const json* v = member(*it->second, k)) intent[k] = *v;
    node["intent"] = std::move(intent);
    node["outcome"] = "unknown";
  }
  return listed;
}

}  // namespace

json list_proposals(capture::GraphStore& store, DecisionDesk& desk, const std::string& startup_id) {
  return listed_with_journal(store, desk, &startup_id);
}

json list_all_proposals(capture::GraphStore& store, DecisionDesk& desk) {
  return listed_with_journal(store, desk, nullptr);
}

std::expected<json, std::string> approve_proposal(capture::GraphStore& store, ReceiptLedger& ledger,
                                                  DecisionDesk& desk, const std::string& startup_id,
                                                  const std::string& proposal_id, const DecideOptions& options) {
  const std::string key = desk_key(startup_id, proposal_id);
  Slot slot(desk, key);
  if (!slot.held()) return std::unexpected(std::string(kInProgress));
  auto standing = desk.standing(key);
  if (!standing) return std::unexpected(standing.error());

  const auto nodes = store.records();
  if (*standing && (*standing)->kind == DecisionDesk::Standing::Kind::Executed) {
    // The action ran; only its receipt is missing (or was written by an earlier run).
    if (resolved_in(*nodes, proposal_id)) {
      desk.forget(key);
      return std::unexpected(std::string(kNotFound));
    }
    return record_receipt(store, desk, key, startup_id, (*standing)->done);
  }
  const auto proposal = find_pending(*nodes, startup_id, proposal_id);
  if (!proposal) return std::unexpected(std::string(kNotFound));
  const std::string kind = text_at(*proposal, "action_kind");
  const json* p = member(*proposal, "payload");
  const json payload = p && p->is_object() ? *p : json::object();
  const std::string decided_at = time_now(options);

  if (*standing) {
    const json& intent = (*standing)->intent;
    if (auto settled = settle_from_sent_mail(store, desk, key, startup_id, proposal_id, intent, decided_at, *proposal))
      return std::move(*settled);
    if (!options.send_again) return std::unexpected(std::string(kOutcomeUnknown));
    logging::event(logging::Level::Warn, kTarget, "action of unknown outcome run again by the user",
                   {{"startup_id", startup_id}, {"action_kind", kind}});
  }

  const auto at_point = [&](std::string_view point) {
    if (options.at_point) options.at_point(point);
    hold_for_debug(point);
  };
  bool intended = false;
  const Intent intent = [&](const std::string& receipt, const json& identity) -> std::expected<void, std::string> {
    at_point("before_intent");
    json line = journal_line(key, startup_id, proposal_id, "intent", decided_at);
    line["action_kind"] = kind;
    line["approval_receipt_id"] = receipt;
    for (const auto& [k, v] : identity.items()) line[k] = v;
    if (auto ok = desk.record(line); !ok) return ok;
    intended = true;
    at_point("after_intent");
    return {};
  };

  std::string receipt_id;
  auto result = run_action(store, ledger, *nodes, startup_id, proposal_id, decided_at, kind, payload,
                           receipt_id, intent);
  if (!result) {
    const std::string& error = result.error();
    if (error.ends_with(smtp_send::kMayHaveGone) || error.ends_with(calendar::kMayExist)) {
      // It failed after it may have left: the intent stays open and the outcome unknown.
      logging::event(logging::Level::Warn, kTarget, "approved action failed after it may have left",
                     {{"startup_id", startup_id}, {"action_kind", kind}});
    } else if (intended) {
      // It did not take effect: the proposal is pending again. Should this line not be
      // written, the proposal reads "outcome unknown", the safe side.
      (void)desk.record(journal_line(key, startup_id, proposal_id, "failed", decided_at));
    }
    return std::unexpected(std::move(result.error()));
  }
  DecisionDesk::Unrecorded u{
      build_receipt_node(startup_id, proposal_id, kind, "executed", receipt_id,
                         fmt::format("executed {}: {}", kind, canonical_payload(*result)), decided_at),
      json{{"executed", true}, {"receipt_id", receipt_id}, {"result", *result}}};
  json line = journal_line(key, startup_id, proposal_id, "executed", decided_at);
  line["answer"] = u.answer;
  line["receipt"] = u.receipt;
  if (auto ok = desk.record(line); !ok) {
    // The graph receipt below settles it just the same; only a crash before it leaves the
    // outcome unknown.
    logging::event(logging::Level::Warn, kTarget, "outcome not journaled", {{"error", ok.error()}});
    desk.keep_unrecorded(key, u);
  }
  at_point("after_outcome");
  if (options.before_receipt) options.before_receipt();
  return record_receipt(store, desk, key, startup_id, u);
}

std::expected<json, std::string> mark_proposal_done(capture::GraphStore& store, DecisionDesk& desk,
                                                    const std::string& startup_id, const std::string& proposal_id,
                                                    const DecideOptions& options) {
  const std::string key = desk_key(startup_id, proposal_id);
  Slot slot(desk, key);
  if (!slot.held()) return std::unexpected(std::string(kInProgress));
  auto standing = desk.standing(key);
  if (!standing) return std::unexpected(standing.error());
  const auto nodes = store.records();
  const auto proposal = find_pending(*nodes, startup_id, proposal_id);
  if (!proposal) return std::unexpected(std::string(kNotFound));
  if (!*standing || (*standing)->kind != DecisionDesk::Standing::Kind::Unknown)
    return std::unexpected(std::string(kNotUnknown));
  const json& intent = (*standing)->intent;
  json result{{"settled_by", "user"}};
  for (const char* k : {"message_id", "text"})
    if (const json* v = member(intent, k)) result[k] = *v;
  return settle_executed(store, desk, key, startup_id, proposal_id, text_at(*proposal, "action_kind"), intent,
                         result, time_now(options), *proposal);
}

std::expected<json, std::string> reject_proposal(capture::GraphStore& store, DecisionDesk& desk,
                                                 const std::string& startup_id, const std::string& proposal_id,
                                                 const std::optional<std::string>& reason,
                                                 const DecideOptions& options) {
  const std::string key = desk_key(startup_id, proposal_id);
  Slot slot(desk, key);
  if (!slot.held()) return std::unexpected(std::string(kInProgress));
  auto standing = desk.standing(key);
  if (!standing) return std::unexpected(standing.error());
  const auto nodes = store.records();
  if (*standing && (*standing)->kind == DecisionDesk::Standing::Kind::Executed) {
    // Its action ran: it can no longer be rejected, only have its approval recorded.
    if (!resolved_in(*nodes, proposal_id)) {
      auto written = record_receipt(store, desk, key, startup_id, (*standing)->done);
      if (!written) return std::unexpected(std::move(written.error()));
    } else {
      desk.forget(key);
    }
    return std::unexpected(std::string(kNotFound));
  }
  const auto proposal = find_pending(*nodes, startup_id, proposal_id);
  if (!proposal) return std::unexpected(std::string(kNotFound));
  const std::string kind = text_at(*proposal, "action_kind");
  const std::string decided_at = time_now(options);
  const json receipt = build_receipt_node(
      startup_id, proposal_id, kind, "rejected",
      "reject-" + hashing::fnv1a64_hex(fmt::format("{}|{}", proposal_id, decided_at)),
      reason ? *reason : std::string("rejected by human"), decided_at);
  if (auto ok = store.append(startup_id, receipt); !ok) return std::unexpected(ok.error());
  // An unknown outcome closed by the user's rejection leaves nothing open in the journal.
  if (*standing) desk.forget(key);
  return json{{"rejected", true}};
}

}  // namespace proposals
