#pragma once
// A chat folder's repository facts as the phone shows them: the branch, how far
// it is ahead of or behind its upstream, how many entries changed, whether the
// folder is a linked worktree, and (in the diff view) the upstream, last commit
// and worktree. Everything is read from `git status --porcelain=v2 --branch`,
// `rev-parse` and `log` through runner::git_command.
//
// Every query here blocks (one or more git runs of at most 2 s, 10 s for the
// diff's status run) and answers none rather than an error: a missing, slow or
// failing git, or a folder outside a work tree, gives none; a field git doesn't
// tell is absent. Call from the blocking pool or a plain thread; nothing here
// keeps state between calls.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hub/pr.h"
#include "json/value.h"
#include "model/model.h"

namespace tovix::hub {

// The short form that the chat views carry (under "git").
struct WorktreeBranch {
  std::optional<std::string> branch;  // none: detached HEAD, or the agent recorded none
  bool worktree = false;              // the folder is a linked worktree
  bool gone = false;  // the folder no longer exists: branch and worktree are the agent's record
  std::uint64_t changed = 0;  // entries git status lists (tracked, unmerged, untracked)
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;

  // {"branch"?, "worktree", "gone", "changed", "ahead"?, "behind"?}; "?" keys are
  // left out when none.
  json::Value to_json() const;
  bool operator==(const WorktreeBranch&) const = default;
};

// A linked worktree: its name under the main repository's worktrees folder and
// the main working tree's folder (home-relative).
struct Worktree {
  std::string name;
  std::string main_folder;

  json::Value to_json() const;  // {"name", "mainFolder"}
  bool operator==(const Worktree&) const = default;
};

// The commit at HEAD.
struct Commit {
  std::string sha;      // abbreviated, exactly as git prints it
  std::string subject;  // at most 200 characters
  std::string author;   // author name, at most 200 characters
  std::int64_t time = 0;  // committer time, ms since the Unix epoch

  json::Value to_json() const;  // {"sha", "subject", "author", "time"}
  bool operator==(const Commit&) const = default;
};

// The diff view's repository summary.
struct RepoStatus {
  std::string folder;                   // home_relative_path of the folder
  std::optional<std::string> branch;    // none when detached; at most 200 characters
  std::optional<std::string> upstream;  // at most 200 characters
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  bool upstream_gone = false;  // an upstream is set but git gave no ahead/behind line
  std::optional<Worktree> worktree;
  std::optional<Commit> last_commit;
  std::optional<std::string> remote;  // display form; filled by the diff
  std::optional<PullRequest> pull_request;  // filled by the diff
  std::uint64_t staged = 0;     // tracked entries with a staged change
  std::uint64_t unstaged = 0;   // tracked entries with an unstaged change, plus unmerged ones
  std::uint64_t untracked = 0;

  // Keys absent when none; "upstreamGone" only when true; the three counts always.
  json::Value to_json() const;
};

// What parse_status_summary reads from porcelain v2 output.
struct StatusSummary {
  std::optional<std::string> branch;  // none when detached or no head line
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  std::uint64_t changed = 0;  // lines that are neither headers ("#") nor ignored ("!")
  bool operator==(const StatusSummary&) const = default;
};

// Reads `git status --porcelain=v2 --branch` output.
StatusSummary parse_status_summary(std::string_view output);

// Reads `git log -1 --format=%h%x1f%s%x1f%an%x1f%ct` output: none with fewer than
// four fields or a time that is not a whole number of seconds.
std::optional<Commit> parse_last_commit(std::string_view output);

// The branch the agent last recorded for a chat whose folder is gone, and whether
// the chat ran in a linked worktree.
struct RecordedWorktree {
  std::string branch;
  bool linked = false;
};

// Where a chat works, as its agent tells: its folder, and (asked only when that
// folder is gone) the worktree the agent recorded.
struct ChatWorkplace {
  std::filesystem::path folder;  // empty when the agent can't tell
  std::function<std::optional<RecordedWorktree>()> recorded;  // may read the agent's files
};
// The chat's agent (Claude Code when its id is unknown) asked for the chat's
// folder; the recorded worktree is asked for later, when it is needed.
ChatWorkplace chat_workplace(const model::ChatSummary& chat);

// The chat's short repository facts (2 s git runs), or none: the folder is not in
// a work tree or git fails; or the folder is gone and its agent recorded no branch.
std::optional<WorktreeBranch> read_repo_status(const model::ChatSummary& chat);
std::optional<WorktreeBranch> read_repo_status(const ChatWorkplace& place);

// read_repo_status on a thread of its own, waited for at most `wait`; none when the
// wait ends first (the thread's late answer is dropped). Never waits longer.
std::optional<WorktreeBranch> spawn_repo_status(const model::ChatSummary& chat,
                                                std::chrono::nanoseconds wait);
std::optional<WorktreeBranch> spawn_repo_status(ChatWorkplace place, std::chrono::nanoseconds wait);

// The diff view's summary of `folder`: everything but remote and pull request.
// None when the status run (10 s) fails; the worktree and last commit are absent
// when their own runs (2 s) fail.
std::optional<RepoStatus> collect_repo_status(const std::filesystem::path& folder);

}  // namespace tovix::hub
