#pragma once
// The folder where a fuzz target writes the files it reads back, one per
// process (several fuzzers may run at once), in memory where the system has a
// tmpfs. Made on first use; any thread.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tovix::fuzz {

inline std::filesystem::path scratch_folder(std::string_view target) {
  namespace fs = std::filesystem;
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path folder = base / ("tovix-fuzz-" + std::string(target) + "-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return folder;
}

}  // namespace tovix::fuzz
