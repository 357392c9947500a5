// Customers recorded from mail senders.
#include "work/entity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace entity_test {
namespace {

using nlohmann::json;

TEST(Sender, ParsingTable) {
  struct Case {
    std::string sender;
    std::optional<std::pair<std::string, std::string>> want;  // address, name
  };
  for (const auto& c : std::vector<Case>{
           {"Jane Doe <Jane.Doe@Example.COM>", std::pair{"jane.doe@example.com", "Jane Doe"}},
           {"\"Jane Doe\" <jane@x.io>", std::pair{"jane@x.io", "Jane Doe"}},
           {" \" \"Q\"\" < q@x.io > ", std::pair{"q@x.io", "\"Q"}},  // quotes stripped, then trimmed
           {"  Bob@Example.com ", std::pair{"bob@example.com", ""}},
           {"\xc3\x9cMLAUT@X.IO", std::pair{"\xc3\xbcmlaut@x.io", ""}},
           {"Name <user@x.io", std::pair{"name <user@x.io", ""}},  // no ">": taken whole
           {"a <b> <c@x.io>", std::nullopt},                       // the first pair decides
           {"Jane Doe", std::nullopt},
           {"<Jane>", std::nullopt},
           {"Jane <>", std::nullopt},
           {"", std::nullopt},
       }) {
    const auto got = entity::parse_sender(c.sender);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.sender;
    if (!got) continue;
    EXPECT_EQ(got->address, c.want->first) << c.sender;
    EXPECT_EQ(got->name, c.want->second) << c.sender;
  }
  EXPECT_EQ(entity::customer_slug("a.b/c:d@e f<"), "a-b-c-d-e f<");
}

TEST(Customer, UpsertsOncePerStartupAndAddress) {
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path()}};
  const work_items::Clock first = [] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797305434000));
  };
  auto r = entity::upsert_customer(store, "acme", "Jane Doe <Jane.Doe@Example.COM>", first);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"email", "jane.doe@example.com"}, {"node_id", "acme/customer/jane-doe-example-com"}}));
  const auto stored = store.read_all();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0], (json{{"body", "이메일 jane.doe@example.com 로 식별된 고객."},
                                {"created_at", "2026-12-15T03:30:34Z"},
                                {"domain", "support"},
                                {"evidence", {{"email", "jane.doe@example.com"},
                                              {"first_seen", "2026-12-15T03:30:34Z"},
                                              {"source", "connector"}}},
                                {"node_id", "acme/customer/jane-doe-example-com"},
                                {"node_type", "customer"},
                                {"provenance", "confirmed"},
                                {"schema_version", 1},
                                {"startup_id", "acme"},
                                {"title", "Jane Doe <jane.doe@example.com>"}}));
  // The same address in other letters: the same id, nothing written, the first time kept.
  auto again = entity::upsert_customer(store, "acme", "JANE.DOE@example.com");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["node_id"], "acme/customer/jane-doe-example-com");
  EXPECT_EQ(store.read_all()->size(), 1u);
  auto other = entity::upsert_customer(store, "beta", "jane.doe@example.com");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["node_id"], "beta/customer/jane-doe-example-com");
  EXPECT_EQ(store.read_all()->size(), 2u);

  EXPECT_EQ(entity::upsert_customer(store, "  ", "a@b.c"),
            std::unexpected(std::string("startup_id is required")));
  EXPECT_EQ(entity::upsert_customer(store, "acme", "Jane"),
            std::unexpected(std::string("no parseable email in sender")));
  auto refused = entity::upsert_customer(store, "../x", "a@b.c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("upsert customer: ")) << refused.error();
}

}  // namespace
}  // namespace entity_test
