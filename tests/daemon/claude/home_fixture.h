#pragma once
// A user's home for the chat-list and live-session tests: HOME and TOVIX_HOME
// point into a fresh folder outside the temporary folders (the chat list
// leaves out projects that live in those), with helpers that write Claude
// Code's transcripts, the desktop app's session records and live session files.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "claude/paths.h"
#include "json/value.h"
#include "support/agent_programs.h"
#include "support/files.h"

namespace tovix::claude::fixture {

namespace fs = std::filesystem;
using json::Value;

// A folder that the chat list does not count as temporary: /var/tmp, else the
// working folder.
inline fs::path outside_temp_base() {
  std::error_code error;
  if (fs::is_directory("/var/tmp", error) && ::access("/var/tmp", W_OK) == 0 && !is_in_temp_dir("/var/tmp")) {
    return "/var/tmp";
  }
  return fs::current_path(error);
}

// Sets the file's modification time to `ms` since the epoch.
inline void set_mtime(const fs::path& path, std::int64_t ms) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                                std::chrono::milliseconds(ms))));
}

// One transcript line of the kind Claude Code writes first: a prompt with the
// working folder and the entry point.
inline Value prompt_entry(const std::string& cwd, const std::string& text,
                          std::optional<std::string> entrypoint = "cli", bool forked = false) {
  Value entry{{"type", "user"}, {"uuid", "u1"}, {"parentUuid", nullptr}, {"cwd", cwd}, {"sessionId", "s"},
              {"message", {{"role", "user"}, {"content", text}}}};
  if (entrypoint) entry["entrypoint"] = *entrypoint;
  if (forked) entry["forkedFrom"] = {{"sessionId", "older"}};
  return entry;
}

class FakeHome {
 public:
  FakeHome()
      : root_("tovix-home", outside_temp_base()),
        home_(root_.path() / "user"),
        tovix_(root_.path() / "tovix"),
        home_guard_("HOME", home_.string()),
        tovix_guard_("TOVIX_HOME", tovix_.string()) {
    fs::create_directories(home_ / ".claude/projects");
    fs::create_directories(tovix_);
  }

  const fs::path& home() const { return home_; }
  const fs::path& tovix() const { return tovix_; }
  fs::path projects() const { return home_ / ".claude/projects"; }
  fs::path sessions() const { return home_ / ".claude/sessions"; }

  // A working folder of chats (created), outside the temporary folders.
  fs::path project(const std::string& name) const {
    fs::path folder = root_.path() / "work" / name;
    fs::create_directories(folder);
    return folder;
  }

  // "<projects>/<project_dir_name(cwd)>/<id>.jsonl" with the given lines and
  // modification time; returns its path.
  fs::path transcript(const fs::path& cwd, const std::string& id, const std::vector<Value>& lines,
                      std::optional<std::int64_t> mtime_ms = std::nullopt) const {
    const fs::path folder = projects() / project_dir_name(cwd.string());
    fs::create_directories(folder);
    std::string text;
    for (const auto& line : lines) text += json::write(line) + "\n";
    const fs::path path = folder / (id + ".jsonl");
    tovix::test::write_file(path, text);
    if (mtime_ms) set_mtime(path, *mtime_ms);
    return path;
  }
  // A transcript of one prompt `title` in `cwd`.
  fs::path chat(const fs::path& cwd, const std::string& id, const std::string& title, std::int64_t mtime_ms,
                std::optional<std::string> entrypoint = "cli", bool forked = false) const {
    return transcript(cwd, id, {prompt_entry(cwd.string(), title, std::move(entrypoint), forked)}, mtime_ms);
  }

  // A desktop-app session record in the "Claude" app folder.
  fs::path desktop_record(const std::string& name, const Value& record, const std::string& app = "Claude") const {
    const fs::path folder = home_ / "Library/Application Support" / app / "claude-code-sessions/acct/group";
    fs::create_directories(folder);
    const fs::path path = folder / ("local_" + name + ".json");
    tovix::test::write_file(path, json::write(record));
    return path;
  }

  // A live session file "<sessions>/<pid>.json".
  fs::path session_file(const Value& file, const fs::path& folder = {}) const {
    const fs::path dir = folder.empty() ? sessions() : folder;
    fs::create_directories(dir);
    const fs::path path = dir / (std::to_string(file["pid"].get<std::int64_t>()) + ".json");
    tovix::test::write_file(path, json::write(file));
    return path;
  }

 private:
  tovix::test::TempDir root_;
  fs::path home_;
  fs::path tovix_;
  tovix::test::EnvGuard home_guard_;
  tovix::test::EnvGuard tovix_guard_;
};

using FakeClaude = tovix::test::FakeClaude;

}  // namespace tovix::claude::fixture
