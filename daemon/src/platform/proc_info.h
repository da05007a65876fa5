#pragma once
// Questions about other processes on the machine. Each function stands for one
// facility of the Mac's system library; this build answers them from /proc.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace tovix::platform {

// When the process started, in ms since the Unix epoch (the system's BSD process
// information); none when the process can't be read (gone, or not ours to see).
std::optional<std::int64_t> process_start_time_ms(pid_t pid);

// Whether a process with this id exists: a signal-0 probe that counts "not
// permitted" as existing.
bool process_exists(pid_t pid);

// The start time field of a /proc/<pid>/stat line in clock ticks since boot;
// none when the line can't be read. The command name in parentheses may hold
// blanks and parentheses of its own.
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat_line);

// Whether a process other than `leader` is still in the process group `pgid`.
// Unlike a signal-0 probe, a leader that has exited but not been reaped (which
// still holds the group id) does not count. Blocking.
bool process_group_has_others(pid_t pgid, pid_t leader);

// One process of the table, as `ps -axww -o pid=,ppid=,etime=,command=` shows it:
// the command is the arguments joined by blanks ("[name]" for a process
// without any, a kernel thread), the age in whole seconds.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::uint64_t elapsed_seconds = 0;
  std::string command;  // the process's bytes, not checked for UTF-8
};
// Every process the system shows now, read in this process (the system's
// process table, without running `ps` for it); a process that ends while it
// is read is left out. Fails only when the table itself can't be listed.
std::expected<std::vector<ProcessEntry>, IoError> process_table();

// The parent and process group fields of a /proc/<pid>/stat line; none when the
// line can't be read.
struct StatLinks {
  pid_t ppid = 0;
  pid_t pgrp = 0;
};
std::optional<StatLinks> stat_links(std::string_view stat_line);

}  // namespace tovix::platform
