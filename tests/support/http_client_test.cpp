// The shared HTTP client against stand-ins on 127.0.0.1: outcomes, time-outs, the body cap,
// the scheme rule, query and header handling, and redirects that keep credentials home.
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stop_token>
#include <thread>

#include "support/env_support.hpp"
#include "support/net.hpp"
#include "support/stand_in_server.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace http_client_test {
namespace {

using nlohmann::json;
using http_client::Failure;
using test_support::StandInServer;
using namespace std::chrono_literals;

http_client::Request get(std::string url) {
  http_client::Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, TellsOutcomesApart) {
  StandInServer s(json::array({
      {{"path", "/ok"}, {"json", {{"a", 1}}}},
      {{"path", "/missing"}, {"status", 404}, {"body", "not here: {\"error\":\"gone\"}"}},
      {{"path", "/empty-error"}, {"status", 503}},
      {{"path", "/slow"}, {"delay_ms", 1500}, {"body", "late"}},
      {{"path", "/big"}, {"body", std::string(5000, 'x')}},
  }));
  auto ok = http_client::send(get(s.url() + "/ok"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body), (json{{"a", 1}}));

  auto missing = http_client::send(get(s.url() + "/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Failure::Kind::Status);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().body, "not here: {\"error\":\"gone\"}");
  EXPECT_EQ(missing.error().describe(8), "HTTP 404: not here");
  EXPECT_EQ(http_client::send(get(s.url() + "/empty-error")).error().describe(), "HTTP 503");

  auto refused = http_client::send(get("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Kind::Transport);
  EXPECT_FALSE(refused.error().message.empty());

  auto slow = get(s.url() + "/slow");
  slow.total_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = http_client::send(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Failure::Kind::Transport);
  EXPECT_NE(timed_out.error().message.find("imed out"), std::string::npos) << timed_out.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);

  auto big = get(s.url() + "/big");
  big.body_cap = 4096;
  EXPECT_EQ(http_client::send(big).error().message, "answer body over 4096 bytes");
  big.body_cap = 5000;
  EXPECT_TRUE(http_client::send(big));
}

TEST(HttpClient, SpeaksHttpsOnlyExceptToLoopback) {
  StandInServer s(json::array({{{"path", "/"}, {"body", "hi"}}}));
  const std::string refused = "refused URL scheme or host: only https (or http to 127.0.0.1) is allowed";
  for (const std::string& url : std::vector<std::string>{"http://example.com/", "ftp://127.0.0.1/", "file:///etc/passwd",
                                "http://localhost:" + std::to_string(s.port()) + "/", "not a url"})
    EXPECT_EQ(http_client::send(get(url)).error().message, refused) << url;
  EXPECT_TRUE(s.requests().empty());
  // https to the plain stand-in is tried (and fails in the handshake), never downgraded.
  auto tls = http_client::send(get("https://127.0.0.1:" + std::to_string(s.port()) + "/"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, Failure::Kind::Transport);
}

TEST(HttpClient, EncodesQueryPairsAndSendsBodies) {
  StandInServer s(json::array({{{"path", "/p"}, {"body", "ok"}}}));
  auto r = get(s.url() + "/p");
  r.query = {{"q", "is:open a b/c"}, {"per_page", "30"}, {"é", "~x&y=z"}};
  ASSERT_TRUE(http_client::send(r));
  r.url += "?fixed=1";
  r.query = {{"k", "v"}};
  r.method = "POST";
  r.body = "payload";
  ASSERT_TRUE(http_client::send(r));
  r.body.reset();
  ASSERT_TRUE(http_client::send(r));
  const auto seen = s.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/p?q=is%3Aopen%20a%20b%2Fc&per_page=30&%C3%A9=~x%26y%3Dz");
  EXPECT_EQ(seen[0].query().at("q"), "is:open a b/c");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/p?fixed=1&k=v");
  EXPECT_EQ(seen[1].body, "payload");
  EXPECT_FALSE(seen[1].header("Expect")) << "no 100-continue round trip";
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
}

// A one-shot raw server: httplib sorts headers by name, so the order on the wire is read here.
std::string raw_request_of(const http_client::Request& base) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  std::string seen;
  std::thread server([&] {
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  });
  auto r = base;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/h";
  auto answer = http_client::send(r);
  server.join();
  ::close(fd);
  EXPECT_TRUE(answer);
  return seen;
}

TEST(HttpClient, SendsHeadersInTheGivenOrderAndRefusesLineBreaks) {
  http_client::Request r;
  r.headers = {{"Zeta", "1"}, {"Authorization", "Bearer abc"}, {"Accept", "application/vnd.github+json"},
               {"User-Agent", "VeskelAI-github"}, {"X-Empty", ""}};
  const std::string seen = raw_request_of(r);
  const auto at = [&](const char* h) { return seen.find(h); };
  EXPECT_LT(at("Zeta: 1\r\n"), at("Authorization: Bearer abc\r\n"));
  EXPECT_LT(at("Authorization: Bearer abc\r\n"), at("Accept: application/vnd.github+json\r\n"));
  EXPECT_LT(at("Accept: application/vnd.github+json\r\n"), at("User-Agent: VeskelAI-github\r\n"));
  EXPECT_NE(at("X-Empty:"), std::string::npos);
  EXPECT_EQ(seen.find("User-Agent: curl"), std::string::npos);

  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer s3cret\r\nX-Injected: 1"}, {"X\nY", "v"}, {"", "v"}, {"A:B", "v"}}) {
    http_client::Request injected = get("http://127.0.0.1:9/");
    injected.headers = {bad};
    auto refused = http_client::send(injected);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.find("s3cret"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(refused.error().message.starts_with("refused header")) << refused.error().message;
  }
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAskedAndKeepsCredentialsHome) {
  StandInServer other(json::array({{{"path", "/landing"}, {"body", "elsewhere"}}}));
  StandInServer s(json::array({
      {{"path", "/away"}, {"redirect", other.url() + "/landing"}},
      {{"path", "/here"}, {"redirect", "/final"}},
      {{"path", "/final"}, {"body", "home"}},
      {{"path", "/loop"}, {"redirect", "/loop"}},
      {{"path", "/tls"}, {"redirect", "http://example.com/"}},
      {{"path", "/post"}, {"status", 303}, {"redirect", "/final"}},
  }));
  auto r = get(s.url() + "/away");
  r.headers = {{"Authorization", "Bearer tok-123"}, {"Cookie", "sid=1"}, {"Accept", "text/plain"}};

  auto unfollowed = http_client::send(r);
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->location, other.url() + "/landing");
  EXPECT_TRUE(other.requests().empty());

  r.max_redirects = 3;
  auto away = http_client::send(r);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->body, "elsewhere");
  EXPECT_EQ(away->url, other.url() + "/landing");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization")) << "another port is another origin";
  EXPECT_FALSE(other.requests()[0].header("Cookie"));
  EXPECT_EQ(other.requests()[0].header("Accept"), "text/plain");

  r.url = s.url() + "/here";
  auto here = http_client::send(r);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->body, "home");
  EXPECT_EQ(s.requests_to("/final").back().header("Authorization"), "Bearer tok-123");

  r.url = s.url() + "/loop";
  EXPECT_EQ(http_client::send(r).error().message, "too many redirects (more than 3)");
  EXPECT_EQ(s.requests_to("/loop").size(), 4u);
  r.url = s.url() + "/tls";
  EXPECT_EQ(http_client::send(r).error().message,
            "refused redirect: only https (or http to 127.0.0.1) is allowed");

  r.url = s.url() + "/post";
  r.method = "POST";
  r.body = "form=1";
  ASSERT_TRUE(http_client::send(r));
  EXPECT_EQ(s.requests_to("/final").back().method, "GET");
}

// A TLS server with a certificate of its own (openssl s_server): refused until the CA file
// setting names that certificate.
TEST(HttpClient, VerifiesServersAgainstTheCaFileSetting) {
  test_support::TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  env_support::RunOptions quick;
  quick.timeout = 60s;
  auto made = env_support::run(
      env_support::child_spec({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                               "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                               "subjectAltName=IP:127.0.0.1"}),
      quick);
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  const int port = test_support::unused_loopback_port();
  std::stop_source stop;
  std::thread server([&] {
    env_support::RunOptions o;
    o.stop = stop.get_token();
    o.timeout = 60s;
    (void)env_support::run(env_support::child_spec({"openssl", "s_server", "-quiet", "-accept",
                                                    "127.0.0.1:" + std::to_string(port), "-cert", cert.string(),
                                                    "-key", key.string(), "-www"}),
                           o);
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  std::expected<http_client::Response, Failure> untrusted = std::unexpected(Failure{});
  test_support::eventually(  // s_server may still be starting
      [&] {
        untrusted = http_client::send(get(url));
        return untrusted || untrusted.error().message.find("onnect") == std::string::npos;
      },
      test_support::kEventualBound, 25ms);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;
  {
    test_support::ScopedEnv ca(http_client::kCaFileEnv, cert.string());
    auto trusted = http_client::send(get(url));
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->status, 200);
  }
  stop.request_stop();
  server.join();
}

TEST(HttpClient, EncodingAndSettings) {
  EXPECT_EQ(http_client::percent_encode("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(http_client::percent_encode("-._~AZaz09"), "-._~AZaz09");
  EXPECT_EQ(http_client::percent_encode("\xed\x95\x9c+="), "%ED%95%9C%2B%3D");
  EXPECT_EQ(http_client::encode_pairs({{"a", "1 2"}, {"b&", ""}}), "a=1%202&b%26=");
  EXPECT_EQ(http_client::first_chars("한국어 text", 2), "한국");
  EXPECT_EQ(http_client::first_chars("ab\xff", 5), "ab\xef\xbf\xbd");

  {
    test_support::ScopedEnv v("PLORIN_TEST_SERVICE_URL", "http://127.0.0.1:5555/ ");
    EXPECT_EQ(http_client::service_url("PLORIN_TEST_SERVICE_URL", "https://api.example"), "http://127.0.0.1:5555");
  }
  {
    test_support::ScopedEnv v("PLORIN_TEST_SERVICE_URL", "  ");
    EXPECT_EQ(http_client::service_url("PLORIN_TEST_SERVICE_URL", "https://api.example"), "https://api.example");
  }
  EXPECT_EQ(http_client::service_url("PLORIN_TEST_SERVICE_URL", "https://api.example"), "https://api.example");
}

}  // namespace
}  // namespace http_client_test
