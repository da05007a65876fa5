#pragma once
// A Codex home for the tests: CODEX_HOME, HOME and TOVIX_HOME point into a
// fresh folder, with helpers that write what Codex keeps there: a state
// database with the tables the daemon reads (threads, projects and their
// roots), and rollout lines of the kinds Codex writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codex/rollout.h"
#include "json/value.h"
#include "platform/files.h"
#include "support/codex_files.h"
#include "support/files.h"

namespace tovix::codex::fixture {

namespace fs = std::filesystem;
using json::Value;

// Runs statements on a database file (created when missing); fails the test on an error.
inline void sql(const fs::path& db, const std::string& statements) {
  const auto error = tovix::test::run_sql(db, statements);
  ASSERT_FALSE(error) << *error << "\n" << statements;
}

inline std::string lit(const std::optional<std::string>& text) { return tovix::test::sql_text(text); }
inline std::string lit(std::optional<std::int64_t> number) { return number ? std::to_string(*number) : "NULL"; }

// The rollouts that the real Codex 0.172.0 wrote for a thread and its fork.
inline const fs::path kFixtures = fs::path(TOVIX_FIXTURES) / "codex";
inline constexpr const char* kRealBase = "rollout-2026-12-15T04-43-25-01a27803-3356-7482-80cd-89acb33708d5.jsonl";
inline constexpr const char* kRealFork = "rollout-2026-12-15T04-43-25-01a27803-34a6-7582-9f0c-ea509dec23b6.jsonl";

// Writes `text` compressed with zstd.
inline void write_zst(const fs::path& path, std::string_view text) {
  const std::string compressed = tovix::test::zstd_compress(text);
  ASSERT_FALSE(compressed.empty());
  tovix::test::write_file(path, compressed);
}

// One row of the threads table; absent values are NULL.
struct ThreadRow {
  std::string id;
  std::optional<std::string> rollout_path, cwd, thread_source, source = "cli", name, title, first_user_message,
      preview, originator, project_id, model, reasoning_effort, git_branch, approval_mode, sandbox_policy;
  std::optional<std::int64_t> archived, created_at_ms, created_at, updated_at_ms, updated_at;

  std::string insert() const {
    return "INSERT INTO threads VALUES (" + lit(id) + "," + lit(rollout_path) + "," + lit(cwd) + "," +
           lit(thread_source) + "," + lit(source) + "," + lit(name) + "," + lit(title) + "," +
           lit(first_user_message) + "," + lit(preview) + "," + lit(archived) + "," + lit(originator) + "," +
           lit(project_id) + "," + lit(model) + "," + lit(reasoning_effort) + "," + lit(created_at_ms) + "," +
           lit(created_at) + "," + lit(updated_at_ms) + "," + lit(updated_at) + "," + lit(git_branch) + "," +
           lit(approval_mode) + "," + lit(sandbox_policy) + ");";
  }
};

// Appends `text` to the file.
inline void append_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Sets the file's modification time to `ms` since the epoch.
inline void set_mtime(const fs::path& path, std::int64_t ms) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                                std::chrono::milliseconds(ms))));
}

// ---- rollout lines ----
inline Value record(const std::string& type, Value payload, const std::string& at = "2026-01-02T03:04:05.000Z") {
  return Value{{"timestamp", at}, {"type", type}, {"payload", std::move(payload)}};
}
inline Value session_meta(std::optional<std::pair<std::string, std::int64_t>> base = std::nullopt) {
  Value payload{{"id", "t"}, {"cwd", "/w"}};
  if (base) payload["history_base"] = {{"thread_id", base->first}, {"end_byte_offset", base->second}};
  return record("session_meta", std::move(payload));
}
inline Value turn_event(const std::string& kind, const std::string& turn_id) {
  return record("event_msg", {{"type", kind}, {"turn_id", turn_id}});
}
inline Value item(Value item_value) {
  return record("event_msg", {{"type", "item_completed"}, {"item", std::move(item_value)}});
}
inline Value user_item(const std::string& id, const std::string& text) {
  return item({{"type", "userMessage"}, {"id", id}, {"content", Value::array({{{"type", "text"}, {"text", text}}})}});
}
inline Value agent_item(const std::string& id, const std::string& text) {
  return item({{"type", "agentMessage"}, {"id", id}, {"text", text}});
}
inline Value command_item(const std::string& id, const std::string& command, const std::string& status) {
  return item({{"type", "commandExecution"}, {"id", id}, {"command", command}, {"status", status}});
}
inline Value raw_message(const std::string& role, const std::string& text) {
  const std::string kind = role == "user" ? "input_text" : "output_text";
  return record("response_item", {{"type", "message"}, {"role", role},
                                  {"content", Value::array({{{"type", kind}, {"text", text}}})}});
}
inline std::string lines(const std::vector<Value>& records) {
  std::string text;
  for (const auto& r : records) text += json::write(r) + "\n";
  return text;
}

// The rollout readers' limits set for one test, and put back after it.
class ReadLimits {
 public:
  explicit ReadLimits(const RolloutReadLimits& limits) { set_rollout_read_limits(limits); }
  ~ReadLimits() { set_rollout_read_limits(saved_); }
  ReadLimits(const ReadLimits&) = delete;
  ReadLimits& operator=(const ReadLimits&) = delete;

 private:
  RolloutReadLimits saved_ = rollout_read_limits();
};

class CodexHome {
 public:
  CodexHome()
      : root_("tovix-codex", "/var/tmp"),
        codex_guard_("CODEX_HOME", (root_.path() / "codex").string()),
        home_guard_("HOME", (root_.path() / "user").string()),
        tovix_guard_("TOVIX_HOME", (root_.path() / "tovix").string()) {
    fs::create_directories(codex());
    fs::create_directories(root_.path() / "user");
    fs::create_directories(root_.path() / "tovix");
    fs::create_directories(sessions());
  }

  fs::path root() const { return root_.path(); }
  fs::path codex() const { return root_.path() / "codex"; }
  fs::path tovix() const { return root_.path() / "tovix"; }
  fs::path sessions() const { return codex() / "sessions/2026/01/02"; }
  fs::path db(const std::string& name = "state_5.sqlite") const { return codex() / name; }
  // A working folder (created).
  fs::path folder(const std::string& name) const {
    const fs::path path = root_.path() / "work" / name;
    fs::create_directories(path);
    return path;
  }

  // A state database with the threads table (and the project tables when asked).
  void make_db(bool projects = true, const std::string& name = "state_5.sqlite") const {
    sql(db(name), std::string(tovix::test::kCodexThreadsTable) + (projects ? tovix::test::kCodexProjectTables : ""));
  }
  void add(const ThreadRow& row, const std::string& name = "state_5.sqlite") const { sql(db(name), row.insert()); }

  // A rollout file "rollout-…-{id}.jsonl" in the sessions folder.
  fs::path rollout(const std::string& id, const std::string& text) const {
    const fs::path path = sessions() / ("rollout-2026-01-02T03-04-05-" + id + ".jsonl");
    tovix::test::write_file(path, text);
    return path;
  }

 private:
  tovix::test::TempDir root_;
  tovix::test::EnvGuard codex_guard_;
  tovix::test::EnvGuard home_guard_;
  tovix::test::EnvGuard tovix_guard_;
};

}  // namespace tovix::codex::fixture
