#pragma once
// Which Claude chats run in `claude` processes on this computer right now, for
// every Claude config folder at once: who holds each (a terminal, the VS Code
// extension, the Claude desktop app), which wait for the user, since when they
// run, through which socket they take messages, and in which working folders
// an app is starting sessions whose chat isn't known yet.
//
// Sources: the session files of running processes ("<config>/sessions",
// claude/live_files.h), one process listing (`ps`, shared through the
// ProcessSnapshot), and, with several config folders, each process's
// CLAUDE_CONFIG_DIR. Processes that the daemon itself started (phone turns)
// never count.
//
// A scan writes its findings into the live-session cache (claude/live_cache.h)
// and into a process-wide pid -> config folder cache (`config_dir_cache`),
// which spares reading a process's environment on every scan. live_snapshot
// keeps the scan in the snapshot, so that every question of one operation
// shares one scan. Both block (files, `lsof`, worker threads whose waits are
// bounded: 500 ms per extra config folder, 300 ms per CLAUDE_CONFIG_DIR to
// resolve, 10 s per `lsof`); run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/processes.h"
#include "claude/live_files.h"

namespace tovix::claude {

// What a scan knows about one config folder.
struct LiveFolder {
  // chat id -> true when no live process of the chat is held by an app.
  std::map<std::string, bool> terminal_only;
  // Working folders of sessions that an app holds and whose chat isn't known yet.
  std::set<std::string> start_folders;
  std::map<std::string, std::int64_t> started;    // chat id -> latest process start, ms
  std::map<std::string, std::string> holder_app;  // chat id -> "VS Code" or "Claude"
  std::map<std::string, Messaging> messaging;     // chat id -> of its highest-ranked process
  std::set<std::string> waiting;                  // chats whose file says they wait for the user
  // `lsof` couldn't be run for some process: start_folders may lack folders.
  bool folder_read_failed = false;
  bool operator==(const LiveFolder&) const = default;
};

struct LiveScan {
  std::map<std::string, LiveFolder> folders;  // by folder_key, every folder that answered
  std::set<std::string> unanswered;           // folder_key of the folders that didn't
};

// How strongly a process holds its chat: 2 an app driving Claude Code (the
// desktop app, or a stream-json driver), 1 the VS Code extension, 0 a terminal.
int holder_rank(const LiveProcess& process);

// One scan of the given config folders (the first is the default one: a
// `claude` without CLAUDE_CONFIG_DIR belongs to it). The error is the
// snapshot's own when `ps` failed; then nothing is cached.
std::expected<std::shared_ptr<const LiveScan>, std::string> scan_live_claude_sessions(
    agents::ProcessSnapshot& snapshot, const std::vector<std::filesystem::path>& folders);

// The folder's part of the snapshot's scan over claude_config_dirs(), scanning
// once per snapshot (and again only when the config folders changed). Errors:
// the snapshot's, or "{folder} didn't answer in time". A folder that isn't
// configured gives an empty LiveFolder.
std::expected<LiveFolder, std::string> live_snapshot(agents::ProcessSnapshot& snapshot,
                                                     const std::filesystem::path& folder);

}  // namespace tovix::claude
