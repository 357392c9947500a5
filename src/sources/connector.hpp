// Connections to outside sources and their synchronisation into the startups' graphs: the
// connections file, the credential lookups, the fetchers by kind, the sync entry points, the
// scope listing and the auto-sync timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_state.hpp"

namespace capture {
class GraphStore;
}
namespace runtime {
class Runtime;
}
namespace proposals {
class ReceiptLedger;
}

namespace connector {

// The log target of the connectors' events.
inline constexpr const char* kLogTarget = "corvane_lib::connector";

// One item from an outside source.
struct SourceItem {
  std::string id;
  std::string occurred_at;
  std::string summary;
  std::string content;
  std::string in_reply_to;
  std::string references;
  std::string node_type;  // empty: "issue"
  std::string domain;     // empty: the mail rules may set it, else "support"
};

// A fixture file's items ({"items": [...]}; no "items" is none). Each item is an object of the
// snake_case keys (others ignored) or an array of up to eight values in field order, the first
// three required. Errors, with " at line {} column {}": "missing field `{}`", "duplicate field
// `{}`", "invalid type: {found}, expected {what}", the parser's syntax message.
std::expected<std::vector<SourceItem>, std::string> parse_fixture(std::string_view text);

// --- Connections ------------------------------------------------------------------------------

// <app dir>/connections.json; nothing without a home folder.
std::optional<std::filesystem::path> connections_path();

// The records of the connections file, in file order. A missing, unreadable, non-JSON or
// non-array file is no connections. Reads the file afresh; never fails.
nlohmann::json connections();

// Replaces the file by `list` (two-space indent, sorted keys, no final newline), atomically and
// under the file's lock. A file there that is not a readable array is moved aside first.
// Errors: "no data dir", the lock's or the system's error text.
std::expected<void, std::string> write_connections(const nlohmann::json& list);

// Drops every record of the same kind and id and appends {company, id, kind} unchanged, under
// the file's lock from read to rename. Error: "kind/id/company is empty" (any blank), the write's.
std::expected<void, std::string> connection_add(const std::string& kind, const std::string& id,
                                                const std::string& company);
// Drops every record of that kind and id and writes the list (also when nothing changed).
std::expected<void, std::string> connection_remove(const std::string& kind, const std::string& id);

// The first record's `company` when it is a text (even ""); nothing otherwise.
std::optional<std::string> default_company();

// --- Credentials ------------------------------------------------------------------------------

// The value of `name` in the text of a credentials file (NAME=value lines): the first line that,
// trimmed, starts with exactly "NAME=" and has a value left once trimmed and stripped of
// surrounding double, then single quotes.
std::optional<std::string> secret_in_file(std::string_view file_text, std::string_view name);

// `name` from the environment (trimmed, when not blank), else from ~/.secrets/api-keys.env.
// Never the vault.
std::optional<std::string> secret(std::string_view name);

// GMAIL_ADDRESS, else the `id` text of the first "imap" or "gmail" record.
std::optional<std::string> gmail_account();

// An app password as typed or pasted: every white-space character removed.
std::string app_password(std::string_view raw);

// GITHUB_TOKEN (secret, then the vault, trimmed), else the output of `gh auth token`, run
// through the shared runner with its own PATH and `gh_timeout`. Nothing when all fail.
std::optional<std::string> github_token(
    std::chrono::milliseconds gh_timeout = std::chrono::seconds(10));

// ASCII letters lower-cased, digits kept, every other character "-", outer hyphens removed.
std::string slugify(std::string_view text);

// The name a connection kind's credential goes by, in the environment, the credentials file and
// the vault alike: "gmail" and "imap" GMAIL_APP_PASSWORD, "github" GITHUB_TOKEN, "slack"
// SLACK_BOT_TOKEN, "vercel" VERCEL_TOKEN, "sentry" SENTRY_AUTH_TOKEN, "stripe" STRIPE_API_KEY,
// "linear" LINEAR_API_KEY. Nothing for the Google kinds (they sign in) and unknown kinds.
std::optional<std::string> credential_name(std::string_view kind);

// Whether a sync of that kind finds its credential now, looking where the sync looks (the
// environment, ~/.secrets/api-keys.env, the vault, and for GitHub `gh auth token`). The value
// goes no further than this call. False for a kind without a credential name.
bool has_credential(std::string_view kind);

// --- Fetchers ---------------------------------------------------------------------------------

struct FetchRequest {
  std::string kind;  // as the connection or source names it
  std::string id;    // the connection id (the mail address for mail)
  std::optional<std::string> password;  // mail kinds: the app password, white space removed
};
using Fetcher =
    std::function<std::expected<std::vector<SourceItem>, std::string>(const FetchRequest&)>;

// The fetcher table's key of a kind ("gmail" -> "imap", "google-sheets" -> "sheets",
// "google-calendar" -> "calendar"), or nothing for a kind no fetcher serves.
std::optional<std::string> fetcher_key(std::string_view kind);
// Plugs `fetcher` in for a table key (an empty one takes it out again). Thread-safe.
void set_fetcher(const std::string& key, Fetcher fetcher);
// The fetcher of a kind, or "source kind '{}' is not supported in this build".
std::expected<Fetcher, std::string> fetcher_for(std::string_view kind);

// --- Mail ---------------------------------------------------------------------------------

// The newest 25 mails of the account's INBOX as items, in the server's order: IMAP over
// implicit TLS to IMAP_HOST (else the default host of imap_client::settings()), fetched with
// BODY.PEEK[] so the mails stay unread; list, bulk and machine-sent mail is left out
// (mail_parse::source_item). Errors: "tls build: …", "imap connect: …", "imap login: …",
// "select INBOX: …", "fetch: …"; an error means nothing was read.
std::expected<std::vector<SourceItem>, std::string> fetch_imap_items_for(const std::string& account,
                                                                         const std::string& password);

struct ReplyRequest {
  std::string startup_id;
  std::string to;
  std::optional<std::string> cc;
  std::string subject;
  std::string body;
  std::optional<std::string> in_reply_to;  // the node id of the mail answered
  std::optional<std::string> approval_receipt_id;
  std::optional<std::string> message_id;  // the "<…>" Message-ID the mail goes out with
};

// Sends one approved plain-text reply from the connected account over SMTP (implicit TLS to
// SMTP_HOST, else smtp_send::settings()'s host) and records it as a "change" node
// "{startup}/reply/{time}" (a suffix when that id is taken); answers {node_id, sent: true}.
// The receipt must be one `ledger` minted for "send_reply", this startup and this payload
// (proposals::send_reply_payload); it is spent by the attempt. When `in_reply_to` names a
// stored mail node of the startup with a "<…>" Message-ID, the mail carries In-Reply-To and
// References. Errors, checked in this order: "recipient is empty", "startup_id is empty" (or
// the store's refusal of the id), "send_reply requires a human approval receipt id",
// "approval receipt {} is not valid for this action", the two account texts, the build and
// relay errors of smtp_send, "remember sent reply: {}" (the mail has left).
std::expected<nlohmann::json, std::string> send_reply(capture::GraphStore& store,
                                                      proposals::ReceiptLedger& ledger,
                                                      const ReplyRequest& request,
                                                      const std::function<std::string()>& now = {});

// The "change" node of a reply known to have left (found in the sent mail, or so the user
// says) whose sender never wrote it; answers its node id.
std::expected<std::string, std::string> remember_sent_reply(capture::GraphStore& store, const ReplyRequest& request,
                                                            const std::string& receipt, const std::string& sent_at);

// --- Sync -------------------------------------------------------------------------------------

// The graph node of an item. `created_at` defaults to now (whole seconds, Z).
nlohmann::json item_node(const std::string& startup_id, const std::string& source_label,
                         const SourceItem& item, std::optional<std::string> created_at = {});

// The development fixture, support_messages.json of the checkout's fixtures folder; empty when the
// build names no development checkout (PLORIN_SOURCE_CHECKOUT).
std::filesystem::path development_fixture();

// One named source into one startup, on demand; {added}. No rules, event or pre-warm.
std::expected<nlohmann::json, std::string> connector_sync(capture::GraphStore& store,
                                                          const std::string& startup_id,
                                                          const std::string& source);

// One connection record's items into the startup its `company` names; the count appended.
std::expected<std::uint64_t, std::string> sync_connection(const nlohmann::json& record,
                                                          capture::GraphStore& store);

// The clock that stamps `created_at` on the nodes of a pass; unset: the system clock.
using Now = std::function<std::string()>;

// Every connection, in file order; {added, scopes}. A failing connection is logged and skipped.
nlohmann::json sync_all(capture::GraphStore& store, const Now& now = {});

// sync_all, then "work:new" when something was added and the pre-warm of each scope.
nlohmann::json sync_now(app_state::AppHandle app, capture::GraphStore& store);

// One connection on demand, read as the auto-sync reads it (same source label, so the same
// node ids, and the mail rules): sync_connection of {kind, id, company}; when it appended
// nodes, "work:new" {added, scopes: [company]} and the pre-warm of `company`. Answers {added},
// or, as connector_sync does first, "startup_id is empty" / "source is empty" (blank after
// trimming), then that connection's own error (the credential, the fetcher's, "connection
// missing id/company", the not-supported text).
std::expected<nlohmann::json, std::string> sync_one(app_state::AppHandle app,
                                                    capture::GraphStore& store,
                                                    const std::string& kind, const std::string& id,
                                                    const std::string& company);

// Minutes between auto-syncs from the variable's text: 15 when absent, not a whole number
// ("+" allowed, blanks trimmed) or 0; at most a year.
std::uint64_t auto_sync_interval_mins(std::optional<std::string> value);

// {count, id} of each startup graph file, by count, largest first. Never fails.
nlohmann::json list_scopes();
nlohmann::json list_scopes_in(const std::filesystem::path& graph_dir);

// Called for each startup that received items, to prepare its CI diagnoses in the background;
// must return at once. Nothing happens until a hook is set.
using PrewarmHook = std::function<void(app_state::AppHandle, const std::string& startup_id)>;
void set_prewarm_hook(PrewarmHook hook);
void prewarm_ci_diagnoses(app_state::AppHandle app, const std::string& startup_id);

struct AutoSyncOptions {
  std::chrono::milliseconds first_delay{20000};
  std::optional<std::chrono::milliseconds> period;  // default: VESKEL_MAIL_SYNC_MINS
  Now now;
};

// Starts the timer: after `first_delay`, then every period, one pass on the blocking pool
// (never on the timer's worker; a tick while a pass runs is skipped). A pass over no
// connections does nothing; one that added nodes emits "work:new" and pre-warms each scope.
// `app` and its GraphStore must outlive the runtime's timers and pools.
void spawn_auto_sync(runtime::Runtime& runtime, app_state::AppHandle app,
                     AutoSyncOptions options = {});

}  // namespace connector
