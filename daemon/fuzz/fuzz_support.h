#pragma once
// What the daemon's fuzz targets share: a check that stops the run, a scratch
// folder for the files they write and read back, the writing of those files,
// and a quiet standard output. Any thread.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace tovix::fuzz {

// Stops the run when a promise doesn't hold, naming the line that checks it
// (libFuzzer keeps the input that stopped it).
inline void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

// The folder, one per process (several fuzzers may run at once), in memory
// where the system has a tmpfs. Made on the first call, whose `target` names
// it, and removed when the process exits (libFuzzer ends with exit()).
inline const std::filesystem::path& scratch_folder(std::string_view target) {
  namespace fs = std::filesystem;
  static const fs::path folder = [&] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path made = base / ("tovix-fuzz-" + std::string(target) + "-" + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  // Registered once the path exists, so that it runs while the path still does.
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }) == 0;
  check(removed_at_exit);
  return folder;
}

enum class Write { replace, append };
// Writes `bytes` into the file (made when missing), in place of what it held
// or after it; stops the run when it can't.
inline void write_file(const std::filesystem::path& path, std::string_view bytes, Write how = Write::replace) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (how == Write::append ? O_APPEND : O_TRUNC),
                        0600);
  check(fd >= 0);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    check(n > 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Sends standard output to /dev/null, once: the readers' log lines of damaged
// input would drown the fuzzer's own (on standard error).
inline void quiet_stdout() {
  static const bool quiet = [] {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0;
  }();
  check(quiet);
}

}  // namespace tovix::fuzz
