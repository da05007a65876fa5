#pragma once
// Small routines that the agent modules, the chat index and the turn engine
// share, each with its one exact rule. Free of shared state except
// claude_config_dirs and waiting_on_mac_chats, which read the custom-agent list
// (through the lister the registry installs) and the agents through their own guards. Those that touch the file system or
// other processes block.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::agents {

// One model a new chat may use, as the agents' model lists give them.
struct ModelChoice {
  i18n::Text name;
  std::string value;
  i18n::Text description;
};
// [{"value", "name", "description"}] in the input order; the texts in their
// JSON form, rendered later in the phone's language.
json::Value model_choices_json(const std::vector<ModelChoice>& choices);

// The canonical absolute form of an existing path (links, "." and ".."
// resolved) when it is valid UTF-8; else the text as given. Blocks on the
// file system.
std::string canonical_path_string(std::string_view path);

// Whether the folder lies in a temporary folder: /tmp, /private/tmp,
// /var/folders, /private/var/folders, or the process's temporary folder
// (TMPDIR, canonicalised). Tested on the text as given, at "/" boundaries. The
// chat lists leave such folders out.
bool is_in_temp_dir(std::string_view path);

// The later modification time of a SQLite file and of its "-wal" file in ms
// since 1970; none when neither exists or the time lies before 1970.
std::optional<std::int64_t> db_mtime_ms(const std::filesystem::path& path);

// The folders of $PATH in order (split at ":", invalid UTF-8 replaced; none
// when PATH is unset).
std::vector<std::filesystem::path> path_folders();
// `folder`/`name` when that is a regular file (links followed).
std::optional<std::filesystem::path> path_folder_file(const std::filesystem::path& folder, std::string_view name);
// The first folder holding a regular file `name`. Empty and relative folders
// are skipped: a search never runs a program relative to the working folder.
std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  const std::vector<std::filesystem::path>& folders);

// How the Cursor and Antigravity CLIs are found: the variable `env_name` when it
// is set (its value, whatever it holds, no search), else the first of the PATH
// folders, ~/.local/bin, /opt/homebrew/bin, /usr/local/bin that holds `name`;
// then made canonical when possible; none unless that is a regular file.
std::optional<std::filesystem::path> find_cli_program(const char* env_name, std::string_view name);

// $HOME/.claude, then each custom agent's data folder in list order.
std::vector<std::filesystem::path> claude_config_dirs();
// How claude_config_dirs learns the custom agents' data folders: the
// custom-agent registry installs its lister when the program loads it (until
// then, and in programs without it, there are none).
void set_custom_data_folders_lister(std::function<std::vector<std::filesystem::path>()> lister);

// "new", the first 8 characters of a resumed chat's id, or "fork {}" with the
// first 8 characters of the source chat's id; for log lines.
std::string mode_label(const StartMode& mode);

// Only blank, "#", "%" and "?" are encoded ("%20", "%23", "%25", "%3f"), for
// the "file:" URIs of SQLite stores.
std::string percent_encode_path(std::string_view path);

// A file system or monotonic time stamp, compared by seconds, then nanoseconds.
struct TimeStamp {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  auto operator<=>(const TimeStamp&) const = default;
};
// The greatest time stamp of the entries (`time_of` reads it); ties keep the
// earlier-found entry; none for no entries.
template <class Range, class TimeOf>
std::optional<TimeStamp> latest_time(const Range& entries, TimeOf time_of) {
  std::optional<TimeStamp> best;
  for (const auto& entry : entries) {
    const TimeStamp t = time_of(entry);
    if (!best || t > *best) best = t;
  }
  return best;
}
// The entry with the greatest time stamp (the same order); none for no entries.
template <class Range, class TimeOf>
auto newest_by_time(const Range& entries, TimeOf time_of) -> std::optional<std::decay_t<decltype(*std::begin(entries))>> {
  std::optional<std::decay_t<decltype(*std::begin(entries))>> best;
  std::optional<TimeStamp> best_time;
  for (const auto& entry : entries) {
    const TimeStamp t = time_of(entry);
    if (!best_time || t > *best_time) {
      best = entry;
      best_time = t;
    }
  }
  return best;
}

// One entry of Claude Code's live-session files.
struct LiveSessionEntry {
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> started_at;  // ms since the epoch (the file's "startedAt")
  std::string session_id;
  std::uint8_t kind = 0;  // 2: the entry has no process
};
// Adds the session id of each entry whose process still runs: a pid of 2 or
// more, whose start time (when both are known) lies within 60 s of the entry's
// (else the id now belongs to another process); when the start time can't be
// read, a process that exists (or isn't ours to signal) counts.
void collect_alive_session_ids(const std::vector<LiveSessionEntry>& entries, ChatIdSet& alive);

// Adds every id that no phone turn drives.
void collect_undriven_ids(const std::vector<std::string>& ids, ChatIdSet& out,
                          const std::function<bool(std::string_view)>& is_driven);

// The union of the agents' live_sessions, minus the chats with a live phone session.
ChatIdSet waiting_on_mac_chats(const std::vector<AgentHandle>& agents, const ChatIdSet& phone_sessions);

// The position of the next (or previous) entry at or after (before) `from`
// whose "type" is "user" or "assistant"; none at the end.
std::optional<std::size_t> next_chat_entry(std::span<const json::Value> entries, std::size_t from);
std::optional<std::size_t> prev_chat_entry(std::span<const json::Value> entries, std::size_t before);

// Each pair as "{} {}\n".
std::string join_pairs_lines(const std::vector<std::pair<std::string, std::string>>& pairs);

// A Codex file-change map (path → change object): each path with its change's
// "unified_diff", else its "diff", when that is a text; other paths skipped.
std::vector<std::pair<std::string, std::string>> codex_diff_pick(const json::Value& changes);

// The (path, diff) pairs of a Codex file change's "changes": an array of change
// objects with a text "path", or an object keyed by path (codex_diff_pick);
// each change's "unified_diff", else its "diff", when that is a text; changes
// without a path or a diff text are skipped.
std::vector<std::pair<std::string, std::string>> collect_edit_diffs(const json::Value& changes);

// A normal component of the path begins with ".".
bool has_hidden_component(const std::filesystem::path& path);
// The folder picker's order: lowercase names byte by byte, a prefix first.
bool folder_name_less(std::string_view a, std::string_view b);
// (flag, lowercase name): flags first, then names.
bool folder_key_less(std::uint8_t flag_a, std::string_view name_a, std::uint8_t flag_b, std::string_view name_b);

// The agent can't fork a running chat; "agent" is its name.
inline constexpr i18n::TextEntry T_FORK_TOO_OLD{
    "{agent} on your Mac is too old to fork a chat while it runs. Update it, or fork when the turn is done.",
    "你 Mac 上的 {agent} 版本太旧，无法在对话运行时复制。请更新它，或在这一轮结束后再复制。",
    "Mac の {agent} が古いため、実行中のチャットは複製できません。アップデートするか、ターンが終わってから複製してください。",
    "Mac의 {agent} 버전이 오래되어 실행 중인 채팅을 복제할 수 없습니다. 업데이트하거나 턴이 끝난 후 복제하세요."};

i18n::Text fork_too_old_text(const std::string& agent_name);

// The text "id" of each item that has one.
std::vector<std::string> content_id_list(const std::vector<json::Value>& items);

// Whether the text has the 8-4-4-4-12 form of a UUID (lower- or upper-case hex
// digits). Chat ids that go on a command line or into a link are checked with
// it, so a stored or phone-given id can never pass as an option or change the link.
bool is_session_id(std::string_view text);

// A 64-byte block as sixteen little-endian 32-bit words (the MD5 message schedule).
std::array<std::uint32_t, 16> md5_block_words(std::span<const std::uint8_t, 64> block);

// What older_messages answers from a whole read history: the messages before
// `message_id` with the rest of the history as read, none when the id isn't in
// it, or the read's error.
std::expected<std::optional<ChatHistory>, i18n::Text> history_before(std::expected<ChatHistory, i18n::Text> history,
                                                                     std::string_view message_id);

}  // namespace tovix::agents
