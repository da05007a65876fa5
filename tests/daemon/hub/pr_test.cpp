#include "hub/pr.h"

#include <gtest/gtest.h>

#include "hub/diff.h"
#include "repo.h"
#include "support/agent_programs.h"
#include "support/files.h"

namespace tovix::hub {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test::TempDir;

const std::string kAnswer =
    R"({"number": 42, "state": "OPEN", "title": "Fix it", "url": "https://host.example/o/r/pull/42"})";

TEST(ParsePullRequest, StrictRecordAndHttpsOnly) {
  const PullRequest fix{42, "Fix it", "OPEN", "https://host.example/o/r/pull/42"};
  std::string title_301;
  for (int i = 0; i < 301; ++i) title_301 += "é";
  std::string title_300;
  for (int i = 0; i < 300; ++i) title_300 += "é";
  struct Case {
    std::string bytes;
    std::optional<PullRequest> pr;
  };
  const std::vector<Case> cases = {
      {kAnswer + " \t\r\n", fix},
      {R"([42, "Fix it", "OPEN", "https://host.example/o/r/pull/42"])", fix},
      {R"({"number": 1, "title": ")" + title_301 + R"(", "state": "MERGED", "url": "https://h/1", "x": []})",
       PullRequest{1, title_300, "MERGED", "https://h/1"}},
      {kAnswer + " trailing", std::nullopt},
      {R"({"number": 42, "title": "t", "state": "OPEN", "url": "http://host.example/o/r/pull/42"})", std::nullopt},
      {R"({"number": 42, "title": "t", "state": "OPEN", "url": "https:/"})", std::nullopt},
      {R"({"number": 42, "title": "t", "state": "OPEN"})", std::nullopt},
      {R"({"number": -1, "title": "t", "state": "OPEN", "url": "https://h"})", std::nullopt},
      {R"({"number": "42", "title": "t", "state": "OPEN", "url": "https://h"})", std::nullopt},
      {R"({"number": 4, "number": 4, "title": "t", "state": "OPEN", "url": "https://h"})", std::nullopt},
      {"no pull requests found", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pull_request(c.bytes), c.pr) << c.bytes;
  EXPECT_EQ(fix.to_json(), json::Value({{"number", 42},
                                        {"title", "Fix it"},
                                        {"state", "OPEN"},
                                        {"url", "https://host.example/o/r/pull/42"}}));
}

struct StandInGh {
  TempDir bin{"tovix-gh"};
  fs::path gh = test::install_agent_program(bin.path(), "gh");
  test::EnvGuard no_override{"TOVIX_GH", std::nullopt};
  test::PathGuard path{bin.path()};

  StandInGh() { test::write_file(fs::path(gh.string() + ".calls"), ""); }
  void answer(const std::string& text) const { test::write_file(fs::path(gh.string() + ".answer"), text); }
  void file(const std::string& suffix, const std::string& text) const {
    test::write_file(fs::path(gh.string() + suffix), text);
  }
  int calls() const {
    int n = 0;
    for (char c : test::read_file(gh.string() + ".calls")) n += c == '\n';
    return n;
  }
  std::string calls_text() const { return test::read_file(gh.string() + ".calls"); }
};

TEST(LookupPullRequest, RunsGhInTheFolderOnceAMinute) {
  StandInGh gh;
  gh.answer(kAnswer);
  TempDir folder;
  const std::string f = fs::canonical(folder.path()).string();
  const auto t0 = std::chrono::steady_clock::now();

  auto pr = lookup_pull_request(f, "main", t0);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->number, 42u);
  EXPECT_EQ(gh.calls_text(), "pr view --json number,title,state,url|" + f + "|1 1 1\n");
  EXPECT_EQ(lookup_pull_request(f, "main", t0 + seconds(59)), pr);
  EXPECT_EQ(gh.calls(), 1);
  // Another branch is another key; an expired answer is asked again.
  EXPECT_EQ(lookup_pull_request(f, "topic", t0 + seconds(59)), pr);
  EXPECT_EQ(gh.calls(), 2);
  gh.answer(R"({"number": 7, "title": "t", "state": "CLOSED", "url": "https://h/7"})");
  EXPECT_EQ(lookup_pull_request(f, "main", t0 + seconds(60))->number, 7u);
  EXPECT_EQ(gh.calls(), 3);
}

TEST(LookupPullRequest, FailuresAreNoneAndRemembered) {
  StandInGh gh;
  TempDir folder;
  const std::string f = folder.path().string();
  const auto t0 = std::chrono::steady_clock::now();

  EXPECT_EQ(lookup_pull_request(f, "no-answer", t0), std::nullopt);  // gh exits 1
  gh.answer(kAnswer);
  EXPECT_EQ(lookup_pull_request(f, "no-answer", t0 + seconds(30)), std::nullopt);  // remembered
  gh.file(".exit", "3");
  EXPECT_EQ(lookup_pull_request(f, "exit-3", t0), std::nullopt);
  fs::remove(gh.gh.string() + ".exit");
  gh.answer(R"({"number": 1, "title": "t", "state": "OPEN", "url": "http://h/1"})");
  EXPECT_EQ(lookup_pull_request(f, "plain-http", t0), std::nullopt);
  EXPECT_EQ(gh.calls(), 3);

  // A TOVIX_GH that names nothing: none, remembered although gh is on PATH.
  gh.answer(kAnswer);
  {
    test::EnvGuard missing("TOVIX_GH", (folder.path() / "no-gh").string());
    EXPECT_EQ(lookup_pull_request(f, "missing", t0), std::nullopt);
  }
  EXPECT_EQ(lookup_pull_request(f, "missing", t0 + seconds(59)), std::nullopt);
  EXPECT_EQ(gh.calls(), 3);
  EXPECT_TRUE(lookup_pull_request(f, "missing", t0 + seconds(60)));
}

TEST(LookupPullRequest, SlowGhIsKilled) {
  StandInGh gh;
  gh.answer(kAnswer);
  gh.file(".sleep", "30");
  TempDir folder;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup_pull_request(folder.path().string(), "main"), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kPullRequestDeadline);
  EXPECT_LT(took, seconds(8));
}

TEST(CollectWorktreeDiff, PullRequestOfABranchWithARemote) {
  StandInGh gh;
  gh.answer(kAnswer);
  test::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit_all();
  test::GitRepo no_remote;
  no_remote.write("a.txt", "a\n");
  no_remote.commit_all();
  repo.git({"remote", "add", "origin", "https://ada:token@host.example/o/r.git"});

  auto diff = collect_worktree_diff(repo.path());
  ASSERT_TRUE(diff && diff->repo);
  EXPECT_EQ(diff->repo->remote, "host.example/o/r");
  ASSERT_TRUE(diff->repo->pull_request);
  EXPECT_EQ(diff->repo->pull_request->number, 42u);
  auto json = diff->to_json();
  EXPECT_EQ(json["repo"]["pullRequest"]["url"], "https://host.example/o/r/pull/42");
  EXPECT_EQ(json["repo"]["remote"], "host.example/o/r");

  // Without a remote the answer has no pull request; detached, gh isn't asked.
  auto plain = collect_worktree_diff(no_remote.path());
  ASSERT_TRUE(plain && plain->repo);
  EXPECT_EQ(plain->repo->pull_request, std::nullopt);
  repo.git({"checkout", "-q", "--detach"});
  const int before = gh.calls();
  auto detached = collect_worktree_diff(repo.path());
  ASSERT_TRUE(detached && detached->repo);
  EXPECT_EQ(detached->repo->pull_request, std::nullopt);
  EXPECT_EQ(gh.calls(), before);
}

}  // namespace
}  // namespace tovix::hub
