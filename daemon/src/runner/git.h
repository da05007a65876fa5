#pragma once
// The one way the daemon asks `git` a question: `git -C <folder> -c
// core.quotePath=false <args...>` with optional locks and terminal prompts off, run
// through run_with_time_limit. Every question answers none rather than an error
// when git can't start, runs past its limit or fails; callers treat none as "git
// doesn't know". Blocking: call from a plain thread or the blocking pool.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::runner {

// Git's standard output (invalid UTF-8 replaced by U+FFFD) when it exited with code
// 0 within `limit_secs` whole seconds; none otherwise. Standard error is dropped.
std::optional<std::string> git_command(const std::filesystem::path& folder,
                                       std::initializer_list<std::string_view> args,
                                       unsigned limit_secs);

// The absolute path of the repository's hooks folder for `folder` ("rev-parse
// --path-format=absolute --git-path hooks", 2 s), trailing line breaks removed;
// none when git gives nothing.
std::optional<std::string> git_hooks_path(const std::filesystem::path& folder);

}  // namespace tovix::runner
