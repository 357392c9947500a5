// A file's records read in stretches side by side through small buffers: the same records,
// whole-line bytes, unterminated rest, last bytes and UTF-8 verdict as the single-threaded
// reading of the whole text, whatever the cuts and the buffer size.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "graph/record.hpp"
#include "support/temp_home.hpp"
#include "support/text.hpp"

namespace record_stream_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string node_line(std::size_t i, const std::string& title) {
  return json{{"schema_version", 1},
              {"node_id", fmt::format("acme/work_item/{}", i)},
              {"startup_id", "acme"},
              {"node_type", "work_item"},
              {"provenance", "inferred"},
              {"created_at", fmt::format("2024-05-01T10:00:{:02}Z", i % 60)},
              {"title", title}}
      .dump();
}

std::string edge_line(std::size_t i) {
  // No startup_id of its own and endpoints of another startup: valid only in acme's file.
  return json{{"schema_version", 1},
              {"edge_id", fmt::format("e{}", i)},
              {"from", fmt::format("beta/a/{}", i)},
              {"to", fmt::format("gamma/b/{}", i)},
              {"kind", "relates"},
              {"provenance", "inferred"}}
      .dump();
}

// Lines of the same length, so cuts at a quarter, a half and three quarters of the file fall
// exactly on line starts (just after a line feed).
std::string equal_lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += node_line(i, fmt::format("item {:04}", i)) + "\n";
  return out;
}

std::string mixed_lines() {
  std::string out;
  for (std::size_t i = 0; i < 40; ++i) {
    out += node_line(i, fmt::format("Ünïcödé “{}” — {}", i, std::string(i * 3 % 50, 'x'))) + "\n";
    if (i % 7 == 3) out += "{\"not\": a record\n";
    if (i % 11 == 5) out += "\n   \n";
    if (i % 13 == 6) out += R"({"schema_version":1,"node_id":"bad","startup_id":"acme","node_type":"nope","provenance":"inferred","created_at":"x","title":"t"})" "\n";
  }
  return out;
}

struct Expected {
  std::vector<std::string> records;
  std::uint64_t whole;
  std::string rest, last;
  bool utf8;
};

// Today's single-threaded reading of the whole text.
Expected plain_reading(bool edges, const std::string& text, std::optional<std::string_view> startup) {
  Expected e;
  const std::size_t nl = text.rfind('\n');
  e.whole = nl == std::string::npos ? 0 : nl + 1;
  e.rest = text.substr(e.whole);
  const std::string_view lines = std::string_view(text).substr(0, e.whole);
  e.last = std::string(lines.substr(lines.size() - std::min<std::size_t>(lines.size(), 64)));
  e.utf8 = text::is_valid_utf8(text);
  for (const auto& block : graph_record::read_valid(edges, lines, startup))
    for (std::size_t i = 0; i < block->size(); ++i) e.records.push_back((*block)[i].dump());
  return e;
}

struct File {
  test_support::TempDir dir;
  fs::path path;
  int fd = -1;
  explicit File(const std::string& bytes) : path(dir.path() / "acme.jsonl") {
    std::ofstream(path, std::ios::binary) << bytes;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

struct Case {
  const char* name;
  std::string text;
  bool edges = false;
};

std::vector<Case> cases() {
  std::string long_line = node_line(1, std::string(5000, 'L'));
  std::string crlf;
  for (std::size_t i = 0; i < 20; ++i) crlf += node_line(i, fmt::format("crlf {}", i)) + "\r\n";
  std::string edges;
  for (std::size_t i = 0; i < 30; ++i) edges += edge_line(i) + "\n";
  const std::string mixed = mixed_lines();
  std::string bad_middle = mixed;
  bad_middle.replace(bad_middle.find("Ünïcödé", bad_middle.size() / 2), 1, "\xff");
  std::string bad_start = mixed;
  bad_start.replace(bad_start.find("Ünïcödé"), 2, "\xc3(");
  std::string bad_end = mixed;
  bad_end.replace(bad_end.rfind("Ünïcödé"), 1, "\xed\xa0\x80");  // a surrogate
  return {
      {"lines of equal length, cuts on line starts", equal_lines(16)},
      {"mixed lines: invalid, blank and failing ones among them", mixed},
      {"one line longer than the buffer, between short ones", equal_lines(3) + long_line + "\n" + equal_lines(5)},
      {"only a line longer than the buffer spanning every cut", long_line + "\n"},
      {"no final line feed: the last line is the rest", equal_lines(9) + node_line(99, "last")},
      {"a torn last line", equal_lines(9) + node_line(99, "torn").substr(0, 40)},
      {"a torn last line cut inside a character", equal_lines(9) + "{\"title\":\"\xc3"},
      {"CRLF line ends", crlf},
      {"edges of another startup's endpoints, valid in acme's file", edges, true},
      {"invalid UTF-8 in the middle", bad_middle},
      {"invalid UTF-8 in the first line", bad_start},
      {"a surrogate near the end", bad_end},
      {"invalid UTF-8 in the unterminated rest", equal_lines(6) + "{\"x\":\"\xff"},
      {"empty file", ""},
      {"just line feeds", "\n\n\n"},
      {"only an unterminated line", node_line(1, "alone")},
  };
}

void expect_same(const graph_record::FileRead& got, const Expected& want) {
  EXPECT_EQ(got.error, 0);
  EXPECT_FALSE(got.changed);
  ASSERT_EQ(got.utf8, want.utf8);
  if (!want.utf8) return;
  std::vector<std::string> records;
  for (const auto& block : got.blocks)
    for (std::size_t i = 0; i < block->size(); ++i) records.push_back((*block)[i].dump());
  EXPECT_EQ(records, want.records);
  EXPECT_EQ(got.whole, want.whole);
  EXPECT_EQ(got.rest, want.rest);
  EXPECT_EQ(got.last_bytes, want.last);
}

TEST(StreamedFileRead, MatchesThePlainReadingForAnyCutsAndBuffer) {
  for (const Case& c : cases()) {
    const std::optional<std::string_view> startup =
        c.edges ? std::optional<std::string_view>("acme") : std::nullopt;
    const Expected want = plain_reading(c.edges, c.text, startup);
    File f(c.text);
    ASSERT_GE(f.fd, 0);
    for (const std::size_t parts : {1, 2, 3, 4}) {
      // A buffer smaller than a line, one of a few lines, and one larger than the file.
      for (const std::size_t chunk : {7, 300, 1 << 20}) {
        SCOPED_TRACE(fmt::format("{}; {} parts, {}-byte buffer", c.name, parts, chunk));
        expect_same(graph_record::read_valid_file(c.edges, f.fd, c.text.size(), startup,
                                                  {.parts = parts, .chunk_bytes = chunk}),
                    want);
      }
    }
  }
}

TEST(StreamedFileRead, AFileShorterThanItsSizeIsReportedChangedAndALongerOneIsReadToItsEnd) {
  const std::string text = equal_lines(12) + node_line(50, "rest");
  File f(text);
  ASSERT_GE(f.fd, 0);
  for (const std::size_t parts : {1, 2, 4}) {
    SCOPED_TRACE(fmt::format("{} parts", parts));
    // Shrunk since its size was taken: read again whole by the caller.
    EXPECT_TRUE(graph_record::read_valid_file(false, f.fd, text.size() + 500, {}, {.parts = parts, .chunk_bytes = 64})
                    .changed);
    // Grown since: every line up to the end, as the plain reading of all of it.
    expect_same(graph_record::read_valid_file(false, f.fd, text.size() / 2, {}, {.parts = parts, .chunk_bytes = 64}),
                plain_reading(false, text, std::nullopt));
  }
}

TEST(StreamedFileRead, AFailedReadReportsItsError) {
  // A folder opens but cannot be read.
  test_support::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto got = graph_record::read_valid_file(false, fd, 4096, {}, {.parts = 2});
  ::close(fd);
  EXPECT_EQ(got.error, EISDIR);
  EXPECT_TRUE(got.blocks.empty());
}

}  // namespace
}  // namespace record_stream_test
