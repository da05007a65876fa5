/*
 * Keeps a process-wide registry of the daemon's own `agy` turns: their process groups, and a count
 * of turns per phone-driven conversation. It uses that registry to tell whether some other program
 * has a conversation open. conversation_in_use first looks for a foreign lock on the presence
 * file. It then scans `ps` for `agy` processes outside the caller's group and the tracked groups,
 * and matches them by a "--conversation" argument or by `lsof` listings of the conversation's
 * database files. open_conversations does only the lock test, and skips ids that phone turns are
 * driving.
 */
#include "antigravity/live.h"

#include <csignal>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/collections.h"
#include "agents/outside_files.h"
#include "agents/processes.h"
#include "antigravity/index.h"
#include "platform/file_locks.h"
#include "platform/process.h"
#include "util/number.h"
#include "util/text.h"

namespace tovix::antigravity {
namespace fs = std::filesystem;
namespace {

// One mutex guards both members. Each id stays in `phone_conversations` only while its count is
// above zero.
struct TurnRegistry {
  std::mutex mutex;
  std::unordered_set<std::uint32_t> process_groups;
  std::unordered_map<std::string, std::size_t> phone_conversations;  // never 0: an id leaves at 0
};

// A function-local static, built on first use and shared by every thread.
TurnRegistry& turn_registry() {
  static TurnRegistry registry;
  return registry;
}

// A process's pid is compared with the tracked group ids, so only a group's leader matches.
bool is_tracked_group(std::uint32_t pid) {
  auto& registry = turn_registry();
  std::lock_guard guard(registry.mutex);
  return registry.process_groups.contains(pid);
}

// A file that can't be opened counts as not locked. The lock table is passed in so that several
// checks can share it.
bool foreign_lock_on(const fs::path& path, platform::LockTable& table) {
  auto file = agents::open_outside_file(path, agents::Links::Follow);
  return file && platform::locked_by_other(file->fd.get(), table);
}

// A path as lsof prints it: its folder canonical.
fs::path normalized(const fs::path& path) {
  std::error_code error;
  auto folder = fs::canonical(path.parent_path(), error);
  return error ? path : folder / path.filename();
}

}  // namespace

// Each call that names a conversation adds one to its count. untrack_antigravity_pgid doesn't
// lower the count, so each such call needs its own release_phone_conversation.
void track_antigravity_pgid(std::uint32_t group, const std::optional<std::string>& conversation_id) {
  auto& registry = turn_registry();
  std::lock_guard guard(registry.mutex);
  registry.process_groups.insert(group);
  if (conversation_id) ++registry.phone_conversations[*conversation_id];
}

void untrack_antigravity_pgid(std::uint32_t group) {
  auto& registry = turn_registry();
  std::lock_guard guard(registry.mutex);
  registry.process_groups.erase(group);
}

// An id that isn't counted is ignored. At zero the entry is erased, which keeps the registry's
// rule that no count is 0.
void release_phone_conversation(std::string_view conversation_id) {
  auto& registry = turn_registry();
  std::lock_guard guard(registry.mutex);
  auto it = registry.phone_conversations.find(std::string(conversation_id));
  if (it == registry.phone_conversations.end()) return;
  if (--it->second == 0) registry.phone_conversations.erase(it);
}

bool is_phone_driven_conversation(std::string_view conversation_id) {
  auto& registry = turn_registry();
  std::lock_guard guard(registry.mutex);
  return registry.phone_conversations.contains(std::string(conversation_id));
}

// Runs under the registry lock. The groups stay registered after the signal.
void kill_antigravity_children() {
  auto& registry = turn_registry();
  std::lock_guard guard(registry.mutex);
  // signal_process_group refuses groups 0 and 1 (init's).
  for (const auto group : registry.process_groups) {
    (void)platform::signal_process_group(static_cast<pid_t>(group), SIGKILL);
  }
}

bool file_has_foreign_lock(const fs::path& path) {
  platform::LockTable table;
  return foreign_lock_on(path, table);
}

std::optional<AgyProcess> parse_agy_ps_line(std::string_view line) {
  // A line reads "PID PROGRAM ARGS...". The program's last path part must be exactly "agy", so "
  // 123 /usr/bin/agy --conversation abc" gives pid 123 and id "abc".
  line = util::trim(line);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto words = util::split_whitespace(line.substr(space + 1));
  if (words.empty()) return std::nullopt;
  const std::string_view program = words[0];
  const auto slash = program.rfind('/');
  if (program.substr(slash == std::string_view::npos ? 0 : slash + 1) != "agy") return std::nullopt;
  AgyProcess process;
  // The first "--conversation=ID" or "--conversation ID" wins. A bare "--conversation" at the end
  // of the line sets nothing.
  for (std::size_t i = 0; i < words.size(); ++i) {
    constexpr std::string_view kFlag = "--conversation";
    if (words[i].starts_with(kFlag) && words[i].size() > kFlag.size() && words[i][kFlag.size()] == '=') {
      process.conversation_id = std::string(words[i].substr(kFlag.size() + 1));
      break;
    }
    if (words[i] == kFlag && i + 1 < words.size()) {
      process.conversation_id = std::string(words[i + 1]);
      break;
    }
  }
  // The pid is parsed last; a first word that isn't a decimal number rejects the line.
  const auto pid = util::parse_decimal<std::uint32_t>(line.substr(0, space));
  if (!pid) return std::nullopt;
  process.pid = *pid;
  return process;
}

std::expected<bool, std::string> find_live_processes(std::string_view conversation_id, std::uint32_t group) {
  // An unusable id is never looked up, so the answer is false without running `ps`.
  if (!is_conversation_id(conversation_id)) return false;
  auto listing = agents::list_process_groups();
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<std::uint32_t> candidates;
  for (std::string_view rest = *listing; !rest.empty();) {
    const auto outside = agents::ps_line_outside_group(util::next_line(rest), group);
    // Lines that ps_line_outside_group rejects are skipped.
    if (!outside) continue;
    const auto process = parse_agy_ps_line(*outside);
    // Processes of the daemon's own tracked turns never count.
    if (!process || is_tracked_group(process->pid)) continue;
    if (process->conversation_id == conversation_id) return true;
    // An `agy` process with another conversation, or none named, may still have this
    // conversation's files open, so it is checked with `lsof`.
    candidates.push_back(process->pid);
  }
  if (candidates.empty()) return false;

  std::string pids;
  for (const auto pid : candidates) {
    if (!pids.empty()) pids += ',';
    pids += std::to_string(pid);
  }
  // One `lsof` run covers every candidate: -a joins the -p pid list with the other options, -n and
  // -P skip name lookups, -w drops warnings, and "-F pn" prints pid and name fields.
  auto open = agents::run_lsof_found({"-w", "-a", "-n", "-P", "-p", pids, "-F", "pn"});
  if (!open) return std::unexpected(std::move(open.error()));
  const fs::path db = conversation_db_path(conversation_id);
  // Any of the database, its -wal and -shm files or the presence lock counts, each normalized as
  // lsof prints it.
  const std::vector<fs::path> files{normalized(db), normalized(agents::path_with_suffix(db, "-wal")),
                                    normalized(agents::path_with_suffix(db, "-shm")),
                                    normalized(presence_lock_path(conversation_id))};
  for (const auto& name : agents::lsof_names(*open)) {
    const fs::path path(name.name);
    for (const auto& file : files) {
      if (path == file) return true;
    }
  }
  return false;
}

std::expected<bool, std::string> conversation_in_use(std::string_view conversation_id, std::uint32_t group) {
  if (!is_conversation_id(conversation_id)) return false;
  // The lock test comes first because it needs no process listing.
  if (file_has_foreign_lock(presence_lock_path(conversation_id))) return true;
  return find_live_processes(conversation_id, group);
}

agents::OpenChats open_conversations(const agents::ChatIdSet& ids) {
  agents::OpenChats open;
  platform::LockTable table;
  // One lock table serves every id. Phone-driven conversations are left out, so the daemon's own
  // turns never show as open in a terminal.
  for (const auto& id : ids) {
    if (!is_conversation_id(id) || is_phone_driven_conversation(id)) continue;
    if (foreign_lock_on(presence_lock_path(id), table)) open.emplace(id, agents::holder::kTerminal);
  }
  return open;
}

}  // namespace tovix::antigravity
