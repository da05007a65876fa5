// Where a Claude chat works and is listed, and its worktree, from the working
// folder its transcript last names and real git repositories.
#include <gtest/gtest.h>

#include "agents/agent.h"
#include "claude/chat_folders.h"
#include "json/value.h"
#include "repo.h"
#include "roster/roster.h"

namespace tovix::claude {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Fixture: two committed repositories, a linked worktree on branch feature beside the first, and a
// subfolder in each, so cases can aim a chat's working folder at each kind of place.
class ClaudeChatFolders : public ::testing::Test {
 protected:
  ClaudeChatFolders() {
    repo_.write("a.txt", "a");
    repo_.commit_all();
    // The worktree goes in repo_'s parent folder, so "linked" sits next to repo_ and not inside
    // it; the cases below rely on that.
    repo_.git({"worktree", "add", "-q", "-b", "feature", (repo_.path().parent_path() / "linked").string()});
    other_.write("b.txt", "b");
    other_.commit_all();
    fs::create_directories(repo_ / "sub");
    fs::create_directories(other_ / "deep");
  }

  // A chat of `project` whose transcript last worked in `cwd` on `branch`.
  model::ChatSummary chat(const fs::path& project, const std::string& cwd,
                        std::optional<std::string> branch = std::nullopt) {
    // The transcript is this one line; its "cwd" and optional "gitBranch" decide the results in
    // the cases below.
    Value entry{{"type", "user"}, {"uuid", "u1"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", "hi"}}}};
    if (branch) entry["gitBranch"] = *branch;
    // count_ numbers each transcript and id, so every call in a test gets its own file and chat
    // (chat1.jsonl with c1, chat2.jsonl with c2, and so on).
    const fs::path transcript = store_.path() / ("chat" + std::to_string(++count_) + ".jsonl");
    test::write_file(transcript, json::write(entry) + "\n");
    model::ChatSummary summary;
    summary.id = "c" + std::to_string(count_);
    summary.project_path = project.string();
    summary.store_path = transcript.string();
    return summary;
  }

  test::GitRepo repo_, other_;
  test::TempDir store_{"tovix-transcripts"};
  int count_ = 0;
};

TEST_F(ClaudeChatFolders, FolderAndProjectFolder) {
  const fs::path linked = repo_.path().parent_path() / "linked";
  const fs::path gone = repo_.path().parent_path() / "gone";
  struct Case {
    fs::path project;
    std::string cwd;
    fs::path folder, listed;
  };
  // Each case is project, transcript cwd, expected chat folder, expected listed folder. A cwd in
  // another repository gives that repository's root as folder but keeps the project as listed. A
  // missing cwd falls back to the project. A gone project follows the cwd.
  const std::vector<Case> cases{
      {repo_.path(), (repo_ / "sub").string(), repo_.path(), repo_.path()},  // inside the project's own tree
      {repo_.path(), linked.string(), linked, linked},                      // a linked worktree of the same repository
      {repo_.path(), (other_ / "deep").string(), other_.path(), repo_.path()},  // another repository
      {gone, linked.string(), linked, linked},                              // the project's folder is gone
      {repo_.path(), (repo_.path().parent_path() / "missing").string(), repo_.path(), repo_.path()},
      {repo_.path(), repo_.path().string(), repo_.path(), repo_.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd + " in " + c.project.string());
    const auto summary = chat(c.project, c.cwd);
    EXPECT_EQ(claude_chat_folder(summary), c.folder);
    EXPECT_EQ(claude_project_folder(summary), c.listed);
  }
  // Through the agent.
  const auto summary = chat(repo_.path(), linked.string());
  // The roster's agent must give the same answers as the free functions.
  const auto agent = roster::agent_by_id("claude");
  EXPECT_EQ(agent->chat_folder(summary), linked);
  EXPECT_EQ(agent->project_folder(summary), linked);
}

TEST_F(ClaudeChatFolders, Worktree) {
  const fs::path inside = repo_ / ".claude/worktrees/fix";
  fs::create_directories(inside);
  // A cwd under .claude/worktrees/<name> with a branch gives that branch and true. The worktrees
  // folder itself or the project root gives false. No recorded branch gives nullopt.
  EXPECT_EQ(claude_worktree(chat(repo_.path(), inside.string(), "fix")), (agents::Worktree{"fix", true}));
  EXPECT_EQ(claude_worktree(chat(repo_.path(), (repo_ / ".claude/worktrees/").string(), "main")),
            (agents::Worktree{"main", false}));
  EXPECT_EQ(claude_worktree(chat(repo_.path(), repo_.path().string(), "main")), (agents::Worktree{"main", false}));
  EXPECT_EQ(claude_worktree(chat(repo_.path(), inside.string())), std::nullopt);  // no branch recorded
}

}  // namespace
}  // namespace tovix::claude
