#pragma once
// The Claude launch settings: a start command of the user's own (a wrapper
// script, another installation) that the built-in Claude agent runs instead of
// the `claude` program it finds, as long as that command behaves like Claude
// Code and keeps its chats in $HOME/.claude. Stored as "claude-launch.json" in
// the home folder: the `Launch` record pretty-printed with two blanks, no line
// feed after the closing brace; "command", "args" and "env" are required when
// read, "checkedVersion" may be absent or null, a repeated key is an error,
// other keys are skipped, and the record may also be an array of the four
// values in order.
//
// While settings are set, the Claude agent hands its turns, new-chat options,
// status, version and sign-in fields to the launch agent: a custom agent with
// the id "claude" and the name "Claude Code" built from them. Launch agents
// are kept for the life of the process, so holders stay valid after a change.
//
// Setting and removing are serialised by the store's change lock (held across
// the check of up to 45 s and the file write); readers take the read lock for a
// moment and may see the old settings until a change is complete. A file that
// can't be parsed is logged and moved aside to "claude-launch.json.bad".
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "custom/check.h"
#include "custom/custom_agent.h"
#include "custom/draft.h"
#include "json/record.h"
#include "runtime/mutex.h"

namespace tovix::custom {

inline constexpr std::string_view kClaudeLaunchFile = "claude-launch.json";

struct Launch {
  std::string command;  // absolute path, as validated
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> checked_version;  // none: the check read no version

  bool operator==(const Launch&) const = default;
  static const json::Record<Launch>& json_record();
};

// {"arguments", "checkedVersion", "command", "env"}.
json::Value launch_json(const Launch& launch);

class LaunchStore {
 public:
  // Reads the file at `path` (no file or an unreadable one: no settings, silently).
  explicit LaunchStore(std::filesystem::path path, CheckLimits limits = {});
  LaunchStore(const LaunchStore&) = delete;
  LaunchStore& operator=(const LaunchStore&) = delete;

  // The current launch agent, or none.
  std::shared_ptr<CustomAgent> agent() const;
  // The current settings, or none.
  std::optional<Launch> current() const;

  // Checks the draft's command (its name and engine aren't used), writes the
  // file and makes the new settings current.
  boost::asio::awaitable<std::expected<Launch, ControlErrorBody>> set(Draft draft);
  // Removes the settings: true when some were set, false when none were.
  boost::asio::awaitable<std::expected<bool, ControlErrorBody>> reset();

 private:
  struct Current {
    Launch launch;
    std::shared_ptr<CustomAgent> agent;
  };
  std::shared_ptr<CustomAgent> make_agent(const Launch& launch);

  std::filesystem::path path_;
  CheckLimits limits_;
  mutable std::shared_mutex current_mutex_;
  std::optional<Current> current_;
  std::mutex made_mutex_;
  std::vector<std::shared_ptr<CustomAgent>> made_;  // every launch agent, never freed
  runtime::AsyncMutex change_lock_;
};

// The process-wide store over home_dir()/"claude-launch.json", made on first use.
LaunchStore& launch_store();

// The current launch agent of the process-wide store, or none.
std::shared_ptr<CustomAgent> launch_settings();
boost::asio::awaitable<std::expected<Launch, ControlErrorBody>> launch_custom_agent(Draft draft);
boost::asio::awaitable<std::expected<bool, ControlErrorBody>> reset_launch();

}  // namespace tovix::custom
