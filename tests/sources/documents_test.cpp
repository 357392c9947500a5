// Connected documents on a temp folder: connecting, normalised paths, reading, opening, and
// edits that keep a backup per edit and never leave a half-written document.
#include "sources/documents.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <set>
#include <thread>

#include "support/eventually.hpp"
#include "support/hashing.hpp"
#include "support/temp_home.hpp"

namespace documents_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// Each test runs with its own temporary home, document folder and graph store. Members are
// constructed in the order declared, so the home and the folder exist before the store is built.
class DocumentsTest : public ::testing::Test {
 protected:
  test_support::TempHome home;
  test_support::TempDir docs;
  capture::GraphStore store;
  // Yields an absolute path, which both connecting and editing demand.
  std::string path(const char* name) const { return (docs.path() / name).string(); }
};

TEST_F(DocumentsTest, ConnectsAbsolutePathsOnceAndComparesThemNormalised) {
  write_file(docs.path() / "notes" / "plan.md", "# Plan\n");
  const std::string plan = path("notes/plan.md");
  struct Refusal {
    std::string startup, path, error;
  } refusals[] = {
      {" ", plan, "startup_id and path are required"},
      {"acme", "  ", "startup_id and path are required"},
      {"acme", "notes/plan.md", "document path must be absolute: notes/plan.md"},
      {"acme", path("missing.md"), "no file at " + path("missing.md")},
  };
  // Blank is judged after trimming, so a single space is refused like an empty string. The empty
  // list checked next shows that a refused connection leaves no node behind.
  for (const auto& r : refusals) EXPECT_EQ(documents::doc_connect(store, r.startup, r.path).error(), r.error);
  EXPECT_EQ(documents::doc_list(store), json::array());

  // Outer spaces, a "." step, the "notes/.." detour and the trailing slash all reduce to
  // notes/plan.md under the folder, the same text as plan.
  const std::string spelled = "  " + docs.path().string() + "/./notes/../notes/plan.md/ ";
  auto connected = documents::doc_connect(store, "acme", spelled);
  ASSERT_TRUE(connected) << connected.error();
  // The id joins the startup with a hash of the normalised path, so two spellings of one file give
  // one node. Connecting again returns the same answer, and the list below holds two entries, not
  // three.
  const std::string id = "acme/document/" + hashing::fnv1a64_hex(plan);
  EXPECT_EQ(*connected, (json{{"node_id", id}, {"path", plan}}));
  EXPECT_EQ(*documents::doc_connect(store, "acme", plan), *connected);
  ASSERT_TRUE(documents::doc_connect(store, "beta", docs.path().string()));  // a folder passes

  const json list = documents::doc_list(store);
  ASSERT_EQ(list.size(), 2u);
  // The node is picked by its id, so the test does not depend on the order of the list.
  const json& node = list[0]["node_id"] == id ? list[0] : list[1];
  EXPECT_EQ(node["title"], "📄 plan.md");
  EXPECT_EQ(node["path"], plan);
  EXPECT_EQ(node["domain"], "docs");
  EXPECT_EQ(node["doc_kind"], "file");
  EXPECT_EQ(node["body"], "");
  EXPECT_EQ(node["provenance"], "confirmed");
  EXPECT_EQ(node["evidence"], (json{{"occurred_at", node["created_at"]}, {"source", "user"}}));

  // Nothing named x exists on disk, so the match has to hold without that step being there.
  EXPECT_TRUE(documents::is_connected(*store.read_all(), docs.path().string() + "//notes/x/../plan.md"));
  EXPECT_FALSE(documents::is_connected(*store.read_all(), path("notes/plan.md.x")));
  EXPECT_EQ(*documents::doc_read(store, " " + docs.path().string() + "/notes/./plan.md"), "# Plan\n");
  EXPECT_EQ(documents::doc_read(store, path("other.md")).error(), "not a connected document");
  // The folder is connected, so it gets past the connection check and fails only when it is read
  // as a file.
  EXPECT_EQ(documents::doc_read(store, docs.path().string()).error(),
            "read " + docs.path().string() + ": Is a directory");
  // The byte 0xff cannot occur in UTF-8. The read is refused as a whole instead of returning
  // altered text.
  write_file(docs.path() / "notes" / "plan.md", "bad \xff byte");
  EXPECT_EQ(documents::doc_read(store, plan).error(), "read " + plan + ": stream did not contain valid UTF-8");
  fs::remove(docs.path() / "notes" / "plan.md");
  EXPECT_EQ(documents::doc_read(store, plan).error(), "read " + plan + ": No such file or directory");
  EXPECT_EQ(documents::doc_list(store).size(), 2u) << "a document whose file went stays listed";
}

TEST_F(DocumentsTest, OpensWithTheSystemOpenerDetached) {
  const fs::path log = docs.path() / "opened.txt";
  // The script writes each argument it receives on a line of its own, so a path split at the space
  // in "a b.md" would leave two lines in the log.
  write_file(docs.path() / "opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
  fs::permissions(docs.path() / "opener.sh", fs::perms::owner_all);
  test_support::ScopedEnv opener("PLORIN_OPENER", (docs.path() / "opener.sh").string());
  write_file(docs.path() / "a b.md", "x");
  ASSERT_TRUE(documents::doc_connect(store, "acme", path("a b.md")));
  EXPECT_EQ(documents::doc_open(store, path("b.md")).error(), "not a connected document");
  ASSERT_TRUE(documents::doc_open(store, docs.path().string() + "/./a b.md"));
  // The opener runs detached and may still be working when doc_open returns, so the log is polled
  // before it is compared.
  test_support::eventually([&] { return !read_file(log).empty(); });
  EXPECT_EQ(read_file(log), path("a b.md") + "\n") << "one argument, absolute and normalised";

  // This value hides the earlier opener until the test ends. Only the start of the error is
  // compared, as the rest depends on how the launch failed.
  test_support::ScopedEnv missing("PLORIN_OPENER", (docs.path() / "no-such-opener").string());
  auto failed = documents::doc_open(store, path("a b.md"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("open " + path("a b.md") + ": ")) << failed.error();
}

TEST_F(DocumentsTest, EditsBackUpEachVersionAndListThemNewestFirst) {
  const std::string doc = path("a.md");
  write_file(doc, "v1");
  ::chmod(doc.c_str(), 0640);
  // at(5) builds a clock fixed at 2025-01-02 03:04:05 UTC, which makes backup names predictable.
  // The inner lambda copies secs because it is called after at has returned.
  const auto at = [](int secs) {
    return [secs] {
      return std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 1 / 2)) +
             std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(secs);
    };
  };
  const fs::path versions = docs.path() / ".veskel-versions";
  auto first = documents::apply_doc_edit(doc, "v2", {at(5)});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (json{{"backup", (versions / "a.md.20250102T030405Z.bak").string()}, {"bytes", 2}, {"path", doc}}));
  // Two more edits within the same second keep every earlier version.
  ASSERT_TRUE(documents::apply_doc_edit(doc, "v3", {at(5)}));
  // The stamp has whole seconds, so edits at the same second need a counter: the first backup has
  // none, the second ends in _002 and this one in _003.
  auto third = documents::apply_doc_edit(doc, "v4!", {at(5)});
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["backup"], (versions / "a.md.20250102T030405Z_003.bak").string());
  ASSERT_TRUE(documents::apply_doc_edit(doc, "v5", {at(6)}));
  EXPECT_EQ(read_file(doc), "v5");
  // Content swapped in through a new file would carry that file's own mode unless the old one were
  // copied over. The mask drops the file type bits that stat also reports.
  struct stat st {};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode survives the replacement";

  write_file(versions / "a.md.x.20250101T000000Z.bak", "other");  // a.md.x's backup matches too
  write_file(versions / "b.md.20250101T000000Z.bak", "b");
  write_file(versions / "a.md.notes", "n");
  std::vector<std::pair<std::string, std::string>> listed;  // name, content
  for (const auto& v : documents::doc_versions(" " + doc)) {
    listed.emplace_back(v["name"], read_file(v["backup"].get<std::string>()));
    EXPECT_EQ(v["bytes"], listed.back().second.size());
  }
  // The order agrees with names sorted downwards: "x" sorts above the digit "2", and "_" above
  // ".", so _003 and _002 come before the plain name of that second. Each backup holds the text
  // its edit replaced, so the one stamped 030406 holds "v4!". The b.md backup and a.md.notes,
  // which lacks the .bak ending, are left out.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"a.md.x.20250101T000000Z.bak", "other"},
                        {"a.md.20250102T030406Z.bak", "v4!"},
                        {"a.md.20250102T030405Z_003.bak", "v3"},
                        {"a.md.20250102T030405Z_002.bak", "v2"},
                        {"a.md.20250102T030405Z.bak", "v1"},
                    }));
  EXPECT_EQ(documents::doc_versions(path("never-edited.md")), json::array());
  EXPECT_EQ(documents::doc_versions(""), json::array());

  // A file that does not exist yet is created, and with nothing to save the backup is null.
  auto created = documents::apply_doc_edit(path("new.md"), "fresh", {at(7)});
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["backup"], nullptr);
  EXPECT_EQ(read_file(path("new.md")), "fresh");
  EXPECT_EQ(documents::apply_doc_edit("rel.md", "x").error(), "document path must be absolute: rel.md");
}

TEST_F(DocumentsTest, EditsASymlinkedDocumentAtItsTarget) {
  write_file(docs.path() / "real" / "doc.md", "old");
  fs::create_directories(docs.path() / "links");
  fs::create_symlink(docs.path() / "real" / "doc.md", docs.path() / "links" / "doc.md");
  const std::string link = path("links/doc.md");
  ASSERT_TRUE(documents::doc_connect(store, "acme", link));
  auto edited = documents::apply_doc_edit(link, "new");
  ASSERT_TRUE(edited) << edited.error();
  // Renaming a new file over the link would turn it into a plain file and leave the target with
  // the old text.
  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
  EXPECT_EQ(read_file(docs.path() / "real" / "doc.md"), "new");
  EXPECT_EQ(*documents::doc_read(store, link), "new");
  // The backup sits beside the path the user connected, where doc_versions looks.
  const json versions = documents::doc_versions(link);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(read_file(versions[0]["backup"].get<std::string>()), "old");
}

TEST_F(DocumentsTest, AFailedWriteLeavesTheOldContentWhole) {
  const std::string doc = path("big.md");
  // The old 1000 bytes fit under the 4096 limit set below, so the backup can still be written; the
  // new 10000 bytes do not.
  const std::string old(1000, 'o');
  write_file(doc, old);
  // A file-size limit below the new content: the write fails as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process. Only the soft limit is lowered, since an ordinary process could not raise a lowered
  // hard limit again.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit is put back before any check, because a failing ASSERT leaves the test at once and
  // would keep it for the tests that follow.
  auto failed = documents::apply_doc_edit(doc, std::string(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write " + doc + ": File too large");
  EXPECT_EQ(read_file(doc), old);
  ASSERT_EQ(documents::doc_versions(doc).size(), 1u) << "the backup made before stays";
  for (const auto& e : fs::directory_iterator(docs.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(DocumentsTest, ConcurrentEditsKeepOneBackupEach) {
  const std::string doc = path("c.md");
  write_file(doc, "start");
  std::vector<std::thread> threads;
  // i is copied because the loop goes on changing it; doc can be captured by reference since the
  // threads are joined before it goes away.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(documents::apply_doc_edit(doc, "edit " + std::to_string(i))); });
  for (auto& t : threads) t.join();
  const json versions = documents::doc_versions(doc);
  ASSERT_EQ(versions.size(), 8u);
  // The set merges equal texts, so two edits that saved the same version would leave fewer than
  // eight. The eight are "start" and seven of the edits; the last edit to land is in the document
  // itself.
  std::set<std::string> contents;
  for (const auto& v : versions) contents.insert(read_file(v["backup"].get<std::string>()));
  EXPECT_EQ(contents.size(), 8u) << "each backup holds the version its edit replaced";
  EXPECT_TRUE(contents.contains("start"));
}

}  // namespace
}  // namespace documents_test
