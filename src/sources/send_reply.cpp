// Sending an approved reply: the receipt check, the mail over SMTP and its "change" node.
#include <fmt/format.h>

#include "graph/capture.hpp"
#include "graph/graph_index.hpp"
#include "graph/memory_recall.hpp"
#include "sources/connector.hpp"
#include "sources/proposals.hpp"
#include "sources/smtp_send.hpp"
#include "sources/stamped_ids.hpp"
#include "sources/vault.hpp"
#include "support/logging.hpp"

namespace connector {
namespace {

using json = nlohmann::json;

bool blank(std::string_view s) { return graph_index::trim_unicode_space(s).empty(); }

// The threading headers of a reply to the stored mail node `node_id`: its Message-ID and its
// References followed by that id, when the node is a mail of this startup with a "<…>" id.
void thread_on(capture::GraphStore& store, const std::string& startup_id, const std::string& node_id,
               smtp_send::Draft& draft) {
  const auto nodes = store.records();
  for (const graph_record::Value node : *nodes) {
    if (node["node_id"].str() != node_id || node["startup_id"].str() != startup_id) continue;
    const graph_record::Value evidence = node["evidence"];
    const std::string id(graph_index::trim_unicode_space(evidence["message_id"].str()));
    if (id.size() < 3 || id.front() != '<' || id.back() != '>') return;
    draft.in_reply_to = id;
    const std::string refs(graph_index::trim_unicode_space(evidence["references"].str()));
    draft.references = refs.empty() ? id : refs + " " + id;
    return;
  }
}

}  // namespace

std::expected<std::string, std::string> remember_sent_reply(capture::GraphStore& store, const ReplyRequest& r,
                                                            const std::string& receipt, const std::string& sent_at) {
  json node{
      {"action_kind", "send_reply"},
      {"approval_receipt_id", receipt},
      {"body", fmt::format("To {}:\n\n{}", r.to, memory::utf8_prefix(r.body, 800))},
      {"created_at", sent_at},
      {"domain", "support"},
      {"evidence",
       {{"approval_receipt_id", receipt},
        {"in_reply_to", r.in_reply_to ? json(*r.in_reply_to) : json(nullptr)},
        {"sent_at", sent_at},
        {"source", "gmail_smtp"}}},
      {"node_type", "change"},
      {"provenance", "confirmed"},
      {"schema_version", 1},
      {"startup_id", r.startup_id},
      {"title", fmt::format("Replied: {}", memory::utf8_prefix(r.subject, 160))},
  };
  // Two replies within one second are two records: the id takes the next free suffix.
  auto id = capture::append_with_fresh_id(
      store, r.startup_id, node, fmt::format("{}/reply/{}", r.startup_id, stamped_ids::stamp(sent_at)));
  return id;
}

std::expected<json, std::string> send_reply(capture::GraphStore& store,
                                            proposals::ReceiptLedger& ledger,
                                            const ReplyRequest& r,
                                            const std::function<std::string()>& now) {
  if (blank(r.to)) return std::unexpected(std::string("recipient is empty"));
  if (blank(r.startup_id)) return std::unexpected(std::string("startup_id is empty"));
  // An id the store would refuse must fail before the mail leaves, not after.
  if (auto ok = capture::check_startup_id(r.startup_id); !ok) return std::unexpected(ok.error());
  if (!r.approval_receipt_id || blank(*r.approval_receipt_id))
    return std::unexpected(std::string("send_reply requires a human approval receipt id"));
  const std::string receipt(graph_index::trim_unicode_space(*r.approval_receipt_id));
  const json payload = proposals::send_reply_payload(r.to, r.cc.value_or(""), r.subject, r.body,
                                                     r.in_reply_to.value_or(""));
  if (!ledger.redeem(receipt, "send_reply", r.startup_id, payload)) {
    logging::event(logging::Level::Warn, kLogTarget, "reply refused: receipt not valid",
                   {{"startup_id", r.startup_id}});
    return std::unexpected(fmt::format("approval receipt {} is not valid for this action", receipt));
  }

  const auto account = gmail_account();
  if (!account)
    return std::unexpected(std::string(
        "no connected Gmail account — connect one in the Connect panel (or set GMAIL_ADDRESS)"));
  auto stored = secret("GMAIL_APP_PASSWORD");
  if (!stored) stored = vault::get_value("GMAIL_APP_PASSWORD");
  if (!stored)
    return std::unexpected(std::string(
        "no Gmail app-password — paste it in the Connect panel (or set GMAIL_APP_PASSWORD)"));
  const std::string password = app_password(*stored);
  const smtp_send::Settings settings = smtp_send::settings();
  const std::string host = secret("SMTP_HOST").value_or(settings.default_host);

  smtp_send::Draft draft;
  draft.from = *account;
  draft.to = r.to;
  draft.cc = std::string(graph_index::trim_unicode_space(r.cc.value_or("")));
  draft.subject = r.subject;
  draft.body = r.body;
  if (r.message_id) draft.message_id = *r.message_id;
  if (r.in_reply_to && !blank(*r.in_reply_to)) thread_on(store, r.startup_id, *r.in_reply_to, draft);
  auto message = smtp_send::build(draft);
  if (!message) return std::unexpected(message.error());
  if (auto sent = smtp_send::send({host, settings.port, settings.ca_file, settings.connect_timeout,
                                   settings.timeout},
                                  *account, password, *message);
      !sent) {
    logging::event(logging::Level::Warn, kLogTarget, "reply not sent",
                   {{"startup_id", r.startup_id}, {"error", sent.error()}});
    return std::unexpected(sent.error());
  }

  auto id = remember_sent_reply(store, r, receipt, now ? now() : capture::now_rfc3339());
  if (!id) return std::unexpected("remember sent reply: " + id.error());
  logging::event(logging::Level::Info, kLogTarget, "reply sent + remembered",
                 {{"startup_id", r.startup_id}});
  return json{{"node_id", *id}, {"sent", true}};
}

}  // namespace connector
