// The Codex agent's chat operations over a Codex home: the list, the history,
// the open chats and the worktree of a chat.
#include "codex/agent.h"

#include <gtest/gtest.h>

#include "agents/processes.h"
#include "codex/history.h"
#include "codex_home.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using fixture::CodexHome;

TEST(CodexAgentChats, ListReadAndWorktree) {
  CodexHome home;
  // History cached by an earlier test in this process is dropped, so t1 is read from its own
  // rollout.
  clear_codex_history_cache();
  home.make_db();
  // t1's cwd lies under the Codex home's worktrees folder, which is what marks it as a worktree
  // chat.
  const fs::path worktree = home.codex() / "worktrees/abc/app";
  fs::create_directories(worktree);
  fixture::ThreadRow row;
  row.id = "t1";
  row.cwd = worktree.string();
  row.title = "Fix it";
  row.git_branch = "fix-it";
  row.rollout_path = home.rollout("t1", fixture::lines({fixture::user_item("u", "hello"), fixture::agent_item("a", "hi")})).string();
  home.add(row);
  fixture::ThreadRow plain = row;
  plain.id = "t2";
  plain.cwd = home.folder("plain").string();
  plain.rollout_path = home.rollout("t2", fixture::lines({fixture::user_item("u", "x")})).string();
  home.add(plain);
  // t3 copies t2 but drops the branch, so it gets no worktree at all.
  fixture::ThreadRow no_branch = plain;
  no_branch.id = "t3";
  no_branch.git_branch.reset();
  home.add(no_branch);

  const auto& agent = *codex_agent();
  const auto chats = agent.list_chats();
  // t1 is expected first in the listing, so chats[0] is the worktree chat.
  ASSERT_EQ(chats.size(), 3u);
  const auto& chat = chats[0];
  EXPECT_EQ(chat.id, "t1");
  auto history = agent.read_chat(chat);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->messages.size(), 2u);
  EXPECT_EQ(history->messages[1].text, "hi");
  EXPECT_EQ(agent.chat_folder(chat), fs::path(chat.project_path));
  EXPECT_EQ(agent.project_folder(chat), fs::path(chat.project_path));
  // Both branch-carrying chats report fix-it; the flag is true only for t1, whose folder lies
  // under the worktrees folder.
  EXPECT_EQ(agent.worktree(chat), (agents::Worktree{"fix-it", true}));
  EXPECT_EQ(agent.worktree(chats[1]), (agents::Worktree{"fix-it", false}));
  EXPECT_EQ(agent.worktree(chats[2]), std::nullopt);
  // These rollouts hold only items and no turn event, so the running state is unknown rather than
  // false.
  EXPECT_EQ(agent.is_running(chat), std::nullopt) << "no turn event";

  // The process listing returns empty text, so no process can be holding a chat open.
  agents::ProcessSnapshot processes([] { return std::expected<std::string, std::string>(""); });
  EXPECT_EQ(agent.open_chats(chats, processes), agents::OpenChats{}) << "no lock is held";
  EXPECT_EQ(agent.holder_state(chat), agents::holder::kNobody);
  EXPECT_EQ(agent.holder_app(chat.id), std::nullopt);
}

}  // namespace
}  // namespace tovix::codex
