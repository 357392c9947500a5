// The home push against a cpp-httplib stand-in of the master endpoint on 127.0.0.1: what is
// sent, which answers count as delivered, and which addresses are refused before any request.
#include "tools/home_push.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sources/vault.hpp"
#include "support/keychain.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace home_push_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Master {
  httplib::Server server;
  std::thread thread;
  std::atomic<int> status = 200;
  std::atomic<int> pushes = 0, elsewhere = 0;
  std::mutex mutex;
  std::string body, content_type, auth, path;
  int port = 0;

  Master() {
    server.Post("/home/push", [this](const httplib::Request& req, httplib::Response& res) {
      ++pushes;
      {
        std::lock_guard lock(mutex);
        body = req.body;
        content_type = req.get_header_value("Content-Type");
        auth = req.get_header_value("Authorization");
        path = req.path;
      }
      res.status = status.load();
      if (res.status == 302) res.set_header("Location", url() + "/elsewhere");
    });
    server.Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++elsewhere;
      res.status = 200;
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~Master() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Keys deliberately out of alphabetical order: they reach the master as sent.
const std::string kPayload = R"({"startupId":"acme","startupName":"Acme","emoji":"🚀","panes":2,)"
                             R"("working":1,"records":[{"id":"acme/gmail/1","title":"Invoice from Kim"}],"needsYou":[]})";

TEST(HomePush, PostsTheJsonPayloadWithOptionalBearer) {
  Master m;
  auto plain = home_push::push(m.url() + "/", kPayload, std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(*plain);
  {
    std::lock_guard lock(m.mutex);
    EXPECT_EQ(m.path, "/home/push");  // the trailing slash of the base is not doubled
    EXPECT_EQ(m.body, kPayload);
    EXPECT_EQ(m.content_type, "application/json");
    EXPECT_EQ(m.auth, "");
  }
  auto with_secret = home_push::push(m.url(), kPayload, std::string("s3cr3t-token"));
  ASSERT_TRUE(with_secret);
  std::lock_guard lock(m.mutex);
  EXPECT_EQ(m.auth, "Bearer s3cr3t-token");
}

TEST(HomePush, OnlyA2xxCountsAndRedirectsAreNotFollowed) {
  Master m;
  for (int status : {201, 204, 500, 404, 302}) {
    m.status = status;
    auto r = home_push::push(m.url(), kPayload, std::string("s3cr3t-token"));
    ASSERT_TRUE(r) << status << ": " << r.error();
    EXPECT_EQ(*r, status < 300) << status;
  }
  EXPECT_EQ(m.elsewhere.load(), 0) << "the redirect target never sees the payload";
  EXPECT_EQ(m.pushes.load(), 5);
}

TEST(HomePush, ASilentServerTimesOutAndARefusedPortFails) {
  // Listening but never accepting: the connection completes in the backlog, no answer comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  home_push::Options quick;
  quick.connect_timeout = 300ms;
  quick.total_timeout = 600ms;
  const auto begin = std::chrono::steady_clock::now();
  auto r = home_push::push(silent, kPayload, std::string("s3cr3t-token"), quick);
  const auto took = std::chrono::steady_clock::now() - begin;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("home push: ")) << r.error();
  EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos);
  EXPECT_LT(took, 3s);

  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port());
  auto refused = home_push::push(closed, kPayload, std::nullopt, quick);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("home push: ")) << refused.error();
}

TEST(HomePush, RefusesPlainHttpOffThisMachineAndOddAddresses) {
  const std::string only = "home push: only https (or http to a loopback address) is allowed: ";
  struct Case {
    const char* url;
    std::string error;  // empty: accepted, then the push address
    const char* push = "";
  } cases[] = {
      {"https://master.example.com", "", "https://master.example.com/home/push"},
      {"https://master.example.com/base/", "", "https://master.example.com/base/home/push"},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080/home/push"},
      {"http://127.3.4.5", "", "http://127.3.4.5/home/push"},
      {"http://localhost:9", "", "http://localhost:9/home/push"},
      {"http://[::1]:9", "", "http://[::1]:9/home/push"},
      {"http://example.com", only + "http://example.com"},
      {"http://10.0.0.2:8080", only + "http://10.0.0.2:8080"},
      {"http://127.0.0.1.example.com", only + "http://127.0.0.1.example.com"},
      {"ftp://127.0.0.1", only + "ftp://127.0.0.1"},
      {"http://user:pw@127.0.0.1", "home push: credentials in the URL are not allowed"},
      {"http://127.0.0.1@example.com", "home push: credentials in the URL are not allowed"},
      {"https://m.example.com/?k=v", "home push: the URL may not carry a query or fragment: https://m.example.com/?k=v"},
      {"", "home push: not a URL: "},
      {"not a url", "home push: not a URL: not a url"},
  };
  for (const auto& c : cases) {
    auto r = home_push::push_url(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(*r, c.push);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error);
      // and nothing is sent
      auto p = home_push::push(c.url, kPayload, std::nullopt);
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.error);
    }
  }
  for (const char* bad : {"[]", "{", "\"text\"", ""}) {
    auto not_object = home_push::push("http://127.0.0.1:9", bad, std::nullopt);
    ASSERT_FALSE(not_object) << bad;
    EXPECT_EQ(not_object.error(), "home push: payload must be a JSON object");
  }
}

TEST(HomePush, ReadsTheBearerFromTheVault) {
  test_support::TempHome home;
  auto kc = std::make_shared<keychain::MemoryKeychain>();
  keychain::install(kc);
  Master m;
  ASSERT_TRUE(home_push::home_push(m.url(), kPayload));
  {
    std::lock_guard lock(m.mutex);
    EXPECT_EQ(m.auth, "");
  }
  ASSERT_TRUE(vault::vault_set(home_push::kSecretName, "vault-held"));
  ASSERT_TRUE(home_push::home_push(m.url(), kPayload));
  {
    std::lock_guard lock(m.mutex);
    EXPECT_EQ(m.auth, "Bearer vault-held");
  }
  keychain::install(nullptr);
}

}  // namespace
}  // namespace home_push_test
