#pragma once
// A Cursor configuration folder for the tests: CURSOR_CONFIG_DIR, HOME and
// TOVIX_HOME point into one folder outside the temporary folders (the chat
// list leaves chats in those out), and TOVIX_CURSOR names the stand-in CLI.
#include <filesystem>
#include <string>

#include "support/cursor_files.h"
#include "support/files.h"

namespace tovix::cursor {
namespace fs = std::filesystem;
}  // namespace tovix::cursor

namespace tovix::cursor::test {

class CursorHome {
 public:
  CursorHome()
      : root_("tovix-cursor", "/var/tmp"),
        config_guard_("CURSOR_CONFIG_DIR", (root_.path() / "cursor").string()),
        home_guard_("HOME", (root_.path() / "user").string()),
        tovix_guard_("TOVIX_HOME", (root_.path() / "tovix").string()),
        program_guard_("TOVIX_CURSOR", std::string(TOVIX_TEST_AGENTS) + "/cursor-agent") {
    fs::create_directories(config());
    fs::create_directories(root_.path() / "user");
    fs::create_directories(tovix());
  }

  fs::path root() const { return root_.path(); }
  fs::path config() const { return root_.path() / "cursor"; }
  fs::path tovix() const { return root_.path() / "tovix"; }
  // A working folder (created).
  fs::path folder(const std::string& name) const {
    const fs::path path = root_.path() / "work" / name;
    fs::create_directories(path);
    return path;
  }

 private:
  tovix::test::TempDir root_;
  tovix::test::EnvGuard config_guard_;
  tovix::test::EnvGuard home_guard_;
  tovix::test::EnvGuard tovix_guard_;
  tovix::test::EnvGuard program_guard_;
};

}  // namespace tovix::cursor::test
