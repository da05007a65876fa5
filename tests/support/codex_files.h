#pragma once
// What Codex keeps in its home folder, for tests and benchmarks that write a
// Codex home of their own: the tables of its state database that the daemon
// reads, and compressed rollouts (also one that inflates without end).
// Header-only; needs SQLite and zstd, which the daemon library links.
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/sqlite_db.h"

namespace tovix::test {

// The columns of Codex's threads table that the daemon reads (the real table
// has many more), and its project tables.
inline constexpr const char* kCodexThreadsTable =
    "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, thread_source TEXT, source TEXT,"
    " name TEXT, title TEXT, first_user_message TEXT, preview TEXT, archived INTEGER, originator TEXT,"
    " project_id TEXT, model TEXT, reasoning_effort TEXT, created_at_ms INTEGER, created_at INTEGER,"
    " updated_at_ms INTEGER, updated_at INTEGER, git_branch TEXT, approval_mode TEXT, sandbox_policy TEXT);";
inline constexpr const char* kCodexProjectTables =
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, position INTEGER);"
    "CREATE TABLE project_roots (project_id TEXT, position INTEGER, path TEXT);";

// The text compressed with zstd (level 1).
inline std::string zstd_compress(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A zstd frame of `bytes` copies of `byte` in run blocks of 128 KiB, 4 bytes
// each: 256 GiB from 8 MiB, as a hostile file may hold.
inline std::string zstd_run_frame(std::uint64_t bytes, char byte) {
  constexpr std::uint32_t kBlock = 128 * 1024;
  // Magic number, a descriptor without content size, a 128 KiB window.
  std::string frame("\x28\xb5\x2f\xfd\x00\x38", 6);
  frame.reserve(frame.size() + (bytes / kBlock + 1) * 4);
  while (bytes > 0) {
    const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, kBlock));
    bytes -= size;
    const std::uint32_t header = size << 3 | 1u << 1 | (bytes == 0 ? 1u : 0u);  // a run block; the last one flagged
    frame += static_cast<char>(header & 0xff);
    frame += static_cast<char>(header >> 8 & 0xff);
    frame += static_cast<char>(header >> 16 & 0xff);
    frame += byte;
  }
  return frame;
}

}  // namespace tovix::test
