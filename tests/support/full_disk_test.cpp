// Writes on a file system that is full (a small tmpfs mounted by the test) or read-only (the
// same mount remounted so): the graph append, a mission state write and a log write answer an
// error naming the cause, acknowledge nothing they did not store, leave every file readable,
// and work again once space returns. Mounting needs root (CI runs as root); without it the
// tests are skipped with the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "graph/capture.hpp"
#include "missions/record_create.hpp"
#include "missions/state_files.hpp"
#include "support/git_repo.hpp"
#include "support/logging.hpp"
#include "support/paths.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace full_disk_test {
namespace {

namespace fs = std::filesystem;
namespace pm = parallel_mission;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A tmpfs of `size` mounted on a fresh temp folder, unmounted at the end.
class SmallDisk : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  fs::path mount_point = fs::canonical(tmp.path()) / "disk";
  fs::path filler = mount_point / "filler";
  bool mounted = false;

  void SetUp() override {
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=2m,mode=0777") != 0)
      GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(errno)
                   << "); the full-disk and read-only tests need root";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }

  // Takes every free byte with the filler file, then gives back `spare` bytes (room for a lock
  // file, say).
  void fill(off_t spare = 0) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    if (spare > 0) ASSERT_EQ(::ftruncate(fd, st.st_size > spare ? st.st_size - spare : 0), 0);
    ::close(fd);
  }
  void free_space() { fs::remove(filler); }
  void read_only() {
    ASSERT_EQ(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=2m"), 0)
        << std::strerror(errno);
  }
  void writable() {
    ASSERT_EQ(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT, "size=2m"), 0) << std::strerror(errno);
  }
};

json node(const std::string& id, std::size_t body_bytes = 16) {
  return {{"schema_version", 1},
          {"node_id", "acme/flow/" + id},
          {"startup_id", "acme"},
          {"node_type", "flow"},
          {"title", id},
          {"body", std::string(body_bytes, 'b')},
          {"created_at", "2026-06-17T10:00:00Z"},
          {"provenance", "inferred"}};
}

TEST_F(SmallDisk, AGraphAppendOnAFullDiskStoresNothingAndWorksOnceSpaceReturns) {
  capture::GraphStore store{capture::GraphStoreOptions{.root = mount_point / "graph"}};
  ASSERT_TRUE(store.append("acme", node("kept"))) << "the disk has room at first";
  const fs::path file = store.node_file_for("acme");
  const std::string before = slurp(file);
  // One page left, which the lock file takes; the node file has the rest of its last page.
  fill(4096);
  // Larger than what is left in that page: the write starts and cannot finish.
  for (const std::size_t body : {std::size_t{6000}, std::size_t{200000}}) {
    SCOPED_TRACE(body);
    auto r = store.append("acme", node("lost-" + std::to_string(body), body));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    EXPECT_FALSE(store.has("acme", "acme/flow/lost-" + std::to_string(body)));
    // Nothing of the refused record is in the file, not even a torn line.
    EXPECT_EQ(fs::file_size(file), before.size());
    EXPECT_TRUE(slurp(file) == before);
  }
  const auto batch = store.append_batch("acme", {node("batch-1", 3000), node("batch-2", 3000)});
  for (const auto& outcome : batch) EXPECT_FALSE(outcome);
  EXPECT_EQ(fs::file_size(file), before.size());
  const auto report = store.integrity_report();
  EXPECT_EQ(report.quarantined_record_count, 0u);
  EXPECT_TRUE(report.residue_files.empty());

  free_space();
  ASSERT_TRUE(store.append("acme", node("after", 6000)));
  capture::GraphStore restarted{capture::GraphStoreOptions{.root = mount_point / "graph"}};
  std::vector<std::string> titles;
  for (const auto& n : *restarted.read_all()) titles.push_back(n["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"kept", "after"}));
  EXPECT_EQ(restarted.integrity_report().quarantined_record_count, 0u);
}

TEST_F(SmallDisk, AMissionStateWriteOnAFullDiskKeepsTheOldFileAndLeavesNoResidue) {
  const fs::path target = mount_point / "repo/.veskel/mission-control/merge-decisions.json";
  ASSERT_TRUE(pm::write_text_atomic(target, "{\"old\":true}\n", "merge decisions"));
  const std::string big(300000, 'n');
  // No room at all (the lock cannot be written), and room for the lock but not the content.
  for (const off_t spare : {off_t{0}, off_t{16384}}) {
    SCOPED_TRACE(spare);
    fill(spare);
    auto r = pm::write_text_atomic(target, "{\"new\":\"" + big + "\"}\n", "merge decisions");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(spare ? "Davedaz Udedizo merge decisions temporary file could not be written"
                                            : "Davedaz Udedizo merge decisions lock could not be"))
        << r.error();
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    EXPECT_EQ(slurp(target), "{\"old\":true}\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"merge-decisions.json"});
    free_space();
  }
  ASSERT_TRUE(pm::write_text_atomic(target, "{\"new\":true}\n", "merge decisions"));
  EXPECT_EQ(slurp(target), "{\"new\":true}\n");
}

TEST_F(SmallDisk, ARecordCreateOnAFullDiskIsRefusedAndTheRecordFileStillReads) {
  const fs::path repo = mount_point / "app";
  test_support::GitRepo git(repo);
  git.commit("init", "README.md");
  paths::PathAllowlist allowlist;
  ASSERT_TRUE(allowlist.grant("acme", repo.string()));
  test_support::TempDir graph;
  capture::GraphStore store{capture::GraphStoreOptions{.root = graph.path()}};
  events::NullEmitter emitter;
  pm::MissionControlCompletionRunDraft draft;
  draft.title = "first";
  draft.outcome = "stored";
  ASSERT_TRUE(pm::parallel_mission_completion_run_create(allowlist, store, emitter, repo.string(), draft));
  fill(16384);
  draft.title = "second";
  draft.outcome = std::string(1900, 'o');
  draft.source_request = std::string(19000, 's');
  auto r = pm::parallel_mission_completion_run_create(allowlist, store, emitter, repo.string(), draft);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
  auto runs = pm::read_completion_runs_file(repo);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->runs.size(), 1u);
  EXPECT_EQ(runs->runs[0].title, "first");
  free_space();
  auto again = pm::parallel_mission_completion_run_create(allowlist, store, emitter, repo.string(), draft);
  ASSERT_TRUE(again) << again.error();
  runs = pm::read_completion_runs_file(repo);
  ASSERT_TRUE(runs) << runs.error();
  EXPECT_EQ(runs->runs.size(), 2u);
}

TEST_F(SmallDisk, ALogWriteOnAFullDiskSaysSoAndLeavesWholeLines) {
  const auto at = std::chrono::system_clock::now();
  logging::detail::DailyFile file(mount_point / "logs");
  fs::create_directories(mount_point / "logs");
  ASSERT_TRUE(file.write("{\"line\":1}\n", at));
  const fs::path path = file.current_path();
  fill();
  const std::string lost = "{\"line\":\"" + std::string(20000, 'l') + "\"}\n";
  auto r = file.write(lost, at);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(path.string()), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
  EXPECT_EQ(slurp(path), "{\"line\":1}\n");
  free_space();
  ASSERT_TRUE(file.write("{\"line\":3}\n", at));
  EXPECT_EQ(slurp(path), "{\"line\":1}\n{\"line\":3}\n");
}

TEST_F(SmallDisk, EveryWriteOnAReadOnlyFolderAnswersAnErrorAndReadsStillWork) {
  capture::GraphStore store{capture::GraphStoreOptions{.root = mount_point / "graph"}};
  ASSERT_TRUE(store.append("acme", node("kept")));
  const fs::path state = mount_point / "repo/.veskel/mission-control/merge-decisions.json";
  ASSERT_TRUE(pm::write_text_atomic(state, "{}\n", "merge decisions"));
  const auto at = std::chrono::system_clock::now();
  fs::create_directories(mount_point / "logs");
  ASSERT_TRUE(logging::detail::DailyFile(mount_point / "logs").write("one\n", at));
  read_only();

  auto appended = store.append("acme", node("refused"));
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().find("Read-only file system"), std::string::npos) << appended.error();
  auto written = pm::write_text_atomic(state, "{\"x\":1}\n", "merge decisions");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("Read-only file system"), std::string::npos) << written.error();
  logging::detail::DailyFile log(mount_point / "logs");
  auto logged = log.write("two\n", at);
  ASSERT_FALSE(logged);
  EXPECT_NE(logged.error().find("Read-only file system"), std::string::npos) << logged.error();

  // A program started on the folder reads what is there.
  capture::GraphStore restarted{capture::GraphStoreOptions{.root = mount_point / "graph"}};
  ASSERT_EQ(restarted.read_all()->size(), 1u);
  EXPECT_EQ(slurp(state), "{}\n");
  writable();
  EXPECT_TRUE(restarted.append("acme", node("after")));
}

TEST_F(SmallDisk, TheProgramStartsOnAReadOnlyApplicationFolderAndAnswersWritesWithErrors) {
  // A home whose application folder holds a graph, then made read-only.
  const fs::path home = mount_point / "home";
  const fs::path app = home / ".local/share/VeskelAI";
  {
    capture::GraphStore store{capture::GraphStoreOptions{.root = app / "graph"}};
    ASSERT_TRUE(store.append("acme", node("kept")));
  }
  read_only();
  test_support::PlorinProcess plorin{PLORIN_BINARY, {}, {{"HOME", home.string()}}};
  ASSERT_TRUE(plorin.first_line().starts_with("PLORIN_URL=")) << "no start: " << plorin.first_line();
  const auto listed = test_support::invoke_headless(plorin.port(), plorin.token(),
                                                    {{"cmd", "graph_list"}, {"args", {{"startupId", "acme"}}}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_NE(listed.dump().find("kept"), std::string::npos) << listed.dump();
  const json edge = {{"schema_version", 1}, {"edge_id", "acme/flow/kept__relates__acme/flow/kept"},
                     {"from", "acme/flow/kept"},  {"to", "acme/flow/kept"},
                     {"kind", "relates"},         {"provenance", "inferred"}};
  const auto appended = test_support::invoke_headless(
      plorin.port(), plorin.token(), {{"cmd", "memory_add_edge"}, {"args", {{"startupId", "acme"}, {"edge", edge}}}});
  ASSERT_TRUE(appended.contains("err")) << appended.dump();
  EXPECT_NE(appended["err"].get<std::string>().find("Read-only file system"), std::string::npos) << appended.dump();
  EXPECT_EQ(plorin.stop(), 0);
}

}  // namespace
}  // namespace full_disk_test
