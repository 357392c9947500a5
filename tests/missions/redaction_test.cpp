#include "missions/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace redaction_test {
namespace {

using parallel_mission::redact_verification_output;
using parallel_mission::token_len_until_verification_boundary;

const std::string R = "[REDACTED]";

struct Case {
  std::string in, out;
};

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(redact_verification_output(c.in), c.out) << "input: " << c.in;
}

TEST(VerificationRedaction, VendorTokensAtTheirMinimumLengths) {
  expect_all({
      {"", ""},
      {"ghp_1234567", "ghp_1234567"},                       // prefix + 7
      {"ghp_12345678", R},                                  // prefix + 8
      {"x ghp_12345678,rest", "x " + R + ",rest"},          // ends at a comma
      {"(ghp_12345678)", "(" + R + ")"},
      {"wordsk-abcdefgh tail", "word" + R + " tail"},       // inside a word
      {"sk-ant-1234567", "sk-ant-1234567"},                 // the Anthropic prefix alone decides
      {"sk-ant-12345678", R},
      {"github_pat_1234567 github_pat_12345678", "github_pat_1234567 " + R},
      {"sk-abcdefg\u00a0x", "sk-abcdefg\u00a0x"},           // U+00A0 ends the token
      {"sk-abcdefgh\u3000x", R + "\u3000x"},
  });
}

TEST(VerificationRedaction, BearerTokensKeepTheKeyword) {
  expect_all({
      {"Bearer 1234567", "Bearer 1234567"},
      {"BEARER 12345678 next", "BEARER " + R + " next"},
      {"x-bearer abcdefgh;", "x-bearer " + R + ";"},
  });
}

TEST(VerificationRedaction, KeyValueLines) {
  expect_all({
      {"Authorization: Bearer abcdefghijklmnopqrst\nok", "Authorization: " + R + "\nok"},
      {"DB_PASSWORD=hunter2 more words\nnext=1", "DB_PASSWORD=" + R + "\nnext=1"},
      {"db-password: \"hunter2\"", "db-password: \"" + R},
      {"api key: visible", "api key: visible"},            // the key is only "key"
      {"token_count=12", "token_count=12"},
      {"github_token=abc", "github_token=" + R},
      {"token=abc", "token=" + R},                          // five bytes ending in token
      {"refresh_token_v2=abc", "refresh_token_v2=" + R},
      {"secret=   ", "secret=   "},                         // nothing but white space
      {"secret:\n  value line\nafter", "secret:\n  " + R + "\nafter"},
      {"name=a secret=b", "name=a secret=" + R},           // a later separator judged alone
      {"mode=x:password=y\r\nz", "mode=x:password=" + R + "\r\nz"},
  });
}

TEST(VerificationRedaction, QuotedJsonKeysAndUrlPasswords) {
  expect_all({
      {R"({"password": "x", "user": "bob"})", R"({"password": ")" + R + R"(", "user": "bob"})"},
      {R"({"api-key":{"a":1},"n":2})", R"({"api-key":)" + R + R"(,"n":2})"},
      {R"({"name": "pw"})", R"({"name": "pw"})"},
      {"clone https://deploy:s3cr3t@example.com/repo.git done", "clone https://deploy:" + R + "@example.com/repo.git done"},
      {"postgres://user:pa:ss@db:5432/x", "postgres://user:" + R + "@db:5432/x"},
      {"https://user@example.com/a:b", "https://user@example.com/a:b"},  // no password
      {"https://example.com/x?u=a:b@c", "https://example.com/x?u=a:b@c"},
      {"ssh://git@host:22/path", "ssh://git@host:22/path"},
  });
}

TEST(VerificationRedaction, BoundaryLength) {
  EXPECT_EQ(token_len_until_verification_boundary(""), 0u);
  EXPECT_EQ(token_len_until_verification_boundary(" abc"), 0u);
  EXPECT_EQ(token_len_until_verification_boundary("abc;d"), 3u);
  EXPECT_EQ(token_len_until_verification_boundary("ab\xE2\x80\xA8z"), 2u);  // U+2028
  EXPECT_EQ(token_len_until_verification_boundary("a\xFF" "b"), 3u);          // ill-formed byte is no boundary
  EXPECT_EQ(token_len_until_verification_boundary("abc"), 3u);
}

// A text of colons, equals signs, prefixes and "://" with no boundary anywhere stays linear:
// every walk stops at the next separator or slash.
TEST(VerificationRedaction, AdversarialTextIsHandledWhole) {
  std::string hostile;
  for (int i = 0; i < 200000; ++i) hostile += "a://b:c=";
  const auto out = redact_verification_output(hostile);
  EXPECT_EQ(out.size(), hostile.size());
  std::string quoted;
  for (int i = 0; i < 100000; ++i) quoted += "\":\"";
  EXPECT_FALSE(redact_verification_output(quoted).empty());
}

TEST(VerificationRedaction, TailIsRedactedBeforeItIsCut) {
  std::string raw(7000, 'x');
  raw += "\npassword=hunter2\n";
  const auto tail = parallel_mission::redacted_tail(raw);
  EXPECT_TRUE(tail.starts_with("[truncated]\n"));
  EXPECT_NE(tail.find("password=" + R), std::string::npos);
  EXPECT_EQ(tail.find("hunter2"), std::string::npos);
  EXPECT_EQ(parallel_mission::redacted_tail("a\xFF"), "a\uFFFD");
}

}  // namespace
}  // namespace redaction_test
