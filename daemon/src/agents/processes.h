#pragma once
// The Mac's process table as `ps` shows it, for finding live agent sessions and
// the processes that hold a chat open.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::agents {

struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::optional<std::uint64_t> elapsed;  // age in whole seconds; none when unreadable
  std::string command;                   // program and arguments, single blanks between

  bool operator==(const ProcessRow&) const = default;
};

// `ps -axww -o pid=,ppid=,etime=,command=` with a 10-second limit: its output,
// or "Couldn't list processes: …".
std::expected<std::string, std::string> list_processes();
// One line of that output, or none for a line that isn't a process row.
std::optional<ProcessRow> parse_ps_line(std::string_view line);
// The rows of the lines that parse, in order.
std::vector<ProcessRow> collect_ps_rows(std::string_view text);

// The process listing of one operation: taken on first use and shared by every
// later use in the same operation. Create one per operation.
class ProcessSnapshot {
 public:
  using Lister = std::function<std::expected<std::string, std::string>()>;

  ProcessSnapshot();  // lists with `ps`
  explicit ProcessSnapshot(Lister lister);

  // The rows, or the listing's error text; "Couldn't list processes: ps returned
  // nothing" when no line parses.
  const std::expected<std::vector<ProcessRow>, std::string>& rows();

 private:
  Lister lister_;
  std::once_flag once_;
  std::expected<std::vector<ProcessRow>, std::string> rows_;
};

}  // namespace tovix::agents
