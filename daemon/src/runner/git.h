#pragma once
// The one way the daemon asks `git` a question:
//   git -C <folder> -c core.quotePath=false -c core.fsmonitor=false <args...>
// with optional locks and terminal prompts off (GIT_OPTIONAL_LOCKS=0,
// GIT_TERMINAL_PROMPT=0), run through run_with_time_limit. The folders are the
// agents' working folders, so their repository configuration is outside input:
// the fsmonitor setting (a program git would start) is forced off here, and
// diff callers add --no-textconv and --no-ext-diff for the same reason.
//
// Every question answers none rather than an error when git can't start, runs
// past its limit or fails; callers treat none as "git doesn't know". Blocking:
// call from a plain thread or the blocking pool. Any thread.
#include <chrono>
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

// The text without its trailing line breaks ("\n", and "\r" before one).
std::string_view trim_trailing_newlines(std::string_view text);

// Calls `each` with every line of git's output: split at "\n", a "\r" just before
// it dropped, a last line without "\n" counted, nothing after a final "\n".
template <class F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    each(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The absolute path of the repository's hooks folder for `folder` ("rev-parse
// --path-format=absolute --git-path hooks", 2 s), trailing line breaks removed;
// none when git gives nothing.
std::optional<std::string> git_hooks_path(const std::filesystem::path& folder);

// The repository's common git folder ("rev-parse --path-format=absolute
// --git-common-dir", 2 s), made canonical (links resolved; the trimmed text itself
// when that fails); none when git gives nothing. A linked worktree and its main
// working tree answer the same folder.
std::optional<std::string> git_common_dir(const std::filesystem::path& folder);

// The working tree's top folder ("rev-parse --show-toplevel", 2 s), as git prints
// it (not canonicalised); none outside a work tree.
//
// Cached per folder text for 10 s (a cached none included), so a burst of lookups
// for the same folder runs git once. The cache's lock is held only to look up and
// to store, never while git runs: two callers that miss at once both run git and
// the later store wins. Entries 10 s old go at the next store.
std::optional<std::string> git_toplevel(const std::filesystem::path& folder);
// The same against an explicit clock reading, for tests of the cache's age.
std::optional<std::string> git_toplevel(const std::filesystem::path& folder,
                                        std::chrono::steady_clock::time_point now);

}  // namespace tovix::runner
