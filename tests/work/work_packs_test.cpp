// Work packs and their bindings on a temp application folder.
#include "work/work_packs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/temp_home.hpp"

namespace work_packs_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

json valid_pack(std::string id = "sales-pack", std::string title = "Sales") {
  return json::parse(R"({
    "id": "ID", "title": "TITLE", "version": 1, "extra": {"kept": true},
    "domains": [{"value": "billing", "label": "Billing", "cluster": "money", "risk": "high",
                 "draftHint": "h", "approvedCopyStarter": "s"},
                {"value": "support ", "label": "Support", "cluster": "care", "risk": " low ",
                 "draftHint": "h", "approvedCopyStarter": "s"}],
    "sources": [{"value": "mail", "label": "Mail"}],
    "actions": [{"value": "run", "label": "Run", "kind": "run_tests", "requiresApproval": false,
                 "risk": "low", "title": "Run tests", "body": "b", "artifactTitleSuffix": "out",
                 "domains": ["billing"]}],
    "screens": [{"id": "s1", "title": "Tests", "description": "d", "domain": " billing ",
                 "source": "mail", "action": "run", "command": "pnpm typecheck"}]
  })")
      .patch(json::parse(R"([{"op":"replace","path":"/id","value":")" + id +
                         R"("},{"op":"replace","path":"/title","value":")" + title + R"("}])"));
}

json with(json pack, const std::string& pointer, json value) {
  pack[json::json_pointer(pointer)] = std::move(value);
  return pack;
}
json without(json pack, const std::string& pointer) {
  const json::json_pointer p(pointer);
  pack[p.parent_pointer()].erase(p.back());
  return pack;
}

TEST(WorkPackValidation, FirstComplaintOfEachPart) {
  using work_packs::validate_pack;
  const json p = valid_pack();
  EXPECT_EQ(validate_pack(p), std::string("sales-pack"));
  EXPECT_EQ(validate_pack(with(p, "/id", "  my-pack ")), std::string("my-pack"));
  EXPECT_EQ(validate_pack(without(p, "/screens")), std::string("sales-pack"));
  struct Case {
    json pack;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::array(), "id required"},
      {"pack", "id required"},
      {nullptr, "id required"},
      {with(p, "/id", ".hidden"), "pack id cannot start with dot"},
      {with(p, "/id", "a/b"), "pack id may only contain letters, numbers, dash, underscore, dot"},
      {with(p, "/id", "a b"), "pack id may only contain letters, numbers, dash, underscore, dot"},
      {with(p, "/id", std::string(81, 'a')), "id too long"},
      {with(p, "/title", " "), "title required"},
      {with(p, "/version", 1.5), "version number required"},
      {with(p, "/version", -1), "version number required"},
      {with(p, "/version", "1"), "version number required"},
      {with(p, "/version", json::parse("1.0")), "version number required"},
      {without(p, "/version"), "version number required"},
      {with(p, "/domains", json::array()), "domains array required"},
      {with(p, "/domains", json::object()), "domains array required"},
      {with(p, "/sources", nullptr), "sources array required"},
      {without(p, "/actions"), "actions array required"},
      {with(p, "/screens", json::object()), "screens must be an array"},
      {with(p, "/domains/0/risk", "Low"), "domain risk must be low, medium, or high"},
      {with(p, "/domains/0/risk", std::string(17, 'l')), "risk too long"},
      {with(p, "/domains/0/draftHint", 3), "draftHint required"},
      {with(p, "/domains/0/draftHint", std::string(601, 'h')), "draftHint too long"},
      {with(p, "/domains/0/cluster", "no space"), "pack id may only contain letters, numbers, dash, underscore, dot"},
      {with(p, "/sources/0/label", ""), "label required"},
      {with(p, "/actions/0/kind", "deploy"), "bad action kind"},
      {with(p, "/actions/0/requiresApproval", "true"), "action requiresApproval boolean required"},
      {with(p, "/actions/0/risk", "none"), "action risk must be low, medium, or high"},
      {with(p, "/actions/0/domains", "billing"), "action domains must be an array"},
      {with(p, "/actions/0/domains", json::array({1})), "action domain values must be strings"},
      {with(p, "/actions/0/domains", json::array({"billing "})), "action references unknown domain: billing "},
      {with(p, "/screens/0/source", " inbox "), "screen references unknown source: inbox"},
      {with(p, "/screens/0/action", "nope"), "screen references unknown action: nope"},
      // Declared values are compared untrimmed: "support " is declared, "support" is not.
      {with(p, "/screens/0/domain", "support"), "screen references unknown domain: support"},
      {with(p, "/screens/0/command", nullptr), "screen command must be a string"},
      {with(p, "/screens/0/defaultTitle", 5), "screen defaultTitle must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_pack(c.pack), std::unexpected(c.error)) << c.pack.dump();
}

class Packs : public ::testing::Test {
 protected:
  test_support::TempHome home;
  fs::path app = home.path() / ".local/share/VeskelAI";
};

TEST_F(Packs, SaveListDelete) {
  const json spaced = with(valid_pack("x", "Zeta"), "/id", "  my-pack ");
  auto saved = work_packs::work_pack_save(spaced);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, spaced);
  const std::string file = read_file(app / "work-packs/my-pack.json");
  EXPECT_EQ(file, spaced.dump(2));  // pretty, sorted keys, no final newline
  EXPECT_EQ(file.back(), '}');
  struct stat sb {};
  ASSERT_EQ(::stat(app.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  ASSERT_TRUE(work_packs::work_pack_save(valid_pack("alpha", "Alpha")));
  ASSERT_TRUE(work_packs::work_pack_save(valid_pack("alpha2", "Alpha")));
  EXPECT_EQ(work_packs::work_pack_save(with(valid_pack(), "/version", 1.5)),
            std::unexpected(std::string("version number required")));
  write_file(app / "work-packs/broken.json", "{not json");
  write_file(app / "work-packs/invalid.json", R"({"id":"invalid"})");
  write_file(app / "work-packs/notes.JSON", valid_pack("notes").dump());
  write_file(app / "work-packs/pack.txt", valid_pack("txt").dump());

  auto list = work_packs::work_packs_list();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> titles, ids;
  for (const auto& p : *list) {
    titles.push_back(p["title"]);
    ids.push_back(p["id"]);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Alpha", "Zeta"}));
  EXPECT_EQ(ids[2], "  my-pack ");

  EXPECT_TRUE(work_packs::work_pack_delete(" my-pack "));
  EXPECT_FALSE(fs::exists(app / "work-packs/my-pack.json"));
  EXPECT_TRUE(work_packs::work_pack_delete("my-pack"));  // already gone: success
  EXPECT_EQ(work_packs::work_pack_delete(".x"), std::unexpected(std::string("pack id cannot start with dot")));
  EXPECT_EQ(work_packs::work_pack_delete("a/../x"),
            std::unexpected(std::string("pack id may only contain letters, numbers, dash, underscore, dot")));
}

TEST_F(Packs, Bindings) {
  using work_packs::work_pack_bindings_get;
  using work_packs::work_pack_bindings_set;
  EXPECT_EQ(work_pack_bindings_get("acme"), std::vector<std::string>{});
  EXPECT_EQ(work_pack_bindings_set(" acme ", {"a", " b ", "a"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(work_pack_bindings_set("beta", {"c"}), (std::vector<std::string>{"c"}));
  EXPECT_EQ(work_pack_bindings_get("acme"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_file(app / "work-pack-bindings.json"),
            "{\n  \"acme\": [\n    \"a\",\n    \"b\"\n  ],\n  \"beta\": [\n    \"c\"\n  ]\n}");

  const std::string before = read_file(app / "work-pack-bindings.json");
  EXPECT_EQ(work_pack_bindings_set("acme", {"ok", std::string(81, 'x')}),
            std::unexpected(std::string("pack id must be 1-80 chars")));
  EXPECT_EQ(work_pack_bindings_set("a cme", {"ok"}),
            std::unexpected(std::string("pack id may only contain letters, numbers, dash, underscore, dot")));
  EXPECT_EQ(work_pack_bindings_get("a cme"),
            std::unexpected(std::string("pack id may only contain letters, numbers, dash, underscore, dot")));
  EXPECT_EQ(read_file(app / "work-pack-bindings.json"), before);

  // A hand-edited entry keeps only its valid ids; another entry's non-array is left alone.
  write_file(app / "work-pack-bindings.json",
             R"({"acme": [1, "has space", " ok ", ".dot"], "beta": "x"})");
  EXPECT_EQ(work_pack_bindings_get("acme"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(work_pack_bindings_get("beta"), std::vector<std::string>{});
  ASSERT_TRUE(work_pack_bindings_set("gamma", {"g"}));
  EXPECT_EQ(json::parse(read_file(app / "work-pack-bindings.json"))["beta"], "x");
}

// A bindings file that is there but does not read as an object is an error, and stays as it is:
// taking it as empty would drop every other startup's bindings on the next set.
TEST_F(Packs, AnUnreadableBindingsFileIsNeverOverwritten) {
  for (const std::string& content : {std::string("{\"acme\": [\"a\""), std::string("[1, 2]"), std::string("")}) {
    write_file(app / "work-pack-bindings.json", content);
    auto got = work_packs::work_pack_bindings_get("acme");
    ASSERT_FALSE(got) << content;
    EXPECT_TRUE(got.error().starts_with("work pack bindings file could not be read: ")) << got.error();
    auto set = work_packs::work_pack_bindings_set("acme", {"b"});
    ASSERT_FALSE(set) << content;
    EXPECT_EQ(set.error(), got.error());
    EXPECT_EQ(read_file(app / "work-pack-bindings.json"), content);
  }
  fs::remove(app / "work-pack-bindings.json");
  fs::create_directory(app / "work-pack-bindings.json");  // not a file at all
  EXPECT_FALSE(work_packs::work_pack_bindings_get("acme"));
}

TEST_F(Packs, ConcurrentBindingSetsKeepEveryStartup) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(work_packs::work_pack_bindings_set("s" + std::to_string(t), {"p" + std::to_string(i)}));
    });
  for (auto& t : threads) t.join();
  const json file = json::parse(read_file(app / "work-pack-bindings.json"));
  EXPECT_EQ(file.size(), 8u) << file.dump();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(file["s" + std::to_string(t)], json::array({"p4"}));
}

}  // namespace
}  // namespace work_packs_test
