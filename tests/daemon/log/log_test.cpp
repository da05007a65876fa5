/*
 * Tests the daemon's log helpers: the timestamp prefix, rotation of an oversize log file into a
 * ".1" neighbour, the hourly check on the file behind standard output, and rotation while another
 * thread is printing. The LogFiles fixture gives each test a fresh temporary directory. make_file
 * builds files of an exact size so limits can be crossed cheaply. RedirectStdio moves descriptors
 * 1 and 2 onto a file, so rotation is seen through the same descriptors the log functions write
 * to. Timestamps start switched off, and the test that turns them on switches them off again
 * before asserting.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/files.h"

namespace fs = std::filesystem;
namespace tlog = tovix::log;

namespace {

using tovix::test::read_file;

// A file of `size` bytes that takes no space (a hole).
void make_file(const fs::path& p, off_t size) {
  // O_TRUNC lets a case loop reuse one path; ftruncate then grows the emptied file to exactly
  // `size`, so comparisons against a limit are exact to the byte.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT returns only from make_file, so the calling test goes on and then fails on its
  // size checks.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class LogFiles : public ::testing::Test {
 protected:
  // Stops the test if no temporary directory was made, so nothing is written relative to an empty
  // path.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  tovix::test::TempDir tmp_{"tovix-log"};
  // Members initialise in declaration order, so tmp_ exists before its path is read here; swapping
  // the two declarations would read an unconstructed TempDir.
  fs::path dir_ = tmp_.path();
};

// Points standard output and standard error at `file` until destroyed (or restore()).
class RedirectStdio {
 public:
  explicit RedirectStdio(const fs::path& file) {
    // Flushes the C stdio buffers first, so text printed before the swap still goes to the old
    // destination and not into the file.
    std::fflush(stdout);
    std::fflush(stderr);
    // Duplicates of the current 1 and 2 are kept so that restore() can put them back.
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    // Opened with O_APPEND, so writes through both descriptors land at the end of the file and do
    // not overwrite each other.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  void restore() {
    // After the first call both saved descriptors are -1, so a second call, including the one from
    // the destructor, does nothing.
    if (saved_out_ < 0) return;
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  ~RedirectStdio() { restore(); }

 private:
  int saved_out_ = -1, saved_err_ = -1;
};

TEST(LogTimestamp, FormatsLocalTimeWithTrailingBlank) {
  struct Case {
    std::tm t;
    const char* expected;
  };
  std::tm a{};
  // tm_year counts from 1900 and tm_mon from 0; every field here is a single digit, which checks
  // the zero padding.
  a.tm_year = 126, a.tm_mon = 0, a.tm_mday = 2, a.tm_hour = 3, a.tm_min = 4, a.tm_sec = 5;
  std::tm b{};
  // A negative tm_year gives a three-digit year that must still be padded to four digits; month 11
  // is December.
  b.tm_year = -901, b.tm_mon = 11, b.tm_mday = 31, b.tm_hour = 23, b.tm_min = 59, b.tm_sec = 59;
  const Case cases[] = {
      {a, "2026-01-02 03:04:05 "},
      {b, "0999-12-31 23:59:59 "},
      // What a failed conversion leaves in the zeroed record.
      {std::tm{}, "1900-01-00 00:00:00 "},
  };
  for (const auto& c : cases) EXPECT_EQ(tlog::format_timestamp(c.t), c.expected);
}

TEST(LogTimestamp, EmptyUntilSwitchedOn) {
  // Relies on timestamps being off when the process starts, and on each test that switches them on
  // switching them back.
  ASSERT_FALSE(tlog::timestamps_enabled());
  EXPECT_EQ(tlog::log_timestamp(), "");

  tlog::set_timestamps(true);
  // The stamp is read between two clock reads, so it must equal the formatted local time of one of
  // them; a second boundary crossed between the reads is why two answers are accepted.
  std::time_t before = std::time(nullptr);
  std::string stamp = tlog::log_timestamp();
  std::time_t after = std::time(nullptr);
  tlog::set_timestamps(false);

  // "#" stands for a digit.
  const std::string shape = "####-##-## ##:##:## ";
  ASSERT_EQ(stamp.size(), shape.size()) << stamp;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // isdigit needs a value in unsigned char range; a negative char would be undefined.
    EXPECT_TRUE(shape[i] == '#' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                                : stamp[i] == shape[i])
        << stamp;
  }
  std::tm t{};
  localtime_r(&before, &t);
  std::string lo = tlog::format_timestamp(t);
  localtime_r(&after, &t);
  std::string hi = tlog::format_timestamp(t);
  EXPECT_TRUE(stamp == lo || stamp == hi) << stamp;
}

TEST_F(LogFiles, RotateLogFileMovesOnlyOversizeFiles) {
  struct Case {
    off_t size;
    std::uint64_t limit;
    bool rotated;
  };
  // Rotation happens only when the size is strictly above the limit: 11 over 10 rotates, 10 at 10
  // does not, and an empty file with limit 0 does not.
  const Case cases[] = {{11, 10, true}, {10, 10, false}, {0, 0, false}};
  for (const auto& c : cases) {
    fs::path log_path = dir_ / "daemon.log";
    // Removes the previous case's copy, so the exists check reflects only this case.
    fs::remove(dir_ / "daemon.log.1");
    make_file(log_path, c.size);
    // With an empty descriptor list only the file is moved; nothing is redirected.
    auto r = tlog::rotate_log_file(log_path, {}, c.limit);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.rotated) << c.size;
    EXPECT_EQ(fs::exists(dir_ / "daemon.log.1"), c.rotated);
    EXPECT_EQ(fs::file_size(log_path), c.rotated ? 0u : static_cast<std::uintmax_t>(c.size));
  }

  // A missing file is an error carrying ENOENT, not a false result.
  auto missing = tlog::rotate_log_file(dir_ / "nothing.log", {}, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::error_code(ENOENT, std::system_category()));
}

TEST_F(LogFiles, RotateLogFileRedirectsDescriptorsAndReplacesOlderFile) {
  fs::path log_path = dir_ / "daemon.log";
  { std::ofstream(log_path) << "old lines\n"; }
  { std::ofstream(dir_ / "daemon.log.1") << "oldest\n"; }
  int a = ::open(log_path.c_str(), O_WRONLY | O_APPEND);
  // Two descriptors share one open file; both are passed in, to check that each one is pointed at
  // the new file.
  int b = ::dup(a);
  const int fds[] = {a, b};
  auto r = tlog::rotate_log_file(log_path, fds, 5);
  ASSERT_TRUE(r && *r);
  // Writes made after rotation must reach the new file, not the renamed one.
  ASSERT_EQ(::write(a, "A\n", 2), 2);
  ASSERT_EQ(::write(b, "B\n", 2), 2);
  ::close(a);
  ::close(b);
  // The existing ".1" file is replaced, not appended to.
  EXPECT_EQ(read_file(dir_ / "daemon.log.1"), "old lines\n");
  EXPECT_EQ(read_file(log_path), "A\nB\n");
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; the new file
  // must have mode 0666 less that mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(LogFiles, HourlyCheckRotatesDaemonLogBehindStdout) {
  fs::path log_path = dir_ / "daemon.log";
  // One byte over kLogSizeLimit, so the hourly check rotates.
  make_file(log_path, tlog::kLogSizeLimit + 1);
  {
    // check_daemon_log finds its file through standard output, so descriptors 1 and 2 are pointed
    // at it.
    RedirectStdio redirect(log_path);
    tlog::check_daemon_log();
    tlog::out("after {}\n", "out");
    tlog::err("after {}\n", "err");
  }
  EXPECT_EQ(fs::file_size(dir_ / "daemon.log.1"), tlog::kLogSizeLimit + 1);
  // The new file opens with the rotation notice, followed by the lines written after it through
  // stdout and stderr.
  EXPECT_EQ(read_file(log_path),
            "Log rotated: the older lines are in daemon.log.1\nafter out\nafter err\n");
}

TEST_F(LogFiles, HourlyCheckLeavesOtherFilesAndTheLimitAlone) {
  struct Case {
    const char* name;
    off_t size;
  };
  // A file exactly at the limit is not rotated, and files whose names are not daemon.log are left
  // alone even at twice the limit.
  const Case cases[] = {{"daemon.log", static_cast<off_t>(tlog::kLogSizeLimit)},
                        {"other.log", static_cast<off_t>(tlog::kLogSizeLimit) * 2},
                        {"daemon.log.txt", static_cast<off_t>(tlog::kLogSizeLimit) * 2}};
  for (const auto& c : cases) {
    fs::path p = dir_ / c.name;
    make_file(p, c.size);
    {
      RedirectStdio redirect(p);
      tlog::check_daemon_log();
    }
    EXPECT_EQ(fs::file_size(p), static_cast<std::uintmax_t>(c.size)) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / (std::string(c.name) + ".1"))) << c.name;
  }
}

TEST_F(LogFiles, LinesPrintedDuringRotationAreNeitherSplitNorLost) {
  fs::path log_path = dir_ / "daemon.log";
  // Enough lines that the rotation lands in the middle of the writer's output.
  constexpr int kLines = 20000;
  std::atomic<int> printed{0};
  std::expected<bool, tovix::platform::IoError> rotated = false;
  {
    RedirectStdio redirect(log_path);
    std::thread writer([&] {
      for (int i = 0; i < kLines; ++i) {
        tlog::out("line {:05} {}\n", i, std::string(40, 'x'));
        printed.store(i + 1, std::memory_order_release);
      }
    });
    while (printed.load(std::memory_order_acquire) < kLines / 4) std::this_thread::yield();
    const int fds[] = {1};
    // Limit 0 forces rotation of the non-empty file; only descriptor 1 is moved.
    rotated = tlog::rotate_log_file(log_path, fds, 0);
    writer.join();
  }
  ASSERT_TRUE(rotated && *rotated);
  // Joining the old file and the new one must give every line exactly once, in order, with no line
  // split across the two files.
  std::string all = read_file(dir_ / "daemon.log.1") + read_file(log_path);
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += fmt::format("line {:05} {}\n", i, std::string(40, 'x'));
  EXPECT_EQ(all, expected);
}

}  // namespace
