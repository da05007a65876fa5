#pragma once
// Which Claude chats exist on this computer and what they are: the answer of
// the Claude agent's (and a Claude-based custom agent's) list_chats.
//
// A Claude Code "projects" folder holds one folder per working folder (named
// by project_dir_name) and in it one transcript per chat ("<id>.jsonl"); the
// same id may lie in several folders (a chat that moved), and the newest file
// stands for it. The Claude agent also joins the transcripts with the desktop
// app's session records (claude/desktop.h).
//
// Order of the answer: for each folder of desktop chats (in byte order) its
// desktop chats, then its Claude Code chats newest first; then the other
// project folders in listing order, each with its chats newest first;
// duplicates of an id removed (the one with the newest transcript stays).
// Project folders whose working folder is a temporary folder, is gone, or
// can't be found from their five newest transcripts are left out.
//
// Nothing is kept between calls (the per-file caches of the heads, titles and
// desktop records make repeated calls cheap) and nothing fails: unreadable
// folders and files only leave chats out. Blocking; the blocking pool. Calls
// may run concurrently.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/summaries.h"
#include "model/model.h"

namespace tovix::claude {

// The Claude agent's chats: "$HOME/.claude/projects" with the desktop app's
// records, the archives of "archived.json" and the phone's list.
std::vector<model::ChatSummary> list_claude_chats();
// A custom agent's chats in its own projects folder: no desktop chats, every
// chat's agent set to `agent_id`.
std::vector<model::ChatSummary> list_folder_chats(std::string_view agent_id, const std::filesystem::path& projects);

// The listing itself. `desktop`: the desktop app's sessions folder, or none.
// `keep`: which working folders of project folders without desktop chats may
// be listed.
std::vector<model::ChatSummary> collect_claude_chats(const std::optional<std::filesystem::path>& desktop,
                                                   const std::filesystem::path& projects,
                                                   const ArchivedMap& archived, const PhoneChats& phone,
                                                   const std::function<bool(std::string_view)>& keep);

}  // namespace tovix::claude
