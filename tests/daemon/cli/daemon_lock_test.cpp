#include "cli/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tovix::cli {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DaemonLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovix-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    home = root / "nested" / "home";
    if (const char* old = std::getenv("TOVIX_HOME")) old_home = old;
    ::setenv("TOVIX_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (old_home) {
      ::setenv("TOVIX_HOME", old_home->c_str(), 1);
    } else {
      ::unsetenv("TOVIX_HOME");
    }
    fs::remove_all(root);
  }

  // Another daemon's hold on the lock: a separate open file description.
  int hold(const std::string& content) {
    fs::create_directories(home);
    std::ofstream(lock_path(), std::ios::binary) << content;
    int fd = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  fs::path lock_path() const { return home / "daemon.lock"; }

  fs::path root, home;
  std::optional<std::string> old_home;
};

TEST_F(DaemonLockTest, TakesTheLockAndWritesItsPid) {
  auto lock = acquire_daemon_lock();
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(slurp(lock_path()), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Held: a second taker is refused; released: the file stays and can be taken again.
  auto second = acquire_daemon_lock();
  ASSERT_FALSE(second);
  lock->release();
  EXPECT_TRUE(fs::exists(lock_path()));
  EXPECT_TRUE(acquire_daemon_lock());
}

TEST_F(DaemonLockTest, HeldLockNamesTheHolderAndLeavesTheFileAlone) {
  struct Case {
    std::string content, note;
  };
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
    EXPECT_EQ(slurp(lock_path()), c.content);
    ::close(fd);
  }
}

TEST_F(DaemonLockTest, StaleFileOfADeadDaemonIsTakenOver) {
  fs::create_directories(home);
  std::ofstream(lock_path(), std::ios::binary) << "99999999\nleftover junk\n";
  auto lock = acquire_daemon_lock();
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(slurp(lock_path()), std::to_string(::getpid()) + "\n");
}

TEST_F(DaemonLockTest, FolderOrFileThatCannotBeMadeIsReported) {
  fs::create_directories(home.parent_path());
  std::ofstream(home) << "a file where the home folder should be";
  auto lock = acquire_daemon_lock();
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().starts_with("couldn't create " + home.string() + ": ")) << lock.error();

  fs::remove(home);
  fs::create_directories(lock_path());  // a folder where the lock file should be
  lock = acquire_daemon_lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "couldn't open " + lock_path().string() + ": Is a directory");
}

}  // namespace
}  // namespace tovix::cli
