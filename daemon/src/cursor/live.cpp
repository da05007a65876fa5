/*
 * Tells whether Cursor CLI processes are using a chat. Lines from the process table are first
 * filtered for commands that contain the versions mark, and only then is `lsof` asked which of
 * those candidates hold store files open or sit in a given folder. The one shared state is the set
 * of pids that phone turns started. track_ and untrack_ keep it under its mutex, and others(),
 * who_holds and the listings drop those pids, so a phone turn never counts as another user.
 * cursor_process_line parses one "{pid} {command}" line; the checks feed it either `ps` lines or
 * snapshot rows rebuilt into that shape.
 */
#include "cursor/live.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/core.h>

#include "agents/collections.h"
#include "agents/processes.h"
#include "runner/command.h"
#include "util/text.h"

namespace tovix::cursor {
namespace fs = std::filesystem;
namespace {

// Searched for in the raw command text before any word splitting, so most processes are rejected
// cheaply.
constexpr std::string_view kVersionsMark = "/cursor-agent/versions/";

struct TurnPids {
  std::mutex lock;
  std::unordered_set<std::uint32_t> pids;
};
// A function-local static: built on first use and shared by every caller and thread.
TurnPids& turn_pids() {
  static TurnPids set;
  return set;
}

// 36 characters, each a hexadecimal digit (either case) or "-".
bool is_chat_id(std::string_view text) {
  // Only the length and the alphabet are checked, not where the dashes sit.
  if (text.size() != 36) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

bool is_store_file_name(const fs::path& name) {
  // Compares whole file names, so the store and its "-wal" and "-shm" companions all count, and no
  // other file in the chat folder does.
  return name == "store.db" || name == "store.db-wal" || name == "store.db-shm";
}

fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  // When the path can't be resolved (for example it no longer exists), it is returned unchanged,
  // so the comparison with `lsof`'s paths still runs and simply fails to match.
  return error ? path : canonical;
}

// Comma-separated with no spaces, the form `lsof -p` takes: {12, 34} gives "12,34", and an empty
// list gives "".
std::string join_pids(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(pids[i]);
  }
  return out;
}

// The chat id that the command's words name: "--resume" or "--new-session-id",
// as "--flag=value" or as "--flag value"; the first value that is a chat id.
std::optional<std::string> named_chat_id(const std::vector<std::string_view>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    std::optional<std::string_view> value;
    for (std::string_view flag : {"--resume", "--new-session-id"}) {
      // A flag that is the last word has no value and is skipped.
      if (word == flag && i + 1 < words.size()) {
        value = words[i + 1];
      } else if (word.size() > flag.size() && word.starts_with(flag) && word[flag.size()] == '=') {
        value = word.substr(flag.size() + 1);
      }
    }
    // A value that isn't a chat id doesn't end the search. With "--resume x --resume {id}", the
    // second value is returned.
    if (value && is_chat_id(*value)) return std::string(*value);
  }
  return std::nullopt;
}

// The Cursor CLI processes of a process listing, phone turns' children left out.
std::vector<CursorProcess> others(const std::vector<std::string>& lines) {
  std::vector<CursorProcess> out;
  for (const auto& line : lines) {
    auto process = cursor_process_line(line);
    // Phone turns' children are dropped here, so no caller of others() sees them.
    if (process && !is_cursor_turn_pid(process->pid)) out.push_back(std::move(*process));
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) lines.emplace_back(util::next_line(text));
  return lines;
}

}  // namespace

// Must be paired with untrack_cursor_turn_pid when the child ends; otherwise a later process that
// reuses the pid would be hidden from every check.
void track_cursor_turn_pid(std::uint32_t pid) {
  auto& set = turn_pids();
  std::lock_guard guard(set.lock);
  set.pids.insert(pid);
}

void untrack_cursor_turn_pid(std::uint32_t pid) {
  auto& set = turn_pids();
  std::lock_guard guard(set.lock);
  set.pids.erase(pid);
}

bool is_cursor_turn_pid(std::uint32_t pid) {
  auto& set = turn_pids();
  std::lock_guard guard(set.lock);
  return set.pids.contains(pid);
}

std::optional<CursorProcess> cursor_process_line(std::string_view line) {
  line = util::trim(line);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // The pid is the text before the first space, and only the words after it are examined.
  const auto words = util::split_whitespace(line.substr(space + 1));
  bool cursor = false;
  for (auto word : words) {
    // Any word equal to "worker-server" rejects the whole line, even when it comes after the
    // index.js word.
    if (word == "worker-server") return std::nullopt;
    // The versions mark and the "/index.js" ending must be in the same word, as in
    // ".../cursor-agent/versions/{V}/index.js".
    if (word.find(kVersionsMark) != std::string_view::npos && word.ends_with("/index.js")) cursor = true;
  }
  if (!cursor) return std::nullopt;
  // The pid is parsed only after the command has matched.
  const auto pid = agents::parse_pid(line.substr(0, space));
  if (!pid) return std::nullopt;
  return CursorProcess{*pid, named_chat_id(words)};
}

std::vector<std::uint32_t> cursor_pids_in_folder(const fs::path& folder) {
  // The process table as every other listing of the daemon reads it.
  const auto listed = agents::list_processes();
  if (!listed) return {};
  std::vector<std::string> pids;
  for (const auto& row : agents::collect_ps_rows(*listed)) {
    if (row.command.find(kVersionsMark) == std::string::npos) continue;
    const auto words = util::split_whitespace(row.command);
    // This keeps the opposite of what cursor_process_line keeps: only the "worker-server"
    // processes.
    if (std::find(words.begin(), words.end(), "worker-server") == words.end()) continue;
    pids.push_back(std::to_string(row.pid));
  }
  if (pids.empty()) return {};
  std::string joined;
  for (const auto& pid : pids) joined += (joined.empty() ? "" : ",") + pid;
  // "-a" joins "-d cwd" and "-p" so only those pids' working folders are printed. "-F pn" asks for
  // pid and name fields, and "-n -P" skip host and port name lookups.
  const auto answer = agents::run_lsof({"-a", "-n", "-P", "-d", "cwd", "-p", joined, "-F", "pn"});
  if (!answer) return {};
  // Resolved first, because `lsof` prints resolved paths; an unresolvable folder is compared as
  // given.
  const fs::path wanted = canonical_or_given(folder);
  std::vector<std::uint32_t> found;
  for (const auto& name : agents::lsof_names(*answer)) {
    // A pid that doesn't parse becomes 0 and is dropped.
    const auto pid = agents::parse_pid(name.pid).value_or(0);
    if (pid != 0 && fs::path(name.name) == wanted) found.push_back(pid);
  }
  return found;
}

std::expected<bool, std::string> who_holds(const fs::path& store) {
  // "-w" silences warnings, "-F p" prints only pid lines, and "--" ends the options, so a path
  // that starts with '-' isn't read as a flag.
  std::vector<std::string> args{"-w", "-n", "-P", "-F", "p", "--"};
  bool any = false;
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    const fs::path path = agents::path_with_suffix(store, suffix);
    std::error_code error;
    if (!fs::exists(path, error)) continue;
    args.push_back(path.string());
    any = true;
  }
  // When none of the three files exists, nothing can hold them, and `lsof` isn't run.
  if (!any) return false;
  auto output = agents::run_lsof_output(args);
  if (!output) return std::unexpected(std::move(output.error()));
  if (!output->success()) {
    if (!output->stderr.empty()) return std::unexpected(std::string(util::trim(runner::lossy_utf8(output->stderr))));
    // Exit status 1 with no error text is how `lsof` reports that no file is open, so it falls
    // through to the scan and gives false. Any other failure is an error.
    if (platform::ExitStatus{output->status}.code() != 1) {
      return std::unexpected(fmt::format("lsof ended with {}", output->status_text()));
    }
  }
  // The daemon's own opens of the store never count.
  const auto own = static_cast<std::uint32_t>(::getpid());
  for (const auto& line : split_lines(runner::lossy_utf8(output->stdout))) {
    if (!line.starts_with('p')) continue;
    const auto pid = agents::parse_pid(std::string_view(line).substr(1));
    // The first pid that is neither the daemon's nor a tracked turn's is enough to answer true.
    if (pid && *pid != own && !is_cursor_turn_pid(*pid)) return true;
  }
  return false;
}

std::expected<bool, std::string> cursor_chat_open_elsewhere(const fs::path& store, std::string_view chat_id,
                                                            std::uint32_t group) {
  auto listing = agents::list_process_groups();
  if (!listing) return std::unexpected(std::move(listing.error()));
  std::vector<std::string> lines;
  for (const auto& line : split_lines(*listing)) {
    // Processes in `group` are dropped before parsing, so the caller's own process group never
    // counts.
    if (auto kept = agents::ps_line_outside_group(line, group)) lines.push_back(std::move(*kept));
  }
  const auto processes = others(lines);
  std::vector<std::uint32_t> pids;
  for (const auto& process : processes) {
    // A process whose flags name the chat answers true without running `lsof`.
    if (process.chat_id == chat_id) return true;
    pids.push_back(process.pid);
  }
  if (pids.empty()) return false;
  auto counted = agents::run_lsof_found({"-w", "-a", "-n", "-P", "-p", join_pids(pids), "-F", "pn"});
  if (!counted) return std::unexpected(std::move(counted.error()));
  // The store's folder is compared rather than the store path, so any of the three store files
  // matches. It is resolved to match `lsof`'s paths.
  const fs::path chat_folder = canonical_or_given(store.parent_path());
  for (const auto& name : agents::lsof_names(*counted)) {
    const fs::path path(name.name);
    if (path.parent_path() == chat_folder && is_store_file_name(path.filename())) return true;
  }
  return false;
}

std::optional<agents::OpenChats> cursor_open_chats(const agents::ChatIdSet& ids, agents::ProcessSnapshot& processes) {
  const auto& rows = processes.rows();
  // Without process rows, there is no answer at all.
  if (!rows) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& row : *rows) {
    if (row.command.find(kVersionsMark) == std::string::npos) continue;  // spares the parse of every process
    // Rebuilt into the "{pid} {command}" shape that cursor_process_line expects.
    lines.push_back(fmt::format("{} {}", row.pid, row.command));
  }
  const auto found_processes = others(lines);
  agents::ChatIdSet found;
  std::vector<std::uint32_t> pids;
  for (const auto& process : found_processes) {
    // A pid goes to `lsof` even when its flags already name a chat, because it may hold other
    // chats' stores open too.
    if (process.chat_id) found.insert(*process.chat_id);
    pids.push_back(process.pid);
  }
  if (!pids.empty()) {
    const auto answer = agents::run_lsof({"-a", "-n", "-P", "-p", join_pids(pids), "-F", "pn"});
    // An `lsof` failure voids the whole answer, including ids already found from command flags.
    if (!answer) return std::nullopt;
    for (const auto& name : agents::lsof_names(*answer)) {
      // A cheap substring test before any path is built.
      if (name.name.find("/chats/") == std::string::npos) continue;
      const fs::path path(name.name);
      const std::string folder = path.parent_path().filename().string();
      // The chat id is the name of the folder holding the store file:
      // ".../chats/{hash}/{id}/store.db-wal" gives {id}.
      if (is_store_file_name(path.filename()) && is_chat_id(folder)) found.insert(folder);
    }
  }
  agents::OpenChats open;
  // The ids found from flags and open files are handed over together with the ids asked for.
  agents::collect_open_chat_ids(std::move(found), ids, open);
  return open;
}

}  // namespace tovix::cursor
