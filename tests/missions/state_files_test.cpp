// Mission state files on disk: the bound, the atomic writer and its lock, the read-modify-write
// helper across processes, and the record readers and writers.
#include "missions/state_files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_home.hpp"

namespace state_files_test {
namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

StateOptions quick() {
  StateOptions o;
  o.lock_wait = 300ms;
  o.lock_retry = 5ms;
  return o;
}

MissionControlMergeReceipt receipt(std::string id, std::int64_t at) {
  MissionControlMergeReceipt r;
  r.id = std::move(id);
  r.status = "merged";
  r.summary = "s";
  r.payload = nlohmann::json::object();
  r.created_at_ms = at;
  return r;
}

TEST(StateFileDescriptors, ThirteenRowsInOrder) {
  const auto rows = mission_control_state_file_descriptors();
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0].relative_path, ".veskel/mission-control/registry.json");
  EXPECT_EQ(rows[0].path_key, "registry_path");
  EXPECT_EQ(rows[1].relative_path, ".veskel/mission-control/completion-control.json");
  EXPECT_EQ(rows[12].relative_path, ".veskel/mission-control/human-acceptance.json");
  EXPECT_EQ(rows[12].array_key, "acceptances");
  for (const auto& r : rows) {
    EXPECT_EQ(r.id_key, "id");
    EXPECT_EQ(r.schema_version, 1u);
  }
  // The record files agree with the descriptor table on file names.
  EXPECT_EQ(record_file_relative_path<MissionControlMergeReceiptsFile>(), rows[4].relative_path);
  EXPECT_EQ(record_file_relative_path<MissionControlHumanAcceptancesFile>(), rows[12].relative_path);
}

TEST(RepoBoundedPath, LexicalRules) {
  const fs::path root = "/repo";
  struct Case {
    std::string rel, result;
  };
  const Case cases[] = {
      {".veskel/mission-control/registry.json", "/repo/.veskel/mission-control/registry.json"},
      {"./.veskel/mission-control/registry.json", "/repo/.veskel/mission-control/registry.json"},
      {"/etc/passwd", "Davedaz Udedizo registry path must be relative to the repo root"},
      {"../x", "Davedaz Udedizo registry path cannot contain traversal or root components"},
      {"a/../../x", "Davedaz Udedizo registry path cannot contain traversal or root components"},
      {".", "Davedaz Udedizo registry path must name a file inside the repo root"},
      {"./.", "Davedaz Udedizo registry path must name a file inside the repo root"},
  };
  for (const auto& c : cases) {
    auto r = repo_bounded_relative_path(root, c.rel);
    EXPECT_EQ(r ? r->string() : r.error(), c.result) << c.rel;
  }
}

class StateDir : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  fs::path root() const { return tmp.path() / "repo"; }
  fs::path state() const { return root() / ".veskel/mission-control"; }
  void SetUp() override { fs::create_directories(root()); }
};

TEST_F(StateDir, AtomicWriteCreatesFolderAndLeavesNoResidue) {
  const fs::path target = state() / "registry.json";
  ASSERT_TRUE(write_text_atomic(target, "one\n", "registry"));
  ASSERT_TRUE(write_text_atomic(target, "two\n", "registry"));
  EXPECT_EQ(slurp(target), "two\n");
  EXPECT_EQ(names_in(state()), (std::set<std::string>{"registry.json"}));
}

TEST_F(StateDir, LocksYoungAgedAndDead) {
  const fs::path target = state() / "merge-receipts.json";
  spit(target, "old\n");
  const fs::path lock = state() / ".merge-receipts.json.lock";
  // A young lock of a live writer: refused after the wait, target untouched.
  spit(lock, "pid=" + std::to_string(::getpid()) + "\ncreated_at_ms=0\ntarget=x\n");
  auto held = write_text_atomic(target, "new\n", "merge receipts", quick());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Davedaz Udedizo merge receipts is locked by another writer at " + lock.string() +
                              "; retry after the current write finishes");
  EXPECT_EQ(slurp(target), "old\n");
  EXPECT_TRUE(fs::exists(lock));

  // Ten minutes old: taken over at once. With a 30 s wait a write that waited for the lock
  // would fail this by far, and a busy machine does not.
  const timespec aged[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), aged, 0), 0);
  StateOptions patient = quick();
  patient.lock_wait = 30s;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_text_atomic(target, "aged\n", "merge receipts", patient));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(slurp(target), "aged\n");
  EXPECT_FALSE(fs::exists(lock));

  // A fresh lock whose writer has exited.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  spit(lock, "pid=" + std::to_string(child) + "\ncreated_at_ms=0\ntarget=x\n");
  ASSERT_TRUE(write_text_atomic(target, "dead\n", "merge receipts", quick()));
  EXPECT_EQ(slurp(target), "dead\n");
  EXPECT_EQ(names_in(state()), (std::set<std::string>{"merge-receipts.json"}));
}

TEST_F(StateDir, DefaultLockWaitIsFiveSeconds) {
  const fs::path target = state() / "registry.json";
  spit(state() / ".registry.json.lock", "pid=" + std::to_string(::getpid()) + "\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_text_atomic(target, "x", "registry"));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
}

TEST_F(StateDir, FailedRenameKeepsTheOldTargetAndNoTemporary) {
  // A non-empty folder in the target's place: the rename fails.
  const fs::path target = state() / "review-findings.json";
  fs::create_directories(target);
  spit(target / "keep", "k");
  auto r = write_text_atomic(target, "x", "review findings");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Davedaz Udedizo review findings could not be atomically moved from " +
                                    (state() / ".review-findings.json.").string()))
      << r.error();
  EXPECT_NE(r.error().find(".tmp to " + target.string() + ": "), std::string::npos) << r.error();
  EXPECT_EQ(slurp(target / "keep"), "k");
  EXPECT_EQ(names_in(state()), (std::set<std::string>{"review-findings.json"}));
}

// An immutable target (root may set the flag on ext4 and most local file systems): the rename
// over it fails, the old content stays and the temporary file is gone.
TEST_F(StateDir, FailedRenameOverAnImmutableFileKeepsItsContent) {
  const fs::path target = state() / "merge-decisions.json";
  spit(target, "old\n");
  auto set_immutable = [&](bool on) {
    const int fd = ::open(target.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  };
  if (!set_immutable(true)) GTEST_SKIP() << "the file system or the user cannot mark a file immutable";
  auto r = write_text_atomic(target, "new\n", "merge decisions");
  set_immutable(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Davedaz Udedizo merge decisions could not be atomically moved from "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(": Operation not permitted")) << r.error();
  EXPECT_EQ(slurp(target), "old\n");
  EXPECT_EQ(names_in(state()), (std::set<std::string>{"merge-decisions.json"}));
}

TEST_F(StateDir, TemporaryFileNamedByTheTemplate) {
  const fs::path target = state() / "registry.json";
  fs::create_directories(target / "x");  // the rename fails, so the message names the temporary
  auto r = write_text_atomic(target, "x", "registry");
  ASSERT_FALSE(r);
  const std::string prefix = "Davedaz Udedizo registry could not be atomically moved from ";
  ASSERT_TRUE(r.error().starts_with(prefix));
  const std::string tmp = fs::path(r.error().substr(prefix.size(), r.error().find(" to ") - prefix.size()))
                              .filename()
                              .string();
  const std::string head = ".registry.json." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(tmp.starts_with(head)) << tmp;
  ASSERT_TRUE(tmp.ends_with(".tmp")) << tmp;
  const std::string micros = tmp.substr(head.size(), tmp.size() - head.size() - 4);
  EXPECT_EQ(micros.find_first_not_of("0123456789"), std::string::npos) << tmp;
  EXPECT_GE(micros.size(), 16u);
}

// Two processes appending 200 records each under the one lock: none is lost.
TEST_F(StateDir, ReadModifyWriteAcrossProcessesLosesNothing) {
  StateOptions o;
  o.lock_retry = 1ms;
  o.lock_wait = 60s;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < 200; ++i) {
        auto r = update_record_file<MissionControlMergeReceiptsFile>(
            root(),
            [&](MissionControlMergeReceiptsFile& f, std::int64_t now) -> std::expected<void, std::string> {
              f.receipts.push_back(receipt("p" + std::to_string(c) + "-" + std::to_string(i), now));
              f.updated_at_ms = now;
              return {};
            },
            o);
        if (!r) {
          std::fprintf(stderr, "%s\n", r.error().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto file = read_merge_receipts_file(root());
  ASSERT_TRUE(file) << file.error();
  std::set<std::string> ids;
  for (const auto& r : file->receipts) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(names_in(state()), (std::set<std::string>{"merge-receipts.json"}));
}

TEST_F(StateDir, UpdateRecordFileSortsWritesAndRefusesOnError) {
  StateOptions o;
  o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1000)); };
  auto first = update_record_file<MissionControlMergeReceiptsFile>(
      root(),
      [](MissionControlMergeReceiptsFile& f, std::int64_t now) -> std::expected<void, std::string> {
        EXPECT_EQ(now, 1000);
        f.receipts.push_back(receipt("a", 5));
        f.receipts.push_back(receipt("b", 9));
        f.receipts.push_back(receipt("c", 5));
        f.updated_at_ms = now;
        return {};
      },
      o);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->receipts.size(), 3u);
  EXPECT_EQ(first->receipts[0].id, "b");
  EXPECT_EQ(first->receipts[1].id, "a");  // equal times keep their order
  EXPECT_EQ(first->receipts[2].id, "c");
  const std::string before = slurp(state() / "merge-receipts.json");
  EXPECT_TRUE(before.ends_with("}\n"));
  EXPECT_NE(before.find("\n  \"receipts\": [\n    {\n      \"id\": \"b\","), std::string::npos);

  auto refused = update_record_file<MissionControlMergeReceiptsFile>(
      root(),
      [](MissionControlMergeReceiptsFile& f, std::int64_t) -> std::expected<void, std::string> {
        f.receipts.clear();
        return std::unexpected(std::string("no"));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(slurp(state() / "merge-receipts.json"), before);
  EXPECT_EQ(names_in(state()), (std::set<std::string>{"merge-receipts.json"}));
}

TEST_F(StateDir, ReadersMissingBrokenAndNormalised) {
  StateOptions o;
  o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(42)); };
  auto empty = read_human_acceptances_file(root(), o);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->repo_root, root().string());
  EXPECT_EQ(empty->state_path, ".veskel/mission-control/human-acceptance.json");
  EXPECT_EQ(empty->updated_at_ms, 42);
  EXPECT_FALSE(fs::exists(root() / ".veskel"));

  const fs::path receipts = state() / "merge-receipts.json";
  const std::string shown = receipts.string();
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "Davedaz Udedizo merge receipts are not valid JSON at " + shown +
               ": EOF while parsing a value at line 1 column 0"},
      {R"({"schema_version":2,"repo_root":"","state_path":"","receipts":[],"updated_at_ms":0})",
       "unsupported Davedaz Udedizo merge receipts schema version 2"},
      {R"({"schema_version":1,"repo_root":"","state_path":"","receipts":[]})",
       "Davedaz Udedizo merge receipts are not valid JSON at " + shown +
           ": missing field `updated_at_ms` at line 1 column 65"},
      {"\xff", "Davedaz Udedizo merge receipts could not be read at " + shown + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    spit(receipts, c.text);
    auto r = read_merge_receipts_file(root());
    EXPECT_EQ(r ? std::string("(read)") : r.error(), c.error) << c.text;
  }

  // A file from elsewhere, oldest first: canonical paths and newest first on reading, the file
  // itself unchanged until the next write.
  const std::string foreign =
      R"({"schema_version":1,"repo_root":"/elsewhere","state_path":"old.json","receipts":[)"
      R"({"id":"a","status":"merged","summary":"s","payload":{},"created_at_ms":1,"foo":1},)"
      R"({"id":"b","status":"merged","summary":"s","payload":{},"created_at_ms":3},)"
      R"({"id":"c","status":"merged","summary":"s","payload":{},"created_at_ms":2}],"updated_at_ms":9})";
  spit(receipts, foreign);
  auto r = read_merge_receipts_file(root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->repo_root, root().string());
  EXPECT_EQ(r->state_path, ".veskel/mission-control/merge-receipts.json");
  EXPECT_EQ(r->updated_at_ms, 9);
  ASSERT_EQ(r->receipts.size(), 3u);
  EXPECT_EQ(r->receipts[0].id + r->receipts[1].id + r->receipts[2].id, "bca");
  EXPECT_EQ(slurp(receipts), foreign);
  ASSERT_TRUE(write_merge_receipts_file(root(), *r));
  const std::string written = slurp(receipts);
  EXPECT_EQ(written.find("foo"), std::string::npos);
  EXPECT_NE(written.find("\"note\": null"), std::string::npos);
}

TEST_F(StateDir, CompletionRunsOrderByUpdateAndUseTheirOwnWords) {
  const fs::path file = state() / "completion-control.json";
  auto run = [](std::string id, int created, int updated) {
    return R"({"id":")" + id +
           R"(","title":"t","outcome":"o","risk_level":"light","status":"intake","current_phase":"intent",)"
           R"("required_controls":[],"human_approval_required":false,"next_actions":[],"created_at_ms":)" +
           std::to_string(created) + R"(,"updated_at_ms":)" + std::to_string(updated) + "}";
  };
  spit(file, R"({"schema_version":1,"repo_root":"","state_path":"","runs":[)" + run("new", 5, 5) + "," +
                 run("old", 1, 9) + R"(],"updated_at_ms":0})");
  auto r = read_completion_runs_file(root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->runs[0].id, "old");
  spit(file, "{");
  EXPECT_TRUE(read_completion_runs_file(root()).error().starts_with(
      "Davedaz Udedizo completion-control state is not valid JSON at "));
  spit(file, R"({"schema_version":3,"repo_root":"","state_path":"","runs":[],"updated_at_ms":0})");
  EXPECT_EQ(read_completion_runs_file(root()).error(), "unsupported Davedaz Udedizo completion-control schema version 3");
  spit(state() / "human-acceptance.json", "[");
  EXPECT_TRUE(read_human_acceptances_file(root()).error().starts_with(
      "Davedaz Udedizo human acceptance is not valid JSON at "));
}

TEST_F(StateDir, NonRegularFilesAndLinkedFoldersAreRefused) {
  const fs::path receipts = state() / "execution-receipts.json";
  fs::create_directories(receipts);
  auto dir = read_execution_receipts_file(root());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Davedaz Udedizo execution receipts could not be read at " + receipts.string() +
                             ": Is a directory");
  fs::remove(receipts);
  ASSERT_EQ(::mkfifo(receipts.c_str(), 0600), 0);
  auto fifo = read_execution_receipts_file(root());  // returns at once instead of blocking
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().ends_with(": not a regular file")) << fifo.error();
  fs::remove(receipts);
  fs::create_symlink("/etc/hostname", receipts);
  auto link = read_execution_receipts_file(root());
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().ends_with(": Too many levels of symbolic links")) << link.error();
  fs::remove(receipts);

  // The state folder itself a link, to a folder outside the repository: refused both ways.
  test_support::TempDir outside;
  fs::remove_all(root() / ".veskel");
  fs::create_directories(root() / ".veskel");
  fs::create_directory_symlink(outside.path(), root() / ".veskel/mission-control");
  const std::string escaped = "Davedaz Udedizo registry path escaped the repo root";
  EXPECT_EQ(read_execution_receipts_file(root()).error(), escaped);
  EXPECT_EQ(write_execution_receipts_file(root(), MissionControlExecutionReceiptsFile{}).error(), escaped);
  fs::remove(root() / ".veskel/mission-control");
  fs::remove(root() / ".veskel");
  fs::create_directory_symlink(outside.path(), root() / ".veskel");
  EXPECT_EQ(read_execution_receipts_file(root()).error(), escaped);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(ChangeEvent, PayloadHasFourMembers) {
  struct Recorder : events::Emitter {
    std::string name;
    nlohmann::json payload;
    void emit(std::string_view n, const nlohmann::json& p) override {
      name = n;
      payload = p;
    }
  } rec;
  emit_mission_control_changed(rec, "/tmp/repo", "registry_refresh_from_scan", std::nullopt,
                               [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(77)); });
  EXPECT_EQ(rec.name, "mission-control:changed");
  EXPECT_EQ(rec.payload.dump(), R"({"changed_at_ms":77,"id":null,"kind":"registry_refresh_from_scan","repo_root":"/tmp/repo"})");
  emit_mission_control_changed(rec, "/tmp/repo", "merge_receipt_create", std::string("m-1"));
  EXPECT_EQ(rec.payload["id"], "m-1");
}

}  // namespace
}  // namespace state_files_test
