#pragma once
// The folder where a fuzz target writes the files it reads back, one per
// process (several fuzzers may run at once), in memory where the system has a
// tmpfs. Made on the first call, whose `target` names it, and removed when the
// process exits (libFuzzer ends with exit()). Any thread.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tovix::fuzz {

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
  if (!removed_at_exit) std::abort();
  return folder;
}

}  // namespace tovix::fuzz
