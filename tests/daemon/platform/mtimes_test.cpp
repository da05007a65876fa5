#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/files.h"

namespace tovix::platform {
namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(MtimesWithWal, AnswersLikeOneFileAtATime) {
  test::TempDir dir("tovix-mtimes");
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "sub" / "b.db";
  fs::create_directories(b.parent_path());
  for (const auto& p : {a, b, fs::path(b.string() + "-wal"), dir.path() / "wal-only-wal"}) test::write_file(p, "x");
  set_mtime(a, 1'000);
  set_mtime(b, 2'000);
  set_mtime(b.string() + "-wal", 3'000);  // newer: the store changed through its log
  const std::vector<std::string> paths{a.string(),
                                       b.string(),
                                       (dir.path() / "wal-only").string(),
                                       (dir.path() / "missing").string(),
                                       a.string(),
                                       "",
                                       (dir.path() / "sub" / "").string(),
                                       (dir.path() / "nowhere" / "x").string()};
  std::vector<std::string_view> views(paths.begin(), paths.end());
  const auto times = mtimes_with_wal(views);
  ASSERT_EQ(times.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto one = paths[i].empty() ? std::nullopt : mtime_with_wal(paths[i]);
    EXPECT_EQ(times[i], one) << paths[i];
  }
  EXPECT_EQ(times[1]->seconds, 3'000);
  EXPECT_TRUE(times[2]);
  EXPECT_FALSE(times[3]);
}

}  // namespace
}  // namespace tovix::platform
