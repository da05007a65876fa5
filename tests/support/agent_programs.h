#pragma once
// The stand-in agent programs of tests/agents, copied into a folder of the
// test's own (so the test can steer each copy with the files beside it).
#include <filesystem>
#include <string_view>

namespace tovix::test {

// Copies tests/agents/<name> into `bin` (kept executable); its path.
inline std::filesystem::path install_agent_program(const std::filesystem::path& bin, std::string_view name) {
  namespace fs = std::filesystem;
  fs::create_directories(bin);
  const fs::path target = bin / name;
  fs::copy_file(fs::path(TOVIX_TEST_AGENTS) / name, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  return target;
}

}  // namespace tovix::test
