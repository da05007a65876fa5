#pragma once
// Around the processes the agent modules start or inspect: the environment that
// agent children must not inherit, and the Mac's process table as `ps` shows
// it (for finding live agent sessions and the processes that hold a chat open).
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tovix::platform {
class Command;
}  // namespace tovix::platform

namespace tovix::runner {
struct CommandOutput;
}  // namespace tovix::runner

namespace tovix::agents {

// True when a variable must not reach an agent process: "CLAUDECODE", any name
// that begins with "CLAUDE_CODE_", any that begins with "CODEX_" except
// "CODEX_HOME". Case-sensitive; a name that isn't valid UTF-8 stays. The value
// is never looked at.
bool agent_env_filter(std::string_view name, std::string_view value);
// The names of the daemon's current environment variables that the filter
// selects, in the environment's order. Reads the environment at each call.
std::vector<std::string> child_env_removals();
// Removes those names from what the command inherits; variables the caller sets
// afterwards stay.
void remove_child_env(platform::Command& command);

struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::optional<std::uint64_t> elapsed;  // age in whole seconds; none when unreadable
  std::string command;                   // program and arguments, as `ps` printed them

  bool operator==(const ProcessRow&) const = default;
};

// The process table in the form of `ps -axww -o pid=,ppid=,etime=,command=`
// (one "pid ppid [[dd-]hh:]mm:ss command" line per process), read from the
// system's table without running ps; or "Couldn't list processes: …".
std::expected<std::string, std::string> list_processes();
// One line of that output, or none for a line that isn't a process row (a
// header, a blank line). The command is the rest of the line after the third
// word, kept as it is apart from trailing blanks, so paths with blanks in them
// survive; kernel threads ("[name]") are rows like any other.
std::optional<ProcessRow> parse_ps_line(std::string_view line);
// The rows of the lines that parse, in order.
std::vector<ProcessRow> collect_ps_rows(std::string_view text);

// The process table in the form of `ps -axww -o pid=,pgid=,command=` (one
// "pid pgid command" line per process, invalid UTF-8 replaced), read from the
// system's table without running ps; or "Couldn't list processes: …".
std::expected<std::string, std::string> list_process_groups();
// One line of that output as "{pid} {command}\n", the command's words joined by
// single blanks; none for a line of fewer than two words and for a process in
// `group` (a second word that isn't an unsigned 32-bit decimal matches no group).
std::optional<std::string> ps_line_outside_group(std::string_view line, std::uint32_t group);

// `lsof` with `args` and a 10-second limit, for questions whose answer may be
// "nobody has them open": its standard output (invalid UTF-8 replaced) when it
// exited 0, or with code 1 and nothing on standard error (how lsof says it found
// nothing); else its standard error, invalid UTF-8 replaced and trimmed (it may
// be empty), or the error that kept it from running or finishing.
std::expected<std::string, std::string> run_lsof_found(const std::vector<std::string>& args);

// `lsof` with `args` and a 10-second limit: its standard output (invalid UTF-8
// replaced) whatever its exit status, or the error that kept it from running
// or finishing. Callers name candidate pids or paths: never every open file.
std::expected<std::string, std::string> run_lsof(const std::vector<std::string>& args);
// `lsof` with `args` and a 10-second limit, its exit status and both outputs
// as they came, for callers with a rule of their own about its exit status;
// the error that kept it from running or finishing ("no answer in 10 s").
std::expected<runner::CommandOutput, std::string> run_lsof_output(const std::vector<std::string>& args);
// A pid as `ps` and `lsof` print it: an unsigned 32-bit decimal, a leading "+"
// allowed.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// One file name of lsof's field output ("-F n") and the pid of the "p" line
// before it (empty before the first).
struct LsofName {
  std::string pid;
  std::string name;
  bool operator==(const LsofName&) const = default;
};
// Every "n" line in order; other lines are skipped.
std::vector<LsofName> lsof_names(std::string_view output);

// The process listing of one operation: taken on first use and shared by every
// later use in the same operation. Create one per operation.
class ProcessSnapshot {
 public:
  using Lister = std::function<std::expected<std::string, std::string>()>;

  ProcessSnapshot();  // lists with `ps`
  explicit ProcessSnapshot(Lister lister);
  ~ProcessSnapshot();  // waits for a listing that prefetch started
  ProcessSnapshot(const ProcessSnapshot&) = delete;
  ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

  // Starts the listing now on a thread of its own, so that it runs while the
  // caller does other work; rows() then waits for it. At most once, before
  // the first rows().
  void prefetch();
  // Some caller asked for the rows (a prefetch alone doesn't count).
  bool asked() const { return asked_.load(); }

  // The rows, or the listing's error text; "Couldn't list processes: ps returned
  // nothing" when no line parses.
  const std::expected<std::vector<ProcessRow>, std::string>& rows();

  // Results derived from this listing, one per type, so that every question of
  // one operation shares one derivation (the live Claude scan keeps its scan
  // here). The lock is held only to look up or store, never while deriving:
  // two callers may derive at once, and the later store replaces the earlier.
  // Null when nothing of that type was stored.
  template <class T>
  std::shared_ptr<const T> derived() {
    std::lock_guard guard(derived_lock_);
    auto it = derived_.find(std::type_index(typeid(T)));
    return it == derived_.end() ? nullptr : std::static_pointer_cast<const T>(it->second);
  }
  template <class T>
  void store_derived(std::shared_ptr<const T> value) {
    std::lock_guard guard(derived_lock_);
    derived_[std::type_index(typeid(T))] = std::move(value);
  }

 private:
  void fill();

  Lister lister_;
  std::atomic<bool> asked_{false};
  std::thread prefetching_;
  std::once_flag once_;
  std::expected<std::vector<ProcessRow>, std::string> rows_;
  std::mutex derived_lock_;
  std::unordered_map<std::type_index, std::shared_ptr<const void>> derived_;
};

}  // namespace tovix::agents
