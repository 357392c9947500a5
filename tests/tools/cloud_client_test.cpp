// The hosted database client against the stand-in (a real PostgreSQL behind the contract's REST
// and token layer on loopback), and against a counting loopback server where no request may
// arrive at all: sign-in, every data call read back from the database, refresh and expiry,
// refused names and values, where the session's tokens go, and the switched-off build.
#include "tools/cloud_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud_standin.hpp"
#include "sources/vault.hpp"
#include "support/command_table.hpp"
#include "support/keychain.hpp"
#include "support/net.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace cloud_client_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud_client::Client;
using cloud_client::SelectQuery;
using nlohmann::json;
using test_support::CloudStandin;

constexpr const char* kAlice = "alice@example.com";
constexpr const char* kAlicePassword = "correct horse battery";
constexpr const char* kBob = "bob@example.com";
constexpr const char* kBobPassword = "hunter2-but-longer";

// A keychain that counts every call it is asked, over the in-memory one.
class CountingKeychain final : public keychain::Keychain {
 public:
  std::expected<void, keychain::Failure> set(std::string_view s, std::string_view a, std::string_view v,
                                             std::chrono::milliseconds w) override {
    // Counted before the call is passed on, so a call that the inner keychain fails still shows in
    // the total. The tests that use this class expect a total of zero.
    ++calls;
    return inner.set(s, a, v, w);
  }
  std::expected<std::string, keychain::Failure> lookup(std::string_view s, std::optional<std::string_view> a,
                                                       std::chrono::milliseconds w) override {
    ++calls;
    return inner.lookup(s, a, w);
  }
  std::expected<void, keychain::Failure> remove(std::string_view s, std::string_view a,
                                                std::chrono::milliseconds w) override {
    ++calls;
    return inner.remove(s, a, w);
  }
  // Atomic so that a call arriving from another thread would still be counted correctly. The tests
  // read it directly through their own shared_ptr after handing the same object to
  // keychain::install.
  std::atomic<int> calls = 0;
  keychain::MemoryKeychain inner;
};


// Reads the keychain directly instead of asking a Client, so a test sees what was really stored
// and not what a client holds in memory. A failed lookup and a missing entry both come back as
// nullopt, so the two cannot be told apart here.
std::optional<std::string> stored_session(keychain::Keychain& kc) {
  auto v = kc.get(vault::kService, cloud_client::kSessionName);
  if (!v) return std::nullopt;
  return *v;
}

// ---- settings and names (no server) --------------------------------------------------------

TEST(CloudSettings, OwnersAreListedOnceInLowerCaseAndTheSwitchNeedsUrlAndKey) {
  // Both ',' and ';' separate entries, blanks around an entry are trimmed and empty entries are
  // dropped. The third address equals the first once lowered, so four separators leave two owners,
  // in order of first appearance.
  EXPECT_EQ(cloud_client::parse_owner_emails(" Founder@Example.COM; b@y.io ,, founder@example.com;"),
            (std::vector<std::string>{"founder@example.com", "b@y.io"}));
  EXPECT_TRUE(cloud_client::parse_owner_emails("  ").empty());

  // Every text argument carries something to clean up: blanks around the URL and the key, a
  // capital in the owner's address, one trailing slash on the first URL and two on the web
  // address.
  const auto s = cloud_client::make_settings(true, " https://db.example.com/ ", " k ", "A@x.io",
                                             "https://web.example.com//");
  EXPECT_EQ(s.url, "https://db.example.com");
  EXPECT_EQ(s.key, "k");
  EXPECT_EQ(s.web_app_url, "https://web.example.com");
  // The whole object is compared, so an extra field would fail the test. The database URL and the
  // key are therefore shown not to be part of this reply.
  EXPECT_EQ(cloud_client::config_json(s),
            (json{{"enabled", true}, {"ownerEmails", {"a@x.io"}}, {"webAppUrl", "https://web.example.com"}}));

  // The rows start from a working combination and spoil one input at a time: the switch, the URL,
  // the key, and finally the scheme. Only the row with all four in order may be enabled.
  struct Case {
    bool sync;
    const char* url;
    const char* key;
    bool enabled;
  } cases[] = {
      {false, "https://db.example.com", "k", false},  // the switch alone decides "off"
      {true, "", "k", false},
      {true, "https://db.example.com", "", false},
      {true, "https://db.example.com", "k", true},
      {true, "http://db.example.com", "k", false},  // refused URL: no client either
  };
  for (const auto& c : cases) {
    const auto settings = cloud_client::make_settings(c.sync, c.url, c.key, "", "");
    // The client and the "enabled" flag are checked against the same expectation, because a flag
    // that says true while make_client gives nullptr would announce a feature whose calls all
    // fail.
    EXPECT_EQ(cloud_client::make_client(settings) != nullptr, c.enabled) << c.url;
    EXPECT_EQ(cloud_client::config_json(settings)["enabled"], c.enabled) << c.url;
  }
}

TEST(CloudSettings, OnlyHttpsOrPlainHttpToLoopback) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"https://db.example.com", nullptr},
      {"https://db.example.com:8443/base", nullptr},
      {"http://127.0.0.1:5432", nullptr},
      {"http://127.10.0.1", nullptr},
      {"http://localhost:1", nullptr},
      {"http://[::1]:8080", nullptr},
      {"http://db.example.com", "cloud: only https (or http to a loopback address) is allowed: http://db.example.com"},
      {"http://10.0.0.1", "cloud: only https (or http to a loopback address) is allowed: http://10.0.0.1"},
      {"ftp://127.0.0.1", "cloud: only https (or http to a loopback address) is allowed: ftp://127.0.0.1"},
      {"https://user:pw@db.example.com", "cloud: credentials in the URL are not allowed"},
      {"https://db.example.com/?x=1", "cloud: the URL may not carry a query or fragment: https://db.example.com/?x=1"},
      {"", "cloud: not a URL: "},
  };
  for (const auto& c : cases) {
    const auto r = cloud_client::check_base_url(c.url);
    // The error may be read only when the result holds no value, so both branches test r before
    // touching it. An accepted URL that should have been refused shows up as the text "accepted"
    // in the comparison.
    if (!c.error) EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error());
    else EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.url;
  }
}

// Every refusal is decided before the session is even looked at: nothing reaches the server.
TEST(CloudNames, RefusedNamesAndValuesSendNothing) {
  test_support::TempHome home;
  auto kc = std::make_shared<CountingKeychain>();
  keychain::install(kc);
  test_support::StandInServer server;  // answers 404 to all, and records it
  // The settings are complete and valid, so a refusal below can only come from the names and
  // values of the call and not from a client that is not configured.
  Client client(cloud_client::make_settings(true, server.url(), "k", "", ""));
  const json row = json::array({{{"id", "r1"}}});
  struct Case {
    std::string label;
    // The calls are kept as functions and run in the loop after the table is built. Each takes
    // .error() without looking for a value first, so a new row here must be a call that is
    // refused.
    std::function<std::string()> call;
    std::string error;
  } cases[] = {
      {"table with a query", [&] { return client.select({"records?id=eq.x", json::object()}).error(); },
       "cloud: not allowed: table records?id=eq.x"},
      {"table with a path", [&] { return client.select({"records/../services", json::object()}).error(); },
       "cloud: not allowed: table records/../services"},
      {"table outside the list", [&] { return client.select({"entities", json::object()}).error(); },
       "cloud: not allowed: table entities"},
      {"table in upper case", [&] { return client.insert("Records", row).error(); },
       "cloud: not allowed: table Records"},
      {"column with =", [&] { return client.select({"records", {{"a=b", "x"}}}).error(); },
       "cloud: not allowed: column a=b"},
      {"column with &", [&] { return client.remove("records", {{"service_id&id", "x"}}).error(); },
       "cloud: not allowed: column service_id&id"},
      {"column that is a query word", [&] { return client.select({"records", {{"order", "x"}}}).error(); },
       "cloud: not allowed: column order"},
      {"column starting with a digit", [&] { return client.select({"records", {{"1id", "x"}}}).error(); },
       "cloud: not allowed: column 1id"},
      {"value that is an object", [&] { return client.select({"records", {{"id", {{"a", 1}}}}}).error(); },
       "cloud: not allowed: value of id"},
      {"value that is null", [&] { return client.remove("records", {{"id", nullptr}}).error(); },
       "cloud: not allowed: value of id"},
      {"order with another direction",
       [&] { return client.select({"records", json::object(), "ts.up", std::nullopt}).error(); },
       "cloud: not allowed: order ts.up"},
      {"order with a second clause",
       [&] { return client.select({"records", json::object(), "ts.asc;drop", std::nullopt}).error(); },
       "cloud: not allowed: order ts.asc;drop"},
      {"function outside the list", [&] { return client.rpc("drop_everything", json::object()).error(); },
       "cloud: not allowed: function drop_everything"},
      {"function argument name", [&] { return client.rpc("create_service", {{"p-id", 1}}).error(); },
       "cloud: not allowed: column p-id"},
      {"conflict columns with a gap", [&] { return client.upsert("records", row, "id,", false).error(); },
       "cloud: not allowed: onConflict id,"},
      {"rows that are not a list", [&] { return client.upsert("records", {{"id", "r1"}}, "id", false).error(); },
       "cloud: not allowed: rows (a list of objects)"},
      {"a row key", [&] { return client.insert("records", json::array({{{"id;", 1}}})).error(); },
       "cloud: not allowed: column id;"},
      {"delete without a filter", [&] { return client.remove("needs_you", json::object()).error(); },
       "cloud: not allowed: delete without a filter"},
      {"update without a filter",
       [&] { return client.update("services", json::object(), {{"name", "x"}}).error(); },
       "cloud: not allowed: update without a filter"},
      {"update column", [&] { return client.update("services", {{"id", "s"}}, {{"Name", "x"}}).error(); },
       "cloud: not allowed: column Name"},
  };
  // The exact text is compared because it names which part was refused. For example, {"a=b": "x"}
  // must be reported as column a=b and not as a problem with the table, which is on the list.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.error) << c.label;
  // Checked apart from the error texts: the server records whatever arrives, so a request that was
  // sent and then ignored would still be caught here.
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(kc->calls, 0) << "a refused call does not read the session either";
  // The installed keychain is shared by the whole process, so it is taken out again before the
  // next test. The fixture below does the same in TearDown.
  keychain::install(nullptr);
}

// ---- the switched-off build ----------------------------------------------------------------

TEST(CloudNotEnabled, EveryCallAnswersNotConfiguredWithoutNetworkOrKeychain) {
  test_support::TempHome home;
  auto kc = std::make_shared<CountingKeychain>();
  keychain::install(kc);
  test_support::StandInServer server;  // answers 404 to all, and records it
  // URL and key are set; only the switch is off.
  const auto settings = cloud_client::make_settings(false, server.url(), "k", "Owner@Example.com", "https://web");
  // An assertion that stops the test, since the rest is about commands that run with no client
  // behind them.
  ASSERT_EQ(cloud_client::make_client(settings), nullptr);
  // The settings are installed even though there is no client: cloud_config answers from them, and
  // the next check expects the owners and the web address while "enabled" is false.
  cloud_client::install_settings(settings);
  test_support::Commands commands;  // no client registered, as the setup hook leaves it
  EXPECT_EQ(*commands.call("cloud_config", json::object()),
            (json{{"enabled", false}, {"ownerEmails", {"owner@example.com"}}, {"webAppUrl", "https://web"}}));
  // The arguments are complete and use permitted names, so the one reason left for an error is the
  // absent client. With a bad table name the test could pass on the wrong refusal.
  const std::pair<const char*, json> calls[] = {
      {"cloud_session", json::object()},
      {"cloud_sign_in", {{"email", kAlice}, {"password", kAlicePassword}}},
      {"cloud_sign_out", json::object()},
      {"cloud_select", {{"table", "records"}, {"eq", {{"service_id", "s"}}}}},
      {"cloud_upsert", {{"table", "records"}, {"rows", json::array({{{"id", "r"}}})}, {"onConflict", "id"}}},
      {"cloud_insert", {{"table", "needs_you"}, {"rows", json::array({{{"service_id", "s"}}})}}},
      {"cloud_update", {{"table", "services"}, {"eq", {{"id", "s"}}}, {"values", {{"name", "n"}}}}},
      {"cloud_delete", {{"table", "needs_you"}, {"eq", {{"service_id", "s"}}}}},
      {"cloud_rpc", {{"name", "create_workspace"}, {"args", json::object()}}},
  };
  // One fixed text for all nine commands lets a caller recognise the switched-off state without
  // knowing which command it sent.
  for (const auto& [name, args] : calls) {
    const auto r = commands.call(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "cloud: not configured") << name;
  }
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(kc->calls, 0);
  // Puts empty settings back, because the installed ones are shared by the process and would
  // otherwise still be in force for later tests.
  cloud_client::install_settings({});
  keychain::install(nullptr);
}

// ---- against the stand-in ------------------------------------------------------------------

class CloudClientTest : public ::testing::Test {
 protected:
  // The members are already constructed when SetUp runs, so kc exists here. Installing it before a
  // test body makes its first client means that client works on this test's keychain.
  void SetUp() override { keychain::install(kc); }
  void TearDown() override { keychain::install(nullptr); }

  std::unique_ptr<Client> client(cloud_client::Options options = {}) {
    return std::make_unique<Client>(cloud_client::make_settings(true, cloud.url(), cloud.key(), "", ""),
                                    std::move(options));
  }
  // The requests the stand-in saw, as "METHOD path?query" lines.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) {
      std::string q = r["query"].get<std::string>();
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() +
                    (q.empty() ? "" : "?" + q) + " " + std::to_string(r["status"].get<int>()));
    }
    return out;
  }
  // Gives a test a service to hang its rows on. The client must already be signed in. EXPECT is
  // used because ASSERT contains a plain return and does not compile in a function that returns a
  // value; on failure the id is an empty string and the test is marked failed but goes on.
  std::string service_of(Client& c) {
    auto made = c.rpc("create_workspace", {{"p_entity_name", "Me"}, {"p_service_name", "Acme"}, {"p_emoji", "🏠"}});
    EXPECT_TRUE(made) << made.error();
    return made ? (*made)["id"].get<std::string>() : "";
  }

  test_support::TempHome home;
  std::shared_ptr<keychain::MemoryKeychain> kc = std::make_shared<keychain::MemoryKeychain>();
  CloudStandin cloud{{{kAlice, kAlicePassword, "user-alice"}, {kBob, kBobPassword, "user-bob"}}};
};

TEST_F(CloudClientTest, SignInKeepsTheSessionInTheVaultAndSignOutForgetsIt) {
  auto c = client();
  // Being signed out is a successful answer with an empty optional inside, not an error. A data
  // call in the same state does fail, as the next line shows.
  EXPECT_EQ(c->session().value(), std::nullopt);
  EXPECT_EQ(c->select({"records", json::object()}).error(), "cloud: not signed in");

  const auto wrong = c->sign_in(kAlice, "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "cloud: Invalid login credentials");
  // A refused sign-in must leave no trace in either place: nothing stored, and nothing held by the
  // client that just tried.
  EXPECT_EQ(stored_session(*kc), std::nullopt);
  EXPECT_EQ(c->session().value(), std::nullopt);

  const auto user = c->sign_in("Alice@Example.com", kAlicePassword);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id, "user-alice");
  EXPECT_EQ(user->email, kAlice);
  const auto stored = stored_session(*kc);
  ASSERT_TRUE(stored);
  const auto tokens = cloud.tokens(kAlice);
  // The two are the access token and the refresh token. The count is fixed first because the loop
  // over an empty list would pass without checking anything.
  ASSERT_EQ(tokens.size(), 2u);
  for (const auto& t : tokens) EXPECT_NE(stored->find(t), std::string::npos) << "tokens kept in the vault";
  EXPECT_EQ(stored->find(kAlicePassword), std::string::npos) << "the password is never stored";
  // Storing the session must also enter its name in the vault's manifest, and exactly once.
  EXPECT_EQ(vault::load_manifest().count(std::string(cloud_client::kSessionName)), 1u);

  // A second client (the next run of the program) finds the session in the vault.
  auto next = client();
  const auto again = next->session();
  // Two layers are opened: the outer result says whether the question could be answered, the inner
  // optional whether somebody is signed in. Both must hold before the id is read.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, "user-alice");

  next->sign_out();
  EXPECT_EQ(stored_session(*kc), std::nullopt);
  EXPECT_EQ(next->session().value(), std::nullopt);
  EXPECT_TRUE(cloud.tokens(kAlice).empty()) << "the server ended the session";

  // Every request carried the key; the token requests the key as bearer, the rest the token.
  const auto requests = cloud.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_TRUE(r["apikey"].get<bool>()) << r.dump();
    // A token request is made to obtain an access token, so it has none of its own to show and
    // uses the key in that place. All other requests here, the logout included, must carry the
    // access token.
    const bool token_request = r["path"] == "/auth/v1/token";
    EXPECT_EQ(r["bearer"], token_request ? "key" : "access") << r.dump();
  }
  // Logout must be the last request: asking for the session after signing out is answered without
  // the server.
  EXPECT_EQ(requests.back()["path"], "/auth/v1/logout");
}

TEST_F(CloudClientTest, EveryDataCallReachesPostgresAndReadsBack) {
  auto c = client();
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));

  // Functions: a workspace (one row), then a service under its entity (a list of rows).
  auto ws = c->rpc("create_workspace", {{"p_entity_name", "Me"}, {"p_service_name", "Acme"}, {"p_emoji", "🏠"}});
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE(ws->is_object()) << ws->dump();
  const std::string sid = (*ws)["id"], eid = (*ws)["entity_id"];
  auto second = c->rpc("create_service", {{"p_entity_id", eid}, {"p_name", "Beta"}, {"p_emoji", "🅱"}});
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->is_array() && second->size() == 1) << second->dump();
  EXPECT_EQ((*second)[0]["entity_id"], eid);
  // This query goes to the database without passing through the client, so it shows what was
  // really written. It also confirms the owner: neither call above sent a user_id, yet both rows
  // carry Alice's.
  EXPECT_EQ(cloud.rows("SELECT name, user_id FROM services ORDER BY name"),
            json::parse(R"([{"name":"Acme","user_id":"user-alice"},{"name":"Beta","user_id":"user-alice"}])"));

  // Records: upserted on id; ignore-duplicates leaves existing rows, merge replaces them.
  const json records = json::array({{{"id", "acme/a"}, {"service_id", sid}, {"kind", "decision"}, {"title", "one"},
                                     {"domain", "build"}, {"ts", 1000}},
                                    {{"id", "acme/b"}, {"service_id", sid}, {"kind", "note"}, {"title", "two"},
                                     {"domain", "sell"}, {"ts", 2000}}});
  ASSERT_TRUE(c->upsert("records", records, "id", true));
  json changed = records;
  // Only the title of the first row differs. Sent with true as the last argument it must stay
  // "one"; the same rows sent with false must turn it into "one, changed". The second row stays as
  // it was both times.
  changed[0]["title"] = "one, changed";
  ASSERT_TRUE(c->upsert("records", changed, "id", true));
  EXPECT_EQ(cloud.rows("SELECT title FROM records ORDER BY id"), json::parse(R"([{"title":"one"},{"title":"two"}])"));
  ASSERT_TRUE(c->upsert("records", changed, "id", false));
  EXPECT_EQ(cloud.rows("SELECT title FROM records ORDER BY id"),
            json::parse(R"([{"title":"one, changed"},{"title":"two"}])"));

  // Reads: filters, order and limit.
  auto newest = c->select({"records", {{"service_id", sid}}, "ts.desc", 1});
  ASSERT_TRUE(newest) << newest.error();
  ASSERT_EQ(newest->size(), 1u);
  // The two records have ts 1000 and 2000. Descending order with a limit of 1 must leave acme/b;
  // if the limit were applied before the order, or the order dropped, acme/a could come back
  // instead.
  EXPECT_EQ((*newest)[0]["id"], "acme/b");
  auto by_kind = c->select({"records", {{"service_id", sid}, {"kind", "decision"}}});
  ASSERT_TRUE(by_kind);
  ASSERT_EQ(by_kind->size(), 1u);
  EXPECT_EQ((*by_kind)[0]["ts"], 1000);

  // needs_you: the service's rows replaced by the current queue.
  ASSERT_TRUE(c->insert("needs_you", json::array({{{"service_id", sid}, {"pane_label", "p1"}, {"reason", "blocked"},
                                                   {"waiting_since_ms", 5}}})));
  // The delete has to come before the next insert, which adds rows and replaces none. Without it
  // both p1 and p2 would be in the table and the check below would find two rows.
  ASSERT_TRUE(c->remove("needs_you", {{"service_id", sid}}));
  ASSERT_TRUE(c->insert("needs_you", json::array({{{"service_id", sid}, {"pane_label", "p2"}, {"reason", "question"},
                                                   {"waiting_since_ms", 7}}})));
  EXPECT_EQ(cloud.rows("SELECT pane_label, waiting_since_ms FROM needs_you"),
            json::parse(R"([{"pane_label":"p2","waiting_since_ms":7}])"));

  // Workbench tasks with their JSON columns, checklist checks and custom agents, on their keys.
  const json task = {{"id", "t1"},          {"service_id", sid},          {"zone", "build"},
                     {"title", "Fix"},      {"goal", "g"},                {"agent", "claude"},
                     {"branch", "b"},       {"worktree_path", "/w"},      {"status", "todo"},
                     {"risk_files", {"a.c"}}, {"tests", json::array()},   {"last_note", ""},
                     {"created_at", 1},     {"updated_at", 2}};
  ASSERT_TRUE(c->upsert("workbench_tasks", json::array({task}), "id", false));
  json task2 = task;
  // The whole task is sent again under the same id with two fields changed. One row must remain,
  // with updated_at 3 in place of 2 and risk_files still a list and not a text.
  task2["status"] = "done";
  task2["updated_at"] = 3;
  ASSERT_TRUE(c->upsert("workbench_tasks", json::array({task2}), "id", false));
  EXPECT_EQ(cloud.rows("SELECT status, risk_files, updated_at FROM workbench_tasks"),
            json::parse(R"([{"status":"done","risk_files":["a.c"],"updated_at":3}])"));
  // The two columns together form the key. Round 0 writes checked true at 10, round 1 writes false
  // at 11 on the same pair, so one row with false and 11 must be left.
  for (int round = 0; round < 2; ++round)
    ASSERT_TRUE(c->upsert("checklist_checks",
                          json::array({{{"service_id", sid}, {"item_id", "earn-payment"}, {"checked", round == 0},
                                        {"updated_at", 10 + round}}}),
                          "service_id,item_id", false));
  auto checks = c->select({"checklist_checks", {{"service_id", sid}}});
  ASSERT_TRUE(checks);
  EXPECT_EQ(*checks, json::parse(R"([{"checked":false,"item_id":"earn-payment","service_id":")" + sid +
                                 R"(","updated_at":11}])"));
  ASSERT_TRUE(c->upsert("custom_agents", json::array({{{"service_id", sid}, {"key", "k"}, {"name", "N"}, {"brief", "B"}}}),
                        "service_id,key", false));
  EXPECT_EQ(cloud.rows("SELECT count(*)::int AS n FROM custom_agents")[0]["n"], 1);

  // widget_kv and cockpit_endpoints: user_id is the signed-in user's, filled in by the server.
  ASSERT_TRUE(c->upsert("widget_kv", json::array({{{"service_id", sid}, {"key", "veskel.widget.acme"}, {"value", "{}"},
                                                   {"updated_at", 5}}}),
                        "service_id,user_id,key", false));
  // The conflict columns name user_id although the row sent has none, so the database has to fill
  // it in before it looks for an existing row.
  EXPECT_EQ(cloud.rows("SELECT user_id FROM widget_kv"), json::parse(R"([{"user_id":"user-alice"}])"));
  ASSERT_TRUE(c->upsert("cockpit_endpoints",
                        json::array({{{"remote_url", "http://100.64.0.1:7682"}, {"local_url", "http://127.0.0.1:7682"},
                                      {"updated_at", 9}}}),
                        "user_id", false));
  EXPECT_EQ(cloud.rows("SELECT user_id, remote_url FROM cockpit_endpoints"),
            json::parse(R"([{"user_id":"user-alice","remote_url":"http://100.64.0.1:7682"}])"));
  ASSERT_TRUE(c->remove("cockpit_endpoints", {{"user_id", "user-alice"}}));
  EXPECT_EQ(cloud.rows("SELECT count(*)::int AS n FROM cockpit_endpoints")[0]["n"], 0);

  // The service's local startup id, set by an update that answers the changed row.
  auto updated = c->update("services", {{"id", sid}}, {{"local_startup_id", "acme"}});
  ASSERT_TRUE(updated) << updated.error();
  ASSERT_EQ(updated->size(), 1u);
  EXPECT_EQ((*updated)[0]["local_startup_id"], "acme");

  // The remote worker's claim: a conditional update that only one caller wins.
  cloud.exec("INSERT INTO remote_tasks (id, user_id, service_id, prompt) VALUES ('task-1', 'user-alice', %s, 'Fix it')",
             json::array({sid}));
  // The filter on status makes this a claim. The first call finds the task queued and sets it to
  // running; the second filters on queued again, matches nothing and gets an empty list. That is a
  // success, so a worker must look at the number of rows and not just for an error.
  auto claim = [&] {
    return c->update("remote_tasks", {{"id", "task-1"}, {"status", "queued"}},
                     {{"status", "running"}, {"claimed_at", 1234}});
  };
  auto first = claim();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 1u);
  auto late = claim();
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->size(), 0u) << "already claimed";
  // The result is a nested object and goes into a JSON column, which the query below opens with
  // ->>. This update does not name claimed_at, so the 1234 from the claim must survive it.
  auto done = c->update("remote_tasks", {{"id", "task-1"}},
                        {{"status", "done"}, {"result", {{"branch", "plorin/remote-task-1"}, {"pushed", false}}}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(cloud.rows("SELECT status, claimed_at, result->>'branch' AS branch FROM remote_tasks"),
            json::parse(R"([{"status":"done","claimed_at":1234,"branch":"plorin/remote-task-1"}])"));

  // The wire: upserts asked for merge or ignore, the update for the changed rows.
  bool saw_ignore = false, saw_merge = false;
  for (const auto& r : cloud.requests()) {
    const std::string prefer = r["prefer"].is_string() ? r["prefer"].get<std::string>() : "";
    // Inserts and function calls are POST requests too; the on_conflict parameter is what marks an
    // upsert. The flags are gathered over all requests, since this test sends both kinds.
    if (r["method"] == "POST" && r["query"].get<std::string>().starts_with("on_conflict=")) {
      saw_ignore |= prefer == "resolution=ignore-duplicates,return=minimal";
      saw_merge |= prefer == "resolution=merge-duplicates,return=minimal";
    }
    if (r["method"] == "PATCH") {
      EXPECT_EQ(prefer, "return=representation");
    }
  }
  EXPECT_TRUE(saw_ignore && saw_merge);
}

TEST_F(CloudClientTest, AValueWithAmpersandOrEqualsStaysOneValue) {
  auto c = client();
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));
  const std::string sid = service_of(*c);
  // The value holds the characters that have a meaning in a query string: '&', '=', a blank, '%'
  // and '+'. The part after '&' is itself shaped like a filter.
  const std::string tricky = "a&service_id=eq.x=b %2 +c";
  ASSERT_TRUE(c->upsert("records",
                        json::array({{{"id", "r1"}, {"service_id", sid}, {"title", tricky}},
                                     {{"id", "r2"}, {"service_id", sid}, {"title", "a"}}}),
                        "id", false));
  // Drops the sign-in and the writes from the record, so that the list compared below holds the
  // one read.
  cloud.clear_requests();
  auto rows = c->select({"records", {{"title", tricky}}});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["id"], "r1");
  EXPECT_EQ((*rows)[0]["title"], tricky);
  // '&' becomes %26, '=' becomes %3D, a blank %20 and '+' %2B. The '%' itself becomes %25, so "%2"
  // is sent as "%252" and is not mistaken for the start of an escape. The leading "eq." is the
  // operator and is not part of the value.
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /rest/v1/records?title=eq.a%26service_id%3Deq.x%3Db%20%252%20%2Bc 200"}));
  // Row r2 has the title "a". If the text were split at '&', both halves would ask for that title
  // and r2 would come back, so an empty list is the proof that it stayed whole.
  auto none = c->select({"records", {{"title", "a&title=eq.a"}}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "the value did not become a second filter";
}

TEST_F(CloudClientTest, RowsAreLimitedToTheirUser) {
  auto c = client();
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));
  auto ws = c->rpc("create_workspace", {{"p_entity_name", "Me"}, {"p_service_name", "Acme"}, {"p_emoji", "🏠"}});
  ASSERT_TRUE(ws);
  const std::string sid = (*ws)["id"], eid = (*ws)["entity_id"];
  ASSERT_TRUE(c->upsert("records", json::array({{{"id", "acme/a"}, {"service_id", sid}, {"title", "secret plan"}}}),
                        "id", false));
  c->sign_out();

  // The same client object changes user, so this also shows that nothing of Alice's session is
  // used for Bob's calls.
  ASSERT_TRUE(c->sign_in(kBob, kBobPassword));
  EXPECT_EQ(c->select({"records", json::object()}).value(), json::array());
  EXPECT_EQ(c->select({"services", {{"id", sid}}}).value(), json::array());
  // Rows of another user look absent instead of forbidden: reads and updates succeed with an empty
  // list, and the delete succeeds as well. A caller cannot take success to mean that a row was
  // changed.
  EXPECT_EQ(c->update("services", {{"id", sid}}, {{"name", "mine now"}}).value(), json::array());
  EXPECT_TRUE(c->remove("records", {{"service_id", sid}}));
  // Writing a new row is different from filtering old ones: there is a row to refuse, so the
  // database answers with an error. Only the start of the message is compared, because the text
  // after it is not fixed here.
  const auto foreign = c->upsert("records", json::array({{{"id", "acme/b"}, {"service_id", sid}, {"title", "x"}}}),
                                 "id", false);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("cloud: 403 new row violates row-level security policy")) << foreign.error();
  const auto under = c->rpc("create_service", {{"p_entity_id", eid}, {"p_name", "x"}, {"p_emoji", "x"}});
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error(), "cloud: 404 entity " + eid + " not found");
  // The update and the delete above reported success, so only the database itself can show that
  // Alice's service kept its name and her record is still there.
  EXPECT_EQ(cloud.rows("SELECT name FROM services"), json::parse(R"([{"name":"Acme"}])"));
  EXPECT_EQ(cloud.rows("SELECT title FROM records"), json::parse(R"([{"title":"secret plan"}])"));
}

TEST_F(CloudClientTest, RefreshesAnExpiringSessionOnceAcrossConcurrentCalls) {
  // A clock the test moves: the session is fresh, then within the refresh margin.
  std::atomic<std::int64_t> now{1'000'000};
  cloud_client::Options options;
  // Captures the clock by reference and is called from eight threads at once, which is why now is
  // atomic. It is declared before the client and so outlives it.
  options.now_ms = [&] { return now.load(); };
  auto c = client(options);
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));
  const std::string sid = service_of(*c);
  const auto before = stored_session(*kc);
  cloud.clear_requests();

  now += 3600'000 - 30'000;  // 30 s left: under the margin
  // Sign-in happened at 1,000,000 ms with an hour to live, so expiry is at 4,600,000 and the clock
  // now stands at 4,570,000. All eight calls can find the token due for renewal. A refresh token
  // works once, so calls that each tried their own would spoil it for the others.
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto r = c->select({"services", {{"id", sid}}});
      if (r && r->size() == 1) ++ok;
      else ADD_FAILURE() << (r ? r->dump() : r.error());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  int refreshes = 0;
  // A bool is added to the count, one for each matching line. The status is part of the text, so
  // only refreshes that succeeded are counted.
  for (const auto& line : seen()) refreshes += line.starts_with("POST /auth/v1/token?grant_type=refresh_token 200");
  EXPECT_EQ(refreshes, 1) << "one single-use refresh token spent once";
  const auto after = stored_session(*kc);
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before) << "the new tokens are stored";
  // The one refresh token still live is the stored one (the old access token lives on until it
  // expires, as the hosted database's do).
  const auto live = cloud.control("GET", std::string("tokens?email=") + kAlice)["refresh"];
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(after->find(live[0].get<std::string>()), std::string::npos);

  // cloud_session refreshes the same way.
  now += 3600'000;
  // The renewed tokens run until 8,170,000 ms, which is exactly where the clock now stands. The
  // record is cleared so that the one refresh made by session() stands alone in it.
  cloud.clear_requests();
  auto user = c->session();
  ASSERT_TRUE(user && *user);
  EXPECT_EQ(seen(), (std::vector<std::string>{"POST /auth/v1/token?grant_type=refresh_token 200"}));
}

TEST_F(CloudClientTest, A401RefreshesOnceAndSendsTheCallAgain) {
  auto c = client();
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));
  const std::string sid = service_of(*c);
  // The server forgets the access token (as when it expires early); the refresh token stands.
  cloud.control("POST", "revoke", {{"email", kAlice}, {"refresh", false}, {"access", true}});
  cloud.clear_requests();
  // By the client's own clock this token has almost an hour left, so it is sent as it is. Only the
  // 401 can tell the client to refresh, and the caller must see the rows and nothing of the
  // detour.
  auto rows = c->select({"services", {{"id", sid}}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /rest/v1/services?id=eq." + sid + " 401",
                                              "POST /auth/v1/token?grant_type=refresh_token 200",
                                              "GET /rest/v1/services?id=eq." + sid + " 200"}));
}

TEST_F(CloudClientTest, ARefusedRefreshEndsTheSession) {
  // Tokens that live 30 s: every use is within the margin and refreshes first.
  cloud.control("POST", "expires", {{"seconds", 30}});
  // The lifetime is set before signing in because it has to apply to the tokens that the sign-in
  // hands out.
  auto c = client();
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));
  // Shows first that a refresh works with these short-lived tokens, so the failure below comes
  // from the revocation and not from the 30 seconds.
  ASSERT_TRUE(c->session().value());
  cloud.control("POST", "revoke", {{"email", kAlice}});
  const auto expired = c->session();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "cloud: session expired");
  EXPECT_EQ(stored_session(*kc), std::nullopt) << "the stored session is cleared";
  // The expiry is reported once, by the call that discovered it. After that the client is simply
  // signed out, and the same question gets a successful, empty answer.
  EXPECT_EQ(c->session().value(), std::nullopt);
  EXPECT_EQ(c->select({"records", json::object()}).error(), "cloud: not signed in");

  // A data call whose token is refused and whose refresh is refused too.
  cloud.control("POST", "expires", {{"seconds", 3600}});
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));
  // The access token has to be revoked as well. With an hour to live the client would not refresh
  // beforehand, so the data call must first meet a 401 to reach the refused refresh.
  cloud.control("POST", "revoke", {{"email", kAlice}, {"access", true}});
  EXPECT_EQ(c->select({"records", json::object()}).error(), "cloud: session expired");
  EXPECT_EQ(stored_session(*kc), std::nullopt);
}

TEST_F(CloudClientTest, ServerErrorsCarryStatusAndMessage) {
  auto c = client();
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));
  const std::string sid = service_of(*c);
  const json row = json::array({{{"id", "r1"}, {"service_id", sid}}});
  cloud.control("POST", "fail", {{"table", "records"}, {"status", 503}, {"times", 1}});
  // Only one failure is queued, so a client that quietly tried again would succeed here. The error
  // must reach the caller after a single attempt.
  EXPECT_EQ(c->upsert("records", row, "id", false).error(), "cloud: 503 injected failure 503");
  EXPECT_TRUE(c->upsert("records", row, "id", false)) << "only the next one failed";
  // Without "times" the failure stays in force until it is released, which is why both calls in
  // the loop must fail.
  cloud.control("POST", "fail", {{"table", "records"}, {"status", 500}});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(c->upsert("records", row, "id", false).error(), "cloud: 500 injected failure 500");
  cloud.control("POST", "release", {{"table", "records"}});
  EXPECT_TRUE(c->upsert("records", row, "id", false));
  // A plain insert of an existing id: the database's own message.
  EXPECT_EQ(c->insert("records", row).error(),
            "cloud: 409 duplicate key value violates unique constraint \"records_pkey\"");
  // A column the table lacks.
  EXPECT_EQ(c->select({"records", {{"colour", "red"}}}).error(), "cloud: 400 column records.colour does not exist");
}

TEST_F(CloudClientTest, TokensStayOutOfRepliesAndErrors) {
  auto c = client();
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));
  const std::string sid = service_of(*c);
  std::vector<std::string> texts;
  // The two value() calls open the result and then the optional user. This is the form in which
  // the session is turned into a reply.
  texts.push_back(cloud_client::user_json(c->session().value().value()).dump());
  texts.push_back(c->select({"services", json::object()}).value().dump());
  texts.push_back(c->insert("records", json::array({{{"id", "x"}}})).error());  // 400: no service_id
  texts.push_back(c->rpc("create_service", {{"p_entity_id", "nope"}}).error());
  const auto tokens = cloud.tokens(kAlice);
  // The tokens are asked for after the calls, and the count is checked so that the search below
  // cannot pass for want of anything to look for.
  ASSERT_EQ(tokens.size(), 2u);
  for (const auto& text : texts)
    for (const auto& t : tokens) EXPECT_EQ(text.find(t), std::string::npos) << text;
}

TEST_F(CloudClientTest, WithoutASecretServiceTheSessionLivesInMemoryOnly) {
  // Takes the place of the keychain that SetUp installed, and must do so before the client signs
  // in. TearDown clears whichever one is installed.
  keychain::install(std::make_shared<keychain::Unavailable>("no bus"));
  auto c = client();
  ASSERT_TRUE(c->sign_in(kAlice, kAlicePassword));
  const std::string sid = service_of(*c);
  EXPECT_EQ(c->select({"services", json::object()}).value().size(), 1u);
  const auto tokens = cloud.tokens(kAlice);
  // Proves that the session is real and has two tokens; an empty list would make the search
  // through the files meaningless.
  ASSERT_EQ(tokens.size(), 2u);
  // Nowhere on disk: not in a file of the home folder (the application folder, the manifest).
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file()) continue;
    const std::string content = test_support::read_file(e.path());
    for (const auto& t : tokens) EXPECT_EQ(content.find(t), std::string::npos) << e.path();
  }
  // The next run starts signed out.
  EXPECT_EQ(client()->session().value(), std::nullopt);
}

// ---- without the stand-in: stored sessions and transport failures ---------------------------

TEST(CloudStoredSession, AnotherServersSessionIsNeverSentAndAnUnreachableServerKeepsIt) {
  test_support::TempHome home;
  auto kc = std::make_shared<keychain::MemoryKeychain>();
  keychain::install(kc);
  test_support::StandInServer server;  // answers 404 to all, and records it
  // Builds a stored session by hand in the form the client reads back. An expiry of 0 lies far in
  // the past, so a client that accepts the session has to try a refresh before using it.
  const auto session_for = [](const std::string& url, std::int64_t expires_at) {
    return json{{"url", url}, {"access_token", "stored-access-token-1"}, {"refresh_token", "stored-refresh-token-1"},
                {"expires_at_ms", expires_at}, {"user", {{"id", "u1"}, {"email", "a@x.io"}}}}
        .dump();
  };
  // Signed in against another server: ignored, and nothing is sent here.
  ASSERT_TRUE(vault::vault_set(cloud_client::kSessionName, session_for("http://127.0.0.1:9", 0)));
  // The stored session names another URL than this client's settings. It counts as signed out, and
  // since the session has expired, the empty record at the server also shows that no refresh was
  // tried with its token.
  Client here(cloud_client::make_settings(true, server.url(), "k", "", ""));
  EXPECT_EQ(here.session().value(), std::nullopt);
  EXPECT_EQ(here.select({"records", json::object()}).error(), "cloud: not signed in");
  EXPECT_EQ(server.requests().size(), 0u);

  // An expired session at a server that does not answer: kept, and the call says why it failed.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port());
  // Overwrites the first session under the same name. This time its URL is the one the client
  // below is set up with, so the session is accepted and the closed port is what stands in the
  // way.
  ASSERT_TRUE(vault::vault_set(cloud_client::kSessionName, session_for(closed, 0)));
  cloud_client::Options quick;
  // Bounds how long the test can take if the connection hangs instead of being refused at once.
  quick.connect_timeout = 2000ms;
  quick.total_timeout = 5000ms;
  Client away(cloud_client::make_settings(true, closed, "k", "", ""), quick);
  const auto user = away.session();
  // The refresh cannot get through, yet the stored user is still given. The server has not refused
  // anything, so being offline must not look like being signed out.
  ASSERT_TRUE(user && *user) << (user ? "signed out" : user.error());
  EXPECT_EQ((*user)->id, "u1");
  const auto failed = away.select({"records", json::object()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cloud: ")) << failed.error();
  // That text is kept for a refresh the server refused. Using it here would send the user to sign
  // in again because of a broken connection.
  EXPECT_NE(failed.error(), "cloud: session expired");
  // Both tokens written by session_for begin with "stored-", so one search covers the two.
  EXPECT_EQ(failed.error().find("stored-"), std::string::npos);
  EXPECT_TRUE(stored_session(*kc)) << "a transport failure does not sign out";
  // Signing in goes the same way: with no server to answer, the failure comes back as an error
  // with the usual prefix.
  const auto sign_in = away.sign_in("a@x.io", "pw-pw-pw");
  ASSERT_FALSE(sign_in);
  EXPECT_TRUE(sign_in.error().starts_with("cloud: ")) << sign_in.error();
  keychain::install(nullptr);
}

}  // namespace
}  // namespace cloud_client_test
