#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/files.h"

namespace tovix::log {

using platform::IoError;

namespace {

std::atomic<bool> g_timestamps{false};

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// Writes all of `text` to `fd`; errors are dropped, as a log line has nowhere else to go.
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void set_timestamps(bool on) { g_timestamps.store(on, std::memory_order_relaxed); }
bool timestamps_enabled() { return g_timestamps.load(std::memory_order_relaxed); }

std::string format_timestamp(const std::tm& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string log_timestamp() {
  if (!timestamps_enabled()) return {};
  std::time_t now = std::time(nullptr);
  if (now < 0) now = 0;
  std::tm local{};
  // On a failed conversion the zeroed record still gives a well-formed stamp.
  localtime_r(&now, &local);
  return format_timestamp(local);
}

void write_out(std::string_view text) {
  std::lock_guard lock(stdout_mutex());
  write_fd(STDOUT_FILENO, text);
}

void write_err(std::string_view text) {
  std::lock_guard lock(stderr_mutex());
  write_fd(STDERR_FILENO, text);
}

std::expected<bool, IoError> rotate_log_file(const std::filesystem::path& path,
                                             std::span<const int> fds, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (static_cast<std::uint64_t>(st.st_size) <= limit) return false;
  std::string older = path.string() + ".1";

  // Held from the flush until every descriptor points at the new file, so no line
  // printed through write_out is split between the two files.
  std::lock_guard lock(stdout_mutex());
  if (std::fflush(stdout) != 0) return std::unexpected(IoError::last());
  if (::rename(path.c_str(), older.c_str()) != 0) return std::unexpected(IoError::last());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last());
  for (int target : fds) {
    if (target != fd && ::dup2(fd, target) < 0) {
      IoError e = IoError::last();
      ::close(fd);
      return std::unexpected(std::move(e));
    }
  }
  // A descriptor that happened to get a target's number is that target now.
  bool is_target = false;
  for (int target : fds) is_target = is_target || target == fd;
  if (!is_target) ::close(fd);
  return true;
}

void check_daemon_log(std::uint64_t limit) {
  auto path = platform::descriptor_path(STDOUT_FILENO);
  if (!path || path->filename() != kLogFileName) return;
  const int fds[] = {STDOUT_FILENO, STDERR_FILENO};
  auto rotated = rotate_log_file(*path, fds, limit);
  if (!rotated) {
    out("{}Couldn't rotate the log: {}\n", log_timestamp(), rotated.error().message);
  } else if (*rotated) {
    out("{}Log rotated: the older lines are in daemon.log.1\n", log_timestamp());
  }
}

void rotate_daemon_log() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(3600));
    check_daemon_log(kLogSizeLimit);
  }
}

}  // namespace tovix::log
