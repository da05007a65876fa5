#pragma once
// Which Antigravity conversations are open in the CLI on the Mac, and the
// daemon's own `agy` children.
//
// A conversation counts as open when another process locks its presence file
// (presence_lock_path), when an `agy` process carries it on its command line
// ("--conversation"), or when an `agy` process holds its database files open.
// The daemon's own `agy` children (each the leader of its own process group)
// are kept in a process-wide registry so that they never count as the user's
// and can be killed at once when Antigravity turns must stop.
//
// The registry's mutex is held for one operation at a time, never while `ps`
// or `lsof` runs (each through the runner, 10 s). Everything else blocks: call
// it on the blocking pool. Any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"

namespace tovix::antigravity {

// ---- The registry of the daemon's own `agy` children ----

// Adds the child's process group; with a conversation id, counts one more phone
// turn driving it.
void track_antigravity_pgid(std::uint32_t group, const std::optional<std::string>& conversation_id);
// Removes the group (nothing when it isn't there).
void untrack_antigravity_pgid(std::uint32_t group);
// One phone turn on the conversation fewer; it stops being phone-driven at 0.
void release_phone_conversation(std::string_view conversation_id);
bool is_phone_driven_conversation(std::string_view conversation_id);
// SIGKILL to every tracked group (never group 0 or 1); the groups stay tracked
// until their callers untrack them.
void kill_antigravity_children();

// ---- Tests of the Mac's processes and files ----

// Whether another process holds a lock on the file that would keep a write lock
// over the whole file from being placed (F_GETLK; on Linux also the flock()
// locks the system's lock table lists). Every failure (no file, not a regular
// file, a failed query) reads as no.
bool file_has_foreign_lock(const std::filesystem::path& path);

// An `agy` process as one process line ("{pid} {command}") shows it.
struct AgyProcess {
  std::uint32_t pid = 0;
  std::optional<std::string> conversation_id;  // from "--conversation=ID" or "--conversation ID"
  bool operator==(const AgyProcess&) const = default;
};
// None unless the command's first word's file name is exactly "agy" and the pid
// reads as an unsigned 32-bit decimal.
std::optional<AgyProcess> parse_agy_ps_line(std::string_view line);

// Whether an `agy` process outside `group`, and not one of the tracked
// children, has the conversation open: on its command line, or (through `lsof`
// of the candidate pids) with its database, "-wal", "-shm" or presence file
// open. Errors: the runner's, "ps ended with {}", or lsof's error output. An
// id that isn't a conversation id (is_conversation_id) is never in use.
std::expected<bool, std::string> find_live_processes(std::string_view conversation_id, std::uint32_t group);
// The presence lock first, then find_live_processes. Group 0 leaves no group out.
std::expected<bool, std::string> conversation_in_use(std::string_view conversation_id, std::uint32_t group);

// The asked conversations whose presence file another process locks, each with
// the holder byte 1 (a terminal); phone-driven ones and unusable ids are never
// in it. One open and one lock query per conversation; no program is run.
agents::OpenChats open_conversations(const agents::ChatIdSet& ids);

}  // namespace tovix::antigravity
