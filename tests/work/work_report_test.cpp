// The weekly report and its RFC 3339 reading, with an injected clock.
#include "work/work_report.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace work_report_test {
namespace {

using nlohmann::json;
using work_report::parse_rfc3339_ms;

constexpr std::int64_t kNow = 1797305434000;  // 2026-12-15T03:30:34Z
constexpr std::int64_t kDay = 86'400'000;

TEST(Rfc3339, OffsetsFractionsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-12-15T03:30:34Z", kNow},
           {"2026-12-15t03:30:34z", kNow},
           {"2026-12-15 03:30:34Z", kNow},
           {"2026-12-15T12:30:34+09:00", kNow},
           {"2026-12-14T22:00:34-05:30", kNow},
           {"2026-12-15T03:30:34.1239Z", kNow + 123},
           {"2026-12-15T03:30:34.5+00:00", kNow + 500},
           {"1970-01-01T00:00:00Z", 0},
           {"2024-02-29T00:00:00Z", 1709164800000},
           {"2026-12-15T23:59:60Z", kNow + (20 * 3600 + 29 * 60 + 26) * 1000LL},
           {"2025-02-29T00:00:00Z", std::nullopt},
           {"2026-13-01T00:00:00Z", std::nullopt},
           {"2026-12-15T24:00:00Z", std::nullopt},
           {"2026-12-15T03:30:34", std::nullopt},
           {"2026-12-15T03:30:34.Z", std::nullopt},
           {"2026-12-15T03:30:34+0900", std::nullopt},
           {"2026-12-15T03:30:34+24:00", std::nullopt},
           {"2026-12-15T03:30:34Z ", std::nullopt},
           {"2026-12-15", std::nullopt},
           {"yesterday", std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

class Report : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir.path()}};
  int next = 0;

  static std::string at(std::int64_t ms) {
    return capture::rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  }
  void add(const std::string& sid, const std::string& type, std::int64_t ms, json extra = json::object()) {
    json n = {{"schema_version", 1},
              {"node_id", sid + "/" + type + "/" + std::to_string(next++)},
              {"startup_id", sid},
              {"node_type", type},
              {"title", type + " " + std::to_string(next)},
              {"provenance", "inferred"},
              {"created_at", at(ms)}};
    n.update(extra);
    ASSERT_TRUE(store.append(sid, n)) << n.dump();
  }
  json report(std::optional<std::int64_t> days) {
    return work_report::weekly_report(store, "acme", days, [] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow));
    });
  }
};

TEST_F(Report, EmptyPeriodMarkdown) {
  add("beta", "change", kNow);
  const json r = report(std::nullopt);
  EXPECT_EQ(r, (json{{"by_domain", json::object()},
                     {"by_type", json::object()},
                     {"issues", json::array()},
                     {"markdown", "# 주간 업무 보고 — acme\n\n이 기간에 기록된 활동이 없습니다. (그래프에 새 노드 없음)\n"},
                     {"shipped", json::array()},
                     {"startup_id", "acme"},
                     {"total", 0}}));
}

TEST_F(Report, PeriodsAreClamped) {
  for (std::int64_t d : {0LL, 2LL, 8LL, 31LL, 89LL, 91LL, 200LL}) add("acme", "decision", kNow - d * kDay + 1000);
  struct Case {
    std::optional<std::int64_t> days;
    int total;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 2}, {30, 3}, {0, 1}, {-5, 1}, {1, 1}, {365, 5}, {90, 5}})
    EXPECT_EQ(report(c.days)["total"], c.total) << c.days.value_or(-999);
}

TEST_F(Report, CountsRowsAndTheMarkdownByteForByte) {
  for (int i = 0; i < 12; ++i) add("acme", "change", kNow - (i + 1) * 60000, {{"domain", "code"}});
  add("acme", "issue", kNow - 1000, {{"domain", ""}, {"title", "Login breaks"}});
  add("acme", "action", kNow - 2000);
  add("acme", "work_item", kNow - 3000, {{"domain", "sales"}});
  // Dated by its evidence inside the period although created long ago; with an offset.
  add("acme", "issue", kNow - 40 * kDay,
      {{"evidence", {{"occurred_at", "2026-12-15T11:00:00+09:00"}}}, {"title", "Old but seen"}});
  // An evidence time that does not parse: not selected, whatever created_at says.
  add("acme", "issue", kNow, {{"evidence", {{"occurred_at", "soon"}}}});
  add("acme", "change", kNow + kDay, {{"title", "From the future"}});
  add("Acme", "change", kNow);
  add(" acme", "change", kNow);
  const json r = report(std::nullopt);
  EXPECT_EQ(r["total"], 17);
  EXPECT_EQ(r["by_type"], (json{{"action", 1}, {"change", 13}, {"issue", 2}, {"work_item", 1}}));
  EXPECT_EQ(r["by_domain"], (json{{"(no domain)", 4}, {"code", 12}, {"sales", 1}}));
  ASSERT_EQ(r["shipped"].size(), 10u);
  EXPECT_EQ(r["shipped"][0]["title"], "From the future");
  EXPECT_EQ(r["shipped"][1], (json{{"created_at", at(kNow - 60000)}, {"domain", "code"},
                                   {"node_id", "acme/change/0"}, {"title", "change 1"}}));
  ASSERT_EQ(r["issues"].size(), 2u);
  EXPECT_EQ(r["issues"][0]["title"], "Login breaks");
  EXPECT_EQ(r["issues"][1]["title"], "Old but seen");

  std::string want =
      "# 주간 업무 보고 — acme\n\n최근 기간 활동 **17건**.\n\n## 영역별\n- (no domain): 4건\n- code: 12건\n"
      "- sales: 1건\n\n## 종류별\n- action: 1건\n- change: 13건\n- issue: 2건\n- work_item: 1건\n"
      "\n## 처리/변경 (10건)\n- From the future [acme/change/17]\n";
  for (int i = 0; i < 9; ++i)
    want += "- change " + std::to_string(i + 1) + " [acme/change/" + std::to_string(i) + "]\n";
  want += "\n## 이슈 (2건)\n- Login breaks [acme/issue/12]\n- Old but seen [acme/issue/15]\n";
  EXPECT_EQ(r["markdown"], want);
}

TEST_F(Report, EqualTimesKeepTheStoreOrder) {
  add("acme", "change", kNow - 1000, {{"title", "first"}});
  add("acme", "change", kNow - 1000, {{"title", "second"}});
  const json r = report(std::nullopt);
  EXPECT_EQ(r["shipped"][0]["title"], "first");
  EXPECT_EQ(r["shipped"][1]["title"], "second");
  EXPECT_EQ(work_report::node_ms(json{{"created_at", at(kNow)}, {"evidence", {{"occurred_at", ""}}}}), kNow);
  EXPECT_EQ(work_report::node_ms(json{{"created_at", 5}}), std::nullopt);
}

}  // namespace
}  // namespace work_report_test
