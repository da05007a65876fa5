#pragma once
// Whether a Cursor chat is in use on the Mac: a `cursor-agent` process (its
// command line names ".../cursor-agent/versions/{V}/index.js") that names the
// chat ("--resume" or "--new-session-id" with its id), or that holds the
// chat's store files open. Read from the process table (the system's table
// as agents/processes.h reads it, or `ps` where process groups are needed) and
// `lsof` (each run with a 10-second limit; `lsof` is only ever given candidate
// pids or files).
//
// The `cursor-agent` children that phone turns start are tracked here, so
// they never count as someone else using a chat. That set is the only state:
// one mutex, held for one insert, removal or lookup, never while a program
// runs. Everything else blocks and reads the process table afresh; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"

namespace tovix::agents {
class ProcessSnapshot;
}  // namespace tovix::agents

namespace tovix::cursor {

void track_cursor_turn_pid(std::uint32_t pid);
void untrack_cursor_turn_pid(std::uint32_t pid);
bool is_cursor_turn_pid(std::uint32_t pid);

// A Cursor CLI chat process from a process line ("{pid} {command line}").
struct CursorProcess {
  std::uint32_t pid = 0;
  std::optional<std::string> chat_id;  // 36 characters: hex digits and "-"
  bool operator==(const CursorProcess&) const = default;
};
// None for any other process, for the CLI's "worker-server", and for a pid
// that isn't a number.
std::optional<CursorProcess> cursor_process_line(std::string_view line);

// The Cursor workers ("worker-server") whose working folder is `folder`
// (canonical, as `lsof` prints it); empty when anything fails.
std::vector<std::uint32_t> cursor_pids_in_folder(const std::filesystem::path& folder);

// Whether a process other than this daemon and its phone turns' children has
// the store, its "-wal" or its "-shm" open. Errors: the runner's ("no answer
// in 10 s"), lsof's own error output, "lsof ended with {}".
std::expected<bool, std::string> who_holds(const std::filesystem::path& store);

// Whether a Cursor CLI process outside process group `group` (and not a phone
// turn's child) names the chat or holds its store files open. Errors: the
// runner's, "ps ended with {}", lsof's error output.
std::expected<bool, std::string> cursor_chat_open_elsewhere(const std::filesystem::path& store,
                                                            std::string_view chat_id, std::uint32_t group);

// Which of the chats are open in a Cursor CLI process, each with the holder
// byte 1; none when the process listing failed or `lsof` couldn't run.
std::optional<agents::OpenChats> cursor_open_chats(const agents::ChatIdSet& ids, agents::ProcessSnapshot& processes);

}  // namespace tovix::cursor
