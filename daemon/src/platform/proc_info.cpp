#include "platform/proc_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <sstream>
#include <memory>
#include <string>

#include "platform/fd.h"

namespace tovix::platform {
namespace {

// The boot time in seconds since the epoch ("btime" of /proc/stat); read once.
std::optional<std::int64_t> boot_time_seconds() {
  static const std::optional<std::int64_t> boot = []() -> std::optional<std::int64_t> {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("btime ")) {
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(line.data() + 6, line.data() + line.size(), value);
        if (ec == std::errc()) return value;
      }
    }
    return std::nullopt;
  }();
  return boot;
}

// The fields of a stat line after the name: field 3 (the state) first.
std::vector<std::string_view> stat_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  fields.reserve(52);
  // "pid (comm) state ppid ...": the name ends at the last ")".
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = line.substr(close + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    if (i >= rest.size()) break;
    std::size_t end = i;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
    fields.push_back(rest.substr(i, end - i));
    i = end;
  }
  return fields;
}

template <class Int>
std::optional<Int> whole_number(std::string_view text) {
  Int value{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ProcLink {
  pid_t pid;
  StatLinks links;
};

// (pid, ppid, pgrp) of every process that /proc shows now.
std::vector<ProcLink> list_proc_links() {
  std::vector<ProcLink> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto pid = whole_number<pid_t>(name);
    if (!pid) continue;
    std::ifstream in(it->path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    if (auto links = stat_links(line)) out.push_back({*pid, *links});
  }
  return out;
}

// The whole of a small /proc file, `path` relative to the folder `dir`; none
// when it can't be read (the process is gone, or not ours to see).
std::optional<std::string> read_proc_file_at(int dir, const char* path) {
  UniqueFd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::expected<std::vector<ProcessEntry>, IoError> process_table() {
  // What the last reading of each process's arguments found, by pid. Watching
  // phones read the table every few seconds and the arguments cost more than
  // the rest of a process's entry; they are read again whenever anything that
  // an exec or a retitle changes has moved: the start time (a reused pid), the
  // name, or where the arguments lie. Without those (another user's process,
  // whose addresses read as 0) they are always read, except for a kernel
  // thread's, which has none.
  struct Known {
    std::uint64_t start = 0;
    std::string name;
    std::uint64_t arg_start = 0;
    std::uint64_t arg_end = 0;
    std::string command;
  };
  static std::mutex known_mutex;
  static std::unordered_map<pid_t, Known> known;

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::unexpected(IoError::last());
  const int proc = ::dirfd(dir.get());
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec since_boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
  std::vector<ProcessEntry> table;
  std::unordered_map<pid_t, Known> seen;
  std::lock_guard lock(known_mutex);
  seen.reserve(known.size());
  std::string path;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto pid = whole_number<pid_t>(entry->d_name);
    if (!pid) continue;
    path.assign(entry->d_name);
    path += "/stat";
    auto stat = read_proc_file_at(proc, path.c_str());
    if (!stat) continue;
    // One split of the line: ppid is field 4, starttime 22, arg_start and
    // arg_end 48 and 49 (fields[0] is field 3).
    const auto fields = stat_fields(*stat);
    const auto ppid = fields.size() > 2 ? whole_number<pid_t>(fields[1]) : std::nullopt;
    const auto pgrp = fields.size() > 2 ? whole_number<pid_t>(fields[2]) : std::nullopt;
    if (!ppid || !pgrp) continue;
    const auto start = fields.size() > 19 ? whole_number<std::uint64_t>(fields[19]) : std::nullopt;
    ProcessEntry process;
    process.pid = *pid;
    process.ppid = *ppid;
    process.pgid = *pgrp;
    if (start && hz > 0) {
      const auto started = static_cast<std::int64_t>(*start / static_cast<std::uint64_t>(hz));
      process.elapsed_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(since_boot.tv_sec - started, 0));
    }
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    const std::string_view name = open != std::string::npos && close != std::string::npos && close > open
                                      ? std::string_view(*stat).substr(open + 1, close - open - 1)
                                      : std::string_view();
    Known now;
    now.start = start.value_or(0);
    now.name = name;
    if (fields.size() > 46) {
      now.arg_start = whole_number<std::uint64_t>(fields[45]).value_or(0);
      now.arg_end = whole_number<std::uint64_t>(fields[46]).value_or(0);
    }
    constexpr std::uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD in the flags, field 9
    const bool kernel_thread =
        fields.size() > 6 && (whole_number<std::uint64_t>(fields[6]).value_or(0) & kKernelThread) != 0;
    const auto last = known.find(*pid);
    if (!kernel_thread && now.arg_start != 0 && start && last != known.end() && last->second.start == now.start &&
        last->second.name == now.name && last->second.arg_start == now.arg_start &&
        last->second.arg_end == now.arg_end) {
      now.command = last->second.command;
    } else {
      path.assign(entry->d_name);
      path += "/cmdline";
      std::string args = kernel_thread ? std::string() : read_proc_file_at(proc, path.c_str()).value_or("");
      while (!args.empty() && args.back() == '\0') args.pop_back();
      // No arguments (a kernel thread, a zombie): its name in brackets.
      if (args.empty() && !name.empty()) args = "[" + std::string(name) + "]";
      // Arguments are joined by blanks, and control characters shown as `ps`
      // shows them (a line feed as a blank, any other as "?"): a line feed in
      // an argument (or a name) would otherwise start a made-up process line.
      for (char& c : args) {
        if (c == '\0' || c == '\n') {
          c = ' ';
        } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
          c = '?';
        }
      }
      now.command = std::move(args);
    }
    process.command = now.command;
    seen.emplace(*pid, std::move(now));
    table.push_back(std::move(process));
  }
  known = std::move(seen);
  return table;
}

std::optional<StatLinks> stat_links(std::string_view stat_line) {
  const auto fields = stat_fields(stat_line);
  if (fields.size() < 3) return std::nullopt;
  auto ppid = whole_number<pid_t>(fields[1]);
  auto pgrp = whole_number<pid_t>(fields[2]);
  if (!ppid || !pgrp) return std::nullopt;
  return StatLinks{*ppid, *pgrp};
}

bool process_group_has_others(pid_t pgid, pid_t leader) {
  for (const auto& p : list_proc_links()) {
    if (p.links.pgrp == pgid && p.pid != leader) return true;
  }
  return false;
}

std::optional<std::uint64_t> stat_start_ticks(std::string_view line) {
  // "pid (comm) state ppid ...": the name ends at the last ")".
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // After the name, field 3 (state) is the first; starttime is field 22.
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i >= rest.size()) break;
    std::size_t end = rest.find(' ', i);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 22) {
      std::uint64_t ticks = 0;
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + end, ticks);
      if (ec != std::errc() || p != rest.data() + end) return std::nullopt;
      return ticks;
    }
    i = end;
  }
  return std::nullopt;
}

std::optional<std::int64_t> process_start_time_ms(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ticks = stat_start_ticks(line);
  auto boot = boot_time_seconds();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || hz <= 0) return std::nullopt;
  return *boot * 1000 + static_cast<std::int64_t>(*ticks * 1000 / static_cast<std::uint64_t>(hz));
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace tovix::platform
