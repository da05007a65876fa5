/*
 * Reads the per-process session JSON files in a sessions folder and turns one process-listing row
 * into a LiveProcess. The expected order is process_facts over the listing, list_session_pids over
 * the folder, then read_session_files, which accepts a file only when its pid is in the listing,
 * the file names that same pid and its start time agrees with the process's age. process_table and
 * parse_claude_command_line then build one LiveProcess per row, with or without its file. No
 * function keeps state other than static tables built on first use.
 */
#include "claude/live_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <unordered_set>

#include "agents/outside_files.h"
#include "json/record.h"
#include "lib/keys.h"
#include "util/number.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

// A session file is a few hundred bytes; anything far larger isn't one.
constexpr std::int64_t kStartSlackMs = 60'000;

// A socket (not a link to one) owned by the user the daemon runs as.
bool is_own_socket(const std::string& path) {
  // lstat, not stat, so a symlink to a socket is seen as a link and fails S_ISSOCK; ownership is
  // checked against the effective uid.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

const json::Record<SessionFile>& SessionFile::json_record() {
  // Function-local static: built once on first call, with thread-safe initialisation guaranteed by
  // C++. It maps the file's camelCase JSON keys to the snake_case fields.
  static const json::Record<SessionFile> record("SessionFile", {
      json::field("pid", &SessionFile::pid),
      json::field("sessionId", &SessionFile::session_id),
      json::field("startedAt", &SessionFile::started_at),
      json::field("entrypoint", &SessionFile::entrypoint),
      json::field("messagingSocketPath", &SessionFile::messaging_socket_path),
      json::field("status", &SessionFile::status),
      json::field("waitingFor", &SessionFile::waiting_for),
  });
  return record;
}

std::expected<SessionFile, std::string> SessionFile::from_slice(std::string_view bytes) {
  // Parsing goes through json::from_text with the record above; a parse failure becomes its
  // display text.
  auto file = json::from_text<SessionFile>(bytes);
  if (!file) return std::unexpected(file.error().display());
  return std::move(*file);
}

bool session_needs_user(const SessionFile& file) {
  // An absent status compares unequal to "waiting", so it counts as not waiting.
  if (file.status != "waiting") return false;
  // Waiting with no stated reason counts as needing the user.
  if (!file.waiting_for) return true;
  static const std::unordered_set<std::string_view> reasons{"input needed", "goal proposal", "worker request",
                                                            "sandbox request", "permission prompt"};
  // A waiting reason outside this set gives false, even though status is "waiting".
  return reasons.contains(*file.waiting_for);
}

ProcessFacts process_facts(const std::vector<agents::ProcessRow>& rows) {
  ProcessFacts facts;
  facts.reserve(rows.size());
  // insert_or_assign: if a pid is listed twice, the last row's facts win.
  for (const auto& row : rows) facts.insert_or_assign(row.pid, ProcessFact{row.elapsed, is_claude_command(row.command)});
  return facts;
}

std::vector<std::uint32_t> list_session_pids(const std::filesystem::path& folder) {
  std::vector<std::uint32_t> pids;
  std::error_code error;
  // If the folder can't be opened, error is set and the loop never runs, so the result is empty.
  // An error from increment stops the listing but keeps the pids already found.
  std::filesystem::directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    // Names that are not valid UTF-8 are skipped. For "1234.json", dropping the 5 characters of
    // ".json" leaves "1234"; a name such as "abc.json" fails to parse and is skipped.
    if (!util::is_valid_utf8(name) || !name.ends_with(".json")) continue;
    if (auto pid = util::parse_decimal<std::uint32_t>(std::string_view(name).substr(0, name.size() - 5))) {
      pids.push_back(*pid);
    }
  }
  return pids;
}

std::optional<std::pair<std::uint32_t, SessionFile>> read_claude_session_file(const std::filesystem::path& folder,
                                                                              std::uint32_t pid,
                                                                              const ProcessFacts& facts) {
  // A pid absent from the listing is rejected before its file is opened.
  const auto fact = facts.find(pid);
  if (fact == facts.end()) return std::nullopt;
  // The read is capped at kMaxSessionFileBytes and refuses symlinks. Both a read error and an
  // absent file yield nullopt.
  auto bytes = agents::read_outside_file(folder / (std::to_string(pid) + ".json"), kMaxSessionFileBytes,
                                         agents::Links::Refuse);
  if (!bytes || !*bytes) return std::nullopt;
  auto file = SessionFile::from_slice(**bytes);
  // A file whose inner "pid" differs from its file name is rejected.
  if (!file || file->pid != pid) return std::nullopt;
  const bool same_start = [&] {
    // If either time is unknown, the file is accepted only when the process's command line looks
    // like claude.
    if (!fact->second.elapsed || !file->started_at) return fact->second.claude_command;
    // __int128 keeps the ×1000 and the subtraction from overflowing for any 64-bit age. Example:
    // age 120 s and now 1,000,000,000 ms give a process start of 999,880,000. A startedAt of
    // 999,900,000 gives a gap of 20,000, which is accepted. A process started 300 s after
    // startedAt gives a gap of −300,000, which is rejected.
    const auto elapsed_ms = static_cast<__int128>(*fact->second.elapsed) * 1000;
    const __int128 process_start = static_cast<__int128>(core::now_ms()) - elapsed_ms;
    const __int128 gap = static_cast<__int128>(*file->started_at) - process_start;
    // The window is inclusive on both sides; it also absorbs the whole-second rounding of the age.
    return gap <= kStartSlackMs && gap >= -kStartSlackMs;
  }();
  if (!same_start) return std::nullopt;
  return std::pair{pid, std::move(*file)};
}

std::vector<std::pair<std::uint32_t, SessionFile>> read_session_files(const std::filesystem::path& folder,
                                                                      const std::vector<std::uint32_t>& pids,
                                                                      const ProcessFacts& facts) {
  std::vector<std::pair<std::uint32_t, SessionFile>> out;
  for (std::uint32_t pid : pids) {
    // Rejected files are dropped silently; accepted ones keep the order of pids.
    if (auto file = read_claude_session_file(folder, pid, facts)) out.push_back(std::move(*file));
  }
  return out;
}

bool is_claude_command(std::string_view command) {
  // The program part is everything before the first " -", or the whole command if there is none.
  // "/usr/local/bin/claude --resume x" gives "/usr/local/bin/claude", which matches. "claude
  // resume" keeps the whole text and does not match.
  const std::string_view program = command.substr(0, command.find(" -"));
  return program == "claude" || (program.size() > 6 && program.ends_with("/claude"));
}

std::optional<std::string> flag_value(std::string_view command, std::string_view flag) {
  const auto words = util::split_whitespace(command);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // "--resume abc" gives "abc". If the flag is the last word, the result is none and the search
    // stops there, so no later word is tried.
    if (word == flag) return i + 1 < words.size() ? std::optional<std::string>(words[i + 1]) : std::nullopt;
    // The '=' check keeps "--resumed=x" from matching "--resume"; "--resume=" gives an empty
    // string.
    if (word.size() > flag.size() && word.starts_with(flag) && word[flag.size()] == '=') {
      return std::string(word.substr(flag.size() + 1));
    }
  }
  return std::nullopt;
}

ProcessTable process_table(const std::vector<agents::ProcessRow>& rows) {
  ProcessTable table;
  table.reserve(rows.size());
  // The table holds pointers into `rows`, so it is valid only while that vector lives unchanged. A
  // duplicated pid keeps its last row.
  for (const auto& row : rows) table.insert_or_assign(row.pid, &row);
  return table;
}

LiveProcess parse_claude_command_line(const ProcessTable& table, std::uint32_t own_pid,
                                      const agents::ProcessRow& row, const SessionFile* file) {
  LiveProcess process;
  process.pid = row.pid;

  std::unordered_set<std::uint32_t> ancestors;
  std::uint32_t parent = row.ppid;
  // Climbs parent links through the table. It stops at pid 0 or 1, at a cycle (insert fails on a
  // pid already visited), or at a pid not in the listing; that last pid is still recorded, because
  // it is inserted before the lookup.
  while (parent > 1 && ancestors.insert(parent).second) {
    const auto it = table.find(parent);
    if (it == table.end()) break;
    parent = it->second->ppid;
  }
  process.started_by_daemon = ancestors.contains(own_pid);

  const bool driven_by_stream =
      row.command.find("--input-format stream-json") != std::string::npos;
  if (file != nullptr) {
    // When the file has an entry point, that alone decides desktop and vscode, and stream_json
    // stays false even if the command line uses stream-json.
    if (file->entrypoint) {
      process.desktop = file->entrypoint->starts_with("claude-desktop");
      process.vscode = *file->entrypoint == "claude-vscode";
    } else {
      process.stream_json = driven_by_stream;
    }
    process.needs_user = session_needs_user(*file);
    // The socket is checked again on every scan, at the moment of parsing.
    if (file->messaging_socket_path && is_own_socket(*file->messaging_socket_path)) {
      bool skip = false;
      // Either flag appearing as a whole word anywhere sets skip, and it stays set.
      for (std::string_view word : util::split_whitespace(row.command)) {
        skip = skip || word == "--dangerously-skip-permissions" || word == "--allow-dangerously-skip-permissions";
      }
      process.messaging = Messaging{*file->messaging_socket_path, flag_value(row.command, "--permission-mode"), skip};
    }
    process.chat_id = file->session_id;
  } else {
    process.stream_json = driven_by_stream;
    // With no file, the chat id comes from --resume, falling back to --session-id; with neither,
    // it is none.
    process.chat_id = flag_value(row.command, "--resume");
    if (!process.chat_id) process.chat_id = flag_value(row.command, "--session-id");
  }

  if (file != nullptr && file->started_at) {
    process.started_at = file->started_at;
  } else if (row.elapsed) {
    const auto elapsed_ms = static_cast<__int128>(*row.elapsed) * 1000;
    const __int128 start = static_cast<__int128>(core::now_ms()) - elapsed_ms;
    // now − age can only fall below INT64_MIN for an absurd age; in that case started_at stays
    // none rather than wrapping.
    if (start >= INT64_MIN) process.started_at = static_cast<std::int64_t>(start);
  }
  return process;
}

std::string trim_trailing_slashes(std::string_view bytes) {
  // Invalid UTF-8 is replaced first, then every trailing '/' is removed, so "/" becomes "".
  std::string text = util::to_valid_utf8(bytes);
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace tovix::claude
