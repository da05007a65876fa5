#pragma once
// Real git repositories for tests, made with the real `git` under a temporary
// folder, and a stand-in `git` on PATH that counts (and may slow down) runs.
//
// Every test of this binary runs git without the user's global or system
// configuration and with fixed identities (a global test environment sets the
// variables once).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace tovix::test {

// The real git, found before any test put a stand-in on PATH.
std::filesystem::path real_git();

// Runs the real git in `dir`; fails the test when git fails. Its standard output.
std::string run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

class GitRepo {
 public:
  // An empty repository on branch "main" in a new temporary folder.
  GitRepo();
  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(std::string_view relative) const { return root_ / relative; }

  // Writes a file (parent folders made).
  void write(std::string_view relative, std::string_view content) const;
  std::string git(const std::vector<std::string>& args) const { return run_git(root_, args); }
  // Runs git where failing is expected; whether it succeeded.
  bool try_git(const std::vector<std::string>& args) const;
  // Stages everything and commits it.
  void commit_all(std::string_view message = "change") const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

// A "git" first on PATH that appends a line to its runs file and then runs the
// real git (after sleeping `delay` seconds when set). Restores PATH when it goes.
class GitSpy {
 public:
  GitSpy();
  int runs() const;
  void set_delay(double seconds) const;

 private:
  TempDir dir_;
  std::filesystem::path runs_;
  PathGuard path_;
};

}  // namespace tovix::test
