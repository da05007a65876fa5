/*
 * Keeps the set of forked thread ids in a JSON file in the home folder. Every entry point loads
 * the whole file under one process-wide mutex, and add_codex_fork rewrites it in full under that
 * same mutex.
 */
#include "codex/forks.h"

#include <fmt/format.h>

#include <mutex>

#include "json/reader.h"
#include "json/value.h"
#include "state/home.h"

namespace tovix::codex {
namespace fs = std::filesystem;
namespace {

// A function-local static, so the mutex is shared by every caller in the process.
std::mutex& forks_lock() {
  static std::mutex lock;
  return lock;
}

// A JSON array of strings, each once.
json::Result<ForkSet> parse_fork_set(std::string_view text) {
  json::Reader reader(text);
  ForkSet ids;
  // Any element that is not a string fails the whole parse.
  if (auto open = reader.begin_array("a sequence"); !open) return std::unexpected(open.error());
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto id = reader.read_string();
    if (!id) return std::unexpected(id.error());
    // Inserting into the set collapses repeated ids.
    ids.insert(std::move(*id));
  }
  if (auto close = reader.end_array(); !close) return std::unexpected(close.error());
  // Text after the closing bracket is an error.
  if (auto end = reader.end(); !end) return std::unexpected(end.error());
  return ids;
}

}  // namespace

std::expected<ForkSet, std::string> load_codex_forks(const fs::path& folder) {
  const fs::path path = folder / kCodexForksFile;
  auto bytes = state::read_state_file(path);
  if (!bytes) {
    // The system's failures already read "can't read {path}: {text}".
    if (bytes.error().code.category() == std::system_category()) return std::unexpected(bytes.error().message);
    return std::unexpected(fmt::format("can't read {}: {}", path.string(), bytes.error().message));
  }
  // No bytes at all means the file does not exist, which reads as an empty set.
  if (!*bytes) return ForkSet{};
  auto ids = parse_fork_set(**bytes);
  if (!ids) return std::unexpected(fmt::format("can't read {}: {}", path.string(), ids.error().display()));
  return std::move(*ids);
}

std::expected<ForkSet, std::string> read_codex_forks() {
  std::lock_guard guard(forks_lock());
  return load_codex_forks(state::home_dir());
}

ForkSet codex_fork_ids() {
  std::lock_guard guard(forks_lock());
  auto ids = load_codex_forks(state::home_dir());
  // Read errors are dropped here; read_codex_forks reports them instead.
  return ids ? std::move(*ids) : ForkSet{};
}

std::expected<void, std::string> add_codex_fork(std::string_view thread_id) {
  std::lock_guard guard(forks_lock());
  auto ids = load_codex_forks(state::home_dir());
  if (!ids) return std::unexpected(std::move(ids.error()));
  // An id already present returns success without writing.
  if (!ids->emplace(thread_id).second) return {};
  // The file's order follows the unordered set's iteration, so it may differ between writes.
  std::string text = "[";
  bool first = true;
  for (const auto& id : *ids) {
    if (!first) text += ',';
    first = false;
    json::append_string(text, id);
  }
  text += ']';
  if (auto written = state::write_home_file(kCodexForksFile, text); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace tovix::codex
