/*
 * Gathers facts about other processes and prepares child environments. The process table is read
 * in this process and written out as ps-style text, one "pid ppid [[dd-]hh:]mm:ss command" line
 * per process, which collect_ps_rows reads back into ProcessRow values. ProcessSnapshot runs its
 * lister once, optionally on a prefetch thread, and hands every caller the same rows or error.
 * lsof runs under a 10 s limit through three wrappers that keep different parts of its result, and
 * lsof_names reads its field output. The environment helpers pick the daemon's own Claude Code and
 * Codex variables out, to be removed from a child's environment.
 */
#include "agents/processes.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/core.h>

#include "platform/proc_info.h"
#include "platform/process.h"
#include "runner/command.h"
#include "util/number.h"
#include "util/text.h"

namespace tovix::agents {
namespace {

// Splits at runs of Unicode white space.
// The first `most` words of the line.
std::vector<std::string_view> words(std::string_view line, std::size_t most) {
  // A word ends at the first byte where util::trim_start would strip something. The cursor skips
  // UTF-8 continuation bytes (10xxxxxx), so each test starts on a character boundary. Whatever
  // follows the `most`-th word is not returned; parse_ps_line finds it again from the views'
  // positions.
  std::vector<std::string_view> out;
  while (out.size() < most) {
    line = util::trim_start(line);
    if (line.empty()) break;
    // The end of this word: the first white space after it.
    std::size_t end = 0;
    while (end < line.size()) {
      const std::string_view rest = line.substr(end);
      if (util::trim_start(rest).size() != rest.size()) break;
      ++end;
      while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xc0) == 0x80) ++end;
    }
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

// "[[dd-]hh:]mm:ss" in seconds; none when unreadable.
std::optional<std::uint64_t> elapsed_seconds(std::string_view word) {
  std::uint64_t days = 0;
  std::string_view clock = word;
  if (const auto dash = word.find('-'); dash != std::string_view::npos) {
    const auto d = util::parse_decimal<std::uint64_t>(word.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    clock = word.substr(dash + 1);
  }
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto colon = clock.find(':');
    const auto part = util::parse_decimal<std::uint64_t>(clock.substr(0, colon), false);
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (colon == std::string_view::npos) break;
    clock.remove_prefix(colon + 1);
  }
  // Only two or three groups are read: "05:07" is 307 s, and "1-02:03:04" is 86400 + 7200 + 180 +
  // 4 = 93784 s.
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  const std::uint64_t hours = parts.size() == 3 ? parts[0] : 0;
  const std::uint64_t minutes = parts[parts.size() - 2];
  const std::uint64_t seconds = parts.back();
  // procps prints the age of a process started within the current tick as a
  // negative number wrapped round (hundreds of millions of days): no process
  // is older than the epoch, so such an age is read as a newborn's.
  const auto since_epoch = static_cast<std::uint64_t>(std::max<std::time_t>(std::time(nullptr), 0));
  if (days > since_epoch / 86400) return 0;
  return days * 86400 + hours * 3600 + minutes * 60 + seconds;
}

}  // namespace

// The value is not looked at, and a name that isn't valid UTF-8 never matches. CODEX_HOME is kept,
// while CLAUDECODE, each CLAUDE_CODE_ name and every other CODEX_ name match.
bool agent_env_filter(std::string_view name, std::string_view) {
  if (!util::is_valid_utf8(name)) return false;
  if (name == "CLAUDECODE" || name.starts_with("CLAUDE_CODE_")) return true;
  return name.starts_with("CODEX_") && name != "CODEX_HOME";
}

std::vector<std::string> child_env_removals() {
  std::vector<std::string> names;
  // Walks the daemon's own environment; an entry without '=' is taken whole as the name, with an
  // empty value.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    if (agent_env_filter(name, value)) names.emplace_back(name);
  }
  return names;
}

void remove_child_env(platform::Command& command) {
  for (auto& name : child_env_removals()) command.env_remove(std::move(name));
}

std::expected<std::string, std::string> list_processes() {
  // The table is read in this process: running `ps` for it on every scan of
  // the chats cost more than the rest of the scan together.
  auto table = platform::process_table();
  if (!table) return std::unexpected(fmt::format("Couldn't list processes: {}", table.error().message));
  std::string text;
  std::size_t size = 0;
  for (const auto& process : *table) size += process.command.size() + 40;
  text.reserve(size);
  // Appends the value in decimal, padded with leading zeros to min_digits, so minutes 3 become
  // "03".
  const auto number = [&text](std::uint64_t value, int min_digits) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (auto d = end - digits; d < min_digits; ++d) text += '0';
    text.append(digits, end);
  };
  for (const auto& process : *table) {
    const std::uint64_t age = process.elapsed_seconds;
    const std::uint64_t days = age / 86'400, hours = age / 3'600 % 24, minutes = age / 60 % 60, seconds = age % 60;
    number(static_cast<std::uint64_t>(process.pid), 1);
    text += ' ';
    number(static_cast<std::uint64_t>(process.ppid), 1);
    text += ' ';
    // Writes the age in the form elapsed_seconds reads back: 93784 s gives "1-02:03:04", 86400 s
    // gives "1-00:00:00" because hours are written whenever days are, and 307 s gives "05:07".
    if (days > 0) {
      number(days, 1);
      text += '-';
    }
    if (days > 0 || hours > 0) {
      number(hours, 2);
      text += ':';
    }
    number(minutes, 2);
    text += ':';
    number(seconds, 2);
    text += ' ';
    text += process.command;
    text += '\n';
  }
  return runner::lossy_utf8(text);
}

std::expected<std::string, std::string> run_lsof(const std::vector<std::string>& args) {
  platform::Command lsof("lsof");
  lsof.args(args);
  // The exit status is not looked at: only a failure reported by run_with_time_limit becomes an
  // error, and standard error is dropped.
  auto out = runner::run_with_time_limit(std::move(lsof), std::chrono::seconds(10));
  if (!out) return std::unexpected(out.error().message);
  return runner::lossy_utf8(out->stdout);
}

std::expected<runner::CommandOutput, std::string> run_lsof_output(const std::vector<std::string>& args) {
  platform::Command lsof("lsof");
  lsof.args(args);
  auto out = runner::run_with_time_limit(std::move(lsof), std::chrono::seconds(10));
  if (!out) return std::unexpected(out.error().message);
  // Unlike run_lsof, the caller gets the whole output, status and standard error included.
  return std::move(*out);
}

std::expected<std::string, std::string> list_process_groups() {
  // Read in this process, like list_processes: the daemon runs no `ps`.
  auto table = platform::process_table();
  if (!table) return std::unexpected(fmt::format("Couldn't list processes: {}", table.error().message));
  std::string text;
  // One "pid pgid command" line per process, the layout ps_line_outside_group takes apart.
  for (const auto& process : *table) text += fmt::format("{} {} {}\n", process.pid, process.pgid, process.command);
  return runner::lossy_utf8(text);
}

std::optional<std::string> ps_line_outside_group(std::string_view line, std::uint32_t group) {
  const auto w = util::split_whitespace(line);
  // The second word is the group. A line of that group gives none, and so does a line of fewer
  // than two words; a second word that isn't a number never matches, so its line is kept. The rest
  // is rebuilt from single-spaced words: "42 7 sleep  5" with group 9 gives "42 sleep 5\n".
  if (w.size() < 2) return std::nullopt;
  if (util::parse_decimal<std::uint32_t>(w[1]) == group) return std::nullopt;
  std::string out(w[0]);
  out += ' ';
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (i > 2) out += ' ';
    out += w[i];
  }
  out += '\n';
  return out;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) { return util::parse_decimal<std::uint32_t>(text); }

std::expected<std::string, std::string> run_lsof_found(const std::vector<std::string>& args) {
  platform::Command lsof("lsof");
  lsof.args(args);
  auto out = runner::run_with_time_limit(std::move(lsof), std::chrono::seconds(10));
  if (!out) return std::unexpected(out.error().message);
  // Exit status 1 with nothing on standard error is taken as a search that found nothing, so its
  // output is returned; any other failure becomes its trimmed standard error.
  const bool nothing_found = platform::ExitStatus{out->status}.code() == 1 && out->stderr.empty();
  if (out->success() || nothing_found) return runner::lossy_utf8(out->stdout);
  return std::unexpected(std::string(util::trim(runner::lossy_utf8(out->stderr))));
}

std::vector<LsofName> lsof_names(std::string_view output) {
  std::vector<LsofName> names;
  std::string pid;
  while (!output.empty()) {
    // Field lines: a 'p' line sets the pid under which each following 'n' line's name is filed.
    // Other lines are ignored, and a name met before any 'p' line gets an empty pid.
    const std::string_view line = util::next_line(output);
    if (line.starts_with('p')) {
      pid = std::string(line.substr(1));
    } else if (line.starts_with('n')) {
      names.push_back(LsofName{pid, std::string(line.substr(1))});
    }
  }
  return names;
}

std::optional<ProcessRow> parse_ps_line(std::string_view line) {
  // Three fields and where the command starts: a command's own words are
  // never split.
  const auto w = words(line, 4);
  // A row needs a numeric pid and ppid. An unreadable age still gives a row, without an elapsed
  // time, and a line of exactly three words gets an empty command.
  if (w.size() < 3) return std::nullopt;
  const auto pid = util::parse_decimal<std::uint32_t>(w[0]);
  const auto ppid = util::parse_decimal<std::uint32_t>(w[1]);
  if (!pid || !ppid) return std::nullopt;
  ProcessRow row{*pid, *ppid, elapsed_seconds(w[2]), {}};
  if (w.size() > 3) {
    // The words are views into the line: the command runs from the fourth word on.
    const auto start = static_cast<std::size_t>(w[3].data() - line.data());
    // Only trailing white space is trimmed, so spacing inside the command is kept, unlike in
    // ps_line_outside_group.
    row.command = std::string(util::trim_end(line.substr(start)));
  }
  return row;
}

std::vector<ProcessRow> collect_ps_rows(std::string_view text) {
  std::vector<ProcessRow> rows;
  while (!text.empty()) {
    // Lines that don't parse, such as a ps header whose first words aren't numbers, are dropped.
    if (auto row = parse_ps_line(util::next_line(text))) rows.push_back(std::move(*row));
  }
  return rows;
}

ProcessSnapshot::ProcessSnapshot() : ProcessSnapshot(list_processes) {}

ProcessSnapshot::ProcessSnapshot(Lister lister) : lister_(std::move(lister)) {}

ProcessSnapshot::~ProcessSnapshot() {
  // The prefetch thread holds this pointer, so it is joined before the members it writes are
  // destroyed.
  if (prefetching_.joinable()) prefetching_.join();
}

void ProcessSnapshot::prefetch() {
  // A snapshot starts at most one thread: once started, it stays joinable until the destructor
  // joins it.
  if (prefetching_.joinable()) return;
  try {
    prefetching_ = std::thread([this] {
      try {
        fill();
      } catch (...) {
        // rows() lists again and meets the failure itself.
      }
    });
  } catch (const std::system_error&) {
    // No thread: rows() lists when asked.
  }
}

const std::expected<std::vector<ProcessRow>, std::string>& ProcessSnapshot::rows() {
  asked_ = true;
  fill();
  return rows_;
}

void ProcessSnapshot::fill() {
  // Only one lister run completes: rows() waits here while the prefetch thread is still listing. A
  // run that throws leaves once_ unset, so the next call lists again.
  std::call_once(once_, [this] {
    auto text = lister_();
    if (!text) {
      rows_ = std::unexpected(std::move(text.error()));
      return;
    }
    auto rows = collect_ps_rows(*text);
    // An empty listing is reported as an error, not as a table with no processes.
    if (rows.empty()) {
      rows_ = std::unexpected("Couldn't list processes: ps returned nothing");
    } else {
      rows_ = std::move(rows);
    }
  });
}

}  // namespace tovix::agents
