/*
 * Tests the hub's repository status readers. It covers the parsers for git's porcelain v2 status
 * output with branch headers and for a log line split on 0x1f, then collect_repo_status,
 * read_repo_status and spawn_repo_status on real repositories built on disk. TrackedRepo sets up a
 * branch that is one commit ahead of its upstream on a bare local remote and one behind. The
 * collect tests then dirty its worktree in known ways. read_repo_status takes either a
 * ChatWorkplace, holding a folder and a recorded-worktree callback, or a chat summary. The spawned
 * reader must give none once its deadline passes.
 */
#include "hub/git_status.h"

#include <gtest/gtest.h>

#include <thread>

#include "repo.h"
#include "support/files.h"

namespace tovix::hub {
namespace {

namespace fs = std::filesystem;
using test::GitRepo;
using test::TempDir;

// A summary's fields are branch, ahead, behind and entry count, in that order. A branch.ab line
// without a minus part sets only ahead, and a carriage return before the line feed is accepted.
// '+x' and '-4294967296' each leave their count none.
TEST(ParseStatusSummary, HeadersAndEntries) {
  struct Case {
    std::string output;
    StatusSummary summary;
  };
  const std::vector<Case> cases = {
      {"# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +0 -0\n",
       {"main", 0, 0, 0}},
      {"# branch.head (detached)\n1 .M N... 100644 100644 100644 a a f\n", {std::nullopt, {}, {}, 1}},
      // A later head line replaces an earlier one; an empty rest is an empty name.
      {"# branch.head one\n# branch.head \n", {"", {}, {}, 0}},
      {"# branch.ab +12 -3\r\n", {std::nullopt, 12, 3, 0}},
      {"# branch.ab +x -4294967296\n", {std::nullopt, std::nullopt, std::nullopt, 0}},
      {"# branch.ab +7\n", {std::nullopt, 7, std::nullopt, 0}},
      // Tracked, renamed, unmerged and untracked lines count; ignored, headers and
      // empty lines don't; a last line without a line feed counts.
      {"1 M. N... x\n2 R. N... y\nu UU N... z\n\n! ignored\n# other\n? new", {std::nullopt, {}, {}, 4}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status_summary(c.output), c.summary) << c.output;
}

// The fields are sha, subject, author and a time in seconds that becomes milliseconds by
// multiplying by 1000, so 5 gives 5000 and -2 gives -2000. The subject is cut to 200 characters,
// spaces and a plus sign around the time are accepted, and fields past the fourth are ignored.
// Fewer than four fields, or a time that isn't a number, give none.
TEST(ParseLastCommit, FourFieldsAndANumericTime) {
  struct Case {
    std::string output;
    std::optional<Commit> commit;
  };
  // At 250 characters this is longer than the 200 the parser keeps, as the expected commit shows.
  const std::string long_subject(250, 'S');
  const std::vector<Case> cases = {
      {"abc1234\x1f" "Subject\x1f" "Ada\x1f" "1700000000\n", Commit{"abc1234", "Subject", "Ada", 1700000000000}},
      {"abc\x1f" + long_subject + "\x1f" "Ada\x1f" " +5 \x1f" "extra\n",
       Commit{"abc", std::string(200, 'S'), "Ada", 5000}},
      {"abc\x1f" "\x1f" "\x1f" "-2", Commit{"abc", "", "", -2000}},
      {"abc\x1f" "Subject\x1f" "Ada\n", std::nullopt},
      {"abc\x1f" "Subject\x1f" "Ada\x1f" "soon\n", std::nullopt},
      {"abc\x1f" "Subject\x1f" "Ada\x1f" "99999999999999999\n", std::nullopt},  // overflows in ms
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_last_commit(c.output), c.commit) << c.output;
}

// A repository with an upstream one commit ahead and one behind.
struct TrackedRepo {
  GitRepo repo;
  TempDir remote_dir{"tovix-remote"};
  // The base commit holds the files the collect tests later change, and .gitignore makes *.log
  // ignored. A second commit is pushed and then dropped locally by a hard reset, and a different
  // commit is made in its place. The local main and origin/main therefore each hold one commit the
  // other lacks: ahead 1, behind 1.
  TrackedRepo() {
    // The remote must exist before it is added and pushed to.
    run_bare();
    repo.write("a.txt", "a\n");
    repo.write("b.txt", "b\n");
    repo.write("c.txt", "c\n");
    repo.write("old.txt", "to be renamed\n");
    repo.write(".gitignore", "*.log\n");
    repo.commit_all("base");
    repo.git({"remote", "add", "origin", remote_dir.path().string()});
    // The -u flag makes origin/main the upstream, so later status output has ahead and behind
    // counts.
    repo.git({"push", "-q", "-u", "origin", "main"});
    repo.write("later.txt", "later\n");
    repo.commit_all("pushed then dropped");
    repo.git({"push", "-q"});
    repo.git({"reset", "-q", "--hard", "HEAD~1"});
    repo.write("local.txt", "local\n");
    repo.commit_all("local work");
  }
  // A bare repository accepts pushes to its main branch, which a repository with a checked-out
  // main would refuse by default.
  void run_bare() { test::run_git(remote_dir.path(), {"init", "-q", "--bare", "-b", "main"}); }
};

// c is staged and then changed again, so it counts as both staged and unstaged. Staged 3 is
// therefore a, c and the rename, and unstaged 2 is b and c. dir/u2.txt counts on its own rather
// than as its folder, and debug.log is ignored through .gitignore.
TEST(CollectRepoStatus, CountsBranchUpstreamAndLastCommit) {
  TrackedRepo t;
  const GitRepo& repo = t.repo;
  repo.write("a.txt", "a changed\n");
  repo.git({"add", "a.txt"});                  // staged
  repo.write("b.txt", "b changed\n");         // unstaged
  repo.write("c.txt", "c staged\n");
  repo.git({"add", "c.txt"});
  repo.write("c.txt", "c staged and changed\n");  // both
  repo.git({"mv", "old.txt", "new.txt"});     // a staged rename
  repo.write("u1.txt", "u\n");
  repo.write("dir/u2.txt", "u\n");            // untracked, listed one by one
  repo.write("debug.log", "ignored\n");

  // With HOME at the repository's parent, the folder is reported under home with a tilde, as
  // ~/repo.
  test::EnvGuard home("HOME", repo.path().parent_path().string());
  auto status = collect_repo_status(repo.path());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->folder, "~/repo");
  EXPECT_EQ(status->branch, "main");
  EXPECT_EQ(status->upstream, "origin/main");
  EXPECT_EQ(status->ahead, 1u);
  EXPECT_EQ(status->behind, 1u);
  EXPECT_FALSE(status->upstream_gone);
  EXPECT_EQ(status->worktree, std::nullopt);
  EXPECT_EQ(status->staged, 3u);
  EXPECT_EQ(status->unstaged, 2u);
  EXPECT_EQ(status->untracked, 2u);
  ASSERT_TRUE(status->last_commit);
  // The sha and the commit time come from git itself, because both depend on when the test runs.
  // The seconds times 1000 must equal the reported milliseconds.
  const auto head = repo.git({"log", "-1", "--format=%h|%ct"});
  EXPECT_EQ(status->last_commit->sha, head.substr(0, head.find('|')));
  EXPECT_EQ(status->last_commit->time, std::stoll(head.substr(head.find('|') + 1)) * 1000);
  EXPECT_EQ(status->last_commit->subject, "local work");
  EXPECT_EQ(status->last_commit->author, "Ada Author");

  // Neither upstreamGone, which is false here, nor remote appears as a key in this JSON.
  auto json = status->to_json();
  EXPECT_FALSE(json.contains("upstreamGone"));
  EXPECT_FALSE(json.contains("remote"));
  EXPECT_EQ(json["lastCommit"]["subject"], "local work");
  EXPECT_EQ(json["staged"], 3);

  // read_repo_status counts every listed entry.
  auto facts = read_repo_status(ChatWorkplace{repo.path(), {}});
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->branch, "main");
  // Here each entry counts once, so c, which is both staged and unstaged, adds 1, not 2.
  EXPECT_EQ(facts->changed, 6u);  // a, b, c, the rename and two untracked files
  EXPECT_EQ(facts->ahead, 1u);
  EXPECT_EQ(facts->behind, 1u);
  EXPECT_FALSE(facts->worktree);
  EXPECT_FALSE(facts->gone);
}

// Once the remote branch is deleted and pruned, the upstream name is still reported and
// upstream_gone is set. Ahead and behind are none, and the JSON carries upstreamGone as true.
TEST(CollectRepoStatus, UpstreamGoneDetachedAndNoUpstream) {
  TrackedRepo t;
  const GitRepo& repo = t.repo;
  // The upstream branch is deleted on the remote and pruned here.
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.git({"push", "-q", "-u", "origin", "feature"});
  repo.git({"push", "-q", "origin", "--delete", "feature"});
  repo.git({"fetch", "-q", "--prune"});
  auto gone = collect_repo_status(repo.path());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->upstream, "origin/feature");
  EXPECT_TRUE(gone->upstream_gone);
  EXPECT_EQ(gone->ahead, std::nullopt);
  EXPECT_EQ(gone->behind, std::nullopt);
  EXPECT_EQ(gone->to_json()["upstreamGone"], true);

  // A new local branch has no upstream, so upstream is none and upstream_gone stays false.
  repo.git({"checkout", "-q", "-b", "topic"});
  auto topic = collect_repo_status(repo.path());
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->branch, "topic");
  EXPECT_EQ(topic->upstream, std::nullopt);
  EXPECT_FALSE(topic->upstream_gone);

  // A detached head gives no branch, and both JSON forms leave the branch key out.
  repo.git({"checkout", "-q", "--detach"});
  auto detached = collect_repo_status(repo.path());
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, std::nullopt);
  EXPECT_FALSE(detached->to_json().contains("branch"));
  auto facts = read_repo_status(ChatWorkplace{repo.path(), {}});
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->branch, std::nullopt);
  EXPECT_FALSE(facts->to_json().contains("branch"));
}

// Conflicting changes to f.txt on both branches make the merge fail and leave f.txt unmerged. That
// entry counts as unstaged only.
TEST(CollectRepoStatus, UnmergedEntriesCountAsUnstaged) {
  GitRepo repo;
  repo.write("f.txt", "base\n");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("f.txt", "other\n");
  repo.commit_all("other");
  repo.git({"checkout", "-q", "main"});
  repo.write("f.txt", "main\n");
  repo.commit_all("main");
  EXPECT_FALSE(repo.try_git({"merge", "-q", "other"}));  // a conflict
  auto status = collect_repo_status(repo.path());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->unstaged, 1u);
  EXPECT_EQ(status->staged, 0u);
}

// The worktree's name is its folder's name, and its main folder is the main repository in tilde
// form. read_repo_status sets worktree only for the linked folder.
TEST(CollectRepoStatus, LinkedWorktree) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  const fs::path linked = repo.path().parent_path() / "linked-tree";
  repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  test::EnvGuard home("HOME", repo.path().parent_path().string());

  auto status = collect_repo_status(linked);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->worktree);
  EXPECT_EQ(status->worktree->name, "linked-tree");
  EXPECT_EQ(status->worktree->main_folder, "~/repo");
  EXPECT_EQ(status->branch, "side");
  auto json = status->to_json();
  EXPECT_EQ(json["worktree"], json::Value({{"mainFolder", "~/repo"}, {"name", "linked-tree"}}));

  auto facts = read_repo_status(ChatWorkplace{linked, {}});
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->worktree);
  auto main_facts = read_repo_status(ChatWorkplace{repo.path(), {}});
  ASSERT_TRUE(main_facts);
  EXPECT_FALSE(main_facts->worktree);
}

// For a folder that no longer exists, read_repo_status calls the workplace's callback once. It
// builds the facts from the recorded worktree: branch feature, worktree true, gone true and
// changed 0. An existing folder doesn't call the callback, and a callback that gives none makes
// the whole answer none.
TEST(ReadRepoStatus, OutsideARepositoryAndGoneFolders) {
  TempDir outside;
  EXPECT_EQ(read_repo_status(ChatWorkplace{outside.path(), {}}), std::nullopt);
  EXPECT_EQ(collect_repo_status(outside.path()), std::nullopt);

  const fs::path gone = outside.path() / "deleted";
  int asked = 0;
  auto recorded = [&]() -> std::optional<RecordedWorktree> {
    ++asked;
    return RecordedWorktree{"feature", true};
  };
  auto facts = read_repo_status(ChatWorkplace{gone, recorded});
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->to_json(),
            json::Value({{"branch", "feature"}, {"worktree", true}, {"gone", true}, {"changed", 0}}));
  EXPECT_EQ(asked, 1);
  // The agent is asked only when the folder is gone.
  (void)read_repo_status(ChatWorkplace{outside.path(), recorded});
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(read_repo_status(ChatWorkplace{gone, [] { return std::optional<RecordedWorktree>(); }}),
            std::nullopt);

  // A chat of an agent kind this Mac doesn't know is read as a Claude Code chat,
  // whose folder is its project folder.
  model::ChatSummary chat;
  chat.agent = "no-such-agent";
  chat.project_path = (outside.path() / "deleted").string();
  EXPECT_EQ(read_repo_status(chat), std::nullopt);
  GitRepo repo;
  repo.write("new.txt", "n\n");
  chat.project_path = repo.path().string();
  auto listed = read_repo_status(chat);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->changed, 1u);
}

// With a 20 second limit the reader finishes and reports the one untracked file. The spy then
// delays git with set_delay(1) against a 100 ms limit. The answer is none, and it arrives well
// under the 900 ms bound.
TEST(SpawnRepoStatus, AnswersInTimeOrNotAtAll) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  auto quick = spawn_repo_status(ChatWorkplace{repo.path(), {}}, std::chrono::seconds(20));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->changed, 1u);

  test::GitSpy spy;
  spy.set_delay(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(spawn_repo_status(ChatWorkplace{repo.path(), {}}, std::chrono::milliseconds(100)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The late reader can't be awaited: give it time to end before the repository goes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace
}  // namespace tovix::hub
