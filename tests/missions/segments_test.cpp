// Id segments, slugs, record-id segments, edges and the repo key.
#include "missions/segments.hpp"

#include <gtest/gtest.h>

#include <set>

namespace segments_test {
namespace {

using namespace parallel_mission;

TEST(Segments, SafeGraphSegmentTable) {
  struct Case {
    std::string text;
    std::string fallback;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"", "fb", 96, "fb"},
      {"!!! ???", "fb", 96, "fb"},
      {"한국어 Привет ٣٤", "fb", 96, "fb"},
      {"Hello, World!", "fb", 96, "hello-world"},
      {"  Fix: login_form #42 ", "fb", 96, "fix-login-form-42"},
      {"a---b", "fb", 96, "a-b"},
      {"Café Crème", "fb", 96, "caf-cr-me"},
      {"İzmir", "fb", 96, "i-zmir"},
      {"\u212Aelvin", "fb", 96, "kelvin"},
      {"___abcdef", "fb", 3, "ab"},
      {"abc def", "fb", 4, "abc"},
      {std::string(200, 'A'), "fb", 96, std::string(96, 'a')},
      {"", "My Repo", 96, "My Repo"},
      {"a\xff" "b", "fb", 96, "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_graph_segment(c.text, c.fallback, c.max), c.expected) << c.text;
  EXPECT_EQ(mission_control_slug(std::string(500, 'x'), "fb"), std::string(500, 'x'));
  EXPECT_EQ(mission_control_slug(" \t\r\n ", "fb"), "fb");
}

TEST(Segments, RecordIdSegmentKeepsLongIdsApart) {
  // Short ids: exactly the 96-byte segment.
  EXPECT_EQ(record_id_segment("merge-receipt-merged-1718600000000", "receipt"), "merge-receipt-merged-1718600000000");
  const std::string exact(96, 'a');
  EXPECT_EQ(record_id_segment(exact, "x"), exact);
  EXPECT_EQ(record_id_segment("", "receipt"), "receipt");

  // Dispatch-plan worker ids that share their first 96 bytes and differ in their time.
  const std::string title = "run-1718600000000-" + std::string(90, 't') + "-packet-";
  std::set<std::string> seen;
  for (const char* tail : {"1718600000001", "1718600000002", "1718600000003"}) {
    const auto seg = record_id_segment(title + tail, "finding");
    EXPECT_EQ(seg.size(), 96u);
    EXPECT_EQ(seg.substr(0, 87), safe_graph_segment(title, "x", 87));
    EXPECT_EQ(seg[87], '-');
    EXPECT_EQ(seg.substr(88).find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(seg);
  }
  EXPECT_EQ(seen.size(), 3u);
  // A cut that lands after a separator drops it before the hash.
  const std::string dashy = std::string(86, 'a') + "-" + std::string(20, 'b');
  const auto seg = record_id_segment(dashy, "x");
  EXPECT_EQ(seg.substr(0, 87), std::string(86, 'a') + "-");
  EXPECT_EQ(seg.size(), 95u);
  EXPECT_EQ(work_item_node_id("/tmp/repo", "merge-receipt", "m-1", "receipt"),
            "mission-control/work_item/merge-receipt-repo-8b629fe8-m-1");
}

TEST(Segments, RepoKeyWorkedExamples) {
  EXPECT_EQ(mission_control_repo_key("/tmp/repo"), "repo-8b629fe8");
  EXPECT_EQ(mission_control_repo_key("/Users/me/My Project!"), "my-project-6da81a0c");
  EXPECT_EQ(mission_control_repo_key("/"), "repo-860189fe");
  EXPECT_NE(mission_control_repo_key("/a/repo"), mission_control_repo_key("/b/repo"));
  EXPECT_EQ(mission_control_repo_key("/x/" + std::string(40, 'z')).substr(0, 33), std::string(32, 'z') + "-");
}

TEST(Segments, EdgeObject) {
  const auto edge = mission_control_edge("a", "created_from", "b", "detail", "2025-06-17T08:30:00Z");
  EXPECT_EQ(edge.dump(),
            R"({"edge_id":"a__created_from__b","evidence":{"detail":"detail","occurred_at":"2025-06-17T08:30:00Z","source":"veskel"},)"
            R"("from":"a","kind":"created_from","provenance":"confirmed","schema_version":1,"startup_id":"mission-control","to":"b"})");
  EXPECT_EQ(mission_control_edge("a", "", "b", "", "")["edge_id"], "a____b");
}

}  // namespace
}  // namespace segments_test
