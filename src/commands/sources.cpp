// Command rows of external sources, proposals and replies.
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "graph/capture.hpp"
#include "sources/billing.hpp"
#include "sources/calendar.hpp"
#include "sources/ci_diagnosis.hpp"
#include "sources/connector.hpp"
#include "sources/documents.hpp"
#include "sources/import_engine.hpp"
#include "sources/proposals.hpp"
#include "sources/reply_memory.hpp"
#include "sources/rules.hpp"
#include "sources/sheets.hpp"
#include "sources/vault.hpp"

namespace commands {
namespace {

using json = nlohmann::json;

// The wrappers that take the graph store: arguments first, then the store.
template <class F, class... Ts>
Reply with_store(const Call& c, F f, Arg<Ts>... specs) {
  // The arguments are checked before the store is looked up, so a call that is wrong in both ways
  // reports the argument error.
  auto a = read_args(c, specs...);
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  // std::apply spreads the read values into f right after the store, in the order of the specs, so
  // that order must match f's parameters. Two strings given in the wrong order still compile and
  // end up in each other's place. The double dereference opens the expected first and then the
  // pointer in it. The values are passed as lvalues of the tuple in `a`, which lives until the
  // reply is built.
  return std::apply([&](auto&... v) { return to_reply(f(**store, v...)); }, *a);
}

// With `id`, `source` is a connection kind and the one connection {source, id, startupId} is
// read as the auto-sync reads it, announced like a sync of all; without, a named source.
Reply connector_sync(const Call& c) {
  // The same argument `source` is read for both forms. Its meaning changes with `id`, so a caller
  // that adds `id` must also switch `source` from a named source to a kind.
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("source"),
                     arg<std::optional<std::string>>("id"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  // The names are references into the tuple held by `a`, not copies, so `a` must stay alive for as
  // long as they are used.
  auto& [startup_id, source, id] = *a;
  // Only the presence of `id` is tested, not its content: any string that was sent selects the
  // single-connection path below.
  if (!id) return to_reply(connector::connector_sync(**store, startup_id, source));
  // sync_one takes the id before the startup id, the reverse of their order in the arguments, and
  // also needs the app. Both are strings, so the compiler would not notice a swap.
  return to_reply(connector::sync_one(c.app, **store, source, *id, startup_id));
}

// Whether the credential of a connection kind is found now, and by which name; never the value.
Reply connector_credential(const Call& c) {
  auto a = read_args(c, arg<std::string>("kind"));
  if (!a) return std::unexpected(a.error());
  const auto& kind = std::get<0>(*a);
  // The name and the presence are two separate questions to the connector, so a credential can
  // have a name and still not be found, as in {"found": false, "name": "..."}.
  const auto name = connector::credential_name(kind);
  // Both keys are in every successful reply. A kind for which no name comes back gets a null
  // `name` instead of a missing key, so the page can read the field without testing for it.
  return json{{"found", connector::has_credential(kind)},
              {"name", name ? json(*name) : json(nullptr)}};
}

// Takes no arguments, so the only error raised in this handler itself is a failed store look-up.
// The result goes back without to_reply, which means connector::sync_now has to return something
// that converts to Reply on its own.
Reply sync_now(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  return connector::sync_now(c.app, **store);
}

// The unnamed parameter is there because a handler in the table has to accept a Call. Nothing is
// read from it, so arguments sent along are not looked at here.
Reply list_scopes(const Call&) { return connector::list_scopes(); }

// Works through the connector alone and fetches no graph store, so a failed store look-up cannot
// stop a connection from being added.
Reply connection_add(const Call& c) {
  auto a = read_args(c, arg<std::string>("kind"), arg<std::string>("id"),
                     arg<std::string>("company"));
  if (!a) return std::unexpected(a.error());
  auto& [kind, id, company] = *a;
  return to_reply(connector::connection_add(kind, id, company));
}

// A connection is named by kind and id together. The company given to connection_add is not asked
// for again.
Reply connection_remove(const Call& c) {
  auto a = read_args(c, arg<std::string>("kind"), arg<std::string>("id"));
  if (!a) return std::unexpected(a.error());
  auto& [kind, id] = *a;
  return to_reply(connector::connection_remove(kind, id));
}

Reply connections_list(const Call&) { return connector::connections(); }

// Having no account is a normal answer and not a failure: the call succeeds with null, and the
// page has to tell that apart from an error reply.
Reply connector_account(const Call&) {
  auto account = connector::gmail_account();
  return account ? json(*account) : json(nullptr);
}

// The names on the right are the page's argument keys, and their order is the parameter order of
// rules::rule_set. The pattern and the domain are both strings, so keep them in this order when
// adding a field.
Reply rule_set(const Call& c) {
  return with_store(c, rules::rule_set, arg<std::string>("startupId"),
                    arg<std::string>("senderPattern"), arg<std::string>("targetDomain"));
}

// The rule is addressed by its own id within a startup, not by its sender pattern, so the page
// needs the id before it can delete one.
Reply rule_delete(const Call& c) {
  return with_store(c, rules::rule_delete, arg<std::string>("startupId"),
                    arg<std::string>("ruleId"));
}

// Unlike setting and deleting a rule, listing reads no startup id, so this handler does not narrow
// the result to one startup.
Reply list_rules(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  return rules::list_rules(**store);
}

// The value is handed straight to the vault. This handler neither logs it nor takes the graph
// store, and a change here should keep it that way.
Reply vault_set(const Call& c) {
  auto a = read_args(c, arg<std::string>("name"), arg<std::string>("value"));
  if (!a) return std::unexpected(a.error());
  auto& [name, value] = *a;
  return to_reply(vault::vault_set(name, value));
}

// Only the name is needed to delete an entry; the value is never asked for.
Reply vault_delete(const Call& c) {
  auto a = read_args(c, arg<std::string>("name"));
  if (!a) return std::unexpected(a.error());
  return to_reply(vault::vault_delete(std::get<0>(*a)));
}

Reply vault_manifest(const Call&) { return vault::vault_manifest(); }

// The text fields go to reply_memory in the order intent, subject, recipient, body. All are
// strings, so a wrong order would be stored without any compile error.
Reply remember_reply_draft(const Call& c) {
  return with_store(c, reply_memory::remember_reply_draft, arg<std::string>("startupId"),
                    arg<std::string>("sourceNodeId"), arg<std::string>("intent"),
                    arg<std::string>("subject"), arg<std::string>("to"),
                    arg<std::string>("body"));
}

// The recipient comes before the subject here, the other way round from remember_reply_draft.
// Copying the argument list from one to the other would swap the two silently. `draftNodeId` names
// the draft that was approved.
Reply remember_reply_approval(const Call& c) {
  return with_store(c, reply_memory::remember_reply_approval, arg<std::string>("startupId"),
                    arg<std::string>("draftNodeId"), arg<std::string>("approvalReceiptId"),
                    arg<std::string>("to"), arg<std::string>("subject"));
}

// The order of the last two matters: the AI's draft first, the final text second. Reversed, the
// correction would be remembered backwards.
Reply remember_reply_correction(const Call& c) {
  return with_store(c, reply_memory::remember_reply_correction, arg<std::string>("startupId"),
                    arg<std::string>("intent"), arg<std::string>("aiDraft"),
                    arg<std::string>("finalBody"));
}

Reply send_reply(const Call& c) {
  // cc, inReplyTo and approvalReceiptId may be missing; the other four must be there. The
  // arguments are read first, then the store and then the ledger are fetched, and the first of
  // these to fail gives the error of the call.
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("to"),
                     arg<std::optional<std::string>>("cc"), arg<std::string>("subject"),
                     arg<std::string>("body"), arg<std::optional<std::string>>("inReplyTo"),
                     arg<std::optional<std::string>>("approvalReceiptId"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  // The ledger is required even when the call brings no receipt, because connector::send_reply
  // takes both and the optional receipt is passed on as it came.
  auto ledger = c.app.states.get<proposals::ReceiptLedger>("ledger", c.name);
  if (!ledger) return std::unexpected(ledger.error());
  auto& [startup_id, to, cc, subject, body, in_reply_to, receipt] = *a;
  // The braces fill the request by position, so the moved values must follow its field order. The
  // last field is fixed to nullopt, which means the page has no argument to set it. The moves
  // empty the strings in `a`, so nothing may read them after this call.
  return to_reply(connector::send_reply(
      **store, **ledger,
      {std::move(startup_id), std::move(to), std::move(cc), std::move(subject), std::move(body),
       std::move(in_reply_to), std::move(receipt), std::nullopt}));
}

// --- Proposals and their decisions ------------------------------------------------------------

Reply propose_send_reply(const Call& c) {
  // cc is read last here, after inReplyTo, while send_reply reads it right after the recipient.
  // The two are both optional strings and easy to mix up when the handlers are compared.
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("to"), arg<std::string>("subject"),
                     arg<std::string>("body"), arg<std::optional<std::string>>("inReplyTo"),
                     arg<std::optional<std::string>>("cc"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto& [startup_id, to, subject, body, in_reply_to, cc] = *a;
  // Takes only the store: no receipt is read and no ledger is fetched, unlike in send_reply and
  // approve_proposal.
  return to_reply(proposals::propose_send_reply(**store, startup_id, to, subject, body, in_reply_to, cc));
}

Reply propose_calendar_event(const Call& c) {
  // The lambda makes this an ordinary call with exactly three arguments. Passed by its bare name,
  // a function could not be deduced by with_store if it had overloads, and a function pointer
  // would not carry default arguments.
  return with_store(c, [](capture::GraphStore& s, const std::string& id, const std::string& text) {
    return proposals::propose_calendar_event(s, id, text);
  }, arg<std::string>("startupId"), arg<std::string>("text"));
}

Reply list_proposals(const Call& c) {
  // The startup id is read before any state is fetched, so a bad argument is reported ahead of a
  // missing store or desk.
  auto a = read_args(c, arg<std::string>("startupId"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto desk = c.app.states.get<proposals::DecisionDesk>("decisions", c.name);
  if (!desk) return std::unexpected(desk.error());
  return proposals::list_proposals(**store, **desk, std::get<0>(*a));
}

// The same listing without a startup id. It needs the same two states as list_proposals, in the
// same order.
Reply list_all_proposals(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto desk = c.app.states.get<proposals::DecisionDesk>("decisions", c.name);
  if (!desk) return std::unexpected(desk.error());
  return proposals::list_all_proposals(**store, **desk);
}

// `sendAgain` runs an action whose outcome is unknown once more; `markDone` records that it
// did take effect, without running it.
Reply approve_proposal(const Call& c) {
  // Both flags are optional, so a plain approval sends just the two ids.
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("proposalId"),
                     arg<std::optional<bool>>("sendAgain"), arg<std::optional<bool>>("markDone"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  // The ledger is fetched before the flags are looked at. A failed ledger look-up therefore also
  // fails a `markDone` call, although that path does not use the ledger.
  auto ledger = c.app.states.get<proposals::ReceiptLedger>("ledger", c.name);
  if (!ledger) return std::unexpected(ledger.error());
  auto desk = c.app.states.get<proposals::DecisionDesk>("decisions", c.name);
  if (!desk) return std::unexpected(desk.error());
  auto& [startup_id, proposal_id, send_again, mark_done] = *a;
  // A missing flag counts as false, so only two explicit trues collide. With sendAgain true and
  // markDone missing the call goes on; with both true it stops here, before any proposal is
  // touched.
  if (send_again.value_or(false) && mark_done.value_or(false))
    return std::unexpected(std::string("sendAgain and markDone exclude each other"));
  // This branch has to return before the approval below, since falling through would run the
  // action that is only meant to be recorded as done.
  if (mark_done.value_or(false))
    return to_reply(proposals::mark_proposal_done(**store, **desk, startup_id, proposal_id));
  // Only send_again is set and any other option keeps its default. With neither flag sent it is
  // false, which makes this a normal first approval.
  proposals::DecideOptions options;
  options.send_again = send_again.value_or(false);
  return to_reply(proposals::approve_proposal(**store, **ledger, **desk, startup_id, proposal_id, options));
}

// Needs the store and the desk but not the ledger, since no receipt takes part in a rejection. The
// reason may be missing and is passed on as an empty optional.
Reply reject_proposal(const Call& c) {
  auto a = read_args(c, arg<std::string>("startupId"), arg<std::string>("proposalId"),
                     arg<std::optional<std::string>>("reason"));
  if (!a) return std::unexpected(a.error());
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  auto desk = c.app.states.get<proposals::DecisionDesk>("decisions", c.name);
  if (!desk) return std::unexpected(desk.error());
  auto& [startup_id, proposal_id, reason] = *a;
  return to_reply(proposals::reject_proposal(**store, **desk, startup_id, proposal_id, reason));
}

// The counterpart of send_reply for a calendar entry: it takes the ledger and an optional receipt,
// but neither a store nor a startup id.
Reply calendar_quick_add(const Call& c) {
  auto a = read_args(c, arg<std::string>("text"), arg<std::optional<std::string>>("approvalReceiptId"));
  if (!a) return std::unexpected(a.error());
  auto ledger = c.app.states.get<proposals::ReceiptLedger>("ledger", c.name);
  if (!ledger) return std::unexpected(ledger.error());
  auto& [text, receipt] = *a;
  return to_reply(calendar::calendar_quick_add(**ledger, text, receipt));
}

// --- Google sign-in and connected documents ---------------------------------------------------

Reply calendar_auth_start(const Call&) { return to_reply(calendar::calendar_auth_start()); }

Reply sheets_auth_start(const Call&) { return to_reply(sheets::sheets_auth_start()); }

// This is the document command that takes a startup id. Reading, opening and asking for versions
// go by path alone.
Reply doc_connect(const Call& c) {
  return with_store(c, documents::doc_connect, arg<std::string>("startupId"), arg<std::string>("path"));
}

// Lists from the store without a startup id, so the result is not filtered by startup in this
// handler.
Reply doc_list(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  return documents::doc_list(**store);
}

// The store is passed along with the path, so reading depends on the graph as well as on the file
// path.
Reply doc_read(const Call& c) {
  return with_store(c, documents::doc_read, arg<std::string>("path"));
}

Reply doc_open(const Call& c) {
  return with_store(c, documents::doc_open, arg<std::string>("path"));
}

// Unlike doc_read and doc_open, this one hands over the path alone and takes no store, so it
// cannot check the path against the graph through its arguments.
Reply doc_versions(const Call& c) {
  auto a = read_args(c, arg<std::string>("path"));
  if (!a) return std::unexpected(a.error());
  return documents::doc_versions(std::get<0>(*a));
}

// --- Importers --------------------------------------------------------------------------------

Reply import_github(const Call& c) {
  // The limit is unsigned and may be missing. No default is filled in here; the empty optional
  // goes on to the importer.
  auto a = read_args(c, arg<std::string>("owner"), arg<std::string>("repo"),
                     arg<std::optional<std::uint64_t>>("limit"));
  if (!a) return std::unexpected(a.error());
  auto& [owner, repo, limit] = *a;
  return to_reply(import_engine::import_github(owner, repo, limit));
}

Reply import_git_log(const Call& c) {
  auto a = read_args(c, arg<std::string>("path"), arg<std::optional<std::uint64_t>>("limit"));
  if (!a) return std::unexpected(a.error());
  auto& [path, limit] = *a;
  return to_reply(import_engine::import_git_log(path, limit));
}

// Like the GitHub and git log imports, the scan is given neither a store nor a startup id. Of the
// import commands only import_apply_proposals takes those two.
Reply import_scan_path(const Call& c) {
  auto a = read_args(c, arg<std::string>("path"));
  if (!a) return std::unexpected(a.error());
  return to_reply(import_engine::import_scan_path(std::get<0>(*a)));
}

// The store is taken first, then the whole list is read, so a malformed proposal anywhere in it
// rejects the call before anything is written.
Reply import_apply_proposals(const Call& c) {
  auto store = c.app.states.get<capture::GraphStore>("store", c.name);
  if (!store) return std::unexpected(store.error());
  // The list is converted as a single argument, so there is either a complete vector of proposals
  // or an error, never a partly read list.
  auto a = read_args(c, arg<std::string>("startupId"),
                     arg<std::vector<import_engine::ApplyProposal>>("proposals"));
  if (!a) return std::unexpected(a.error());
  auto& [startup_id, proposals] = *a;
  return to_reply(import_engine::import_apply_proposals(**store, startup_id, proposals));
}

// --- CI diagnosis and billing -----------------------------------------------------------------

// `refresh` (optional) asks again for a stored cause whose agent gave no answer.
Reply github_ci_diagnosis(const Call& c) {
  // The lambda bridges two shapes: with_store hands over the optional as it was read, while the
  // connector is given a plain bool.
  return with_store(c, [](capture::GraphStore& s, const std::string& startup_id, const std::string& run_url,
                          const std::string& workflow, const std::optional<bool>& refresh) {
    // A missing `refresh` becomes false, so a call with only the three strings does not ask again.
    return connector::github_ci_diagnosis(s, startup_id, run_url, workflow, refresh.value_or(false));
  }, arg<std::string>("startupId"), arg<std::string>("runUrl"), arg<std::string>("workflow"),
     arg<std::optional<bool>>("refresh"));
}

// Billing needs no store. The limit is the single argument and may be missing, in which case the
// empty optional is passed on.
Reply billing_sync(const Call& c) {
  auto a = read_args(c, arg<std::optional<std::uint64_t>>("limit"));
  if (!a) return std::unexpected(a.error());
  return to_reply(billing::billing_sync(std::get<0>(*a)));
}

// Every built row may wait on something beyond memory (a lock file, a disk sync, a read of the
// whole graph, the keychain and its unlock prompt, a mail server), so all run on the pool.
constexpr CommandRow kSourcesRows[] = {
    {"approve_proposal", Mode::SyncLong, approve_proposal},
    {"billing_sync", Mode::SyncLong, billing_sync},
    {"calendar_auth_start", Mode::SyncLong, calendar_auth_start},
    {"calendar_quick_add", Mode::SyncLong, calendar_quick_add},
    {"connection_add", Mode::SyncLong, connection_add},
    {"connection_remove", Mode::SyncLong, connection_remove},
    {"connections_list", Mode::SyncLong, connections_list},
    {"connector_account", Mode::SyncLong, connector_account},
    {"connector_credential", Mode::SyncLong, connector_credential},
    {"connector_sync", Mode::SyncLong, connector_sync},
    {"doc_connect", Mode::SyncLong, doc_connect},
    {"doc_list", Mode::SyncLong, doc_list},
    {"doc_open", Mode::SyncLong, doc_open},
    {"doc_read", Mode::SyncLong, doc_read},
    {"doc_versions", Mode::SyncLong, doc_versions},
    {"github_ci_diagnosis", Mode::SyncLong, github_ci_diagnosis},
    {"import_apply_proposals", Mode::SyncLong, import_apply_proposals},
    {"import_git_log", Mode::SyncLong, import_git_log},
    {"import_github", Mode::SyncLong, import_github},
    {"import_scan_path", Mode::SyncLong, import_scan_path},
    {"list_all_proposals", Mode::SyncLong, list_all_proposals},
    {"list_proposals", Mode::SyncLong, list_proposals},
    {"list_rules", Mode::SyncLong, list_rules},
    {"list_scopes", Mode::SyncLong, list_scopes},
    {"propose_calendar_event", Mode::SyncLong, propose_calendar_event},
    {"propose_send_reply", Mode::SyncLong, propose_send_reply},
    {"reject_proposal", Mode::SyncLong, reject_proposal},
    {"remember_reply_approval", Mode::SyncLong, remember_reply_approval},
    {"remember_reply_correction", Mode::SyncLong, remember_reply_correction},
    {"remember_reply_draft", Mode::SyncLong, remember_reply_draft},
    {"rule_delete", Mode::SyncLong, rule_delete},
    {"rule_set", Mode::SyncLong, rule_set},
    {"send_reply", Mode::SyncLong, send_reply},
    {"sheets_auth_start", Mode::SyncLong, sheets_auth_start},
    {"sync_now", Mode::SyncLong, sync_now},
    {"vault_delete", Mode::SyncLong, vault_delete},
    {"vault_manifest", Mode::SyncLong, vault_manifest},
    {"vault_set", Mode::SyncLong, vault_set},
};

}  // namespace

// The handlers have internal linkage, so this table is their only way out: a new handler does
// nothing until it has a row. The array has static storage, so the span stays valid for the whole
// run of the program.
std::span<const CommandRow> sources_rows() { return kSourcesRows; }

}  // namespace commands
