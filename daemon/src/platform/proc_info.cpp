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
  // "pid (comm) state ppid ...": the name ends at the last ")".
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = line.substr(close + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    if (i >= rest.size()) break;
    std::size_t end = rest.find_first_of(" \n", i);
    if (end == std::string_view::npos) end = rest.size();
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

// The whole of a small /proc file; none when it can't be read (the process
// is gone, or not ours to see).
std::optional<std::string> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::unexpected(IoError::last());
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec since_boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
  std::vector<ProcessEntry> table;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto pid = whole_number<pid_t>(entry->d_name);
    if (!pid) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    auto stat = read_proc_file(base + "/stat");
    if (!stat) continue;
    const auto links = stat_links(*stat);
    const auto start = stat_start_ticks(*stat);
    if (!links) continue;
    ProcessEntry process;
    process.pid = *pid;
    process.ppid = links->ppid;
    if (start && hz > 0) {
      const auto started = static_cast<std::int64_t>(*start / static_cast<std::uint64_t>(hz));
      process.elapsed_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(since_boot.tv_sec - started, 0));
    }
    std::string args = read_proc_file(base + "/cmdline").value_or("");
    while (!args.empty() && args.back() == '\0') args.pop_back();
    // Arguments are joined by blanks, and control characters shown as `ps`
    // shows them (a line feed as a blank, any other as "?"): a line feed in an
    // argument would otherwise start a made-up process line of its own.
    for (char& c : args) {
      if (c == '\0' || c == '\n') {
        c = ' ';
      } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
        c = '?';
      }
    }
    if (args.empty()) {
      // No arguments (a kernel thread, a zombie): its name in brackets.
      const auto open = stat->find('(');
      const auto close = stat->rfind(')');
      if (open != std::string::npos && close != std::string::npos && close > open) {
        args = "[" + stat->substr(open + 1, close - open - 1) + "]";
      }
    }
    process.command = std::move(args);
    table.push_back(std::move(process));
  }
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
