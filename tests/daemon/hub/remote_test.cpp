#include "hub/remote.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "repo.h"
#include "support/files.h"
#include "support/pipe_deadline.h"

namespace tovix::hub {
namespace {

namespace fs = std::filesystem;
using test::GitRepo;
using test::TempDir;

TEST(ShortenRemoteUrl, DisplayForms) {
  test::EnvGuard home("HOME", "/home/ada");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ssh://git@host.example:2222/owner/repo.git", "host.example/owner/repo"},
      {"git@host.example:owner/repo.git", "host.example/owner/repo"},
      {"https://user@host.example/owner/repo/", "host.example/owner/repo"},
      {"https://host.example", "host.example"},
      {"https://host.example/", "host.example"},
      // Credentials never show, also with an "@" in the password.
      {"https://ada:s3cr@t@host.example:8443/o/r.git", "host.example/o/r"},
      {"https://x-access-token:ghp_abc@host.example/o/r", "host.example/o/r"},
      // Bracketed IPv6 hosts keep their colons.
      {"ssh://git@[::1]:22/o/r", "[::1]/o/r"},
      {"https://[fe80::1%25eth0]/o/r.git", "[fe80::1%25eth0]/o/r"},
      {"git@[::1]:o/r.git", "[::1]/o/r"},
      // Local paths.
      {"/home/ada/src/repo", "~/src/repo"},
      {"../sibling/repo", "../sibling/repo"},
      {"file:///srv/repo.git", "srv/repo"},
      {"file:///home/ada/x", "home/ada/x"},
  };
  for (const auto& [url, display] : cases) EXPECT_EQ(shorten_remote_url(url), display) << url;
}

TEST(ParseGitConfigRemotes, SectionsValuesAndWhenGitMustRead) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    std::optional<Pairs> pairs;
  };
  const std::vector<Case> cases = {
      {"[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@h:o/r.git\n\tfetch = +refs/*\n",
       Pairs{{"origin", "git@h:o/r.git"}}},
      {"[remote \"up\"]\n  URL = \"x\" # comment\n[remote \"fork\"] url=y ; also\n",
       Pairs{{"up", "x"}, {"fork", "y"}}},
      {"[Remote.Origin]\nurl = a\n[branch \"main\"]\nurl = not-a-remote\n", Pairs{{"origin", "a"}}},
      {"[remote \"o\"]\nurl = \"a#b\"c\\td\\be\\\\f\\n\n", Pairs{{"o", "a#bc\te\\f"}}},
      {"url = outside\n[remote]\nurl = no-name\n", Pairs{}},
      {"[remote \"o\"]\r\n\turl = crlf \r\n", Pairs{{"o", "crlf"}}},
      {"[include]\npath = other\n", std::nullopt},
      {"[includeIf \"gitdir:~/w/\"]\npath = other\n", std::nullopt},
      {"[remote \"o\"\nurl = x\n", std::nullopt},
      {"[remote \"o\"]\nurl = x\\\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_git_config_remotes(c.text), c.pairs) << c.text;

  EXPECT_EQ(git_remote_url_line("remote.my.fork.url  https://h/o "),
            (std::pair<std::string, std::string>{"my.fork", "https://h/o"}));
  EXPECT_EQ(git_remote_url_line("remote..url x"), (std::pair<std::string, std::string>{"", "x"}));
  EXPECT_EQ(git_remote_url_line("remote.url x"), std::nullopt);
  EXPECT_EQ(git_remote_url_line("remote.o.pushurl x"), std::nullopt);
  EXPECT_EQ(git_remote_url_line("remote.o.url"), std::nullopt);
}

TEST(ReadGitRemotes, OriginElseTheFirstRemote) {
  GitRepo repo;
  repo.write("sub/deeper/file", "x");
  EXPECT_EQ(read_git_remotes(repo.path()), std::nullopt);  // no remote yet
  repo.git({"remote", "add", "upstream", "https://host.example/up/repo.git"});
  repo.git({"remote", "add", "origin", "https://ada:token@host.example:8443/ada/repo.git"});
  EXPECT_EQ(read_git_remotes(repo / "sub/deeper"), "host.example/ada/repo");

  GitRepo other;
  other.git({"remote", "add", "upstream", "git@host.example:up/r.git"});
  other.git({"remote", "add", "fork", "git@host.example:fork/r.git"});
  EXPECT_EQ(read_git_remotes(other.path()), "host.example/up/r");

  TempDir outside;
  EXPECT_EQ(read_git_remotes(outside.path()), std::nullopt);
  EXPECT_EQ(read_git_remotes(outside.path() / "missing"), std::nullopt);
}

// A pipe where git keeps a file is no repository to read: the scan that asks
// goes on at once instead of waiting for a writer that never comes.
TEST(ReadGitRemotes, PipesInPlaceOfGitFilesAreNotWaitedFor) {
  TempDir dot_git;
  ASSERT_EQ(::mkfifo((dot_git.path() / ".git").c_str(), 0600), 0);
  EXPECT_EQ(test::open_with_deadline(dot_git.path() / ".git", [&] { return read_git_remotes(dot_git.path()); }),
            std::nullopt);

  GitRepo repo;
  repo.git({"remote", "add", "origin", "https://host.example/a/repo.git"});
  fs::remove(repo.path() / ".git/config");
  ASSERT_EQ(::mkfifo((repo.path() / ".git/config").c_str(), 0600), 0);
  EXPECT_EQ(test::open_with_deadline(repo.path() / ".git/config", [&] { return read_git_remotes(repo.path()); }),
            std::nullopt);
}

TEST(ReadGitRemotes, LinkedWorktreeReadsTheMainRepository) {
  GitRepo repo;
  repo.write("a", "a");
  repo.commit_all();
  repo.git({"remote", "add", "origin", "ssh://git@[::1]:22/o/r"});
  const fs::path linked = repo.path().parent_path() / "linked";
  repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  EXPECT_EQ(read_git_remotes(linked), "[::1]/o/r");
}

TEST(ReadGitRemotes, IncludesAreReadThroughGit) {
  GitRepo repo;
  test::write_file(repo / ".git/extra", "[remote \"origin\"]\n\turl = https://host.example/inc/repo\n");
  std::ofstream(repo / ".git/config", std::ios::app) << "[include]\n\tpath = extra\n";
  EXPECT_EQ(read_git_remotes(repo.path()), "host.example/inc/repo");

  GitRepo without_git;
  std::ofstream(without_git / ".git/config", std::ios::app)
      << "[remote \"origin\"]\n\turl = https://h/o/r\n[include]\n\tpath = extra\n";
  TempDir empty_bin;
  test::EnvGuard path("PATH", empty_bin.path().string());
  EXPECT_EQ(read_git_remotes(without_git.path()), std::nullopt);
}

TEST(ReadGitRemotes, CacheFollowsTheConfigFileAndEmptiesWhenFull) {
  GitRepo repo;
  test::write_file(repo / ".git/extra", "[remote \"origin\"]\n\turl = https://host.example/a\n");
  std::ofstream(repo / ".git/config", std::ios::app) << "[include]\n\tpath = extra\n";
  test::GitSpy spy;  // the include makes every read of the file a git run

  EXPECT_EQ(read_git_remotes(repo.path()), "host.example/a");
  EXPECT_EQ(read_git_remotes(repo.path()), "host.example/a");
  EXPECT_EQ(spy.runs(), 1);
  std::ofstream(repo / ".git/config", std::ios::app) << "# edited\n";
  EXPECT_EQ(read_git_remotes(repo.path()), "host.example/a");
  EXPECT_EQ(spy.runs(), 2);

  // 1,000 more folders: the last of them finds the cache full and empties it.
  TempDir many;
  for (std::size_t i = 0; i < kRemoteCacheLimit; ++i) {
    const fs::path folder = many.path() / std::to_string(i);
    fs::create_directories(folder / ".git");
    test::write_file(folder / ".git/config", "[remote \"origin\"]\nurl = https://h/" + std::to_string(i) + "\n");
    ASSERT_EQ(read_git_remotes(folder), "h/" + std::to_string(i));
  }
  EXPECT_EQ(spy.runs(), 2);
  EXPECT_EQ(read_git_remotes(repo.path()), "host.example/a");
  EXPECT_EQ(spy.runs(), 3);
}

// One pass looks at each shared parent once; every folder still gets the
// nearest repository above it.
TEST(ReadProjectRemotes, FoldersSharingParentsFindTheirNearestRepository) {
  GitRepo repo;
  repo.git({"remote", "add", "origin", "https://host.example/outer"});
  repo.write("sub/deeper/file", "x");
  repo.write("nested/x/file", "x");
  fs::create_directories(repo / "nested/.git");
  test::write_file(repo / "nested/.git/config", "[remote \"origin\"]\n\turl = https://host.example/inner\n");
  TempDir plain;
  fs::create_directories(plain.path() / "a");
  const std::string deeper = (repo / "sub/deeper").string(), inner = (repo / "nested/x").string(),
                    nested = (repo / "nested").string(), outer = repo.path().string(),
                    none = (plain.path() / "a").string();
  const auto remotes = read_project_remotes({deeper, inner, nested, none, outer});
  EXPECT_EQ(remotes, (std::map<std::string, std::optional<std::string>>{{deeper, "host.example/outer"},
                                                                         {inner, "host.example/inner"},
                                                                         {nested, "host.example/inner"},
                                                                         {none, std::nullopt},
                                                                         {outer, "host.example/outer"}}));
}

TEST(ReadProjectRemotes, WaitsHalfASecondAndNeverReadsAFolderTwice) {
  GitRepo slow;  // read through git, which takes 1.5 s (within its 2 s limit)
  test::write_file(slow / ".git/extra", "[remote \"origin\"]\n\turl = https://host.example/slow\n");
  std::ofstream(slow / ".git/config", std::ios::app) << "[include]\n\tpath = extra\n";
  GitRepo quick;
  quick.git({"remote", "add", "origin", "https://host.example/quick"});
  test::GitSpy spy;
  spy.set_delay(1.5);
  const std::string a = slow.path().string(), b = quick.path().string();

  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto first = read_project_remotes({a, b});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(first[a], std::nullopt);
  EXPECT_EQ(logged, "[git] reading the remote of " + a +
                        " takes long (a macOS privacy prompt may wait for an answer)\n");

  // The slow folder is still being read: the second list doesn't read it again.
  ::testing::internal::CaptureStderr();
  auto second = read_project_remotes({a, b});
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second[a], std::nullopt);
  EXPECT_EQ(second[b], "host.example/quick");

  // Once the first read is done its answer is cached (asked until then: a list
  // that finds the folder still in flight answers none and logs again).
  std::optional<std::string> third;
  ::testing::internal::CaptureStderr();
  for (auto until = start + std::chrono::seconds(30); !third && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    third = read_project_remotes({a})[a];
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(third, "host.example/slow");
  EXPECT_EQ(spy.runs(), 1);
}

}  // namespace
}  // namespace tovix::hub
