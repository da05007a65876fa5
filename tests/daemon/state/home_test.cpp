/*
 * Tests the state folder helpers. home_dir picks TOVIX_HOME, then HOME plus .tovix, then the
 * account's folder. write_private_file and write_home_file replace a file through a temporary file
 * with a unique name and a rename. read_state_file accepts only regular files under a size cap,
 * while create_private_folder and remove_stale_temporary_files manage the folder. The HomeFiles
 * fixture fixes the creation mask at 022 so expected modes are predictable, and restores it
 * afterward; set_temporary_name_source lets a test choose the varying part of the temporary name.
 */
#include "state/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/pipe_deadline.h"

namespace fs = std::filesystem;
using tovix::state::home_dir;
using tovix::state::set_temporary_name_source;
using tovix::state::write_home_file;
using tovix::state::write_private_file;

namespace {

using tovix::test::EnvGuard;

class HomeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    // umask returns the previous mask, which TearDown puts back; with 022 an ordinary new folder
    // gets 0755.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    // A test may have taken the write bit away; the folder must still go.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // 07777 keeps the setuid, setgid and sticky bits too, so an unexpected one fails the mode
    // comparisons.
    return st.st_mode & 07777;
  }
  static std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  tovix::test::TempDir dir_{"tovix-home", "/tmp"};
  fs::path root_ = dir_.path();
  mode_t old_mask_ = 0;
};

// Both variables are set or unset through EnvGuard for each case only; a relative TOVIX_HOME is
// returned as given.
TEST(HomeDir, FollowsTovixHomeThenHome) {
  struct Case {
    std::optional<std::string> tovix_home, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/th", "/home/u", "/data/th"},
      {"relative/th", "/home/u", "relative/th"},
      {std::nullopt, "/home/u", "/home/u/.tovix"},
      // Empty counts as unset, so state never lands in the working folder.
      {"", "/home/u", "/home/u/.tovix"},
  };
  for (const auto& c : cases) {
    EnvGuard a("TOVIX_HOME", c.tovix_home);
    EnvGuard b("HOME", c.home);
    EXPECT_EQ(home_dir(), fs::path(c.expected)) << c.tovix_home.value_or("<unset>");
  }
}

// With TOVIX_HOME unset and HOME empty, the folder comes from the current user's password entry,
// so the result is absolute.
TEST(HomeDir, WithoutHomeUsesTheAccountsFolder) {
  EnvGuard a("TOVIX_HOME", std::nullopt);
  EnvGuard b("HOME", "");
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir) / ".tovix");
  EXPECT_TRUE(home_dir().is_absolute());
}

TEST_F(HomeFiles, HomeFileInNewFolderIsPrivateAndComplete) {
  fs::path home = root_ / "above" / "home";
  EnvGuard g("TOVIX_HOME", home.string());
  // {"a":1} is 7 bytes, then a newline, a zero byte and tail make 13, so a write that stopped at
  // the zero would not read back equal.
  const std::string bytes("{\"a\":1}\n\0tail", 13);
  ASSERT_TRUE(write_home_file("a.json", bytes));

  EXPECT_EQ(tovix::test::read_file(home / "a.json"), bytes);
  EXPECT_EQ(mode(home / "a.json"), 0600u);
  EXPECT_EQ(mode(home), 0700u);
  // A folder made on the way keeps what the creation mask gives it.
  EXPECT_EQ(mode(root_ / "above"), 0755u);
  // Only a.json is left, so no temporary file stayed behind.
  EXPECT_EQ(names(home), std::set<std::string>{"a.json"});
}

TEST_F(HomeFiles, ReplacesExistingFileAndLeavesItsFolderAlone) {
  fs::path dir = root_ / "shared";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  fs::path target = dir / "devices.json";
  { std::ofstream(target) << "old content that is longer"; }
  fs::permissions(target, fs::perms(0644));

  // The old file was longer and mode 0644; the rewrite must leave only the new bytes and narrow
  // the mode to 0600.
  ASSERT_TRUE(write_private_file(target, "new"));
  EXPECT_EQ(tovix::test::read_file(target), "new");
  EXPECT_EQ(mode(target), 0600u);
  // Only a folder this program created is narrowed.
  EXPECT_EQ(mode(dir), 0755u);
  EXPECT_EQ(names(dir), std::set<std::string>{"devices.json"});

  // Empty content is written as an empty file, not refused.
  ASSERT_TRUE(write_private_file(target, ""));
  EXPECT_EQ(tovix::test::read_file(target), "");
}

// Neither the empty path nor the root has a parent folder to hold a temporary file, so both give
// the same message.
TEST_F(HomeFiles, PathsWithoutAFolderAreRefused) {
  for (const char* p : {"", "/"}) {
    auto r = write_private_file(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message, "no folder");
  }
}

TEST_F(HomeFiles, FailuresLeaveNothingBehind) {
  // The folder can't be created: its parent is a regular file.
  { std::ofstream(root_ / "plain") << "x"; }
  auto r = write_private_file(root_ / "plain" / "sub" / "a.json", "x");
  ASSERT_FALSE(r);
  // ENOTDIR comes from creating sub under the regular file plain.
  EXPECT_EQ(r.error().code, std::error_code(ENOTDIR, std::system_category()));
  EXPECT_FALSE(r.error().message.empty());

  // The rename fails (the target is a folder): the target is untouched and the
  // temporary file is gone.
  fs::create_directories(root_ / "dir" / "taken" / "inner");
  r = write_private_file(root_ / "dir" / "taken", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(root_ / "dir" / "taken" / "inner"));
  EXPECT_EQ(names(root_ / "dir"), std::set<std::string>{"taken"});
  // The names in dir and root_ show that no temporary file survived the failed rename.
  EXPECT_EQ(names(root_), (std::set<std::string>{"dir", "plain"}));
}

// The victim's unchanged bytes show the write did not go through a link at the fixed name
// .a.json.tmp.
TEST_F(HomeFiles, PlantedLinkAtTheOldTemporaryNameIsNotFollowed) {
  fs::path victim = root_ / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, root_ / ".a.json.tmp");
  ASSERT_TRUE(write_private_file(root_ / "a.json", "secret"));
  EXPECT_EQ(tovix::test::read_file(victim), "keep");
  EXPECT_EQ(tovix::test::read_file(root_ / "a.json"), "secret");
}

// A file planted at the temporary name (here a hard link to another file of
// the user) is never opened: the write takes another name.
TEST_F(HomeFiles, AFilePlantedAtTheTemporaryNameIsNeverWrittenThrough) {
  const fs::path victim = root_ / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  const std::string planted_part = "0123456789ab";
  fs::create_hard_link(victim, root_ / (".a.json." + planted_part + ".tmp"));
  int calls = 0;
  // The first call returns the planted suffix, whose file exists, so the write must ask again;
  // calls == 2 confirms it, and the source is reset before any check can stop the test.
  set_temporary_name_source([&] { return ++calls == 1 ? planted_part : std::string("fedcba987654"); });
  auto written = write_private_file(root_ / "a.json", "secret");
  set_temporary_name_source({});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(tovix::test::read_file(root_ / "a.json"), "secret");
  EXPECT_EQ(tovix::test::read_file(victim), "keep");
  // The victim keeps its bytes, its 0644 mode and both links, so the planted name was not written,
  // chmodded, renamed or removed.
  EXPECT_EQ(mode(victim), 0644u);
  EXPECT_EQ(fs::hard_link_count(victim), 2u) << "the planted link was moved or replaced";
}

// Eight threads each write a 64 KiB file of one letter five times; the final target must equal one
// whole content, and only state.json may remain.
TEST_F(HomeFiles, ConcurrentWritersOfOneTargetNeverMixContent) {
  fs::path target = root_ / "h" / "state.json";
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const auto& c : contents) {
    threads.emplace_back([&, c] {
      for (int k = 0; k < 5; ++k) {
        if (!write_private_file(target, c)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string final = tovix::test::read_file(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end());
  EXPECT_EQ(names(root_ / "h"), std::set<std::string>{"state.json"});
}

TEST_F(HomeFiles, StateFilesAreReadOnlyWhenRegularAndWithinTheCap) {
  using tovix::state::read_state_file;
  fs::create_directory(root_ / "folder");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  tovix::test::write_file(root_ / "small.json", "[]");
  fs::create_symlink(root_ / "small.json", root_ / "link.json");
  fs::create_symlink("/dev/zero", root_ / "zero.json");
  {
    std::ofstream big(root_ / "big.json");
    big.seekp(17 * 1024 * 1024);
    // Seeking to 17 MiB and writing one byte makes a file of 17 MiB plus one byte, above the 16
    // MiB cap, with no data written before it.
    big << 'x';  // sparse: 17 MiB without writing them
  }
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // when read
    std::string error;                 // else the message after the path
  } cases[] = {
      {"small.json", "[]", ""},
      {"link.json", "[]", ""},
      {"folder", std::nullopt, " is not a regular file"},
      {"pipe", std::nullopt, " is not a regular file"},
      {"zero.json", std::nullopt, " is not a regular file"},
      {"big.json", std::nullopt, " is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    // A pipe is refused without waiting for a writer.
    auto read = tovix::test::open_with_deadline(root_ / c.name, [&] { return read_state_file(root_ / c.name); });
    if (c.bytes) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
      EXPECT_EQ(read->value_or("(none)"), *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message, (root_ / c.name).string() + c.error);
    }
  }
  // A missing file is success with no content, unlike the refusals above; a cap of 1 byte refuses
  // the 2-byte [].
  auto missing = read_state_file(root_ / "missing.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto capped = read_state_file(root_ / "small.json", 1);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message, (root_ / "small.json").string() + " is larger than 1 bytes");
}

// Only the last folder gets 0700; a and b get 0755 from the mask, and a path that is a regular
// file is refused.
TEST_F(HomeFiles, PrivateFolderIsPrivateFromItsCreation) {
  fs::path home = root_ / "a" / "b" / "home";
  ASSERT_TRUE(tovix::state::create_private_folder(home));
  EXPECT_EQ(mode(home), 0700u);
  EXPECT_EQ(mode(root_ / "a" / "b"), 0755u);
  // An existing folder keeps its owner's choice.
  fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(tovix::state::create_private_folder(home));
  EXPECT_EQ(mode(home), 0750u);
  tovix::test::write_file(root_ / "file", "");
  EXPECT_FALSE(tovix::state::create_private_folder(root_ / "file"));
}

// Only a name shaped as a dot, a file name, a dot, lowercase hex digits and .tmp that is older
// than 60 s is removed; just the first two cases qualify, so 2 is returned.
TEST_F(HomeFiles, OnlyStaleTemporaryFilesOfOurOwnAreRemoved) {
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {".devices.json.0123456789ab.tmp", true, true},
      {".secret_key.ffffffffffff.tmp", true, true},
      {".devices.json.0123456789ab.tmp.keep", true, false},
      {".devices.json.0123456789AB.tmp", true, false},  // not our digits
      {".devices.json.tmp", true, false},
      {"devices.json.0123456789ab.tmp", true, false},
      {".0123456789ab.tmp", true, false},
      {".relay.json.abcdefabcdef.tmp", false, false},  // may be a write in progress
  };
  for (const auto& c : cases) {
    tovix::test::write_file(root_ / c.name, "x");
    if (c.old) fs::last_write_time(root_ / c.name, hour_ago);
  }
  // A folder or a link of that shape is not one of our files.
  fs::create_directory(root_ / ".dir.0123456789ab.tmp");
  // Neither this folder nor this link is removed or counted, though both names have the right
  // shape.
  fs::create_symlink(root_ / "devices.json.0123456789ab.tmp", root_ / ".link.0123456789ab.tmp");

  EXPECT_EQ(tovix::state::remove_stale_temporary_files(root_, std::chrono::seconds(60)), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(root_ / ".dir.0123456789ab.tmp"));
  EXPECT_TRUE(fs::is_symlink(root_ / ".link.0123456789ab.tmp"));
}

}  // namespace
