// Connections, credentials and the synchronisation of sources into the graph, on a temp home
// with a real graph store and stub fetchers.
#include "sources/connector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "graph/capture.hpp"
#include "sources/rules.hpp"
#include "sources/vault.hpp"
#include "support/keychain.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/runtime.hpp"
#include "support/temp_home.hpp"

namespace connector_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using connector::SourceItem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;

const fs::path kFixtures = fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures" / "sources";

class RecordingEmitter : public events::Emitter {
 public:
  void emit(std::string_view name, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { keychain::install(kc); }
  void TearDown() override {
    keychain::install(nullptr);
    for (const char* k : {"imap", "github", "slack", "vercel", "calendar", "sheets"})
      connector::set_fetcher(k, nullptr);
    connector::set_prewarm_hook(nullptr);
  }
  fs::path connections_file() const { return paths::app_dir() / "connections.json"; }
  std::vector<json> nodes_of(const std::string& startup) {
    std::vector<json> out;
    for (const auto& n : *store.read_all())
      if (n["startup_id"] == startup) out.push_back(n);
    return out;
  }

  test_support::TempHome home;
  ScopedEnv no_address{"GMAIL_ADDRESS", std::nullopt};
  ScopedEnv no_password{"GMAIL_APP_PASSWORD", std::nullopt};
  ScopedEnv no_repo{"GITHUB_REPO", std::nullopt};
  ScopedEnv no_token{"GITHUB_TOKEN", std::nullopt};
  std::shared_ptr<keychain::MemoryKeychain> kc = std::make_shared<keychain::MemoryKeychain>();
  capture::GraphStore store;
};

// --- connections file ----------------------------------------------------------------------

TEST_F(ConnectorTest, ConnectionsAddReplaceRemove) {
  EXPECT_EQ(connector::connections(), json::array());
  ASSERT_TRUE(connector::connection_add("vercel", "me", "acme"));
  ASSERT_TRUE(connector::connection_add("github", "acme/api", "acme"));
  ASSERT_TRUE(connector::connection_add("vercel", "me", "acme"));
  ASSERT_EQ(connector::connections().size(), 2u);
  ASSERT_TRUE(connector::connection_add("vercel", "me", "beta"));
  EXPECT_EQ(connector::connections().back(),
            (json{{"company", "beta"}, {"id", "me"}, {"kind", "vercel"}}))
      << "replaced and moved to the end";
  // Case and blanks are kept and tell records apart.
  ASSERT_TRUE(connector::connection_add("vercel", "Me ", "acme"));
  EXPECT_EQ(connector::connections().size(), 3u);
  EXPECT_EQ(read_file(connections_file()),
            connector::connections().dump(2)) << "two-space indent, sorted keys, no final newline";
  EXPECT_FALSE(read_file(connections_file()).ends_with("\n"));

  const std::string before = read_file(connections_file());
  EXPECT_EQ(connector::connection_add("vercel", "x", "  ").error(), "kind/id/company is empty");
  EXPECT_EQ(connector::connection_add("", "x", "a").error(), "kind/id/company is empty");
  EXPECT_EQ(read_file(connections_file()), before);

  ASSERT_TRUE(connector::connection_remove("nope", "nothing"));
  EXPECT_EQ(read_file(connections_file()), before);
  ASSERT_TRUE(connector::connection_remove("vercel", "me"));
  EXPECT_EQ(connector::connections().size(), 2u);
  EXPECT_FALSE(fs::exists(connector::connections_path()->parent_path() / ".connections.json.lock"));
}

TEST_F(ConnectorTest, RemoveOnAFreshMachineWritesAnEmptyList) {
  ASSERT_TRUE(connector::connection_remove("a", "b"));
  EXPECT_EQ(read_file(connections_file()), "[]");
}

TEST_F(ConnectorTest, AFileThatIsNotAListIsSetAsideBeforeAWrite) {
  const std::string hand = R"({"kind": "github", "id": "mine", "company": "hand-edited"})";
  write_file(connections_file(), hand);
  EXPECT_EQ(connector::connections(), json::array());
  EXPECT_EQ(connector::default_company(), std::nullopt);
  ASSERT_TRUE(connector::connection_add("slack", "C1", "acme"));
  EXPECT_EQ(connector::connections().size(), 1u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(paths::app_dir()))
    if (e.path().filename().string().starts_with("connections.json.unreadable-")) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), hand);
    }
  EXPECT_EQ(aside, 1);
  // Elements of other shapes stay as they are.
  write_file(connections_file(), R"([7, {"kind": "slack", "id": "C1", "company": "acme"}])");
  ASSERT_TRUE(connector::connection_add("github", "o/r", "acme"));
  EXPECT_EQ(connector::connections()[0], 7);
}

TEST_F(ConnectorTest, DefaultCompanyAndMailAccount) {
  write_file(connections_file(), R"([{"kind": "imap", "id": 5}, {"kind": "gmail", "id": "b@x.example", "company": "acme"}])");
  EXPECT_EQ(connector::default_company(), std::nullopt) << "only the first record counts";
  EXPECT_EQ(connector::gmail_account(), "b@x.example");
  ScopedEnv address("GMAIL_ADDRESS", "  env@x.example ");
  EXPECT_EQ(connector::gmail_account(), "env@x.example");
  write_file(connections_file(), R"([{"kind": "slack", "id": "C", "company": ""}])");
  EXPECT_EQ(connector::default_company(), "");
}

// --- credentials ---------------------------------------------------------------------------

TEST(Credentials, FileLines) {
  struct Case {
    const char* file;
    std::optional<std::string> value;
  } cases[] = {
      {"NAME=\"abc\"", "abc"},
      {"NAME='abc'", "abc"},
      {"NAME= xyz ", "xyz"},
      {"NAME=\nNAME=xyz", "xyz"},
      {"NAME=abc # note", "abc # note"},
      {"export NAME=abc", std::nullopt},
      {"NAME =abc", std::nullopt},
      {"# NAME=abc", std::nullopt},
      {"NAMES=abc", std::nullopt},
      {"  NAME=abc\r\nNAME=later", "abc"},
      {"NAME=\"'  '\"", std::nullopt},
      {"OTHER=1\n\tNAME=\"'q'\"\n", "q"},
  };
  for (const auto& c : cases) EXPECT_EQ(connector::secret_in_file(c.file, "NAME"), c.value) << c.file;
}

TEST_F(ConnectorTest, SecretPrefersTheEnvironmentUnlessBlank) {
  write_file(home.path() / ".secrets" / "api-keys.env", "VERCEL_TOKEN=from-file\n");
  {
    ScopedEnv blank("VERCEL_TOKEN", "   ");
    EXPECT_EQ(connector::secret("VERCEL_TOKEN"), "from-file");
  }
  ScopedEnv set("VERCEL_TOKEN", " from-env ");
  EXPECT_EQ(connector::secret("VERCEL_TOKEN"), "from-env");
  EXPECT_EQ(connector::secret("MISSING_NAME"), std::nullopt);
}

TEST(Credentials, AppPasswordAndSlugs) {
  EXPECT_EQ(connector::app_password(" abcd efgh\tijkl\u3000mnop\n"), "abcdefghijklmnop");
  EXPECT_EQ(connector::slugify("Deploy / CI (main)"), "deploy---ci--main");
  EXPECT_EQ(connector::slugify("한국어"), "");
  EXPECT_EQ(connector::slugify("__Acme_API-v2__"), "acme-api-v2");
}

TEST_F(ConnectorTest, GithubTokenFromVaultThenGhWithItsOwnPathAndTimeOut) {
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  write_file(bin / "gh", "#!/bin/sh\n[ \"$1 $2\" = \"auth token\" ] && echo \"  gho_fromgh  \"\n");
  ::chmod((bin / "gh").c_str(), 0755);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(connector::github_token(), "gho_fromgh");

  ASSERT_TRUE(kc->set(vault::kService, "GITHUB_TOKEN", " ghp_vault ", 1s));
  EXPECT_EQ(connector::github_token(), "ghp_vault");
  {
    ScopedEnv env("GITHUB_TOKEN", "ghp_env");
    EXPECT_EQ(connector::github_token(), "ghp_env");
  }
  ASSERT_TRUE(kc->remove(vault::kService, "GITHUB_TOKEN", 1s));

  write_file(bin / "gh", "#!/bin/sh\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connector::github_token(300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  write_file(bin / "gh", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(connector::github_token(), std::nullopt);
}

// --- fixtures and item nodes ----------------------------------------------------------------

TEST(Fixtures, StrictDecoding) {
  struct Case {
    const char* text;
    std::size_t items;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"{}", 0, nullptr},
      {R"({"items": []})", 0, nullptr},
      {R"({"items": [["i", "t", "s", "c", "r", "f", "task", "sales"]], "other": {"id": 1, "id": 2}})", 1, nullptr},
      {R"({"items": [{"id": "i", "occurred_at": "t"}]})", 0, "missing field `summary` at line 1 column 42"},
      {"{\"items\": [{\"id\": \"i\", \"id\": \"j\"}]}", 0, "duplicate field `id` at line 1 column 27"},
      {R"({"items": [], "items": []})", 0, "duplicate field `items` at line 1 column 21"},
      {R"({"items": [{"id": 5, "occurred_at": "t", "summary": "s"}]})", 0,
       "invalid type: integer `5`, expected a string at line 1 column 56"},
      {R"({"items": [["i", "t"]]})", 0, "invalid length 2, expected struct SourceItem with 8 elements at line 1 column 21"},
      {R"({"items": ["x"]})", 0, "invalid type: string \"x\", expected struct SourceItem at line 1 column 16"},
      {R"([])", 0, "invalid type: sequence, expected struct FixturePayload at line 1 column 2"},
      {R"({"items": {}})", 0, "invalid type: map, expected a sequence at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = connector::parse_fixture(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->size(), c.items) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto array_form = connector::parse_fixture(R"({"items": [["i", "t", "s", "c", "r", "f", "task", "sales"]]})");
  EXPECT_EQ(array_form->at(0).domain, "sales");
  EXPECT_EQ(array_form->at(0).in_reply_to, "r");
}

TEST(ItemNodes, FieldsAndTitles) {
  SourceItem item{" <m1> ", "2025-01-01", "  Hello  ", "  body \n", "r1", "r0", "", " "};
  const json node = connector::item_node("acme", "imap:a@x", item, "2025-02-02T00:00:00Z");
  EXPECT_EQ(node, (json{{"body", "body"},
                        {"created_at", "2025-02-02T00:00:00Z"},
                        {"domain", "support"},
                        {"evidence",
                         {{"external_id", " <m1> "},
                          {"in_reply_to", "r1"},
                          {"message_id", " <m1> "},
                          {"occurred_at", "2025-01-01"},
                          {"references", "r0"},
                          {"source", "imap:a@x"}}},
                        {"node_id", "acme/imap:a@x/ <m1> "},
                        {"node_type", "issue"},
                        {"provenance", "inferred"},
                        {"schema_version", 1},
                        {"startup_id", "acme"},
                        {"title", "Hello"}}));
  const std::string han200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "가";
    return s;
  }();
  struct Case {
    std::string summary;
    std::string title;
  } cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(199, 'a') + "…"},
      {han200, han200},
      {han200 + "나", han200.substr(0, 199 * 3) + "…"},
      {" \t ", "(no subject)"},
  };
  for (const auto& c : cases) {
    item.summary = c.summary;
    EXPECT_EQ(connector::item_node("acme", "s", item)["title"], c.title) << c.summary.size();
  }
  // A subject-less mail is a valid node (the store refuses an empty title).
  EXPECT_TRUE(capture::check_node_for("acme", connector::item_node("acme", "s", item)));
}

// --- connector_sync ------------------------------------------------------------------------

TEST_F(ConnectorTest, ConnectorSyncFromFilesAndFixtures) {
  const std::string file = "file:" + (kFixtures / "mixed_items.json").string();
  EXPECT_EQ(connector::connector_sync(store, "acme", file).value(), (json{{"added", 2}}));
  EXPECT_EQ(connector::connector_sync(store, "acme", file).value(), (json{{"added", 0}}))
      << "the second run adds nothing";
  const auto nodes = nodes_of("acme");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["node_type"], "event");
  EXPECT_EQ(nodes[0]["domain"], "sales");
  EXPECT_EQ(nodes[1]["title"], "(no subject)");

  // Any other source reads the development fixture, a leading blank included.
  EXPECT_EQ(connector::connector_sync(store, "beta", " imap").value(), (json{{"added", 3}}));
  EXPECT_EQ(connector::connector_sync(store, "beta", " imap").value(), (json{{"added", 0}}));
  EXPECT_EQ(connector::connector_sync(store, "gamma", "anything").value(), (json{{"added", 3}}));
  EXPECT_EQ(nodes_of("beta").size(), 3u);
  EXPECT_EQ(nodes_of("beta")[0]["evidence"]["source"], " imap");

  struct Case {
    std::string startup, source, error;
  } errors[] = {
      {" ", "x", "startup_id is empty"},
      {"acme", "\t", "source is empty"},
      {"acme", "env", "VESKEL_CONNECTOR_FIXTURE not set (env-source stand-in for a token)"},
      {"acme", "file:/nonexistent/f.json", "read /nonexistent/f.json: No such file or directory"},
      {"acme", "imap", "no connected Gmail account — connect one in the Connect panel (or set GMAIL_ADDRESS)"},
      {"acme", "github", "source kind 'github' is not supported in this build"},
      {"acme", "calendar", "source kind 'calendar' is not supported in this build"},
  };
  ScopedEnv no_fixture("VESKEL_CONNECTOR_FIXTURE", std::nullopt);
  for (const auto& c : errors)
    EXPECT_EQ(connector::connector_sync(store, c.startup, c.source).error(), c.error) << c.source;

  write_file(home.path() / "bad.json", R"({"items": [{"id": "x", "occurred_at": "t"}]})");
  ScopedEnv fixture("VESKEL_CONNECTOR_FIXTURE", (home.path() / "bad.json").string());
  EXPECT_EQ(connector::connector_sync(store, "acme", "env").error(),
            "missing field `summary` at line 1 column 42");
}

TEST_F(ConnectorTest, MailSyncStripsThePastedPasswordOnEveryPath) {
  std::vector<connector::FetchRequest> seen;
  connector::set_fetcher("imap", [&](const connector::FetchRequest& r) {
    seen.push_back(r);
    return std::vector<SourceItem>{{"m1", "2025-01-01", "Hi", "From: a@b\nx", "", "", "", ""}};
  });
  ScopedEnv address("GMAIL_ADDRESS", "me@x.example");
  EXPECT_EQ(connector::connector_sync(store, "acme", "gmail").error(),
            "no Gmail app-password — paste it in the Connect panel (or set GMAIL_APP_PASSWORD)");
  ASSERT_TRUE(kc->set(vault::kService, "GMAIL_APP_PASSWORD", "abcd efgh ijkl mnop", 1s));
  EXPECT_EQ(connector::connector_sync(store, "acme", "gmail").value()["added"], 1);
  ASSERT_TRUE(connector::connection_add("imap", "me@x.example", "acme"));
  // The connection's items carry its own label, so they are nodes of their own.
  EXPECT_EQ(connector::sync_connection(connector::connections()[0], store).value(), 1u);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.password, "abcdefghijklmnop") << r.kind;
    EXPECT_EQ(r.id, "me@x.example");
  }
  ASSERT_TRUE(kc->remove(vault::kService, "GMAIL_APP_PASSWORD", 1s));
  EXPECT_EQ(connector::sync_connection(connector::connections()[0], store).error(),
            "no credential for me@x.example (store its app-password in the vault)");
}

// --- connection sync and sync_all -----------------------------------------------------------

TEST_F(ConnectorTest, SyncConnectionRecordsAndKinds) {
  connector::set_fetcher("vercel", [](const connector::FetchRequest&) -> std::expected<std::vector<SourceItem>, std::string> {
    ADD_FAILURE() << "no request for a record without an id";
    return std::vector<SourceItem>{};
  });
  struct Case {
    json record;
    std::string error;
  } cases[] = {
      {{{"kind", "vercel"}, {"id", ""}, {"company", "acme"}}, "connection missing id/company"},
      {{{"kind", "vercel"}, {"id", "me"}, {"company", 3}}, "connection missing id/company"},
      {{{"kind", "vercel"}, {"id", "me"}}, "connection missing id/company"},
      {json::array(), "connection missing id/company"},
      {{{"kind", "email"}, {"id", "me"}, {"company", "acme"}}, "source kind 'email' is not supported in this build"},
      {{{"kind", "Slack"}, {"id", "C1"}, {"company", "acme"}}, "source kind 'Slack' is not supported in this build"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connector::sync_connection(c.record, store).error(), c.error) << c.record.dump();
}

TEST_F(ConnectorTest, SyncAllSortsMailByRulesAndCarriesOnPastFailures) {
  ASSERT_TRUE(rules::rule_set(store, "acme", "  Billing Team ", " finance "));
  connector::set_fetcher("slack", [](const connector::FetchRequest& r)
                                      -> std::expected<std::vector<SourceItem>, std::string> {
    if (r.id == "BROKEN") return std::unexpected(std::string("slack API 500: upstream"));
    return std::vector<SourceItem>{
        {"1", "t", "ask", "From: The BILLING team <b@x>\nhi", "", "", "", ""},
        {"2", "t", "set", "From: billing team", "", "", "", "legal"},
        {"3", "t", "other", "From: nobody\n", "", "", "", ""},
        {"4", "t", "", "From: billing team", "", "", "", std::string(41, 'd')},  // refused by the store
    };
  });
  ASSERT_TRUE(connector::connection_add("slack", "BROKEN", "zeta"));
  ASSERT_TRUE(connector::connection_add("slack", "C1", "acme"));
  ASSERT_TRUE(connector::connection_add("email", "x", "acme"));
  ASSERT_TRUE(connector::connection_add("slack", "C2", "beta"));
  ASSERT_TRUE(connector::connection_add("slack", "C3", "acme"));

  const json result = connector::sync_all(store);
  EXPECT_EQ(result, (json{{"added", 9}, {"scopes", {"acme", "beta"}}}));
  std::map<std::string, std::string> domain;
  for (const auto& n : nodes_of("acme")) domain[n["node_id"]] = n["domain"];
  EXPECT_EQ(domain["acme/slack:C1/1"], "finance");
  EXPECT_EQ(domain["acme/slack:C1/2"], "legal") << "an item's own domain is never re-sorted";
  EXPECT_EQ(domain["acme/slack:C1/3"], "support");
  EXPECT_FALSE(domain.contains("acme/slack:C1/4"));
  EXPECT_EQ(connector::sync_all(store), (json{{"added", 0}, {"scopes", json::array()}}));
}

// A fetch that gives one id twice adds one item and says so, on both roads into the graph.
TEST_F(ConnectorTest, AnIdGivenTwiceInOneFetchIsAddedAndCountedOnce) {
  connector::set_fetcher("slack", [](const connector::FetchRequest&)
                                      -> std::expected<std::vector<SourceItem>, std::string> {
    return std::vector<SourceItem>{{"7", "t", "first", "", "", "", "", ""},
                                   {"7", "t", "again", "", "", "", "", ""},
                                   {"8", "t", "other", "", "", "", "", ""}};
  });
  ASSERT_TRUE(connector::connection_add("slack", "C1", "acme"));
  EXPECT_EQ(connector::sync_connection(connector::connections()[0], store).value(), 2u);
  EXPECT_EQ(nodes_of("acme").size(), 2u);

  const fs::path file = home.path() / "twice.json";
  write_file(file, R"({"items": [{"id": "x", "occurred_at": "2026-01-01T00:00:00Z", "summary": "a"},)"
                   R"({"id": "x", "occurred_at": "2026-01-01T00:00:00Z", "summary": "b"}]})");
  EXPECT_EQ(connector::connector_sync(store, "beta", "file:" + file.string()).value(), (json{{"added", 1}}));
  EXPECT_EQ(nodes_of("beta").size(), 1u);
}

TEST_F(ConnectorTest, SyncNowAnnouncesAndPrewarmsEachScope) {
  connector::set_fetcher("github", [](const connector::FetchRequest& r) {
    return std::vector<SourceItem>{{"run-1", "t", "[" + r.id + "] CI", "", "", "", "", "ci"}};
  });
  RecordingEmitter emitter;
  app_state::StateRegistry states;
  std::vector<std::string> prewarmed;
  connector::set_prewarm_hook([&](app_state::AppHandle, const std::string& s) { prewarmed.push_back(s); });
  ASSERT_TRUE(connector::connection_add("github", "acme/api", "acme"));
  const json result = connector::sync_now({states, emitter}, store);
  EXPECT_EQ(result, (json{{"added", 1}, {"scopes", {"acme"}}}));
  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0].first, "work:new");
  EXPECT_EQ(emitter.events[0].second, result);
  EXPECT_EQ(prewarmed, std::vector<std::string>{"acme"});
  connector::sync_now({states, emitter}, store);
  EXPECT_EQ(emitter.events.size(), 1u) << "nothing new, nothing sent";
}

// --- one connection on demand ---------------------------------------------------------------

// The connection screen accepts a blank secret only where this says the sync will find one, so
// it must look exactly where each kind's sync looks, and nowhere a sync would not.
TEST_F(ConnectorTest, EachKindsCredentialIsFoundWhereItsSyncLooks) {
  // no `gh` anywhere the GitHub lookup searches
  const fs::path empty_bin = home.path() / "empty-bin";
  fs::create_directories(empty_bin);
  ScopedEnv path("PATH", empty_bin.string());
  struct Case {
    std::string kind;
    std::optional<std::string> name;
  } cases[] = {
      {"gmail", "GMAIL_APP_PASSWORD"}, {"imap", "GMAIL_APP_PASSWORD"},
      {"github", "GITHUB_TOKEN"},      {"slack", "SLACK_BOT_TOKEN"},
      {"vercel", "VERCEL_TOKEN"},      {"sentry", "SENTRY_AUTH_TOKEN"},
      {"stripe", "STRIPE_API_KEY"},    {"linear", "LINEAR_API_KEY"},
      {"calendar", std::nullopt},      {"sheets", std::nullopt},
      {"google-calendar", std::nullopt}, {"Gmail", std::nullopt},
      {"", std::nullopt},
  };
  const fs::path file = home.path() / ".secrets" / "api-keys.env";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(connector::credential_name(c.kind), c.name);
    EXPECT_FALSE(connector::has_credential(c.kind)) << "found with nothing anywhere";
    if (!c.name) continue;
    const std::string name = *c.name;
    {
      ScopedEnv blank(name.c_str(), "   ");
      EXPECT_FALSE(connector::has_credential(c.kind)) << "a blank variable is no credential";
      ScopedEnv set(name.c_str(), "from-env");
      EXPECT_TRUE(connector::has_credential(c.kind)) << "environment";
    }
    write_file(file, "# " + name + "=commented\nexport " + name + "=exported\n" + name + "=\n");
    EXPECT_FALSE(connector::has_credential(c.kind)) << "lines the lookup does not read";
    write_file(file, "OTHER=1\n" + name + "=\"from-file\"\n");
    EXPECT_TRUE(connector::has_credential(c.kind)) << "credentials file";
    fs::remove(file);
    ASSERT_TRUE(kc->set(vault::kService, name, "from-vault", 1s));
    EXPECT_TRUE(connector::has_credential(c.kind)) << "vault";
    // The keyring gone (no Secret Service, a locked collection): the vault finds nothing.
    kc->fail_with("no Secret Service: Cannot autolaunch D-Bus without X11 $DISPLAY");
    EXPECT_FALSE(connector::has_credential(c.kind)) << "vault unreachable";
    kc->fail_with(std::nullopt);
    ASSERT_TRUE(kc->remove(vault::kService, name, 1s));
  }
  // GitHub's last resort is the gh login, as its sync's is.
  write_file(empty_bin / "gh", "#!/bin/sh\n[ \"$1 $2\" = \"auth token\" ] && echo gho_login\n");
  ::chmod((empty_bin / "gh").c_str(), 0755);
  ScopedEnv with_sh("PATH", empty_bin.string() + ":/usr/bin:/bin");
  EXPECT_TRUE(connector::has_credential("github"));
  EXPECT_FALSE(connector::has_credential("vercel")) << "the gh login is GitHub's alone";
}

TEST_F(ConnectorTest, SyncOneReportsThatConnectionAloneAndAnnouncesIt) {
  connector::set_fetcher("slack", [](const connector::FetchRequest& r)
                                      -> std::expected<std::vector<SourceItem>, std::string> {
    if (r.id == "BROKEN") return std::unexpected(std::string("slack API 500: upstream"));
    return std::vector<SourceItem>{{"s1", "t", "a", "", "", "", "", ""}, {"s2", "t", "b", "", "", "", "", ""}};
  });
  connector::set_fetcher("github", [](const connector::FetchRequest& r) {
    return std::vector<SourceItem>{{"run-1", "t", "[" + r.id + "] CI", "", "", "", "", "ci"}};
  });
  RecordingEmitter emitter;
  app_state::StateRegistry states;
  std::vector<std::string> prewarmed;
  connector::set_prewarm_hook([&](app_state::AppHandle, const std::string& s) { prewarmed.push_back(s); });
  // Another connection with items of its own is in the file: they are not this one's result.
  ASSERT_TRUE(connector::connection_add("slack", "C1", "acme"));
  ASSERT_TRUE(connector::connection_add("github", "acme/api", "acme"));

  EXPECT_EQ(connector::sync_one({states, emitter}, store, "github", "acme/api", "acme").value(),
            (json{{"added", 1}}));
  ASSERT_EQ(nodes_of("acme").size(), 1u);
  EXPECT_EQ(nodes_of("acme")[0]["node_id"], "acme/github:acme/api/run-1");
  ASSERT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(emitter.events[0], (std::pair<std::string, json>{"work:new", {{"added", 1}, {"scopes", {"acme"}}}}));
  EXPECT_EQ(prewarmed, std::vector<std::string>{"acme"});

  // The same ids as the timer's pass: the pass adds only the other connection's items.
  EXPECT_EQ(connector::sync_all(store), (json{{"added", 2}, {"scopes", {"acme"}}}));
  EXPECT_EQ(connector::sync_one({states, emitter}, store, "github", "acme/api", "acme").value(),
            (json{{"added", 0}}));
  EXPECT_EQ(emitter.events.size(), 1u) << "nothing new, nothing sent";

  struct Failing {
    std::string kind, id, company, error;
  } failing[] = {
      {"slack", "BROKEN", "acme", "slack API 500: upstream"},
      {"gmail", "me@x.example", "acme", "no credential for me@x.example (store its app-password in the vault)"},
      {"email", "x", "acme", "source kind 'email' is not supported in this build"},
      {"slack", "", "acme", "connection missing id/company"},
      {"slack", "C1", " ", "startup_id is empty"},
      {" ", "C1", "acme", "source is empty"},
  };
  for (const auto& f : failing)
    EXPECT_EQ(connector::sync_one({states, emitter}, store, f.kind, f.id, f.company).error(), f.error)
        << f.kind << " " << f.id;
  EXPECT_EQ(emitter.events.size(), 1u);
  EXPECT_EQ(prewarmed.size(), 1u);
  EXPECT_EQ(nodes_of("acme").size(), 3u);
}

// --- interval, scopes, timer ----------------------------------------------------------------

TEST(AutoSync, Interval) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t mins;
  } cases[] = {
      {std::nullopt, 15}, {"", 15},     {"0", 15},         {"word", 15},  {"-5", 15},
      {"+", 15},          {"+30", 30},  {" 30 ", 30},      {"7", 7},      {"3.5", 15},
      {"99999999999999999999999", 15},  {"99999999999", 527040},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connector::auto_sync_interval_mins(c.text), c.mins) << c.text.value_or("(unset)");
}

TEST(Scopes, CountLinesOfStartupFiles) {
  test_support::TempDir dir;
  write_file(dir.path() / "two.jsonl", "{}\n{}\n");
  write_file(dir.path() / "two-unterminated.jsonl", "{}\n{}");
  write_file(dir.path() / "three.jsonl", "a\nb\nc\n");
  write_file(dir.path() / "empty.jsonl", "");
  write_file(dir.path() / "embeddings.jsonl", "1\n2\n3\n4\n5\n");
  write_file(dir.path() / "notes.json", "1\n2\n3\n4\n");
  fs::create_directories(dir.path() / "edges");
  const json scopes = connector::list_scopes_in(dir.path());
  ASSERT_EQ(scopes.size(), 4u) << scopes.dump();
  EXPECT_EQ(scopes[0], (json{{"count", 3}, {"id", "three"}}));
  EXPECT_EQ(scopes[1]["count"], 2);
  EXPECT_EQ(scopes[2]["count"], 2);
  EXPECT_EQ(scopes[3], (json{{"count", 0}, {"id", "empty"}}));
  EXPECT_EQ(connector::list_scopes_in(dir.path() / "missing"), json::array());
}

TEST_F(ConnectorTest, AutoSyncRunsPassesOnThePoolOneAtATime) {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0, concurrent = 0, max_concurrent = 0;
  bool fail_first = true;
  connector::set_fetcher("vercel", [&](const connector::FetchRequest& r)
                                       -> std::expected<std::vector<SourceItem>, std::string> {
    {
      std::lock_guard lock(m);
      max_concurrent = std::max(max_concurrent, ++concurrent);
    }
    std::this_thread::sleep_for(60ms);  // longer than the period: ticks must not pile up
    std::lock_guard lock(m);
    --concurrent;
    ++calls;
    cv.notify_all();
    if (r.id == "broken" && fail_first) return std::unexpected(std::string("vercel API 503: x"));
    return std::vector<SourceItem>{{"d-" + std::to_string(calls), "t", "deploy", "", "", "", "", ""}};
  });
  ASSERT_TRUE(connector::connection_add("vercel", "broken", "acme"));
  ASSERT_TRUE(connector::connection_add("vercel", "team", "acme"));

  RecordingEmitter emitter;
  app_state::StateRegistry states;
  auto shared = std::shared_ptr<capture::GraphStore>(&store, [](capture::GraphStore*) {});
  states.manage(shared);
  {
    runtime::Runtime rt(2, 2);
    connector::spawn_auto_sync(rt, {states, emitter},
                               {.first_delay = 10ms, .period = 20ms,
                                .now = [] { return std::string("2030-01-02T03:04:05Z"); }});
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return calls >= 6; }));
    lock.unlock();
    rt.stop();
  }
  EXPECT_EQ(max_concurrent, 1);
  std::lock_guard lock(emitter.mutex);
  ASSERT_FALSE(emitter.events.empty()) << "a failing connection stops neither pass nor timer";
  EXPECT_EQ(emitter.events[0].first, "work:new");
  EXPECT_EQ(emitter.events[0].second["scopes"], json::array({"acme"}));
  for (const auto& n : nodes_of("acme")) EXPECT_EQ(n["created_at"], "2030-01-02T03:04:05Z");
}

TEST_F(ConnectorTest, AutoSyncWithoutConnectionsDoesNothing) {
  std::atomic<int> calls{0};
  connector::set_fetcher("vercel", [&](const connector::FetchRequest&) {
    ++calls;
    return std::vector<SourceItem>{};
  });
  RecordingEmitter emitter;
  app_state::StateRegistry states;
  runtime::Runtime rt(1, 1);
  connector::spawn_auto_sync(rt, {states, emitter}, {.first_delay = 0ms, .period = 10ms, .now = {}});
  std::this_thread::sleep_for(100ms);
  rt.stop();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(emitter.events.empty());
}

// --- secrets stay secret --------------------------------------------------------------------

TEST_F(ConnectorTest, ASecretReachesNoLogEventOrError) {
  const std::string env_secret = "ENV-SECRET-4f1c9a", file_secret = "FILE-SECRET-77be0d",
                    vault_secret = "VAULT-SECRET-a90e12";
  test_support::TempDir logs;
  auto guard = logging::install(logs.path(), *logging::Filter::parse("trace"));
  ScopedEnv password("GMAIL_APP_PASSWORD", env_secret);
  write_file(home.path() / ".secrets" / "api-keys.env", "SLACK_BOT_TOKEN=" + file_secret + "\n");
  ScopedEnv address("GMAIL_ADDRESS", "me@x.example");

  std::vector<std::string> texts;
  auto note = [&](const auto& r) {
    if (!r) texts.push_back(r.error());
  };
  note(vault::vault_set("GITHUB_TOKEN", vault_secret));
  note(vault::vault_set("bad name", vault_secret));
  texts.push_back(vault::vault_manifest().dump());
  kc->fail_with("no Secret Service: locked");
  note(vault::vault_set("GITHUB_TOKEN", vault_secret));
  kc->fail_with(std::nullopt);
  connector::set_fetcher("imap", [](const connector::FetchRequest&)
                                     -> std::expected<std::vector<SourceItem>, std::string> {
    return std::unexpected(std::string("imap login failed: authentication rejected"));
  });
  note(connector::connector_sync(store, "acme", "imap"));
  ASSERT_TRUE(connector::connection_add("gmail", "me@x.example", "acme"));
  ASSERT_TRUE(connector::connection_add("slack", "C1", "acme"));
  RecordingEmitter emitter;
  app_state::StateRegistry states;
  texts.push_back(connector::sync_now({states, emitter}, store).dump());
  logging::flush();
  for (const auto& e : fs::directory_iterator(logs.path())) texts.push_back(read_file(e.path()));
  for (const auto& [name, payload] : emitter.events) texts.push_back(name + payload.dump());
  for (const auto& n : *store.read_all()) texts.push_back(n.dump());
  texts.push_back(read_file(paths::app_dir() / "vault-manifest.json"));
  texts.push_back(read_file(connections_file()));

  bool saw_log = false;
  for (const auto& t : texts) {
    saw_log = saw_log || t.find("connection sync skipped") != std::string::npos;
    for (const auto& s : {env_secret, file_secret, vault_secret}) EXPECT_EQ(t.find(s), std::string::npos) << t;
  }
  EXPECT_TRUE(saw_log) << "the log was written";
}

}  // namespace
}  // namespace connector_test
