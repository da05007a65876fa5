#pragma once
// A custom agent as "custom-agents.json" in the home folder stores it, the
// file's read and written forms, and the object the control API shows for it.
//
// The file is one JSON array of records, pretty-printed with two blanks, keys
// in the order of `Settings`, no line feed after the closing bracket. Reading
// is strict about the form (a repeated or a missing key makes the whole file
// unreadable; "checkedVersion" may be absent or null; other keys are skipped;
// an element may also be an array of the eight values in order) and about
// nothing else: an engine other than "claude", a relative command or a repeated
// id are taken as they stand.
//
// Nothing here holds shared state except the interned texts, whose mutex is
// held only for one lookup.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "custom/draft.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"

namespace tovix::custom {

inline constexpr std::string_view kCustomAgentsFile = "custom-agents.json";

struct Settings {
  std::string id;       // "custom-" and 8 characters; never changes
  std::string name;     // trimmed, 1 to 40 characters
  std::string engine;   // "claude" whenever the daemon writes it
  std::string command;  // absolute path of the program, as resolved at the last add or edit
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // written in name order
  std::string data_folder;                 // the Claude config folder the check saw the program use
  std::optional<std::string> checked_version;  // none: the last check read no version

  bool operator==(const Settings&) const = default;
  static const json::Record<Settings>& json_record();
};

// The file's records, or the reader's error with its line and column.
json::Result<std::vector<Settings>> parse_custom_agents(std::string_view text);
// The written form of the list; fails with "path contains invalid UTF-8
// characters" when a path isn't UTF-8 (no text could hold it unchanged).
std::expected<std::string, std::string> custom_agents_text(const std::vector<Settings>& list);

// Each argument as the menu-bar app shows it and the argument splitter reads
// it back: in single quotes when it holds a double quote; else in double
// quotes when it is empty or holds a blank, a tab or a single quote; else as
// it is. Nothing inside is escaped. Joined with single blanks.
std::string quote_args(const std::vector<std::string>& args);

// {"arguments", "checkedVersion", "command", "dataFolder", "engine", "env",
// "id", "name"}.
json::Value custom_agent_json(const Settings& settings);

// The one kept copy of `text`, valid for the rest of the process.
const std::string& intern_text(std::string_view text);

// {"save", "failed", detail}: a settings file couldn't be written.
ControlErrorBody save_failed(std::string detail);

// A settings file that can't be parsed: logs "{tag} can't read {path} (line
// {}, column {})" to standard error and moves the file aside to "{path}.bad"
// (or a numbered name after it, state::move_aside_as_bad), so that the next
// save can't overwrite what it held.
void set_aside_unreadable(const std::filesystem::path& path, std::string_view tag, const json::Error& error);

// $HOME/.claude; ".claude" when HOME is unset.
std::filesystem::path standard_claude_folder();

}  // namespace tovix::custom
