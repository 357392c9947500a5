#include "support/locked_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "support/temp_home.hpp"

namespace locked_file_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

locked_file::LockOptions quick(std::string subject = "Test file") {
  locked_file::LockOptions o;
  o.subject = std::move(subject);
  o.wait = 150ms;
  o.retry = 5ms;
  return o;
}

void set_mtime_ago(const fs::path& p, std::chrono::seconds ago) {
  const auto t = std::chrono::system_clock::now() - ago;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A pid that certainly names no process: a child that has exited and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class LockedFile : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path target() const { return dir.path() / "sub" / "acme.jsonl"; }
  fs::path lock() const { return dir.path() / "sub" / ".acme.jsonl.lock"; }
};

TEST_F(LockedFile, LockFileHoldsItsOwnerAndGoesWithIt) {
  auto o = quick();
  o.clock = [] { return std::chrono::system_clock::time_point(1700000000123ms); };
  {
    auto held = locked_file::acquire(target(), o);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->path(), lock());
    EXPECT_EQ(read_file(lock()), fmt::format("pid={}\ncreated_at_ms=1700000000123\ntarget={}\n",
                                             ::getpid(), target().string()));
    EXPECT_EQ(locked_file::lock_pid(read_file(lock())), ::getpid());
  }
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_TRUE(fs::is_directory(target().parent_path()));  // created on the way
}

TEST_F(LockedFile, LiveHolderMakesTheWriterGiveUp) {
  auto first = locked_file::acquire(target(), quick());
  ASSERT_TRUE(first);
  auto second = locked_file::acquire(target(), quick("GraphStore node JSONL"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "GraphStore node JSONL is locked by another writer at " +
                                lock().string() + "; retry after the current write finishes");
  first->release();
  EXPECT_TRUE(locked_file::acquire(target(), quick()));
}

TEST_F(LockedFile, StaleLocksAreTakenOver) {
  struct Case {
    const char* name;
    std::string content;
    std::chrono::seconds age;
    bool taken;
  } cases[] = {
      {"live pid, young", fmt::format("pid={}\n", ::getpid()), 10s, false},
      {"live pid, 121 s old", fmt::format("pid={}\n", ::getpid()), 121s, true},
      {"dead pid, young", fmt::format("pid={}\ncreated_at_ms=1\ntarget=x\n", dead_pid()), 1s, true},
      {"no content, young", "", 1s, false},  // a writer between create and write
      {"garbage, young", "pid=abc\n", 1s, false},
      {"live pid, in the future", fmt::format("pid={}\n", ::getpid()), -3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(lock(), c.content);
    set_mtime_ago(lock(), c.age);
    auto held = locked_file::acquire(target(), quick());
    EXPECT_EQ(held.has_value(), c.taken);
    if (held) {
      EXPECT_EQ(locked_file::lock_pid(read_file(lock())), ::getpid());
    }
    held = std::unexpected(std::string());
    fs::remove(lock());
    // Nothing is left aside, and no break lock stays behind.
    for (const auto& e : fs::directory_iterator(lock().parent_path()))
      ADD_FAILURE() << "left behind: " << e.path();
  }
}

// The holder is a real process that took the lock itself. One that has exited but is not
// reaped yet (a zombie) holds nothing: its lock is taken at once, without waiting for the lock
// to age out or for the holder's parent to reap it; a sleeping or stopped holder keeps its lock.
TEST_F(LockedFile, ALockOfAnExitedUnreapedHolderIsTakenAtOnce) {
  enum class Holder { Sleeping, Stopped, ExitedUnreaped };
  struct Case {
    const char* name;
    Holder holder;
    bool taken;
  } cases[] = {
      {"sleeping holder", Holder::Sleeping, false},
      {"stopped holder", Holder::Stopped, false},
      {"exited, not reaped", Holder::ExitedUnreaped, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(ready[0]);
      auto held = locked_file::acquire(target(), quick());
      if (!held) ::_exit(2);
      (void)!::write(ready[1], "x", 1);
      if (c.holder == Holder::ExitedUnreaped) ::_exit(0);  // no release
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder did not take the lock";
    ::close(ready[0]);
    siginfo_t info{};
    if (c.holder == Holder::Stopped) {
      ASSERT_EQ(::kill(holder, SIGSTOP), 0);
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(holder), &info, WSTOPPED | WNOWAIT), 0);
    }
    // Waits until the holder is a zombie, and leaves it one.
    if (c.holder == Holder::ExitedUnreaped) {
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | WNOWAIT), 0);
    }
    EXPECT_EQ(locked_file::lock_pid(read_file(lock())), holder);

    auto now = quick();
    now.wait = 0ms;  // one look: a lock that is not stale at once fails
    EXPECT_EQ(locked_file::is_stale(lock(), locked_file::LockOptions{}), c.taken);
    auto held = locked_file::acquire(target(), now);
    EXPECT_EQ(held.has_value(), c.taken) << (held ? "" : held.error());
    if (held) {
      EXPECT_EQ(locked_file::lock_pid(read_file(lock())), ::getpid());
    }
    held = std::unexpected(std::string());

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    fs::remove(lock());
  }
}

TEST_F(LockedFile, AWriterRemovesOnlyItsOwnLock) {
  auto held = locked_file::acquire(target(), quick());
  ASSERT_TRUE(held);
  // Someone judged it stale and put a lock of their own in its place.
  write_file(dir.path() / "other", "pid=1\n");
  fs::rename(dir.path() / "other", lock());
  held->release();
  EXPECT_EQ(read_file(lock()), "pid=1\n");
}

// Many processes take one lock over and over, and now and then a writer dies holding it (a
// process that exits without releasing). At no time do two processes hold the lock, and the
// dead writers' locks never stall the others.
TEST_F(LockedFile, TakeoverKeepsWritersExclusiveAcrossProcesses) {
  constexpr int kProcs = 6, kRounds = 150;
  const fs::path marker = dir.path() / "sub" / "holder";
  fs::create_directories(marker.parent_path());
  auto o = quick();
  o.wait = 20s;
  o.retry = 1ms;
  // Holds the lock for a moment; false when another process held it at the same time.
  auto hold = [&](const locked_file::Lock&) {
    const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    std::this_thread::sleep_for(50us);
    ::unlink(marker.c_str());
    return true;
  };
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        if ((r + p) % 7 == 0) {
          const pid_t doomed = ::fork();
          if (doomed == 0) {
            auto held = locked_file::acquire(target(), o);
            if (!held) ::_exit(2);
            if (!hold(*held)) ::_exit(3);
            ::_exit(0);  // dies holding the lock: no release
          }
          int status = 0;
          ::waitpid(doomed, &status, 0);
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(WEXITSTATUS(status) + 10);
          continue;
        }
        auto held = locked_file::acquire(target(), o);
        if (!held) {
          fprintf(stderr, "child %d: %s\n", p, held.error().c_str());
          ::_exit(2);
        }
        if (!hold(*held)) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}

TEST_F(LockedFile, AppendLineEndsATornLineFirst) {
  const fs::path f = dir.path() / "a.jsonl";
  auto r = locked_file::append_line(f, "one\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->repaired_torn_line);
  EXPECT_EQ(r->end_offset, 4u);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  write_file(f, "one\ntw");
  r = locked_file::append_line(f, "three\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->repaired_torn_line);
  EXPECT_EQ(read_file(f), "one\ntw\nthree\n");
  EXPECT_EQ(r->end_offset, 13u);

  EXPECT_FALSE(locked_file::append_line(dir.path() / "missing" / "x", "a\n"));
}

TEST_F(LockedFile, AtomicWriteReplacesWholeAndLeavesNothingBehind) {
  const fs::path f = dir.path() / "state" / "registry.json";
  fs::create_directories(f.parent_path());
  ASSERT_TRUE(locked_file::write_atomically(f, "{\"v\":1}\n", quick()));
  ASSERT_TRUE(locked_file::write_atomically(f, "{\"v\":2}\n", quick()));
  EXPECT_EQ(read_file(f), "{\"v\":2}\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"registry.json"});
  // A held lock stops the writer, and the old content stays.
  auto held = locked_file::acquire(f, quick());
  ASSERT_TRUE(held);
  EXPECT_FALSE(locked_file::write_atomically(f, "{\"v\":3}\n", quick()));
  EXPECT_EQ(read_file(f), "{\"v\":2}\n");
  // Errors name the subject.
  auto no_parent = locked_file::acquire("relative-name", quick("Registry"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "Registry has no parent directory");
}

}  // namespace
}  // namespace locked_file_test
