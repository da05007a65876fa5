/*
 * Tests the worktree diff built from git. collect_worktree_diff runs git in a folder and returns
 * tracked changes and then untracked files, each a FileDiff with status, counts, patch and flags,
 * plus repository status; or it returns a DiffFailure. The pieces are also tested alone.
 * parse_name_status makes the entries, apply_numstat fills their counts, apply_patches splits
 * patch text onto them, untracked_file reads one untracked file, and apply_diff_limits caps files,
 * lines and bytes. Real repositories come from test::GitRepo. A wrapping git script first on PATH
 * makes one kind of run fail.
 */
#include "hub/diff.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "repo.h"
#include "support/files.h"
#include "support/pipe_deadline.h"

namespace tovix::hub {
namespace {

namespace fs = std::filesystem;
using test::GitRepo;
using test::TempDir;

// Keys files by path so checks don't depend on git's order; for a duplicate path emplace keeps the
// first entry.
std::map<std::string, FileDiff> by_path(const std::vector<FileDiff>& files) {
  std::map<std::string, FileDiff> out;
  for (const auto& f : files) out.emplace(f.path, f);
  return out;
}

std::string lines(int n, std::string_view prefix = "line ") {
  std::string text;
  for (int i = 0; i < n; ++i) text += std::string(prefix) + std::to_string(i) + "\n";
  return text;
}

TEST(CollectWorktreeDiff, EveryKindOfChange) {
  GitRepo repo;
  TempDir outside;
  test::write_file(outside.path() / "secret.txt", "outside secret\n");
  repo.write("mod.txt", "one\ntwo\nthree\n");
  repo.write("del.txt", "gone soon\n");
  repo.write("ren_old.txt", lines(20));
  // Nine bytes with NULs, sized explicitly because a C string would end at the first NUL; git
  // treats this content as binary.
  repo.write("bin.dat", std::string("\0\1\2binary", 9));
  repo.commit_all("base");

  repo.write("mod.txt", "one\n2\nthree\nfour\n");
  repo.write("add.txt", "added\n");
  repo.git({"add", "add.txt"});
  fs::remove(repo / "del.txt");
  repo.git({"mv", "ren_old.txt", "ren_new.txt"});
  repo.write("bin.dat", std::string("\0\1\3binary", 9));
  repo.write("notes.txt", "one\ntwo");  // no final line feed
  repo.write("sub/blob.bin", std::string("a\0b", 3));
  // A symlink inside the repository that points at a file outside it.
  fs::create_symlink(outside.path() / "secret.txt", repo / "link");

  auto diff = collect_worktree_diff(repo.path());
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->more_files, 0u);
  // Five tracked entries (mod, add, del, ren_new, bin) plus three untracked (notes, sub/blob.bin,
  // link) make 8.
  ASSERT_EQ(diff->files.size(), 8u);
  // Untracked files come after the tracked ones.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(diff->files[i].status, "untracked") << i;
  auto files = by_path(diff->files);

  const FileDiff& mod = files["mod.txt"];
  EXPECT_EQ(mod.status, "modified");
  EXPECT_EQ(mod.added, 2u);
  EXPECT_EQ(mod.removed, 1u);
  // "two" to "2" is one line removed and one added, and "four" is one more added, so added is 2
  // and removed is 1.
  EXPECT_EQ(mod.patch, "@@ -1,3 +1,4 @@\n one\n-two\n+2\n three\n+four\n");
  EXPECT_EQ(files["add.txt"].status, "added");
  EXPECT_EQ(files["add.txt"].patch, "@@ -0,0 +1 @@\n+added\n");
  EXPECT_EQ(files["del.txt"].status, "deleted");
  EXPECT_EQ(files["del.txt"].removed, 1u);
  EXPECT_EQ(files["ren_new.txt"].status, "renamed");
  EXPECT_EQ(files["ren_new.txt"].old_path, "ren_old.txt");
  // A rename with unchanged content has no patch body.
  EXPECT_EQ(files["ren_new.txt"].patch, "");
  EXPECT_TRUE(files["bin.dat"].binary);
  EXPECT_EQ(files["bin.dat"].added + files["bin.dat"].removed, 0u);
  EXPECT_EQ(files["bin.dat"].patch, "");

  const FileDiff& notes = files["notes.txt"];
  EXPECT_EQ(notes.status, "untracked");
  EXPECT_EQ(notes.added, 2u);
  // Without a final line feed, both lines still count and the patch carries no end-of-file marker.
  EXPECT_EQ(notes.patch, "@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_TRUE(files["sub/blob.bin"].binary);
  EXPECT_EQ(files["sub/blob.bin"].patch, "");
  // A link shows where it points, never what lies there.
  EXPECT_EQ(files["link"].patch, "@@ -0,0 +1,1 @@\n+" + (outside.path() / "secret.txt").string() + "\n");

  ASSERT_TRUE(diff->repo);
  EXPECT_EQ(diff->repo->branch, "main");
  EXPECT_EQ(diff->repo->remote, std::nullopt);
  EXPECT_EQ(diff->repo->pull_request, std::nullopt);
  // untracked counts the same three files that are listed as untracked.
  EXPECT_EQ(diff->repo->untracked, 3u);

  auto json = diff->to_json();
  EXPECT_EQ(json["moreFiles"], 0);
  EXPECT_EQ(json["files"].size(), 8u);
  EXPECT_EQ(json["repo"]["branch"], "main");
  auto renamed = files["ren_new.txt"].to_json();
  EXPECT_EQ(renamed["oldPath"], "ren_old.txt");
  // oldPath is written only for entries that have an old path.
  EXPECT_FALSE(mod.to_json().contains("oldPath"));
}

// With no commit yet, staged files are diffed against the empty tree. Both are "added" and
// last_commit is empty.
TEST(CollectWorktreeDiff, NoCommitsYetDiffsAgainstTheEmptyTree) {
  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.write("b/c.txt", "c\n");
  repo.git({"add", "-A"});
  auto diff = collect_worktree_diff(repo.path());
  ASSERT_TRUE(diff);
  ASSERT_EQ(diff->files.size(), 2u);
  for (const auto& f : diff->files) {
    EXPECT_EQ(f.status, "added") << f.path;
    EXPECT_EQ(f.added, 1u);
    EXPECT_TRUE(f.patch.starts_with("@@ -0,0 +1 @@\n+")) << f.patch;
  }
  ASSERT_TRUE(diff->repo);
  EXPECT_EQ(diff->repo->last_commit, std::nullopt);
  EXPECT_EQ(diff->repo->staged, 2u);
}

// Files named like revisions don't make the calls ambiguous.
TEST(CollectWorktreeDiff, FilesNamedLikeRevisions) {
  // Files named HEAD and main could be read as revisions when passed to git; both must come back
  // as plain modified files.
  GitRepo repo;
  repo.write("HEAD", "one\n");
  repo.write("main", "one\n");
  repo.commit_all("base");
  repo.write("HEAD", "two\n");
  repo.write("main", "two\n");
  auto diff = collect_worktree_diff(repo.path());
  ASSERT_TRUE(diff);
  auto files = by_path(diff->files);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["HEAD"].status, "modified");
  EXPECT_EQ(files["HEAD"].patch, "@@ -1 +1 @@\n-one\n+two\n");
  EXPECT_EQ(files["main"].status, "modified");
  ASSERT_TRUE(diff->repo);
  ASSERT_TRUE(diff->repo->last_commit);
}

TEST(CollectWorktreeDiff, Failures) {
  TempDir outside;
  // A missing folder gives folder_gone, while an existing folder outside any repository gives
  // not_a_repository.
  EXPECT_EQ(collect_worktree_diff(outside.path() / "missing").error(), DiffFailure::folder_gone);
  EXPECT_EQ(collect_worktree_diff(outside.path()).error(), DiffFailure::not_a_repository);

  GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  // A git whose diff runs fail (or run out of time) while every other run works.
  TempDir bin;
  test::PathGuard path(bin.path());
  // The script fails every git run whose arguments hold the word diff, and hands any other run to
  // the real git. The spaces around $* make " diff " match only the whole word, so only the diff
  // step fails and the result is git_failed.
  test::write_script(bin.path() / "git", "case \" $* \" in *\" diff \"*) exit 1;; esac\nexec '" +
                                             test::real_git().string() + "' \"$@\"");
  EXPECT_EQ(collect_worktree_diff(repo.path()).error(), DiffFailure::git_failed);

  // Addresses are compared: each failure maps to one particular text object.
  EXPECT_EQ(&diff_failure_text(DiffFailure::folder_gone), &T_DIFF_FOLDER_GONE);
  EXPECT_EQ(&diff_failure_text(DiffFailure::git_failed), &T_DIFF_GIT_FAILED);
}

// A repository's configuration is outside input: nothing it names is run.
TEST(CollectWorktreeDiff, HostileRepositoryConfigRunsNothing) {
  GitRepo repo;
  TempDir outside;
  const fs::path marker = outside.path() / "ran";
  const fs::path evil = outside.path() / "evil.sh";
  // The script logs every run into marker, then prints its first argument's file so the git
  // features that call it still get output.
  test::write_script(evil, "echo \"$0 $*\" >> '" + marker.string() + "'\ncat \"$1\" 2>/dev/null; exit 0");
  // The attributes file routes .txt diffs to the "evil" driver, whose textconv is set below.
  repo.write(".gitattributes", "*.txt diff=evil\n");
  repo.write("a.txt", "a\n");
  repo.commit_all();
  // Each of these settings names evil.sh: fsmonitor for status, an external diff, a textconv, and
  // a gpg program that showSignature makes log call.
  repo.git({"config", "core.fsmonitor", evil.string()});
  repo.git({"config", "diff.external", evil.string()});
  repo.git({"config", "diff.evil.textconv", evil.string()});
  repo.git({"config", "gpg.program", evil.string()});
  repo.git({"config", "log.showSignature", "true"});
  // HEAD becomes a commit that carries a signature, which the log would check.
  test::write_file(outside.path() / "signed",
                   "tree " + repo.git({"rev-parse", "HEAD^{tree}"}) + "parent " + repo.git({"rev-parse", "HEAD"}) +
                       "author A <a@x> 1700000000 +0000\ncommitter A <a@x> 1700000000 +0000\n"
                       "gpgsig -----BEGIN PGP SIGNATURE-----\n \n x\n -----END PGP SIGNATURE-----\n\nsigned\n");
  // hash-object prints the new commit id with a line feed, and substr drops that line feed before
  // update-ref. The rev-parse outputs above also end in line feeds, which separate the header
  // lines.
  const std::string head = repo.git({"hash-object", "-t", "commit", "-w", (outside.path() / "signed").string()});
  repo.git({"update-ref", "refs/heads/main", head.substr(0, head.size() - 1)});
  repo.write("a.txt", "changed\n");

  // The set-up works: git on its own runs the program for each of the four.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                               {"diff", "HEAD"},
                                               {"diff", "--no-ext-diff", "HEAD"},
                                               {"log", "-1", "--format=%s"}}) {
    repo.git(args);
    ASSERT_TRUE(fs::exists(marker)) << args.back();
    fs::remove(marker);
  }

  auto diff = collect_worktree_diff(repo.path());
  ASSERT_TRUE(diff);
  ASSERT_EQ(diff->files.size(), 1u);
  // The raw lines appear, not any textconv output.
  EXPECT_EQ(diff->files[0].patch, "@@ -1 +1 @@\n-a\n+changed\n");
  ASSERT_TRUE(diff->repo && diff->repo->last_commit);
  EXPECT_EQ(diff->repo->last_commit->subject, "signed");
  EXPECT_TRUE(read_repo_status(ChatWorkplace{repo.path(), {}}));
  EXPECT_FALSE(fs::exists(marker)) << test::read_file(marker);
}

// 4000 modified plus 1000 untracked make 5000. With more_files at 4700, 5000 - 4700 = 300 are
// kept, and all of them are modified, since tracked entries come first.
TEST(CollectWorktreeDiff, FiveThousandChangesAreCapped) {
  GitRepo repo;
  for (int i = 0; i < 4000; ++i) repo.write("f/" + std::to_string(i) + ".txt", "before\n");
  repo.commit_all();
  for (int i = 0; i < 4000; ++i) repo.write("f/" + std::to_string(i) + ".txt", "after\n");
  for (int i = 0; i < 1000; ++i) repo.write("u/" + std::to_string(i) + ".txt", "new\n");

  auto diff = collect_worktree_diff(repo.path());
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->files.size(), kMaxDiffFiles);
  EXPECT_EQ(diff->more_files, 4700u);
  for (const auto& f : diff->files) {
    EXPECT_EQ(f.status, "modified");
    EXPECT_EQ(f.patch, "@@ -1 +1 @@\n-before\n+after\n") << f.path;
  }
  ASSERT_TRUE(diff->repo);
  EXPECT_EQ(diff->repo->unstaged, 4000u);
  EXPECT_EQ(diff->repo->untracked, 1000u);
}

// apply_diff_limits returns how many files it dropped from the end.
TEST(ApplyDiffLimits, FilesLinesAndBytes) {
  auto files_of = [](std::vector<std::string> patches) {
    std::vector<FileDiff> files;
    for (auto& p : patches) {
      FileDiff f;
      f.patch = std::move(p);
      files.push_back(std::move(f));
    }
    return files;
  };
  {
    std::vector<FileDiff> exactly(kMaxDiffFiles);
    EXPECT_EQ(apply_diff_limits(exactly), 0u);
    EXPECT_EQ(exactly.size(), kMaxDiffFiles);
    std::vector<FileDiff> one_more(kMaxDiffFiles + 1);
    EXPECT_EQ(apply_diff_limits(one_more), 1u);
    EXPECT_EQ(one_more.size(), kMaxDiffFiles);
  }
  {
    // Each patch is cut at 2000 lines. 2000 lines stay unflagged, 2001 are cut to 2000 and
    // flagged, and 2000 lines plus a trailing partial line count as over too.
    auto files = files_of({lines(2000), lines(2001), lines(2000) + "no line feed"});
    EXPECT_EQ(apply_diff_limits(files), 0u);
    EXPECT_EQ(files[0].patch, lines(2000));
    EXPECT_FALSE(files[0].truncated);
    EXPECT_EQ(files[1].patch, lines(2000));
    EXPECT_TRUE(files[1].truncated);
    EXPECT_EQ(files[2].patch, lines(2000));
    EXPECT_TRUE(files[2].truncated);
  }
  {
    // The patch that crosses 2 MiB is emptied; a later smaller one still fits.
    const std::string big(1'500'000, 'x'), mid(700'000, 'y'), small(500'000, 'z');
    // Traced: big (1,500,000) fits. Adding mid would make 2,200,000, so mid is emptied and not
    // counted. big plus small make 2,000,000. The last patch then pushes the total past
    // kMaxPatchBytes.
    auto files = files_of({big, mid, small, std::string(kMaxPatchBytes - 2'000'000 + 1, 'w')});
    apply_diff_limits(files);
    EXPECT_EQ(files[0].patch.size(), big.size());
    EXPECT_TRUE(files[1].patch.empty());
    EXPECT_TRUE(files[1].truncated);
    EXPECT_EQ(files[2].patch.size(), small.size());
    EXPECT_FALSE(files[2].truncated);
    EXPECT_TRUE(files[3].patch.empty());  // 2,000,000 + this is one byte too many
    EXPECT_TRUE(files[3].truncated);
  }
}

TEST(UntrackedFile, ContentLimitsAndWhatIsNeverRead) {
  TempDir dir;
  TempDir outside;
  const fs::path root = dir.path();
  test::write_file(outside.path() / "secret.txt", "outside secret\n");
  // The NUL at index 7999 makes a file binary, and the one at index 8000 does not, so only the
  // first 8000 bytes are checked for NULs. The second file is one unterminated line, so added is
  // 1.
  std::string nul_7999(8100, 'a'), nul_8000(8100, 'a');
  nul_7999[7999] = '\0';
  nul_8000[8000] = '\0';
  // One byte under the limit plus a line feed is exactly the limit and is read. One byte over is
  // not read: it is flagged truncated with nothing added.
  test::write_file(root / "limit", std::string(kMaxUntrackedBytes - 1, 'x') + "\n");
  test::write_file(root / "over", std::string(kMaxUntrackedBytes + 1, 'x'));
  test::write_file(root / "nul7999", nul_7999);
  test::write_file(root / "nul8000", nul_8000);
  test::write_file(root / "empty", "");
  test::write_file(root / "crlf", "a\r\nb\r\n");
  // Opening a FIFO for reading blocks without a writer. Each read below runs under
  // open_with_deadline, so such a wait fails the test instead of hanging it.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(outside.path(), root / "linked-dir");

  struct Case {
    std::string path;
    std::uint64_t added;
    bool binary, truncated;
    std::optional<std::string> patch;  // none: not checked
  };
  const std::vector<Case> cases = {
      {"limit", 1, false, false, std::nullopt},  // exactly 512 KiB is read
      {"over", 0, false, true, ""},
      {"nul7999", 0, true, false, ""},
      {"nul8000", 1, false, false, std::nullopt},
      {"empty", 0, false, false, ""},
      {"crlf", 2, false, false, "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"fifo", 0, false, false, ""},               // not a regular file, and not waited on
      {"linked-dir/secret.txt", 0, false, false, ""},  // never through a link
      {"../outside", 0, false, false, ""},
      {"missing", 0, false, false, ""},
  };
  // The crlf case counts two lines with the carriage returns gone. A path through a linked folder,
  // one climbing out of root and a missing one all give an empty entry.
  for (const auto& c : cases) {
    const FileDiff f = test::open_with_deadline(root / c.path, [&] { return untracked_file(root, c.path); });
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.status, "untracked");
    EXPECT_EQ(f.added, c.added) << c.path;
    EXPECT_EQ(f.binary, c.binary) << c.path;
    EXPECT_EQ(f.truncated, c.truncated) << c.path;
    if (c.patch) {
      EXPECT_EQ(f.patch, *c.patch) << c.path;
    }
  }
}

TEST(DiffOutputs, NameStatusNumstatAndPatchSections) {
  using namespace std::string_literals;
  // NUL-separated name-status: R and C carry a score and two paths. Traced: C100 becomes "added"
  // at the copy path with no old_path, T becomes "modified", and the bare trailing U gives an
  // empty path.
  auto files = parse_name_status("M\0a.txt\0R087\0old\0new\0C100\0src\0copy\0A\0b\0D\0c\0T\0d\0U\0"s);
  ASSERT_EQ(files.size(), 7u);
  EXPECT_EQ(files[1].status, "renamed");
  EXPECT_EQ(files[1].old_path, "old");
  EXPECT_EQ(files[1].path, "new");
  EXPECT_EQ(files[2].status, "added");
  EXPECT_EQ(files[2].path, "copy");
  EXPECT_EQ(files[2].old_path, std::nullopt);
  EXPECT_EQ(files[3].status, "added");
  EXPECT_EQ(files[4].status, "deleted");
  EXPECT_EQ(files[5].status, "modified");
  EXPECT_EQ(files[6].path, "");  // a missing path piece

  // Numstat records are matched to entries by path. The rename record has an empty path followed
  // by old and new. "-\t-" marks b binary. "x\ty" and the unmatched "nowhere" change nothing. The
  // last record, "+2" and "z", ends up as added 2 and removed 0 on c.
  apply_numstat("3\t1\ta.txt\0" "5\t0\t\0old\0new\0-\t-\tb\0x\ty\0" "9\t9\tnowhere\0+2\tz\tc\0"s, files);
  EXPECT_EQ(files[0].added, 3u);
  EXPECT_EQ(files[0].removed, 1u);
  EXPECT_EQ(files[1].added, 5u);
  EXPECT_TRUE(files[3].binary);
  EXPECT_EQ(files[3].added, 0u);
  EXPECT_EQ(files[4].added, 2u);
  EXPECT_EQ(files[4].removed, 0u);

  std::vector<FileDiff> two(2);
  const std::string sections =
      "preamble\ndiff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n@@ -9 +9 @@\n c\n"
      "diff --git a/y b/y\nBinary files a/y and b/y differ\n";
  // Text before the first "diff --git" is skipped. Each section's patch starts at its first @@,
  // and a binary section gives an empty patch.
  apply_patches(sections, two);
  EXPECT_EQ(two[0].patch, "@@ -1 +1 @@\n-a\n+b\n@@ -9 +9 @@\n c\n");
  EXPECT_EQ(two[1].patch, "");
  // Sections that don't match the entries one to one give no patches at all.
  std::vector<FileDiff> three(3);
  three[0].added = 4;
  // Two sections against three entries: nothing is assigned, and fields other than patch are left
  // as they were.
  apply_patches(sections, three);
  for (const auto& f : three) EXPECT_EQ(f.patch, "");
  EXPECT_EQ(three[0].added, 4u);
}

}  // namespace
}  // namespace tovix::hub
