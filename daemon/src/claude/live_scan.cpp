/*
 * Builds one LiveScan from a single process listing and several config folders, in four steps. It
 * reads session files per folder (the first inline, the others on threads with a wait bound),
 * assigns claude processes that have no file to a folder through their CLAUDE_CONFIG_DIR, folds
 * each answered folder's processes into per-chat maps, and copies part of those maps into the
 * live-session cache. A process-wide pid cache, guarded by a mutex, keeps each pid's config answer
 * together with its start time and is pruned on every scan. live_snapshot stores the scan in the
 * ProcessSnapshot, so later calls reuse it while the folder list stays the same.
 */
#include "claude/live_scan.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "agents/helpers.h"
#include "claude/live_cache.h"
#include "claude/other_processes.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "platform/proc_info.h"
#include "runner/command.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kExtraFolderScanWait = 500ms;
constexpr auto kCanonicalWait = 300ms;
constexpr auto kLsofLimit = std::chrono::seconds(10);

// Which config folder a process without a session file belongs to.
struct ConfigAnswer {
  enum class Kind {
    default_folder,  // no CLAUDE_CONFIG_DIR (or an empty one)
    unknown,         // its environment or the folder couldn't be read: it counts for every folder
    path,            // `path`: the folder it names, resolved
  } kind = Kind::unknown;
  std::string path;
};

// Entries are keyed by pid but hold the start time too, so a reused pid with a different start
// time misses the cache.
struct ConfigDirCache {
  std::mutex lock;
  // pid -> (its start time as the system gives it, ms, or unknown; the answer).
  std::unordered_map<std::uint32_t, std::pair<std::optional<std::int64_t>, ConfigAnswer>> pids;
};
// Function-local static: one cache for the whole process, shared by every scan and thread, and
// guarded by `lock`.
ConfigDirCache& config_dir_cache() {
  static ConfigDirCache cache;
  return cache;
}

ConfigAnswer read_config_answer(std::uint32_t pid) {
  const EnvAnswer env = read_process_env_var(static_cast<std::int32_t>(pid), "CLAUDE_CONFIG_DIR");
  if (env.kind == EnvAnswer::Kind::unreadable) return {ConfigAnswer::Kind::unknown, {}};
  // An empty value is treated like an unset variable: the default folder.
  if (env.kind == EnvAnswer::Kind::absent || env.text.empty()) return {ConfigAnswer::Kind::default_folder, {}};
  // A folder behind a privacy prompt or a dead mount can hang here.
  auto resolved = answer_within<ConfigAnswer>(kCanonicalWait, [value = env.text]() -> ConfigAnswer {
    std::error_code error;
    const fs::path canonical = fs::canonical(value, error);
    // An existing folder gives its canonical path. A missing one gives the text as written minus
    // trailing slashes, so it can still match a configured folder by text. Any other error, such
    // as a denied permission, gives unknown.
    if (!error) return {ConfigAnswer::Kind::path, util::to_valid_utf8(canonical.native())};
    if (error == std::errc::no_such_file_or_directory) return {ConfigAnswer::Kind::path, trim_trailing_slashes(value)};
    return {ConfigAnswer::Kind::unknown, {}};
  });
  return resolved.value_or(ConfigAnswer{ConfigAnswer::Kind::unknown, {}});
}

// The cached answer while the process is the same one (same start time).
ConfigAnswer config_answer(std::uint32_t pid) {
  // The start time is read first so that an answer cached for an earlier process with the same pid
  // is not reused. Two unknown start times compare equal, so the cached answer is then kept.
  const auto start = platform::process_start_time_ms(static_cast<pid_t>(pid));
  auto& cache = config_dir_cache();
  {
    std::lock_guard guard(cache.lock);
    // The lock is released before the slow environment read. Two concurrent misses may both read,
    // and the later insert wins.
    if (auto it = cache.pids.find(pid); it != cache.pids.end() && it->second.first == start) {
      return it->second.second;
    }
  }
  ConfigAnswer answer = read_config_answer(pid);
  std::lock_guard guard(cache.lock);
  cache.pids.insert_or_assign(pid, std::pair{start, answer});
  return answer;
}

// Rank 2 gets the first name and any other rank the second; the only caller passes rank 1 or 2.
std::string holder_app_name(int rank) { return rank == 2 ? "Claude" : "VS Code"; }

// The working folder of a process through `lsof`: the folder (none when lsof
// names none), or the error that kept lsof from answering.
std::expected<std::optional<std::string>, std::string> process_folder(std::uint32_t pid) {
  platform::Command lsof("lsof");
  // -a ANDs the pid and the cwd descriptor selection; -Fn prints field output in which the name
  // line starts with 'n'.
  lsof.args({"-a", "-p", std::to_string(pid), "-d", "cwd", "-Fn"});
  auto out = runner::run_with_time_limit(std::move(lsof), kLsofLimit);
  if (!out) return std::unexpected(out.error().message);
  std::string_view text = out->stdout;
  // Lines are scanned with any '\r' stripped, and the first 'n' line's remainder is returned.
  // Other field lines, such as "p<pid>", are skipped. Output without an 'n' line means no folder,
  // not an error.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('n')) return runner::lossy_utf8(line.substr(1));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::optional<std::string>();
}

using SessionFiles = std::vector<std::pair<std::uint32_t, SessionFile>>;

// What live_snapshot keeps in the snapshot.
struct StoredLiveScan {
  // Compared as a whole in live_snapshot, in order, to detect a change in the configured folders.
  std::vector<std::string> folders;  // folder_key of each config folder scanned
  std::expected<std::shared_ptr<const LiveScan>, std::string> result;
};

}  // namespace

int holder_rank(const LiveProcess& process) {
  if (process.desktop || process.stream_json) return 2;
  return process.vscode ? 1 : 0;
}

std::expected<std::shared_ptr<const LiveScan>, std::string> scan_live_claude_sessions(
    agents::ProcessSnapshot& snapshot, const std::vector<fs::path>& folders) {
  const auto& listed = snapshot.rows();
  // If `ps` failed, return its error before anything is cached.
  if (!listed) return std::unexpected(listed.error());
  const auto& rows = *listed;
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const ProcessTable table = process_table(rows);
  // Shared with the threads that read extra folders, which may outlive the scan.
  const auto facts = std::make_shared<const ProcessFacts>(process_facts(rows));

  auto scan = std::make_shared<LiveScan>();
  std::vector<std::vector<LiveProcess>> lists(folders.size());
  // Every folder starts as answered; it is marked false only when its guarded read gives no
  // result.
  std::vector<bool> answered(folders.size(), true);
  std::unordered_set<std::uint32_t> claimed;

  // 1. Session files: the first folder here, the others on guarded threads.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const fs::path sessions = folders[i] / "sessions";
    // The lambda copies the path and the facts pointer, so a timed-out thread never touches this
    // frame.
    auto read = [sessions, facts] { return read_session_files(sessions, list_session_pids(sessions), *facts); };
    std::optional<SessionFiles> files;
    if (i == 0) {
      files = read();
    } else {
      files = read_folder_guarded<SessionFiles>(sessions.native(), kExtraFolderScanWait, read);
    }
    // A folder that gave no answer is left out of step 3 and gets no LiveFolder, only an entry in
    // `unanswered`.
    if (!files) {
      answered[i] = false;
      scan->unanswered.insert(folder_key(folders[i]));
      continue;
    }
    for (const auto& [pid, file] : *files) {
      const auto row = table.find(pid);
      // `claimed` makes the first folder whose file names a pid own it; the same pid found in a
      // later folder is ignored.
      if (row == table.end() || !claimed.insert(pid).second) continue;
      lists[i].push_back(parse_claude_command_line(table, own_pid, *row->second, &file));
    }
  }

  // 2. Claude processes without a session file.
  std::vector<LiveProcess> unassigned;
  std::unordered_set<std::uint32_t> seen;
  const char* home = std::getenv("HOME");
  const fs::path default_folder = fs::path(home != nullptr ? home : "") / ".claude";
  std::optional<std::string> default_canonical;  // resolved on first need
  for (const auto& row : rows) {
    // at() cannot throw here, because facts were built from these same rows. `seen` collects only
    // fileless claude pids, which are the ones the config cache needs.
    if (!facts->at(row.pid).claude_command || claimed.contains(row.pid)) continue;
    seen.insert(row.pid);
    LiveProcess process = parse_claude_command_line(table, own_pid, row, nullptr);
    // With a single folder, every process belongs to it, and no environment is read.
    if (folders.size() == 1) {
      lists[0].push_back(std::move(process));
      continue;
    }
    const ConfigAnswer answer = config_answer(row.pid);
    std::optional<std::size_t> chosen;
    if (answer.kind == ConfigAnswer::Kind::default_folder) {
      chosen = 0;
    } else if (answer.kind == ConfigAnswer::Kind::path) {
      const std::string wanted = trim_trailing_slashes(answer.path);
      for (std::size_t i = 0; i < folders.size() && !chosen; ++i) {
        // Folders are matched first by text. For the configured folder that shares a folder_key
        // with ~/.claude, its canonical form is also compared, resolved once per scan. Example:
        // HOME is a symlink, the configured folder is "/home/a/.claude" and the process's resolved
        // answer is "/data/a/.claude"; the text differs, but the canonical forms match.
        if (trim_trailing_slashes(folders[i].native()) == wanted) chosen = i;
        if (chosen || folder_key(folders[i]) != folder_key(default_folder)) continue;
        if (!default_canonical) {
          std::error_code error;
          const fs::path canonical = fs::canonical(default_folder, error);
          // A failed resolution is stored as "", which the next line never lets match.
          default_canonical = error ? std::string() : trim_trailing_slashes(canonical.native());
        }
        if (!default_canonical->empty() && *default_canonical == wanted) chosen = i;
      }
    }
    if (chosen) {
      lists[*chosen].push_back(std::move(process));
    } else {
      // Unknown answers and paths that match no folder end up in `unassigned`, which step 3 adds
      // to every answered folder.
      unassigned.push_back(std::move(process));
    }
  }
  {
    auto& cache = config_dir_cache();
    std::lock_guard guard(cache.lock);
    // Drops cache entries for pids not seen this scan as fileless claude processes: exited ones,
    // and ones that now have a session file.
    std::erase_if(cache.pids, [&](const auto& entry) { return !seen.contains(entry.first); });
  }

  // 3. Per folder: who holds each chat.
  std::unordered_map<std::uint32_t, std::expected<std::optional<std::string>, std::string>> folders_of;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!answered[i]) continue;
    std::vector<LiveProcess> processes = lists[i];
    processes.insert(processes.end(), unassigned.begin(), unassigned.end());
    LiveFolder live;
    std::map<std::string, int> ranks;
    for (const auto& p : processes) {
      // Processes descended from the daemon are left out entirely, even from start_folders.
      if (p.started_by_daemon) continue;
      if (p.chat_id) {
        const std::string& chat = *p.chat_id;
        if (p.started_at) {
          // `started` keeps the latest start among a chat's processes: the first one inserts, and
          // later, larger values replace it.
          auto [it, fresh] = live.started.try_emplace(chat, *p.started_at);
          if (!fresh && *p.started_at > it->second) it->second = *p.started_at;
        }
        const int rank = holder_rank(p);
        // The strictly highest rank decides messaging and holder_app; on a tie the first process
        // keeps them. Example: a terminal (0) with a socket, then a desktop process (2) without
        // one, leaves the chat with no messaging entry and the rank-2 holder name.
        if (auto it = ranks.find(chat); it == ranks.end() || it->second < rank) {
          ranks[chat] = rank;
          if (p.messaging) {
            live.messaging.insert_or_assign(chat, *p.messaging);
          } else {
            live.messaging.erase(chat);
          }
          if (rank > 0) {
            live.holder_app.insert_or_assign(chat, holder_app_name(rank));
          } else {
            live.holder_app.erase(chat);
          }
        }
        if (p.needs_user) live.waiting.insert(chat);
        // Starts true only if the first process is rank 0; any later process with rank > 0 makes
        // it false for good.
        if (auto [it, fresh] = live.terminal_only.try_emplace(chat, rank == 0); !fresh && rank > 0) it->second = false;
      } else if (p.desktop || p.stream_json) {
        // An app is starting a session whose chat isn't known yet: where?
        auto found = folders_of.find(p.pid);
        if (found == folders_of.end()) {
          found = folders_of.emplace(p.pid, process_folder(p.pid)).first;
          if (!found->second) {
            log::err("{}[claude] can't read the folder of claude {}: {}\n", log::log_timestamp(), p.pid,
                     log::log_safe(found->second.error(), log::kLogLongTextLimit));
          }
        }
        if (!found->second) {
          // One failure flags the folder but does not stop the scan; a process with no cwd adds
          // nothing.
          live.folder_read_failed = true;
        } else if (*found->second) {
          live.start_folders.insert(**found->second);
        }
      }
    }
    scan->folders.insert_or_assign(folder_key(folders[i]), std::move(live));
  }

  // 4. Into the live-session cache.
  std::map<std::string, LiveSessions> fresh;
  for (const auto& [key, live] : scan->folders) {
    // The cache receives only started, messaging, holder_app and waiting; terminal_only,
    // start_folders and folder_read_failed stay in the scan.
    fresh.emplace(key, LiveSessions{live.started, live.messaging, live.holder_app, live.waiting});
  }
  store_live_sessions(fresh, scan->unanswered);
  return std::shared_ptr<const LiveScan>(std::move(scan));
}

std::expected<LiveFolder, std::string> live_snapshot(agents::ProcessSnapshot& snapshot, const fs::path& folder) {
  const std::vector<fs::path> folders = agents::claude_config_dirs();
  std::vector<std::string> keys;
  for (const auto& f : folders) keys.push_back(folder_key(f));

  auto stored = snapshot.derived<StoredLiveScan>();
  // Rescan when the snapshot holds no scan or the folder keys differ, in content or order. A
  // failed scan is stored too, so later calls in the same snapshot reuse its error.
  if (!stored || stored->folders != keys) {
    auto made = std::make_shared<StoredLiveScan>(StoredLiveScan{keys, scan_live_claude_sessions(snapshot, folders)});
    snapshot.store_derived<StoredLiveScan>(made);
    stored = std::move(made);
  }
  if (!stored->result) return std::unexpected(stored->result.error());
  const LiveScan& scan = **stored->result;
  const std::string key = folder_key(folder);
  // A configured folder that timed out is an error, while a folder that was never scanned gives an
  // empty LiveFolder below.
  if (scan.unanswered.contains(key)) return std::unexpected(fmt::format("{} didn't answer in time", folder.string()));
  if (auto it = scan.folders.find(key); it != scan.folders.end()) return it->second;
  return LiveFolder{};
}

}  // namespace tovix::claude
