#pragma once
// The list of Claude Code chats that phones started: "claude-phone-chats.json"
// in the program's home folder. Claude Code writes a transcript for every chat
// whoever started it; this list is how the chat index tells the phone's chats
// (source "phone") from the terminal's.
//
// File: one compact object {"since", "ids", "desktop_forks"} in that order, no
// white space; "desktop_forks" is left out when empty. "since" (ms since the
// epoch) is when the list began to be kept: an older transcript started
// through the SDK entry point counts as the phone's too. The list is read from
// the file at every use and written back whole (privately, atomically).
//
// Lock: one process-wide mutex around every load, change and save, so that a
// remember and the start-up prune never interleave. Every operation blocks
// while it holds it (one small file; the prune's slow folders are bounded);
// async callers keep to these short calls.
//
// A file that can't be parsed is moved aside to "claude-phone-chats.json.bad"
// and a new list is started, with a log line; it never leaves every later
// phone chat unrecorded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tovix::claude {

inline constexpr std::string_view kPhoneChatsFile = "claude-phone-chats.json";

struct PhoneChats {
  std::uint64_t since = 0;  // ms since the epoch; see above
  std::unordered_set<std::string> ids;            // chats that a phone started or forked
  std::unordered_set<std::string> desktop_forks;  // those forked from a desktop-app chat
  bool operator==(const PhoneChats&) const = default;
};

// The file's text (keys in file order, compact).
std::string phone_chats_text(const PhoneChats& list);
// The file's content read strictly: "since" and "ids" required, a repeated key,
// a wrong type or anything but white space after the object refused (the
// reader's error text).
std::optional<PhoneChats> parse_phone_chats(std::string_view text, std::string* error = nullptr);

// The list in `home`, read under the caller's hold of the lock. A missing file
// is created: "since" = `now` when "devices.json" exists there (phones were
// paired before the list was kept), else 0. A malformed file is moved aside
// and replaced the same way. None when the file can't be read (logged
// "[claude] can't read {path}: {error}").
std::optional<PhoneChats> load_phone_chats(const std::filesystem::path& home, std::int64_t now);
// Writes the list; a failure is logged ("[claude] couldn't save the phone's
// chats: {error}"), not returned.
void save_phone_chats(const std::filesystem::path& home, const PhoneChats& list);

// A copy of the current list (from state::home_dir()). When no list can be
// loaded: empty sets, and "since" as a list created at the daemon's start
// would have it (its start time when "devices.json" exists, else 0).
PhoneChats phone_chats_snapshot();
// The chat was forked from a desktop-app chat (or from such a fork).
bool is_desktop_fork(std::string_view chat_id);
// Records a chat that a phone starts (`desktop_fork`: forked from a
// desktop-app chat or such a fork); saves only when something was added.
void remember_phone_chat(std::string_view chat_id, bool desktop_fork);
// At start: drops the ids whose transcript is in none of the Claude config
// folders' "projects" folders, and saves when some went. A missing projects
// folder holds no chats; nothing is pruned when any folder that is there
// can't be listed (or, past the first, gives no answer within 5 s). Reports
// its own problems.
void prune_phone_chats();

// The chat ids of the "<projects>/<project>/<id>.jsonl" transcripts: the empty
// set when the projects folder doesn't exist, none when it exists but can't be
// listed (unreadable project folders are skipped).
std::optional<std::unordered_set<std::string>> collect_transcript_ids(const std::filesystem::path& projects);

}  // namespace tovix::claude
