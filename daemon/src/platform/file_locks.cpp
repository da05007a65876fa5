/*
 * Tells whether another process locks a file. locked_by_other first asks F_GETLK. When that finds
 * nothing, it looks up the file's device and inode in a LockTable, which parses /proc/locks once
 * and keeps the ids of files that other processes lock.
 */
#include "platform/file_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace tovix::platform {
namespace {

// "MAJOR:MINOR:INODE", the device numbers in hexadecimal, the inode in decimal.
std::optional<std::pair<dev_t, ino_t>> parse_lock_file_id(std::string_view text) {
  // Example: "fd:01:5678" gives major 253, minor 1 and inode 5678. Each device number must be
  // followed by ':', and the inode must end the text.
  unsigned long major_number = 0, minor_number = 0;
  unsigned long long inode = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  auto r = std::from_chars(p, end, major_number, 16);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':') return std::nullopt;
  r = std::from_chars(r.ptr + 1, end, minor_number, 16);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':') return std::nullopt;
  r = std::from_chars(r.ptr + 1, end, inode, 10);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return std::pair{makedev(major_number, minor_number), static_cast<ino_t>(inode)};
}

// The words of a line of /proc/locks: "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF";
// a waiter's line has "->" after the number and is skipped.
std::optional<std::pair<dev_t, ino_t>> foreign_lock_of_line(std::string_view line, pid_t self) {
  // Only the first six space-separated words are taken; a line with fewer gives none.
  std::string_view words[6];
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < 6 && i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words[count++] = line.substr(start, i - start);
  }
  if (count < 6 || words[1] == "->") return std::nullopt;
  long pid = 0;
  const auto parsed = std::from_chars(words[4].data(), words[4].data() + words[4].size(), pid);
  // A pid that doesn't parse doesn't exclude the line.
  if (parsed.ec == std::errc() && pid == self) return std::nullopt;
  return parse_lock_file_id(words[5]);
}

}  // namespace

bool LockTable::lists(dev_t device, ino_t inode) {
  // The set is created before reading, so an unreadable /proc/locks leaves it empty and is not
  // read again.
  if (!locked_) {
    locked_.emplace();
    std::ifstream in("/proc/locks");
    const pid_t self = ::getpid();
    for (std::string line; std::getline(in, line);) {
      if (auto id = foreign_lock_of_line(line, self)) locked_->insert(*id);
    }
  }
  return locked_->contains({device, inode});
}

bool locked_by_other(int fd, LockTable& table) {
  struct flock probe {};
  // A write lock over the whole file (length 0 runs to the end) conflicts with any lock another
  // process holds on it.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return true;
  struct stat st {};
  // If the file can't be stat'ed, the answer is false.
  if (::fstat(fd, &st) != 0) return false;
  return table.lists(st.st_dev, st.st_ino);
}

}  // namespace tovix::platform
