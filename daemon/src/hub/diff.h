#pragma once
// What a chat has changed in its folder, for the phone's diff view: every
// changed file with its status, line counts and unified patch, and the
// repository's summary (branch, upstream, last commit, remote, pull request).
//
// Built from git (the diff against HEAD, or against the empty tree before the
// first commit, with renames; the untracked files git doesn't ignore) and kept
// small enough for a phone: at most 300 files, 2,000 patch lines per file and
// 2 MiB of patch text in all. The diff runs never start a program the
// repository's configuration names (--no-ext-diff, --no-textconv).
//
// Untracked files are read here, one path component at a time and never
// through a symbolic link: a link shows its target text (as git shows a link),
// and nothing outside the chat's folder is read. Only regular files of at most
// 512 KiB are read.
//
// Blocking: one thread for the git runs, plus one that looks the pull request up
// while they run. Call from the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/git_status.h"
#include "model/model.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::hub {

inline constexpr std::size_t kMaxDiffFiles = 300;
inline constexpr std::size_t kMaxPatchLines = 2000;       // per file
inline constexpr std::size_t kMaxPatchBytes = 2'097'152;  // all patches of one answer
inline constexpr std::uint64_t kMaxUntrackedBytes = 524'288;  // inclusive
inline constexpr std::size_t kBinarySniffBytes = 8000;
// The base of the diff in a repository without commits: git's empty tree.
inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// One changed file.
struct FileDiff {
  std::string path;  // tracked: from the repository's top; untracked: from the chat's folder
  std::optional<std::string> old_path;  // a rename's old path
  std::string status;  // "modified", "renamed", "added", "deleted" or "untracked"
  std::uint64_t added = 0;  // lines; an untracked text file's line count
  std::uint64_t removed = 0;
  bool binary = false;     // git says binary, or a NUL in an untracked file's first 8,000 bytes
  bool truncated = false;  // the patch was cut or left out by a limit
  std::string patch;       // from the first "@@" line on; empty when none

  // {"path", "oldPath"?, "status", "added", "removed", "binary", "truncated", "patch"}.
  json::Value to_json() const;
  bool operator==(const FileDiff&) const = default;
};

// The get_diff answer.
struct WorktreeDiff {
  std::vector<FileDiff> files;   // at most 300
  std::uint64_t more_files = 0;  // how many were left out
  std::optional<RepoStatus> repo;  // none when the status run failed

  // {"files", "moreFiles", "repo"?}.
  json::Value to_json() const;
};

enum class DiffFailure {
  folder_gone,       // the chat's folder is not an existing directory
  not_a_repository,  // the folder is not inside a git work tree
  git_failed,        // a diff run failed or ran out of time
};

inline constexpr i18n::TextEntry T_DIFF_FOLDER_GONE{
    "This chat's folder isn't on the Mac anymore.",
    "这个对话的文件夹已不在 Mac 上。",
    "このチャットのフォルダはもう Mac にありません。",
    "이 채팅의 폴더가 더 이상 Mac에 없습니다."};
inline constexpr i18n::TextEntry T_DIFF_NOT_A_REPOSITORY{
    "This chat's folder isn't in a git repository.",
    "这个对话的文件夹不在 git 仓库中。",
    "このチャットのフォルダは git リポジトリの中にありません。",
    "이 채팅의 폴더는 git 저장소 안에 있지 않습니다."};
inline constexpr i18n::TextEntry T_DIFF_GIT_FAILED{
    "Couldn't read the changes. The repository may be too big or busy; try again.",
    "无法读取更改。仓库可能太大或正忙，请重试。",
    "変更を読み取れませんでした。リポジトリが大きすぎるか使用中の可能性があります。もう一度お試しください。",
    "변경 사항을 읽을 수 없습니다. 저장소가 너무 크거나 사용 중일 수 있습니다. 다시 시도해 주세요."};

// The phone's text for a failure.
const i18n::TextEntry& diff_failure_text(DiffFailure failure);

// The diff of the chat's folder (as its agent tells it).
std::expected<WorktreeDiff, DiffFailure> collect_worktree_diff(const model::ChatSummary& chat);
std::expected<WorktreeDiff, DiffFailure> collect_worktree_diff(const std::filesystem::path& folder);

// ---- The steps of the diff, each on git's output ----

// `diff --name-status -z`: one entry per file, in git's order, with no counts or patch.
std::vector<FileDiff> parse_name_status(std::string_view output);
// `diff --numstat -z`: the line counts and binary flag of each entry it names.
void apply_numstat(std::string_view output, std::vector<FileDiff>& files);
// `diff -p`: the n-th file section's hunks become the n-th entry's patch, only when
// there are exactly as many sections as entries.
void apply_patches(std::string_view output, std::vector<FileDiff>& files);
// The untracked file `relative` (as `ls-files --others -z` lists it) of `folder`.
FileDiff untracked_file(const std::filesystem::path& folder, std::string_view relative);
// The limits on an answer's files: keeps the first 300 (answering how many were
// left out), cuts patches after 2,000 lines, and empties a patch that would take
// the answer past 2 MiB.
std::uint64_t apply_diff_limits(std::vector<FileDiff>& files);

}  // namespace tovix::hub
