/*
 * Works out where a Claude chat runs and where it is listed, from the last working folder its
 * transcript records and from git. claude_chat_folder moves to the git top of that folder only
 * when it lies in another work tree than the project's. claude_project_folder starts from that
 * result and keeps it when both share a git common folder, or when the project folder is gone and
 * the chat folder exists. claude_worktree pairs the transcript's last branch with whether the
 * folder sits under a ".claude/worktrees" path. Each call reads the transcript or runs git, so
 * each blocks.
 */
#include "claude/chat_folders.h"

#include <string>
#include <string_view>
#include <system_error>

#include "claude/tail.h"
#include "platform/files.h"
#include "runner/git.h"

namespace tovix::claude {
namespace {

std::optional<std::string> last_cwd(const model::ChatSummary& chat) {
  if (chat.store_path.empty()) return std::nullopt;
  return read_transcript_cwd(chat.store_path);
}

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Text before and after the marker's first occurrence.
bool inside_claude_worktrees(std::string_view folder) {
  constexpr std::string_view kMarker = "/.claude/worktrees/";
  const auto at = folder.find(kMarker);
  // Both sides must be non-empty: "/repo/.claude/worktrees/a" gives at = 5 and 5 + 19 = 24 < 25,
  // so true, while "/repo/.claude/worktrees/" ends at the marker and gives false.
  return at != std::string_view::npos && at > 0 && at + kMarker.size() < folder.size();
}

}  // namespace

std::filesystem::path claude_chat_folder(const model::ChatSummary& chat) {
  const std::string& project = chat.project_path;
  const auto cwd = last_cwd(chat);
  // A cwd equal to the project, or one that is no longer a folder, keeps the project.
  if (cwd && *cwd != project && platform::is_folder(*cwd)) {
    if (auto top = runner::git_toplevel(*cwd)) {
      // An empty folder would make git run in the daemon's own folder.
      const auto project_top = project.empty() ? std::nullopt : runner::git_toplevel(project);
      // The optionals are compared, so a project outside any git tree (none) against a cwd inside
      // one still returns the cwd's top.
      if (project_top != top) return *top;
    }
  }
  return project;
}

std::filesystem::path claude_project_folder(const model::ChatSummary& chat) {
  const std::filesystem::path project = chat.project_path;
  const std::filesystem::path folder = claude_chat_folder(chat);
  // When the chat folder is the project itself, no git runs at all.
  if (folder.native() == project.native()) return project;
  const auto common = runner::git_common_dir(folder);
  // The chat folder must have a common folder; the project's may be none, which then never
  // matches.
  const bool same_repository = common && !project.empty() && *common == runner::git_common_dir(project);
  if (same_repository || (!platform::is_folder(project) && platform::is_folder(folder))) return folder;
  return project;
}

std::optional<agents::Worktree> claude_worktree(const model::ChatSummary& chat) {
  std::string folder;
  // The cwd is used as it stands when it exists, whatever kind of entry it is; otherwise the
  // computed chat folder.
  if (auto cwd = last_cwd(chat); cwd && exists(*cwd)) {
    folder = *cwd;
  } else {
    folder = claude_chat_folder(chat).string();
  }
  if (chat.store_path.empty()) return std::nullopt;
  auto branch = read_transcript_git_branch(chat.store_path);
  if (!branch) return std::nullopt;
  return agents::Worktree{std::move(*branch), inside_claude_worktrees(folder)};
}

}  // namespace tovix::claude
