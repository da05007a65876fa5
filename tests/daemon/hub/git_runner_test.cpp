/*
 * Tests the git runner with a script named git, written into a folder that test::PathGuard puts on
 * PATH, so each case decides what git prints, how it exits and how long it runs. git_command is
 * checked for the options and environment it adds and for giving none on failure or timeout. The
 * query helpers run against a real repository with a linked worktree. A spy counts git runs to
 * check the toplevel cache, and the clock values are passed in explicitly.
 */
#include "runner/git.h"

#include <gtest/gtest.h>

#include "repo.h"
#include "support/files.h"

namespace tovix::runner {
namespace {

namespace fs = std::filesystem;
using test::GitRepo;
using test::GitSpy;
using test::TempDir;

// Each case rewrites the same script and calls git_command with a limit of 2. The first script
// echoes both variables and every argument, so its answer shows that git_command sets
// GIT_OPTIONAL_LOCKS and GIT_TERMINAL_PROMPT to 0 and puts -C and two -c options before the
// caller's arguments. Exit 1 gives none even with printed output, and so does a kill by signal.
TEST(GitCommand, FixedOptionsEnvironmentAndFailures) {
  struct Case {
    std::string script;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {R"(echo "$GIT_OPTIONAL_LOCKS $GIT_TERMINAL_PROMPT|$*")",
       "0 0|-C /some/folder -c core.quotePath=false -c core.fsmonitor=false status --short\n"},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},  // invalid UTF-8 replaced
      {"echo partial; exit 1", std::nullopt},
      {"kill -9 $$", std::nullopt},
  };
  TempDir bin;
  test::PathGuard path(bin.path());
  for (const auto& c : cases) {
    test::write_script(bin.path() / "git", c.script);
    EXPECT_EQ(git_command("/some/folder", {"status", "--short"}, 2), c.answer) << c.script;
  }
}

// The script sleeps 5 seconds against a limit of 1. The answer must be none, and an elapsed time
// under 4 seconds shows that the call stops waiting at its limit rather than when the process
// ends.
TEST(GitCommand, SlowGitIsNone) {
  TempDir bin;
  test::PathGuard path(bin.path());
  test::write_script(bin.path() / "git", "sleep 5; echo late");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(git_command("/", {"status"}, 1), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// The linked worktree and the main folder share one common dir, the canonical .git folder. A
// folder outside any repository gives none from all three queries, and so does a missing subfolder
// for git_toplevel.
TEST(GitQueries, CommonDirToplevelAndHooksOfAWorktree) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  const fs::path linked = repo.path().parent_path() / "linked";
  repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  TempDir outside;

  const auto main_common = git_common_dir(repo.path());
  ASSERT_TRUE(main_common);
  EXPECT_EQ(*main_common, fs::canonical(repo / ".git").string());
  EXPECT_EQ(git_common_dir(linked), main_common);
  EXPECT_EQ(git_common_dir(outside.path()), std::nullopt);

  EXPECT_EQ(git_toplevel(repo / "sub-that-is-missing"), std::nullopt);
  EXPECT_EQ(git_toplevel(linked), fs::canonical(linked).string());
  EXPECT_EQ(git_toplevel(outside.path()), std::nullopt);

  EXPECT_EQ(git_hooks_path(repo.path()), (fs::canonical(repo / ".git") / "hooks").string());
  EXPECT_EQ(git_hooks_path(outside.path()), std::nullopt);
}

// The time is an argument, so no waiting is needed. At t0+9s the cached answer is reused; at
// exactly t0+10s git runs again, giving 2 runs. The outside folder's none costs one run at t0 and
// is reused at t0+5s, giving 3.
TEST(GitQueries, ToplevelIsCachedForTenSeconds) {
  GitRepo repo;
  TempDir outside;
  GitSpy spy;
  const auto t0 = std::chrono::steady_clock::now();
  using std::chrono::seconds;

  const std::string top = fs::canonical(repo.path()).string();
  EXPECT_EQ(git_toplevel(repo.path(), t0), top);
  EXPECT_EQ(git_toplevel(repo.path(), t0 + seconds(9)), top);
  EXPECT_EQ(spy.runs(), 1);
  EXPECT_EQ(git_toplevel(repo.path(), t0 + seconds(10)), top);
  EXPECT_EQ(spy.runs(), 2);

  // A none is cached as well.
  EXPECT_EQ(git_toplevel(outside.path(), t0), std::nullopt);
  EXPECT_EQ(git_toplevel(outside.path(), t0 + seconds(5)), std::nullopt);
  EXPECT_EQ(spy.runs(), 3);
}

}  // namespace
}  // namespace tovix::runner
