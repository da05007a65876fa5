/*
 * Holds the shared helpers for custom agent settings: the file form of a record and its parsing,
 * the quoted argument text and the control API object, interned texts, the "save failed" refusal,
 * moving an unreadable file aside, and the standard Claude folder.
 */
#include "custom/settings.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "log/log.h"
#include "log/outside_text.h"
#include "state/home.h"
#include "util/text.h"

namespace tovix::custom {

const json::Record<Settings>& Settings::json_record() {
  static const json::Record<Settings> r("Settings",
                                        {
                                            json::field("id", &Settings::id),
                                            json::field("name", &Settings::name),
                                            json::field("engine", &Settings::engine),
                                            json::field("command", &Settings::command),
                                            json::field("args", &Settings::args),
                                            json::field("env", &Settings::env),
                                            json::field("dataFolder", &Settings::data_folder),
                                            json::field("checkedVersion", &Settings::checked_version),
                                        },
                                        true);
  return r;
}

// The whole array is parsed as one value, so a single bad record makes the whole file unreadable.
json::Result<std::vector<Settings>> parse_custom_agents(std::string_view text) {
  return json::from_text<std::vector<Settings>>(text);
}

// Every record's command and data folder are checked before any text is produced; the first bad
// one fails the whole list. Args and env are not checked here.
std::expected<std::string, std::string> custom_agents_text(const std::vector<Settings>& list) {
  for (const auto& settings : list) {
    if (!util::is_valid_utf8(settings.command) || !util::is_valid_utf8(settings.data_folder)) {
      return std::unexpected("path contains invalid UTF-8 characters");
    }
  }
  return json::to_pretty_text(list);
}

// Example: {"a b", "", "say \"hi\"", "x"} becomes `"a b" "" 'say "hi"' x`. The double-quote test
// comes first, so an argument holding both kinds of quote goes in single quotes.
std::string quote_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    if (arg.find('"') != std::string::npos) {
      out += '\'' + arg + '\'';
    } else if (arg.empty() || arg.find_first_of(" \t'") != std::string::npos) {
      out += '"' + arg + '"';
    } else {
      out += arg;
    }
  }
  return out;
}

json::Value custom_agent_json(const Settings& settings) {
  json::Value env = json::Value::object();
  for (const auto& [name, value] : settings.env) env[name] = value;
  return json::Value{
      {"arguments", quote_args(settings.args)},
      {"checkedVersion", settings.checked_version ? json::Value(*settings.checked_version) : json::Value(nullptr)},
      {"command", settings.command},
      {"dataFolder", settings.data_folder},
      {"engine", settings.engine},
      {"env", std::move(env)},
      {"id", settings.id},
      {"name", settings.name},
  };
}

// The transparent less lets the set be searched with a string_view without building a string. A
// set's elements don't move when others are inserted, so the returned reference stays valid.
const std::string& intern_text(std::string_view text) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> texts;
  std::lock_guard lock(mutex);
  auto it = texts.find(text);
  if (it == texts.end()) it = texts.emplace(text).first;
  return *it;
}

ControlErrorBody save_failed(std::string detail) { return ControlErrorBody{"save", "failed", std::move(detail)}; }

// The path is passed through log_safe with the long-text limit before it is logged. Both a failed
// move and a successful one are logged.
void set_aside_unreadable(const std::filesystem::path& path, std::string_view tag, const json::Error& error) {
  const auto shown = [](const std::filesystem::path& p) { return log::log_safe(p.native(), log::kLogLongTextLimit); };
  log::err("{}{} can't read {} (line {}, column {})\n", log::log_timestamp(), tag, shown(path), error.line(),
           error.column());
  auto aside = state::move_aside_as_bad(path);
  if (!aside) {
    log::err("{}{} couldn't move {} aside: {}\n", log::log_timestamp(), tag, shown(path), aside.error().message);
  } else {
    log::err("{}{} moved it to {}\n", log::log_timestamp(), tag, shown(*aside));
  }
}

// With HOME unset the result is relative, so it resolves against the daemon's working folder.
std::filesystem::path standard_claude_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return ".claude";
  return std::filesystem::path(home) / ".claude";
}

}  // namespace tovix::custom
