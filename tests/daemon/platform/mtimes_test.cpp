/*
 * Checks two file-time lookups. The batch mtimes_with_wal must answer, slot by slot, exactly as
 * mtime_with_wal answers for each path alone, and a "-wal" companion's later time wins.
 * find_regular_files resolves each path to itself or to its ".zst" twin, only when that is a
 * regular file, and reports the path and time it found. set_mtime gives every file a fixed
 * modification time, so expected seconds can be compared exactly.
 */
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

// Sets both the access and modification times to `seconds` with zero nanoseconds. The utimensat
// result is not checked, so a failure would show up only as a wrong time later in the test.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(MtimesWithWal, AnswersLikeOneFileAtATime) {
  test::TempDir dir("tovix-mtimes");
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "sub" / "b.db";
  fs::create_directories(b.parent_path());
  // Also creates a lone "wal-only-wal" whose base file "wal-only" never exists.
  for (const auto& p : {a, b, fs::path(b.string() + "-wal"), dir.path() / "wal-only-wal"}) test::write_file(p, "x");
  set_mtime(a, 1'000);
  set_mtime(b, 2'000);
  set_mtime(b.string() + "-wal", 3'000);  // newer: the store changed through its log
  // The list mixes cases: a plain file, a file with a newer log, a name known only through its
  // log, a missing file, a repeat of the first path, an empty string, a folder path ending in a
  // separator, and a path under a missing folder.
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
    // The single lookup is skipped for the empty path, so the batch must answer nullopt in that
    // slot.
    const auto one = paths[i].empty() ? std::nullopt : mtime_with_wal(paths[i]);
    EXPECT_EQ(times[i], one) << paths[i];
  }
  // The answer is 3000, not 2000: the log's later time replaces b.db's own.
  EXPECT_EQ(times[1]->seconds, 3'000);
  // Present although "wal-only" itself does not exist, because its "-wal" file does.
  EXPECT_TRUE(times[2]);
  EXPECT_FALSE(times[3]);
}

}  // namespace
}  // namespace tovix::platform

namespace tovix::platform {
namespace {

// Rollout files spread over folders, in any order: each found as itself or as
// its ".zst" twin, only as a regular file, with its "-wal" file's later time.
TEST(FindRegularFiles, ItselfOrItsTwinThroughEachFolderOnce) {
  test::TempDir dir("tovix-find-files");
  const auto one = dir.path() / "one";
  const auto two = dir.path() / "two";
  fs::create_directories(one);
  fs::create_directories(two / "folder.jsonl");  // a folder, not a file
  for (const auto& p : {one / "a.jsonl", one / "a.jsonl-wal", two / "b.jsonl.zst", one / "c.jsonl"}) {
    test::write_file(p, "x");
  }
  set_mtime(one / "a.jsonl", 1'000);
  set_mtime(one / "a.jsonl-wal", 5'000);
  set_mtime(two / "b.jsonl.zst", 2'000);
  set_mtime(one / "c.jsonl", 3'000);
  // A link in the second folder that points at c.jsonl in the first.
  fs::create_symlink(one / "c.jsonl", two / "linked.jsonl");
  const std::vector<std::string> paths{(one / "a.jsonl").string(),       (two / "b.jsonl").string(),
                                       (one / "missing.jsonl").string(), (two / "folder.jsonl").string(),
                                       (one / "c.jsonl").string(),       "",
                                       (two / "linked.jsonl").string(),  (dir.path() / "gone/x.jsonl").string()};
  std::vector<std::string_view> views(paths.begin(), paths.end());
  // ".zst" is the twin suffix tried when the bare path is not found.
  const auto found = find_regular_files(views, ".zst");
  ASSERT_EQ(found.size(), paths.size());
  // Checks that slot i found exactly `path` with time `seconds` and zero nanoseconds. An ASSERT
  // inside the lambda returns only from the lambda, not from the test.
  auto is = [&](std::size_t i, const fs::path& path, std::int64_t seconds) {
    ASSERT_TRUE(found[i]) << paths[i];
    EXPECT_EQ(found[i]->path, path.string());
    EXPECT_EQ(found[i]->time, (FileTime{seconds, 0})) << paths[i];
  };
  // a.jsonl's own time is 1000, but its log's 5000 wins.
  is(0, one / "a.jsonl", 5'000);
  // b.jsonl is absent, so the twin is reported under the twin's own path.
  is(1, two / "b.jsonl.zst", 2'000);
  EXPECT_FALSE(found[2]);
  EXPECT_FALSE(found[3]) << "a folder";
  is(4, one / "c.jsonl", 3'000);
  EXPECT_FALSE(found[5]);
  is(6, two / "linked.jsonl", 3'000);  // a link a record names is followed
  // The parent folder "gone" does not exist.
  EXPECT_FALSE(found[7]);
}

}  // namespace
}  // namespace tovix::platform
