#pragma once
// Where a Claude chat works and where it is listed, from its transcript's
// working folders and git: a chat that moved into another work tree (a linked
// worktree, say) works at that tree's top, and is listed there when both trees
// share one repository. Blocking (transcript tail reads, git runs); the
// blocking pool.
#include <filesystem>
#include <optional>

#include "agents/agent.h"
#include "model/model.h"

namespace tovix::claude {

// The top of the work tree of the transcript's last working folder when that
// is another existing folder in another work tree than the project's; else
// the chat's "projectPath".
std::filesystem::path claude_chat_folder(const model::ChatSummary& chat);
// The chat's folder when it shares the project's repository (or the project's
// folder is gone and it exists); else the "projectPath".
std::filesystem::path claude_project_folder(const model::ChatSummary& chat);
// The transcript's last git branch, and whether the chat's folder lies inside
// a ".claude/worktrees" folder; none without a branch.
std::optional<agents::Worktree> claude_worktree(const model::ChatSummary& chat);

}  // namespace tovix::claude
