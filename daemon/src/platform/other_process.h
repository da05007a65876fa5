#pragma once
// What the daemon may learn about a process it did not start: the program file
// it runs and the environment it was started with. Each stands for one facility
// of the Mac's system library (the process path query, the process-arguments
// query); this build reads them from /proc. Both block briefly (one file read);
// any thread.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tovix::platform {

// The program file of the process (links resolved by the system); none when
// the process is gone, not ours to inspect, or has no program file (a kernel
// thread).
std::optional<std::filesystem::path> process_executable_path(pid_t pid);

// This program's own file, links resolved (what hook commands run to reach the
// daemon); the system's error text when it can't be found.
std::expected<std::filesystem::path, std::string> own_executable_path();

// The process's environment as the system keeps it: "NAME=value" strings, each
// ended by a NUL byte. None when it can't be read (bad pid, gone, another
// user's). An empty text when the process has no environment left to read (it
// is exiting, or a kernel thread).
std::optional<std::string> process_environment(pid_t pid);

}  // namespace tovix::platform
