// File access of the code drawer on real folders: confinement (also against a link swapped in
// after the check), listing, the whole-folder walk, the viewer's limits and the atomic save.
#include "tools/code_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "fixtures/code/code_fixtures.hpp"

namespace code_files_test {
namespace {

namespace fs = std::filesystem;
using code_fixtures::get;
using code_fixtures::put;

class CodeFiles : public code_fixtures::Project {
 protected:
  std::vector<std::string> names(std::string_view rel) {
    auto l = code_panel::list_dir(allowlist, "acme", rel);
    EXPECT_TRUE(l) << l.error();
    std::vector<std::string> out;
    if (l)
      for (const auto& e : *l) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
  }
  std::string read_error(std::string_view rel) {
    auto r = code_panel::read_file_in(allowlist, "acme", rel);
    return r ? std::string("ok: ") + r->path : r.error();
  }
};

TEST_F(CodeFiles, ConfinementResolvesInsideAndRefusesEverythingElse) {
  put(root / "src/main.rs", "fn main() {}\n");
  put(outside / "secret.txt", "outside");
  fs::create_symlink(outside / "secret.txt", root / "escape.txt");
  fs::create_symlink(root / "src/main.rs", root / "alias.rs");
  fs::create_symlink("../outside", root / "up");

  const std::string canon = real_root().string();
  struct Case {
    std::string rel, want;
  } cases[] = {
      {"", canon},
      {"///", canon},
      {"  \t", canon},
      {" src ", canon + "/src"},
      {"/src/main.rs", canon + "/src/main.rs"},
      {"src/../src/main.rs", canon + "/src/main.rs"},
      {"alias.rs", canon + "/src/main.rs"},
      {"..", "path is outside the granted project folder"},
      {"src/../../outside/secret.txt", "path is outside the granted project folder"},
      {"escape.txt", "path is outside the granted project folder"},
      {"up/secret.txt", "path is outside the granted project folder"},
      {"missing.txt", "cannot resolve path: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto got = code_panel::confined(allowlist, "acme", c.rel);
    EXPECT_EQ(got ? got->target.string() : got.error(), c.want) << "relPath '" << c.rel << "'";
  }
  EXPECT_EQ(code_panel::confined(allowlist, "beta", "").error(),
            "no confirmed path grant for startup beta");
  // The file is named by where it lives, not by the link that was asked for.
  EXPECT_EQ(read_error("alias.rs"), "ok: src/main.rs");
}

TEST_F(CodeFiles, ListingHidesToolFoldersSortsByBytesAndNeverFollowsLinks) {
  for (const char* d : {"B", "a", "node_modules", ".git", "target", "dist"})
    fs::create_directories(root / d);
  for (const char* f : {"Z.txt", "b.txt", ".DS_Store", ".env"}) put(root / f, "x");
  fs::create_symlink(root / "a", root / "link_to_a");
  put(root / std::string("bad\xff.txt"), "x");
  EXPECT_EQ(names(""), (std::vector<std::string>{"B/", "a/", "dist/", ".env", "Z.txt", "b.txt",
                                                 "bad\xEF\xBF\xBD.txt", "link_to_a"}));

  put(root / "a/inner.txt", "x");
  auto sub = code_panel::list_dir(allowlist, "acme", "a");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ(nlohmann::json(sub->front().to_json()).dump(),
            R"({"is_dir":false,"name":"inner.txt","path":"a/inner.txt"})");
  EXPECT_EQ(sub->front().to_json().begin().key(), "name");

  EXPECT_EQ(code_panel::list_dir(allowlist, "acme", "Z.txt").error(), "path is not a directory");
}

TEST_F(CodeFiles, WalkSkipsBuildFoldersAndStopsAtExactlyEightThousand) {
  put(root / "src/app.ts", "");
  put(root / "dist/out.js", "");
  put(root / "build/x", "");
  put(root / "node_modules/p/index.js", "");
  put(root / ".git/HEAD", "");
  put(root / "sub/.DS_Store", "");
  put(outside / "far.txt", "");
  fs::create_symlink(outside, root / "linked_dir");
  fs::create_symlink(root / "src/app.ts", root / "app_link.ts");
  auto small = code_panel::list_files(allowlist, "acme");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, (std::vector<std::string>{"app_link.ts", "linked_dir", "src/app.ts"}));

  for (int d = 0; d < 9; ++d) {
    fs::create_directories(root / ("d" + std::to_string(d)));
    for (int i = 0; i < 1000; ++i)
      ::close(::creat((root / ("d" + std::to_string(d)) / ("f" + std::to_string(i))).c_str(), 0644));
  }
  auto big = code_panel::list_files(allowlist, "acme");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), code_panel::kWalkLimit);
  EXPECT_TRUE(std::is_sorted(big->begin(), big->end()));
  EXPECT_EQ(code_panel::list_files(allowlist, "beta").error(),
            "no confirmed path grant for startup beta");
}

TEST_F(CodeFiles, ViewerLimitsAndDecoding) {
  put(root / "exact.txt", std::string(code_panel::kViewLimit, 'a'));
  put(root / "over.txt", std::string(code_panel::kViewLimit + 1, 'a'));
  put(root / "nul.txt", std::string("text\0more", 9));
  put(root / "latin1.txt", "caf\xe9\n");
  fs::create_directories(root / "folder");
  fs::create_symlink(root / "folder", root / "folder_link");

  auto exact = code_panel::read_file_in(allowlist, "acme", "exact.txt");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->text.size(), code_panel::kViewLimit);
  EXPECT_EQ(read_error("over.txt"), "file too large to view (2097153 bytes)");
  EXPECT_EQ(read_error("nul.txt"), "binary file — not viewable");
  EXPECT_EQ(code_panel::read_file_in(allowlist, "acme", "latin1.txt")->text, "caf\xEF\xBF\xBD\n");
  EXPECT_EQ(read_error("folder"), "path is not a file");
  EXPECT_EQ(read_error("folder_link"), "path is not a file");
  EXPECT_EQ(read_error(""), "path is not a file");
}

// A folder swapped for a link to outside between the check and the open must never be read
// through: the opened descriptor's own path is checked after the open.
TEST_F(CodeFiles, AComponentSwappedForALinkIsNeverFollowed) {
  put(root / "sub/secret.txt", "inside");
  put(outside / "sub/secret.txt", "OUTSIDE");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop) {
      fs::rename(root / "sub", root / "sub_real", ec);
      fs::create_directory_symlink(outside / "sub", root / "sub", ec);
      fs::remove(root / "sub", ec);
      fs::rename(root / "sub_real", root / "sub", ec);
    }
  });
  int inside = 0;
  for (int i = 0; i < 3000; ++i) {
    auto r = code_panel::read_file_in(allowlist, "acme", "sub/secret.txt");
    if (r) {
      ASSERT_EQ(r->text, "inside") << "read through a swapped-in link";
      ++inside;
    }
    auto w = code_panel::write_file(allowlist, "acme", "sub/secret.txt", "inside");
    (void)w;
    ASSERT_EQ(get(outside / "sub/secret.txt"), "OUTSIDE") << "wrote through a swapped-in link";
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);
}

TEST_F(CodeFiles, SaveReplacesAtomicallyKeepingModeAndLinks) {
  put(root / "run.sh", "#!/bin/sh\necho old\n");
  ::chmod((root / "run.sh").c_str(), 0755);
  fs::create_symlink("run.sh", root / "run_link.sh");

  ASSERT_TRUE(code_panel::write_file(allowlist, "acme", "run_link.sh", "#!/bin/sh\necho new\n"));
  EXPECT_EQ(get(root / "run.sh"), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_symlink(root / "run_link.sh"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"run.sh", "run_link.sh"})) << "no temp file left";

  EXPECT_EQ(code_panel::write_file(allowlist, "acme", "new.txt", "x").error(),
            "cannot resolve path: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root / "new.txt"));
  fs::create_directories(root / "dir");
  EXPECT_EQ(code_panel::write_file(allowlist, "acme", "dir", "x").error(), "path is not a file");
  EXPECT_EQ(code_panel::write_file(allowlist, "acme", "", "x").error(), "path is not a file");
}

TEST_F(CodeFiles, SaveRacingAnOutsideEditIsRefusedWithBaseHash) {
  put(root / "notes.md", "caf\xe9 v1\n");
  auto opened = code_panel::read_file_in(allowlist, "acme", "notes.md");
  ASSERT_TRUE(opened);
  // The hash is of the text as the drawer shows it (bad bytes already replaced).
  const std::string base = code_panel::text_hash(opened->text);
  EXPECT_EQ(base, code_panel::text_hash("caf\xe9 v1\n"));

  put(root / "notes.md", "agent's edit\n");
  EXPECT_EQ(code_panel::write_file(allowlist, "acme", "notes.md", "mine\n", base).error(),
            "file changed on disk since it was opened — reload it before saving");
  EXPECT_EQ(get(root / "notes.md"), "agent's edit\n");

  const std::string fresh = code_panel::text_hash("agent's edit\n");
  ASSERT_TRUE(code_panel::write_file(allowlist, "acme", "notes.md", "mine\n", fresh));
  EXPECT_EQ(get(root / "notes.md"), "mine\n");
  // Without a base hash the last writer wins.
  ASSERT_TRUE(code_panel::write_file(allowlist, "acme", "notes.md", "last\n"));
  EXPECT_EQ(get(root / "notes.md"), "last\n");
}

}  // namespace
}  // namespace code_files_test
