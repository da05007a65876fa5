#pragma once
// The phone's Codex forks: the ids of the Codex threads that the daemon forked
// for the phone, kept in "codex-forks.json" in the home folder as one compact
// JSON array of strings (order meaningless, duplicates collapse). The chat list
// shows these threads as the phone's own; the list only grows.
//
// Nothing is cached: every call reads the file again. The three entry points
// (read_codex_forks, codex_fork_ids, add_codex_fork) each hold one process-wide
// lock for their whole run, so a read never sees half an add and two adds never
// lose each other's id. They block on the file; call them where blocking is
// allowed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tovix::codex {

using ForkSet = std::unordered_set<std::string>;

inline constexpr std::string_view kCodexForksFile = "codex-forks.json";

// The set in `folder`/codex-forks.json: empty when the file doesn't exist;
// "can't read {path}: {reason}" when it can't be read or isn't a JSON array of
// strings. Takes no lock.
std::expected<ForkSet, std::string> load_codex_forks(const std::filesystem::path& folder);

// Under the lock: load_codex_forks of the home folder.
std::expected<ForkSet, std::string> read_codex_forks();
// Under the lock: the home folder's set; empty when it can't be read.
ForkSet codex_fork_ids();
// Under the lock: adds the id and rewrites the file atomically and privately;
// an id already there leaves the file untouched. A file that can't be read is
// never overwritten: its error comes back instead.
std::expected<void, std::string> add_codex_fork(std::string_view thread_id);

}  // namespace tovix::codex
