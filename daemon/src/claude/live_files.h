#pragma once
// Claude Code's live session files and what one running `claude` process tells.
//
// While Claude Code runs interactively, each process keeps "<config>/sessions/
// <pid>.json" about itself: the chat it holds, when it started, which program
// launched it, whether it waits for the user, and the local socket through
// which it takes messages. The daemon only reads these files. Here: the file's
// record, the decisions made on one file or one process (does it wait for the
// user, does the file really belong to the running process of that pid, is a
// command line Claude's), and how one process becomes one LiveProcess. The scan
// over all processes is claude/live_scan.h.
//
// Nothing here reports an error: an unreadable folder gives no pids, an
// unreadable, invalid, foreign or stale file gives none. The file readers block
// (callers run them on threads with deadlines where a folder may hang); the
// rest is pure. No state; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/processes.h"

namespace tovix::json {
template <class T>
class Record;
}  // namespace tovix::json

namespace tovix::claude {

// The most of a session file that is read.
inline constexpr std::size_t kMaxSessionFileBytes = 1 << 20;

struct SessionFile {
  std::uint32_t pid = 0;                   // the process that owns the file
  std::string session_id;                  // the chat it holds
  std::optional<std::int64_t> started_at;  // ms since the epoch
  // "claude-desktop…" for the desktop app, "claude-vscode" for the VS Code
  // extension; other values aren't told apart.
  std::optional<std::string> entrypoint;
  std::optional<std::string> messaging_socket_path;
  std::optional<std::string> status;       // "waiting" when it waits for the user
  std::optional<std::string> waiting_for;  // why it waits

  // The file's bytes: "pid" (below 2^32) and "sessionId" required, a repeated
  // key refused, only white space after the object. The error is the reader's
  // text ("missing field `pid`", ...).
  static std::expected<SessionFile, std::string> from_slice(std::string_view bytes);
  static const json::Record<SessionFile>& json_record();
  bool operator==(const SessionFile&) const = default;
};

// "status" is exactly "waiting", and "waitingFor" is absent or one of "input
// needed", "goal proposal", "worker request", "sandbox request", "permission
// prompt".
bool session_needs_user(const SessionFile& file);

// What one listing tells of a process: its age in whole seconds (none when
// `ps` gave none) and whether its command line is_claude_command.
struct ProcessFact {
  std::optional<std::uint64_t> elapsed;
  bool claude_command = false;
};
using ProcessFacts = std::unordered_map<std::uint32_t, ProcessFact>;
ProcessFacts process_facts(const std::vector<agents::ProcessRow>& rows);

// The pids of the files "<pid>.json" in the folder (a decimal below 2^32, an
// optional leading "+"), in listing order; empty when the folder can't be read.
std::vector<std::uint32_t> list_session_pids(const std::filesystem::path& folder);
// The file of `pid` when that process runs (in `facts`; otherwise the file is
// not even read), the file parses, names the same pid, and belongs to this
// process: its "startedAt" lies within 60 s of the process's start (now −
// age), or, when either is unknown, the process's command line is Claude's.
std::optional<std::pair<std::uint32_t, SessionFile>> read_claude_session_file(const std::filesystem::path& folder,
                                                                              std::uint32_t pid,
                                                                              const ProcessFacts& facts);
// The accepted files of the pids, in the pids' order.
std::vector<std::pair<std::uint32_t, SessionFile>> read_session_files(const std::filesystem::path& folder,
                                                                      const std::vector<std::uint32_t>& pids,
                                                                      const ProcessFacts& facts);

// The program part (before the first " -") is "claude" or ends in "/claude"
// (longer than 6 characters). Case-sensitive.
bool is_claude_command(std::string_view command);
// The value of `flag` in a command line split at white space: "flag=value" or
// "flag value"; the first such word decides; none when absent or last.
std::optional<std::string> flag_value(std::string_view command, std::string_view flag);

// Where a live session takes messages.
struct Messaging {
  std::string socket_path;
  std::optional<std::string> permission_mode;  // "--permission-mode" of its command line
  bool skip_permissions = false;               // it runs with permission checks skipped
  bool operator==(const Messaging&) const = default;
};

// One running process seen as a live Claude session.
struct LiveProcess {
  // The file's "startedAt", else now − age when the listing gave an age.
  std::optional<std::int64_t> started_at;
  // The file's "sessionId", else "--resume", else "--session-id".
  std::optional<std::string> chat_id;
  std::optional<Messaging> messaging;
  std::uint32_t pid = 0;
  bool started_by_daemon = false;  // the daemon is among its ancestors
  bool desktop = false;            // entry point "claude-desktop…"
  bool stream_json = false;        // no entry point, and driven over stream-json
  bool vscode = false;             // entry point exactly "claude-vscode"
  bool needs_user = false;         // its file says it waits for the user
  bool operator==(const LiveProcess&) const = default;
};

// The listing by pid, for parent walks.
using ProcessTable = std::unordered_map<std::uint32_t, const agents::ProcessRow*>;
ProcessTable process_table(const std::vector<agents::ProcessRow>& rows);

// The process `row` (with its session file, when it has one) as a
// LiveProcess. `own_pid` is the daemon's. A socket path from the file is taken
// only when it is a socket owned by this user (a session file is anyone's to
// write, and messages go into that socket).
LiveProcess parse_claude_command_line(const ProcessTable& table, std::uint32_t own_pid,
                                      const agents::ProcessRow& row, const SessionFile* file);

// The bytes as text (invalid UTF-8 replaced) without trailing "/": the form in
// which config folder paths are compared.
std::string trim_trailing_slashes(std::string_view bytes);

}  // namespace tovix::claude
