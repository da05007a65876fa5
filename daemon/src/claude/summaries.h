#pragma once
// Claude chats as the phone's list shows them: the summary of a desktop-app
// chat (its session record and transcript), the Claude Code chats of one
// project folder with their caps (15 not archived and 15 archived, newest
// first), the rule that tells chats the phone started from a terminal's, and
// the main checkout of a chat that runs in a Claude worktree.
//
// Summaries carry only what the files say; the hub fills the live fields (state,
// in use on the Mac) afterwards. Nothing is reported: unreadable folders, files,
// heads and titles only drop or thin out entries. No lock of its own (the head
// and title caches take theirs). Blocking; the index scan runs it on the
// blocking pool.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "claude/desktop.h"
#include "claude/phone_chats.h"
#include "claude/project_files.h"
#include "model/model.h"

namespace tovix::claude {

// At most this many chats of each class (not archived, archived) per project folder.
inline constexpr std::size_t kChatsPerFolder = 15;

// Archives of the phone's list: chat id -> archive time in ms.
using ArchivedMap = std::map<std::string, std::int64_t>;

// The Claude Code chats of a project folder (Claude Code's transcript folder
// of `chat_folder`), newest first, leaving out the ids of `leave_out`.
// projectPath is `chat_folder`; the index replaces it with the project's path.
std::vector<model::ChatSummary> list_project_chats(const std::filesystem::path& folder, std::string_view chat_folder,
                                                 const std::unordered_set<std::string>& leave_out,
                                                 const ArchivedMap& archived, const PhoneChats& phone);
// The same over a listing of that folder already made.
std::vector<model::ChatSummary> list_project_chats(const std::vector<ListedTranscript>& transcripts,
                                                 std::string_view chat_folder,
                                                 const std::unordered_set<std::string>& leave_out,
                                                 const ArchivedMap& archived, const PhoneChats& phone);

// The summary of a desktop chat: record `record` (with "cliSessionId" and
// "cwd"), its transcript, its resolved folder. projectPath is `folder`; the
// index sets it.
model::ChatSummary desktop_chat_summary(const RawSession& record, const std::filesystem::path& transcript,
                                      std::string_view folder);

// The main checkout (canonical path, last component) of a chat working in
// `folder`: `origin` when given and different, else the part of `folder`
// before "/.claude/worktrees/" when something precedes and follows it; none
// otherwise, or when the root has no last component.
std::optional<std::pair<std::string, std::string>> find_worktree_root(std::string_view folder,
                                                                      const std::optional<std::string>& origin);

}  // namespace tovix::claude
