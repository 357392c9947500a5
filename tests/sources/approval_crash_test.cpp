// Approvals that leave the machine, with the real program killed (SIGKILL) at each point of the
// way and started again on the same home: a reply against real SMTP and IMAP servers, an event
// against a stand-in of the Calendar API. After the restart the user may see the proposal
// pending, settled, or "outcome unknown"; never pending when the action may have run, and the
// outside world ends with exactly one copy once the user has decided as the screen offers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/env_support.hpp"
#include "support/ipc_call.hpp"
#include "support/mail/peers.hpp"
#include "support/plorin_process.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace approval_crash_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// Sends a command whose answer never comes (the program is killed meanwhile).
std::jthread fire(const test_support::PlorinProcess& plorin, const std::string& cmd, const json& args) {
  return std::jthread([port = plorin.port(), token = plorin.token(), body = json{{"cmd", cmd}, {"args", args}}.dump()] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120);
    (void)c.Post("/ipc/invoke", {{"X-Plorin-Token", token}}, body, "application/json");
  });
}

template <class Done>
bool wait_until(Done done, std::chrono::seconds bound = 90s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::vector<json> journal(const fs::path& home) {
  std::vector<json> out;
  std::ifstream in(home / ".local" / "share" / "VeskelAI" / "approvals.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto j = json::parse(line, nullptr, false); j.is_object()) out.push_back(std::move(j));
  return out;
}

// Where the first run dies.
enum class Kill { BeforeIntent, AfterIntent, InThePeersWindow, AfterOutcome };

const char* point_name(Kill k) {
  switch (k) {
    case Kill::BeforeIntent: return "before_intent";
    case Kill::AfterIntent: return "after_intent";
    case Kill::InThePeersWindow: return "in the peer's window";
    case Kill::AfterOutcome: return "after_outcome";
  }
  return "";
}

// --- Replies --------------------------------------------------------------------------------

class ReplyCrash : public ::testing::Test {
 protected:
  test_support::TempDir work;
  fs::path home = work.path() / "home";
  test_support::mail::Dovecot imap{"me@x.example", "abcdefghijklmnop"};
  // The final "250" of every message comes 5 s after its data.
  test_support::mail::SmtpPeer smtp{work.path(), "me@x.example", "abcdefghijklmnop", 5s};

  void SetUp() override { fs::create_directories(home); }

  std::unique_ptr<test_support::PlorinProcess> start(std::optional<std::string> hold = std::nullopt) {
    Env env{{"HOME", home.string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string()},
            {"GMAIL_ADDRESS", "me@x.example"},
            {"GMAIL_APP_PASSWORD", "abcd efgh ijkl mnop"},
            {"IMAP_HOST", "127.0.0.1"},
            {"PLORIN_IMAP_PORT", std::to_string(imap.port())},
            {"PLORIN_IMAP_CA_FILE", imap.ca_file().string()},
            {"SMTP_HOST", "127.0.0.1"},
            {"PLORIN_SMTP_PORT", std::to_string(smtp.port())},
            {"PLORIN_SMTP_CA_FILE", smtp.ca_file().string()}};
    if (hold) env.emplace_back("PLORIN_APPROVAL_HOLD", *hold);
    auto p = std::make_unique<test_support::PlorinProcess>(PLORIN_BINARY, std::vector<std::string>{}, env);
    EXPECT_FALSE(p->url().empty()) << p->first_line();
    return p;
  }

  std::string propose(test_support::PlorinProcess& plorin, const std::string& subject) {
    const json proposed = test_support::invoke_ok(
        plorin, "propose_send_reply",
        {{"startupId", "acme"}, {"to", "dana@customer.example"}, {"subject", subject}, {"body", "Refunded."}});
    return proposed.value("proposal_id", "");
  }

  // Runs one approval into the kill point and kills the program there.
  void approve_and_kill(Kill kill, const std::string& id) {
    const fs::path marker = work.path() / "held";
    fs::remove(marker);
    auto plorin = kill == Kill::InThePeersWindow ? start() : start(std::string(point_name(kill)) + "=" + marker.string());
    const std::size_t before = smtp.entries("data").size();
    auto call = fire(*plorin, "approve_proposal", {{"startupId", "acme"}, {"proposalId", id}});
    if (kill == Kill::InThePeersWindow)
      ASSERT_TRUE(wait_until([&] { return smtp.entries("data").size() == before + 1; })) << "the mail never arrived";
    else
      ASSERT_TRUE(wait_until([&] { return fs::exists(marker); })) << "the approval never reached " << point_name(kill);
    EXPECT_EQ(plorin->kill_hard(), 128 + SIGKILL);
  }

  std::size_t copies_of(const std::string& subject) {
    std::size_t n = 0;
    for (const auto& d : smtp.entries("data")) n += d["headers"]["Subject"] == subject ? 1 : 0;
    return n;
  }
};

json only(const json& listed) {
  EXPECT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
  return listed.is_array() && !listed.empty() ? listed[0] : json();
}

TEST_F(ReplyCrash, EveryKillPointEndsInOneCopyOrAnOutcomeUnknown) {
  struct Case {
    Kill kill;
    bool unknown_after;   // what the restarted program lists
    std::size_t copies;   // copies at the server when it died
  } cases[] = {
      {Kill::BeforeIntent, false, 0},
      {Kill::AfterIntent, true, 0},
      {Kill::InThePeersWindow, true, 1},
      {Kill::AfterOutcome, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(point_name(c.kill));
    const std::string subject = std::string("Re: refund ") + point_name(c.kill);
    std::string id;
    {
      auto plorin = start();
      id = propose(*plorin, subject);
      ASSERT_FALSE(id.empty());
      plorin->stop();
    }
    approve_and_kill(c.kill, id);
    EXPECT_EQ(copies_of(subject), c.copies);

    auto plorin = start();
    const json listed = test_support::invoke_ok(*plorin, "list_proposals", {{"startupId", "acme"}});
    const json approve{{"startupId", "acme"}, {"proposalId", id}};
    if (c.kill == Kill::AfterOutcome) {
      // The journal knew it was sent: the restart wrote its receipt and nothing is pending.
      EXPECT_EQ(listed, json::array());
      EXPECT_EQ(test_support::invoke(*plorin, "approve_proposal", approve),
                (json{{"err", "proposal not found or already resolved"}}));
    } else if (!c.unknown_after) {
      const json p = only(listed);
      EXPECT_FALSE(p.contains("outcome")) << p.dump();
      const json sent = test_support::invoke_ok(*plorin, "approve_proposal", approve);
      EXPECT_EQ(sent["executed"], true) << sent.dump();
    } else {
      const json p = only(listed);
      EXPECT_EQ(p["node_id"], id);
      EXPECT_EQ(p["outcome"], "unknown") << p.dump();
      const std::string message_id = p["intent"]["message_id"];
      EXPECT_TRUE(message_id.starts_with("<") && message_id.ends_with("@x.example>")) << message_id;
      // The receipt of the attempt that died is spent for good: the new run never minted it.
      const std::string receipt = p["intent"]["approval_receipt_id"];
      EXPECT_EQ(test_support::invoke(*plorin, "send_reply",
                                     {{"startupId", "acme"}, {"to", "dana@customer.example"}, {"subject", subject},
                                      {"body", "Refunded."}, {"approvalReceiptId", receipt}}),
                (json{{"err", "approval receipt " + receipt + " is not valid for this action"}}));
      // A plain approval refuses: a copy may already have gone.
      const json again = test_support::invoke(*plorin, "approve_proposal", approve);
      ASSERT_TRUE(again.contains("err")) << again.dump();
      EXPECT_TRUE(again["err"].get<std::string>().starts_with("outcome unknown")) << again.dump();
      if (c.copies == 0) {
        // Nothing left: the user sends again, knowingly.
        json send_again = approve;
        send_again["sendAgain"] = true;
        const json sent = test_support::invoke_ok(*plorin, "approve_proposal", send_again);
        EXPECT_EQ(sent["executed"], true) << sent.dump();
      } else {
        // The mail went: the user says so and nothing more is sent.
        json mark = approve;
        mark["markDone"] = true;
        const json marked = test_support::invoke_ok(*plorin, "approve_proposal", mark);
        EXPECT_EQ(marked["result"]["settled_by"], "user") << marked.dump();
        EXPECT_EQ(marked["result"]["message_id"], message_id);
        // The copy that went carries the id the intent named.
        for (const auto& d : smtp.entries("data")) {
          if (d["headers"]["Subject"] != subject) continue;
          EXPECT_EQ(d["headers"]["Message-ID"], message_id);
        }
      }
    }
    EXPECT_EQ(test_support::invoke_ok(*plorin, "list_proposals", {{"startupId", "acme"}}), json::array());
    EXPECT_EQ(test_support::invoke(*plorin, "approve_proposal", approve),
              (json{{"err", "proposal not found or already resolved"}}));
    plorin->stop();
    EXPECT_EQ(copies_of(subject), 1u);
  }
}

TEST_F(ReplyCrash, AReplyFoundInTheSentMailIsSettledWithoutTheUser) {
  std::string id;
  {
    auto plorin = start();
    id = propose(*plorin, "Re: invoice");
    plorin->stop();
  }
  approve_and_kill(Kill::InThePeersWindow, id);
  const auto data = smtp.entries("data");
  ASSERT_EQ(data.size(), 1u);
  // The mail service filed its copy in the sent mail, as Gmail does.
  imap.add_to(".Sent", 1, data[0]["raw"].get<std::string>());

  auto plorin = start();
  EXPECT_EQ(test_support::invoke_ok(*plorin, "list_proposals", {{"startupId", "acme"}}), json::array());
  EXPECT_EQ(test_support::invoke(*plorin, "approve_proposal", {{"startupId", "acme"}, {"proposalId", id}}),
            (json{{"err", "proposal not found or already resolved"}}));
  // Restarted once more: the settlement held.
  plorin->stop();
  plorin = start();
  EXPECT_EQ(test_support::invoke_ok(*plorin, "list_proposals", {{"startupId", "acme"}}), json::array());
  plorin->stop();
  EXPECT_EQ(smtp.entries("data").size(), 1u);
  const auto lines = journal(home);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["stage"], "executed");
  EXPECT_EQ(lines.back()["answer"]["result"]["settled_by"], "sent_mail");
}

// --- Calendar events ------------------------------------------------------------------------

constexpr const char* kInner = "PLORIN_APPROVAL_CRASH_KEYRING";

json calendar_routes() {
  return json::array({
      {{"path", "/token"}, {"oauth", "token"}, {"refresh_token", "1//crash"}, {"access_token", "ya29.crash"}},
      // Google has made the event once the request is in; its answer comes 5 s later.
      {{"path", "/calendar/v3/calendars/primary/events/quickAdd"},
       {"delay_ms", 5000},
       {"json", {{"id", "ev-1"}, {"summary", "Lunch with Dana"}, {"htmlLink", "https://cal/ev-1"}}}},
  });
}

// The refresh token lives only in a keychain: the program runs inside a private D-Bus session
// with gnome-keyring, which this outer test starts around the inner one.
TEST(CalendarCrash, InAKeyringSession) {
  if (std::getenv(kInner)) GTEST_SKIP() << "the session's own run";
  test_support::TempDir outer;
  const fs::path run = outer.path() / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  char self[4096] = {0};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto spec = env_support::child_spec(
      {"dbus-run-session", "--", "sh", "-c",
       "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec \"$0\" "
       "--gtest_filter='CalendarCrashSession.*'",
       self});
  spec.env["HOME"] = outer.path().string();
  spec.env["XDG_RUNTIME_DIR"] = run.string();
  spec.env[kInner] = "1";
  spec.env.erase("DBUS_SESSION_BUS_ADDRESS");
  env_support::RunOptions o;
  o.timeout = 280s;
  auto r = env_support::run(std::move(spec), o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
}

TEST(CalendarCrashSession, EveryKillPointEndsInOneEvent) {
  if (!std::getenv(kInner)) GTEST_SKIP() << "runs inside the private keyring session";
  test_support::TempDir work;
  test_support::StandInServer google(calendar_routes());
  const fs::path home = work.path() / "home";
  fs::create_directories(home);
  const auto start = [&](std::optional<std::string> hold = std::nullopt) {
    Env env{{"HOME", home.string()},
            {"GOOGLE_OAUTH_CLIENT_ID", "cid"},
            {"GOOGLE_OAUTH_CLIENT_SECRET", "csecret"},
            {"PLORIN_GOOGLE_TOKEN_URL", google.url()},
            {"PLORIN_GOOGLE_CALENDAR_URL", google.url()},
            // No mail account here: nothing may reach beyond loopback.
            {"IMAP_HOST", "127.0.0.1"},
            {"PLORIN_IMAP_PORT", "9"}};
    if (hold) env.emplace_back("PLORIN_APPROVAL_HOLD", *hold);
    auto p = std::make_unique<test_support::PlorinProcess>(PLORIN_BINARY, std::vector<std::string>{}, env);
    EXPECT_FALSE(p->url().empty()) << p->first_line();
    return p;
  };
  const auto events = [&] { return google.requests_to("/calendar/v3/calendars/primary/events/quickAdd").size(); };
  {
    auto plorin = start();
    EXPECT_EQ(test_support::invoke(*plorin, "vault_set", {{"name", "GOOGLE_CALENDAR_REFRESH_TOKEN"}, {"value", "1//crash"}}),
              (json{{"ok", nullptr}}));
    plorin->stop();
  }

  struct Case {
    Kill kill;
    bool unknown_after;
    std::size_t events_at_death;
  } cases[] = {
      {Kill::BeforeIntent, false, 0},
      {Kill::AfterIntent, true, 0},
      {Kill::InThePeersWindow, true, 1},
      {Kill::AfterOutcome, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(point_name(c.kill));
    google.clear_requests();
    std::string id;
    {
      auto plorin = start();
      const json proposed = test_support::invoke_ok(
          *plorin, "propose_calendar_event",
          {{"startupId", "acme"}, {"text", std::string("Lunch with Dana ") + point_name(c.kill)}});
      id = proposed.value("proposal_id", "");
      ASSERT_FALSE(id.empty());
      plorin->stop();
    }
    const json approve{{"startupId", "acme"}, {"proposalId", id}};
    {
      const fs::path marker = work.path() / "held";
      fs::remove(marker);
      auto plorin = c.kill == Kill::InThePeersWindow ? start()
                                                     : start(std::string(point_name(c.kill)) + "=" + marker.string());
      auto call = fire(*plorin, "approve_proposal", approve);
      if (c.kill == Kill::InThePeersWindow)
        ASSERT_TRUE(wait_until([&] { return events() == 1; })) << "the event request never arrived";
      else
        ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));
      EXPECT_EQ(plorin->kill_hard(), 128 + SIGKILL);
    }
    EXPECT_EQ(events(), c.events_at_death);

    auto plorin = start();
    const json listed = test_support::invoke_ok(*plorin, "list_proposals", {{"startupId", "acme"}});
    if (c.kill == Kill::AfterOutcome) {
      EXPECT_EQ(listed, json::array());
    } else if (!c.unknown_after) {
      ASSERT_EQ(listed.size(), 1u) << listed.dump();
      EXPECT_FALSE(listed[0].contains("outcome"));
      EXPECT_EQ(test_support::invoke_ok(*plorin, "approve_proposal", approve)["executed"], true);
    } else {
      ASSERT_EQ(listed.size(), 1u) << listed.dump();
      EXPECT_EQ(listed[0]["outcome"], "unknown");
      EXPECT_EQ(listed[0]["intent"]["text"], std::string("Lunch with Dana ") + point_name(c.kill));
      EXPECT_FALSE(listed[0]["intent"]["at"].get<std::string>().empty());
      const json refused = test_support::invoke(*plorin, "approve_proposal", approve);
      ASSERT_TRUE(refused.contains("err")) << refused.dump();
      EXPECT_TRUE(refused["err"].get<std::string>().starts_with("outcome unknown"));
      if (c.events_at_death == 0) {
        json again = approve;
        again["sendAgain"] = true;
        EXPECT_EQ(test_support::invoke_ok(*plorin, "approve_proposal", again)["executed"], true);
      } else {
        json mark = approve;
        mark["markDone"] = true;
        EXPECT_EQ(test_support::invoke_ok(*plorin, "approve_proposal", mark)["executed"], true);
      }
    }
    EXPECT_EQ(test_support::invoke_ok(*plorin, "list_proposals", {{"startupId", "acme"}}), json::array());
    EXPECT_EQ(test_support::invoke(*plorin, "approve_proposal", approve),
              (json{{"err", "proposal not found or already resolved"}}));
    plorin->stop();
    EXPECT_EQ(events(), 1u);
  }
}

}  // namespace
}  // namespace approval_crash_test
