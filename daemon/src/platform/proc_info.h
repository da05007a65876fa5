#pragma once
// Questions about other processes on the machine. Each function stands for one
// facility of the Mac's system library; this build answers them from /proc.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// The parent and process group fields of a /proc/<pid>/stat line; none when the
// line can't be read.
struct StatLinks {
  pid_t ppid = 0;
  pid_t pgrp = 0;
};
std::optional<StatLinks> stat_links(std::string_view stat_line);

}  // namespace tovix::platform
