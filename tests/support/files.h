#pragma once
// Temporary folders, environment overrides and small file helpers for tests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::test {

// A fresh folder under `base` (the system's temporary folder by default), removed
// with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tovix-test", const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty if the folder could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, for nullopt, unsets) an environment variable for the scope and puts
// back the old value after.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);

// An executable shell script: "#!/bin/sh\n" + body + "\n".
void write_script(const std::filesystem::path& p, std::string_view body);

}  // namespace tovix::test

namespace tovix::test {

// Puts `dir` first on PATH for the life of the guard.
class PathGuard {
 public:
  explicit PathGuard(const std::filesystem::path& dir);
  ~PathGuard();
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::string old_;
};

}  // namespace tovix::test
