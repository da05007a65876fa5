#pragma once
// What the Antigravity CLI keeps in its data folder, for tests and benchmarks
// that write one of their own: the summaries table that the daemon reads, its
// rows, conversation ids and transcript lines. Header-only.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sqlite_db.h"

namespace tovix::test {

// The columns of the CLI's summaries table that the daemon reads.
inline constexpr const char* kAgySummariesTable =
    "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT, step_count INTEGER,"
    " last_modified_time TEXT, workspace_uris TEXT, status TEXT, parent_conversation_id TEXT,"
    " nesting_depth INTEGER);";

// A conversation id (36 characters) made from a number.
inline std::string agy_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

// The JSON list of one "file://" URI for a folder, blanks written "%20".
inline std::string agy_workspace(const std::filesystem::path& folder) {
  std::string uri = "file://";
  for (char c : folder.string()) {
    if (c == ' ') {
      uri += "%20";
    } else {
      uri += c;
    }
  }
  return nlohmann::json::array({uri}).dump();
}

// One row; the members are SQL expressions (texts quoted with sql_text).
struct AgyRow {
  std::string id;
  std::string title = "NULL";
  std::string preview = "NULL";
  std::string step_count = "3";
  std::string modified = "'2026-01-02T03:04:05.000Z'";
  std::string workspace = "NULL";
  std::string status = "'CASCADE_RUN_STATUS_IDLE'";
  std::string parent = "NULL";
  std::string depth = "NULL";

  std::string insert() const {
    return "INSERT INTO conversation_summaries VALUES (" + id + "," + title + "," + preview + "," + step_count + "," +
           modified + "," + workspace + "," + status + "," + parent + "," + depth + ");";
  }
};

// The transcript of a conversation in the data folder `dir`.
inline std::filesystem::path agy_transcript(const std::filesystem::path& dir, const std::string& id) {
  return dir / "brain" / id / ".system_generated/logs/transcript_full.jsonl";
}

// Writes (or with `append`, adds) the steps as JSON lines.
inline void write_agy_transcript(const std::filesystem::path& path, const std::vector<nlohmann::json>& steps,
                                 bool append = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  for (const auto& step : steps) out << step.dump() << "\n";
}

// Transcript steps as the CLI writes them.
inline nlohmann::json agy_user(int index, const std::string& text) {
  return {{"step_index", index}, {"type", "USER_INPUT"}, {"source", "USER_EXPLICIT"},
          {"created_at", "2026-01-02T03:04:05Z"}, {"content", "<USER_REQUEST>\n" + text + "\n</USER_REQUEST>"}};
}
inline nlohmann::json agy_planner(int index, const std::string& text, nlohmann::json calls = nlohmann::json::array()) {
  return {{"step_index", index}, {"type", "PLANNER_RESPONSE"}, {"created_at", "2026-01-02T03:04:06Z"},
          {"content", text}, {"tool_calls", std::move(calls)}};
}
inline nlohmann::json agy_result(int index, const std::string& content, const std::string& status = "DONE") {
  return {{"step_index", index}, {"type", "GENERIC"}, {"status", status}, {"content", content}};
}
inline nlohmann::json agy_call(const std::string& name, nlohmann::json args) {
  return {{"name", name}, {"args", std::move(args)}};
}

}  // namespace tovix::test
