// The page's stored state: values and revisions survive a reload of the file, a write based on
// an older revision is refused with what is stored, a damaged copy is set aside (never deleted),
// and a write that cannot reach the disk stores nothing and leaves the old copy whole.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "support/events.hpp"
#include "support/paths.hpp"
#include "support/command_table.hpp"
#include "support/temp_home.hpp"
#include "tools/page_state.hpp"

namespace page_state_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using page_state::Change;

Change set(std::string key, std::string value, std::uint64_t base) { return {std::move(key), std::move(value), base}; }
Change removal(std::string key, std::uint64_t base) { return {std::move(key), std::nullopt, base}; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using test_support::Commands;

class PageState : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  fs::path dir = tmp.path() / "VeskelAI";
  fs::path file = page_state::state_file(dir);
};

}  // namespace

TEST_F(PageState, ValuesAndRevisionsComeBackFromTheFile) {
  auto none = page_state::load(dir);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->exists);
  EXPECT_FALSE(none->damaged);

  const std::string startups = R"([{"id":"startup-a","name":"Acme \"one\" 한글","emoji":"🚀"}])";
  auto w = page_state::write(dir, {set("veskel.startups.v1", startups, 0), set("tv.myPhrases", "[]", 0),
                                   set("veskel_engine_reveal", "1", 0), set("plorin.customers.v1", "", 0)});
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(w->refused.empty());
  EXPECT_EQ(w->accepted.at("veskel.startups.v1"), 1u);
  EXPECT_EQ(w->accepted.at("plorin.customers.v1"), 1u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Only the copy itself is left: its lock and the temporary file are gone.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"page-state.json"});
  EXPECT_EQ(test_support::read_file(file).back(), '\n');

  auto again = page_state::write(dir, {set("veskel.startups.v1", "[]", 1)});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->accepted.at("veskel.startups.v1"), 2u);

  auto loaded = page_state::load(dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->exists);
  ASSERT_EQ(loaded->keys.size(), 4u);
  EXPECT_EQ(loaded->keys.at("veskel.startups.v1").value, "[]");
  EXPECT_EQ(loaded->keys.at("veskel.startups.v1").rev, 2u);
  EXPECT_EQ(loaded->keys.at("tv.myPhrases").value, "[]");
  EXPECT_EQ(loaded->keys.at("plorin.customers.v1").value, "");
  EXPECT_EQ(loaded->keys.at("veskel_engine_reveal").rev, 1u);

  // The text survives byte for byte (quotes, emoji, Korean).
  ASSERT_TRUE(page_state::write(dir, {set("veskel.startups.v1", startups, 2)}));
  EXPECT_EQ(page_state::load(dir)->keys.at("veskel.startups.v1").value, startups);
}

TEST_F(PageState, AWriteBasedOnAnOlderRevisionIsRefusedWithWhatIsStored) {
  ASSERT_TRUE(page_state::write(dir, {set("veskel.startups.v1", "A0", 0), set("veskel.lang", "en", 0)}));
  // The first page moves the list on; the second still holds revision 1.
  ASSERT_EQ(page_state::write(dir, {set("veskel.startups.v1", "A1", 1)})->accepted.at("veskel.startups.v1"), 2u);

  auto stale = page_state::write(dir, {set("veskel.startups.v1", "B1", 1), set("veskel.lang", "ko", 1),
                                       set("veskel.onboarded.v1", "1", 0)});
  ASSERT_TRUE(stale) << stale.error();
  // Refused for its own key only; the other keys of the same write are stored.
  ASSERT_EQ(stale->refused.size(), 1u);
  EXPECT_EQ(stale->refused.at("veskel.startups.v1").value, "A1");
  EXPECT_EQ(stale->refused.at("veskel.startups.v1").rev, 2u);
  EXPECT_EQ(stale->accepted.at("veskel.lang"), 2u);
  EXPECT_EQ(stale->accepted.at("veskel.onboarded.v1"), 1u);
  EXPECT_FALSE(stale->accepted.contains("veskel.startups.v1"));
  EXPECT_EQ(page_state::load(dir)->keys.at("veskel.startups.v1").value, "A1");

  struct Case {
    const char* what;
    Change change;
    bool accepted;
    std::uint64_t rev;
  };
  for (const Case& c : {
           // a revision the store never gave is as stale as an old one
           Case{"a base from the future", set("veskel.startups.v1", "B2", 9), false, 2},
           Case{"a base of none for a stored key", set("veskel.startups.v1", "B2", 0), false, 2},
           // what is stored already needs no revision: a repeated write, or both pages agreeing
           Case{"the stored value on a stale base", set("veskel.startups.v1", "A1", 1), true, 2},
           Case{"the current base", set("veskel.startups.v1", "B2", 2), true, 3},
           Case{"the same write repeated", set("veskel.startups.v1", "B2", 2), true, 3},
       }) {
    SCOPED_TRACE(c.what);
    auto r = page_state::write(dir, {c.change});
    ASSERT_TRUE(r) << r.error();
    if (c.accepted) {
      ASSERT_TRUE(r->accepted.contains(c.change.key));
      EXPECT_EQ(r->accepted.at(c.change.key), c.rev);
    } else {
      ASSERT_TRUE(r->refused.contains(c.change.key));
      EXPECT_EQ(r->refused.at(c.change.key).rev, c.rev);
    }
    EXPECT_EQ(page_state::load(dir)->keys.at("veskel.startups.v1").rev, c.rev);
  }
}

TEST_F(PageState, ARemovedKeyKeepsItsRevisionSoAnOlderPageCannotBringItBack) {
  ASSERT_TRUE(page_state::write(dir, {set("veskel.pages.startup-a.v1", "P1", 0)}));
  auto removed = page_state::write(dir, {removal("veskel.pages.startup-a.v1", 1)});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->accepted.at("veskel.pages.startup-a.v1"), 2u);
  auto loaded = page_state::load(dir);
  EXPECT_EQ(loaded->keys.at("veskel.pages.startup-a.v1").value, std::nullopt);
  EXPECT_EQ(loaded->keys.at("veskel.pages.startup-a.v1").rev, 2u);

  // A page that saw the record before it was removed (revision 1), or never saw it at all.
  for (std::uint64_t base : {1u, 0u}) {
    auto stale = page_state::write(dir, {set("veskel.pages.startup-a.v1", "P-old", base)});
    ASSERT_TRUE(stale) << stale.error();
    ASSERT_TRUE(stale->refused.contains("veskel.pages.startup-a.v1")) << base;
    EXPECT_EQ(stale->refused.at("veskel.pages.startup-a.v1").value, std::nullopt);
  }
  auto back = page_state::write(dir, {set("veskel.pages.startup-a.v1", "P3", 2)});
  EXPECT_EQ(back->accepted.at("veskel.pages.startup-a.v1"), 3u);

  // Removing what was never stored changes nothing and writes nothing.
  auto nothing = page_state::write(dir, {removal("veskel.layout.v1", 0)});
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(nothing->accepted.at("veskel.layout.v1"), 0u);
  EXPECT_FALSE(page_state::load(dir)->keys.contains("veskel.layout.v1"));
}

TEST_F(PageState, ADamagedCopyIsSetAsideAndReported) {
  const std::int64_t at = 1767225600123;
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"version\":1,\"keys\":{\"veskel.x\":{\"rev\":1,"},
      {"empty", ""},
      {"a list", "[]"},
      {"another version", R"({"version":2,"keys":{}})"},
      {"keys not an object", R"({"version":1,"keys":[]})"},
      {"an entry without a revision", R"({"version":1,"keys":{"veskel.x":{"value":"1"}}})"},
      {"a revision of zero", R"({"version":1,"keys":{"veskel.x":{"rev":0,"value":"1"}}})"},
      {"a value that is not text", R"({"version":1,"keys":{"veskel.x":{"rev":1,"value":1}}})"},
      {"a key that is not the page's", R"({"version":1,"keys":{"other.x":{"rev":1,"value":"1"}}})"},
      {"a key given twice", R"({"version":1,"keys":{"veskel.x":{"rev":1,"value":"1"},"veskel.x":{"rev":2,"value":"2"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::write_file(file, c.text);
    // A write never replaces a damaged copy: it says so and leaves it for the load.
    auto w = page_state::write(dir, {set("veskel.x", "new", 0)});
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().find("damaged"), std::string::npos) << w.error();
    EXPECT_EQ(test_support::read_file(file), c.text);

    auto loaded = page_state::load(dir, [&] { return at; });
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->exists);
    EXPECT_TRUE(loaded->keys.empty());
    ASSERT_TRUE(loaded->damaged);
    EXPECT_EQ(loaded->damaged->parent_path(), dir);
    EXPECT_TRUE(loaded->damaged->filename().string().starts_with("page-state.json.damaged-1767225600123"))
        << *loaded->damaged;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(test_support::read_file(*loaded->damaged), c.text);
  }
  // Every damaged copy is kept: those of the same millisecond get a suffix.
  const auto names = names_in(dir);
  EXPECT_EQ(names.size(), cases.size());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "page-state.json.damaged-1767225600123") != names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "page-state.json.damaged-1767225600123-1") != names.end());

  // The page then writes a fresh copy, and the next load finds it whole.
  ASSERT_TRUE(page_state::write(dir, {set("veskel.x", "fresh", 0)}));
  auto fresh = page_state::load(dir, [&] { return at; });
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->exists);
  EXPECT_FALSE(fresh->damaged);
  EXPECT_EQ(fresh->keys.at("veskel.x").value, "fresh");
}

TEST_F(PageState, OnlyThePagesOwnKeysAreKeptAndAnOversizeWriteIsAnError) {
  ASSERT_TRUE(page_state::write(dir, {set("veskel.kept", "old", 0)}));
  const std::string before = test_support::read_file(file);
  struct Case {
    const char* what;
    std::vector<Change> changes;
    const char* says;
  };
  const std::string longest = "veskel." + std::string(page_state::kMaxKeyBytes - 7, 'k');
  const std::vector<Case> refused = {
      {"another prefix", {set("other.key", "1", 0)}, "not one of the page's"},
      {"a prefix alone", {set("veskel.", "1", 0)}, "not one of the page's"},
      {"a prefix without its dot", {set("veskelx", "1", 0)}, "not one of the page's"},
      {"an empty key", {set("", "1", 0)}, "empty"},
      {"the session's ipc token", {set("plorin.ipcToken", "abc", 0)}, "ipc token"},
      {"a key over the limit", {set(longest + "k", "1", 0)}, "over the limit"},
      {"a key twice in one write", {set("veskel.a", "1", 0), set("veskel.a", "2", 0)}, "twice"},
      // one bad key refuses the whole write: the good key beside it is not stored either
      {"a bad key beside a good one", {set("veskel.kept", "new", 1), set("session.x", "1", 0)}, "not one of"},
      {"a value over the whole limit", {set("veskel.big", std::string(page_state::kMaxTotalBytes, 'v'), 0)}, "over the limit"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = page_state::write(dir, c.changes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    EXPECT_EQ(test_support::read_file(file), before);
  }
  // Values that fit alone but not together with what is stored.
  const std::string half(page_state::kMaxTotalBytes / 2, 'h');
  ASSERT_TRUE(page_state::write(dir, {set("veskel.half1", half, 0)}));
  const std::string with_half = test_support::read_file(file);
  auto over = page_state::write(dir, {set("veskel.half2", half, 0)});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("nothing was stored"), std::string::npos) << over.error();
  EXPECT_EQ(test_support::read_file(file), with_half);
  // Removing the first makes room.
  ASSERT_TRUE(page_state::write(dir, {removal("veskel.half1", 1), set("veskel.half2", half, 0)}));

  ASSERT_TRUE(page_state::write(dir, {set(longest, "1", 0), set("tv.x", "1", 0), set("plorin.x", "1", 0),
                                      set("veskel_engine_reveal", "0", 0)}));
  EXPECT_EQ(page_state::key_problem(longest), std::nullopt);
}

TEST_F(PageState, WritersInSeveralProcessesLoseNoKey) {
  // Each process moves its own key on, one revision at a time; a write that read the copy
  // outside the lock would put back a copy without another process's latest key.
  constexpr int kProcesses = 4, kWrites = 20;
  ASSERT_TRUE(page_state::write(dir, {set("veskel.start", "1", 0)}));
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string key = "veskel.writer" + std::to_string(p);
      for (int i = 0; i < kWrites; ++i) {
        auto r = page_state::write(dir, {set(key, std::to_string(i), static_cast<std::uint64_t>(i))});
        if (!r || !r->refused.empty()) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = page_state::load(dir);
  ASSERT_TRUE(loaded) << loaded.error();
  for (int p = 0; p < kProcesses; ++p) {
    const auto& e = loaded->keys.at("veskel.writer" + std::to_string(p));
    EXPECT_EQ(e.value, std::to_string(kWrites - 1));
    EXPECT_EQ(e.rev, static_cast<std::uint64_t>(kWrites));
  }
}

TEST_F(PageState, TwoPagesWritingTheSameRevisionAtOnceOneIsRefused) {
  ASSERT_TRUE(page_state::write(dir, {set("veskel.startups.v1", "base", 0)}));
  std::vector<std::expected<page_state::WriteResult, std::string>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = page_state::write(dir, {set("veskel.startups.v1", "page" + std::to_string(i), 1)}); });
  for (auto& t : threads) t.join();
  int accepted = 0;
  std::string winner;
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    if (results[i]->accepted.contains("veskel.startups.v1")) {
      ++accepted;
      winner = "page" + std::to_string(i);
    }
  }
  EXPECT_EQ(accepted, 1);
  auto loaded = page_state::load(dir);
  EXPECT_EQ(loaded->keys.at("veskel.startups.v1").value, winner);
  EXPECT_EQ(loaded->keys.at("veskel.startups.v1").rev, 2u);
}

// The commands as the page calls them: the application folder of HOME, the arguments' errors.
TEST(PageStateCommands, LoadAndWriteSpeakThePagesShapes) {
  test_support::TempHome home;
  Commands c;
  auto first = c.call("page_state_load", json::object());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (json{{"exists", false}, {"keys", json::object()}, {"damaged", nullptr}}));

  auto w = c.call("page_state_write",
                  {{"changes", {{{"key", "veskel.startups.v1"}, {"value", "[]"}, {"baseRev", 0}},
                                {{"key", "veskel.activeStartupId.v1"}, {"value", nullptr}, {"baseRev", 0}}}}});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, (json{{"accepted", {{"veskel.startups.v1", 1}, {"veskel.activeStartupId.v1", 0}}}, {"refused", json::object()}}));
  EXPECT_TRUE(fs::exists(paths::app_dir() / "page-state.json"));

  auto refused = c.call("page_state_write", {{"changes", {{{"key", "veskel.startups.v1"}, {"value", "[1]"}, {"baseRev", 0}}}}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["refused"], (json{{"veskel.startups.v1", {{"value", "[]"}, {"rev", 1}}}}));

  auto loaded = c.call("page_state_load", json::object());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (json{{"exists", true}, {"keys", {{"veskel.startups.v1", {{"value", "[]"}, {"rev", 1}}}}}, {"damaged", nullptr}}));

  struct Bad {
    json args;
    const char* says;
  };
  for (const Bad& b : {
           Bad{json::object(), "missing required key changes"},
           Bad{{{"changes", "veskel.x"}}, "expected a sequence"},
           Bad{{{"changes", {{{"value", "1"}, {"baseRev", 0}}}}}, "no key"},
           Bad{{{"changes", {{{"key", "veskel.x"}, {"baseRev", 0}}}}}, "has no value"},
           Bad{{{"changes", {{{"key", "veskel.x"}, {"value", 5}, {"baseRev", 0}}}}}, "a string or null value"},
           Bad{{{"changes", {{{"key", "veskel.x"}, {"value", "1"}}}}}, "has no baseRev"},
           Bad{{{"changes", {{{"key", "veskel.x"}, {"value", "1"}, {"baseRev", -1}}}}}, "a revision number"},
           Bad{{{"changes", {{{"key", "veskel.x"}, {"value", "1"}, {"baseRev", 1.5}}}}}, "a revision number"},
       }) {
    SCOPED_TRACE(b.args.dump());
    auto r = c.call("page_state_write", b.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid args `changes` for command `page_state_write`")) << r.error();
    EXPECT_NE(r.error().find(b.says), std::string::npos) << r.error();
  }
  EXPECT_EQ(c.table.find("page_state_write")->mode, commands::Mode::SyncLong);
  EXPECT_EQ(c.table.find("page_state_load")->mode, commands::Mode::SyncLong);
}

// A folder the program cannot write to: by permissions for an ordinary user, and for root (who
// ignores them) a small tmpfs remounted read-only; on a full disk the write fails midway. Either
// way the write answers an error, the old copy stays whole and still loads, and no residue is left.
class PageStateDisk : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  fs::path root = fs::canonical(tmp.path()) / "disk";
  fs::path dir = root / "VeskelAI";
  fs::path file = page_state::state_file(dir);
  bool mounted = false;

  void SetUp() override {
    fs::create_directories(root);
    if (::geteuid() == 0) {
      if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=2m,mode=0777") != 0)
        GTEST_SKIP() << "root without leave to mount a tmpfs (" << std::strerror(errno)
                     << "): no folder here refuses root's writes";
      mounted = true;
    }
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (mounted) ::umount2(root.c_str(), MNT_DETACH);
    else ::chmod(dir.c_str(), 0700);
  }
  void read_only() {
    if (mounted) ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=2m"), 0) << std::strerror(errno);
    else ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  }
  void writable() {
    if (mounted) ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT, "size=2m"), 0) << std::strerror(errno);
    else ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }
};

TEST_F(PageStateDisk, AReadOnlyFolderRefusesTheWriteAndKeepsTheOldCopy) {
  ASSERT_TRUE(page_state::write(dir, {set("veskel.startups.v1", "kept", 0)}));
  const std::string before = test_support::read_file(file);
  read_only();
  auto r = page_state::write(dir, {set("veskel.startups.v1", "lost", 1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("page state lock could not be")) << r.error();
  EXPECT_EQ(test_support::read_file(file), before);
  // The copy still loads from the read-only folder.
  auto loaded = page_state::load(dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->keys.at("veskel.startups.v1").value, "kept");
  writable();
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"page-state.json"});
  auto retried = page_state::write(dir, {set("veskel.startups.v1", "retried", 1)});
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->accepted.at("veskel.startups.v1"), 2u);
}

TEST_F(PageStateDisk, AFullDiskFailsTheWriteMidwayAndKeepsTheOldCopy) {
  if (!mounted) GTEST_SKIP() << "filling a disk needs the tmpfs that only root may mount";
  ASSERT_TRUE(page_state::write(dir, {set("veskel.startups.v1", "kept", 0)}));
  const std::string before = test_support::read_file(file);
  // What is left after a filler: room for the lock file, not for a 1 MiB copy.
  const fs::path filler = root / "filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, st.st_size - 16384), 0);
    ::close(fd);
  }
  auto r = page_state::write(dir, {set("veskel.startups.v1", std::string(1 << 20, 'n'), 1)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
  EXPECT_EQ(test_support::read_file(file), before);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"page-state.json"});
  EXPECT_EQ(page_state::load(dir)->keys.at("veskel.startups.v1").rev, 1u);
  fs::remove(filler);
  ASSERT_TRUE(page_state::write(dir, {set("veskel.startups.v1", std::string(1 << 20, 'n'), 1)}));
}

}  // namespace page_state_test
