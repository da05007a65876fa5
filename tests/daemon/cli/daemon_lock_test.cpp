/*
 * Tests acquire_daemon_lock against a fresh TOVIX_HOME. The lock creates the home folder, opens
 * daemon.lock with mode 0600, takes an exclusive flock and writes its pid. While another open file
 * description holds the flock, a taker is refused and the holder's file text is named in the
 * error. A file left with no flock held is taken over. The home sits two folders below the
 * temporary root, so missing parents must be created.
 */
#include "cli/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/files.h"

namespace tovix::cli {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

class DaemonLockTest : public ::testing::Test {
 protected:
  // An empty root would put the home under the current folder, so each test stops at once instead.
  void SetUp() override { ASSERT_FALSE(root.empty()); }

  // Another daemon's hold on the lock: a separate open file description.
  int hold(const std::string& content) {
    fs::create_directories(home);
    write_file(lock_path(), content);
    int fd = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
    // LOCK_NB makes a lock that is already held fail the expectation instead of blocking the test.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  fs::path lock_path() const { return home / "daemon.lock"; }

  // Members initialise in declaration order, so root and home are derived from dir before the
  // guard points TOVIX_HOME at home.
  test::TempDir dir{"tovix-lock"};
  fs::path root = dir.path();
  fs::path home = root / "nested" / "home";
  test::EnvGuard home_env{"TOVIX_HOME", home.string()};
};

TEST_F(DaemonLockTest, TakesTheLockAndWritesItsPid) {
  auto lock = acquire_daemon_lock();
  ASSERT_TRUE(lock) << lock.error();
  // The pid is written in decimal with one trailing newline, replacing whatever the file held.
  EXPECT_EQ(read_file(lock_path()), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Held: a second taker is refused; released: the file stays and can be taken again.
  auto second = acquire_daemon_lock();
  ASSERT_FALSE(second);
  // release drops the flock but leaves the file in place, so a later acquire reuses it.
  lock->release();
  EXPECT_TRUE(fs::exists(lock_path()));
  EXPECT_TRUE(acquire_daemon_lock());
}

TEST_F(DaemonLockTest, HeldLockNamesTheHolderAndLeavesTheFileAlone) {
  struct Case {
    std::string content, note;
  };
  // The note quotes the holder's text without surrounding whitespace, even when it isn't a number.
  // Blank or empty content gives no note at all.
  const std::vector<Case> cases = {
      {"4242\n", " (pid 4242)"},
      {"  \n", ""},
      {"", ""},
      {"starting\n", " (pid starting)"},
  };
  for (const auto& c : cases) {
    int fd = hold(c.content);
    auto lock = acquire_daemon_lock();
    ASSERT_FALSE(lock) << c.content;
    EXPECT_EQ(lock.error(), "another Tovix daemon is already running" + c.note + " for " +
                                home.string() +
                                ". Quit the Tovix menu bar app or stop that `tovix run` first.");
    // A refused taker never truncates or rewrites the holder's file.
    EXPECT_EQ(read_file(lock_path()), c.content);
    ::close(fd);
  }
}

TEST_F(DaemonLockTest, StaleFileOfADeadDaemonIsTakenOver) {
  fs::create_directories(home);
  // No process holds the flock here, so the content, however odd, is ignored and overwritten with
  // this pid.
  write_file(lock_path(), "99999999\nleftover junk\n");
  auto lock = acquire_daemon_lock();
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(read_file(lock_path()), std::to_string(::getpid()) + "\n");
}

TEST_F(DaemonLockTest, FolderOrFileThatCannotBeMadeIsReported) {
  fs::create_directories(home.parent_path());
  write_file(home, "a file where the home folder should be");
  auto lock = acquire_daemon_lock();
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().starts_with("couldn't create " + home.string() + ": ")) << lock.error();

  fs::remove(home);
  // With the home fixed, the lock path itself is made a folder, so opening fails with the system's
  // message.
  fs::create_directories(lock_path());  // a folder where the lock file should be
  lock = acquire_daemon_lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "couldn't open " + lock_path().string() + ": Is a directory");
}

}  // namespace
}  // namespace tovix::cli
