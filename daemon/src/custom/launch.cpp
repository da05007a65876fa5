/*
 * Keeps the one optional Claude start command both in the file and in memory, as a pair of the
 * stored Launch record and a custom agent built from it. The constructor reads the file once. set
 * and reset each hold the change lock for their whole run: they check or remove, write or delete
 * the file, forget the cached sign-in, and only then swap the pair under the write lock. Readers
 * therefore see the old pair or the new one, never a half-made change.
 */
#include "custom/launch.h"

#include "agents/sign_in.h"
#include "claude/launch_settings.h"
#include "custom/settings.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "state/home.h"
#include "util/text.h"

namespace tovix::custom {
namespace {

namespace fs = std::filesystem;

// The fixed id of the launch agent, also used to build the sign-in key that set and reset forget.
constexpr std::string_view kLaunchId = "claude";

// A failed read or an empty inner result gives no settings and logs nothing; only text that fails
// to parse is logged and moved aside.
std::optional<Launch> load_launch(const fs::path& path) {
  auto bytes = state::read_state_file(path);
  if (!bytes || !*bytes) return std::nullopt;
  auto launch = json::from_text<Launch>(**bytes);
  if (launch) return std::move(*launch);
  set_aside_unreadable(path, "[claude]", launch.error());
  return std::nullopt;
}

}  // namespace

// The field order fixes the key order of the written file and the order of the array form accepted
// on read.
const json::Record<Launch>& Launch::json_record() {
  static const json::Record<Launch> r("Launch",
                                      {
                                          json::field("command", &Launch::command),
                                          json::field("args", &Launch::args),
                                          json::field("env", &Launch::env),
                                          json::field("checkedVersion", &Launch::checked_version),
                                      },
                                      true);
  return r;
}

// The args are joined back into one text by quote_args, so {"-p", "a b"} is shown as `-p "a b"`. A
// missing version is sent as JSON null, not left out.
json::Value launch_json(const Launch& launch) {
  json::Value env = json::Value::object();
  for (const auto& [name, value] : launch.env) env[name] = value;
  return json::Value{
      {"arguments", quote_args(launch.args)},
      {"checkedVersion", launch.checked_version ? json::Value(*launch.checked_version) : json::Value(nullptr)},
      {"command", launch.command},
      {"env", std::move(env)},
  };
}

// An agent is made only when the file parsed; otherwise current_ stays empty and agent() returns
// null.
LaunchStore::LaunchStore(fs::path path, CheckLimits limits) : path_(std::move(path)), limits_(limits) {
  if (auto launch = load_launch(path_)) {
    auto agent = make_agent(*launch);
    current_.emplace(Current{std::move(*launch), std::move(agent)});
  }
}

// Every call adds the agent to made_, so an agent replaced in current_ stays alive for anyone
// still holding it.
std::shared_ptr<CustomAgent> LaunchStore::make_agent(const Launch& launch) {
  auto agent = CustomAgent::make(Settings{std::string(kLaunchId), "Claude Code", "claude", launch.command, launch.args,
                                          launch.env, standard_claude_folder().string(), launch.checked_version});
  std::lock_guard lock(made_mutex_);
  made_.push_back(agent);
  return agent;
}

std::shared_ptr<CustomAgent> LaunchStore::agent() const {
  std::shared_lock lock(current_mutex_);
  return current_ ? current_->agent : nullptr;
}

// Returns a copy taken under the read lock, so the caller keeps it after a later change.
std::optional<Launch> LaunchStore::current() const {
  std::shared_lock lock(current_mutex_);
  if (!current_) return std::nullopt;
  return current_->launch;
}

// The draft's name and engine are ignored. Each refusal returns before the file write, so the file
// and current_ stay as they were.
runtime::Task<std::expected<Launch, ControlErrorBody>> LaunchStore::set(Draft draft) {
  auto guard = co_await change_lock_.lock();
  auto validated = validate_custom_command(draft);
  if (!validated) co_return std::unexpected(validated.error());
  // Built before the wait: g++ 12 mishandles temporaries inside a co_await.
  FolderRules rules{standard_claude_folder(), std::nullopt, std::nullopt};
  auto checking = run_custom_check(*validated, std::move(rules), limits_);
  auto passed = co_await std::move(checking);
  if (!passed) co_return std::unexpected(passed.error());
  // The version comes from the check; the command is the validated path in its string form.
  Launch launch{validated->command.string(), validated->args, validated->env, passed->version};
  // Tested before writing because the JSON text can't hold a path that isn't UTF-8.
  if (!util::is_valid_utf8(launch.command)) co_return std::unexpected(save_failed("path contains invalid UTF-8 characters"));
  if (auto written = state::write_private_file(path_, json::to_pretty_text(launch)); !written) {
    co_return std::unexpected(save_failed(written.error().message));
  }
  auto agent = make_agent(launch);
  // The old sign-in result belonged to the previous command, so it is dropped before the new agent
  // becomes current.
  agents::forget_sign_in(custom_sign_in_key(kLaunchId));
  {
    std::unique_lock lock(current_mutex_);
    current_.emplace(Current{launch, std::move(agent)});
  }
  log::out("{}[claude] start command set\n", log::log_timestamp());
  co_return launch;
}

runtime::Task<std::expected<bool, ControlErrorBody>> LaunchStore::reset() {
  auto guard = co_await change_lock_.lock();
  // With no current settings this returns false at once and touches no file, even if a file
  // exists.
  if (!agent()) co_return false;
  std::error_code ec;
  fs::remove(path_, ec);
  // A file that is already gone still counts as removed; any other remove error refuses the reset
  // and keeps the settings.
  if (ec && ec != std::errc::no_such_file_or_directory) co_return std::unexpected(save_failed(ec.message()));
  agents::forget_sign_in(custom_sign_in_key(kLaunchId));
  {
    std::unique_lock lock(current_mutex_);
    current_.reset();
  }
  log::out("{}[claude] start command removed\n", log::log_timestamp());
  co_return true;
}

// Built on first call with the default check limits.
LaunchStore& launch_store() {
  static LaunchStore store(state::home_dir() / kClaudeLaunchFile);
  return store;
}

std::shared_ptr<CustomAgent> launch_settings() { return launch_store().agent(); }

namespace {
// The Claude Code agent runs through the launch settings when they are set; it
// sits below this folder and reads them through the source installed here.
[[maybe_unused]] const bool kLaunchSourceInstalled = [] {
  claude::set_launch_settings_source([]() -> std::shared_ptr<const claude::EngineAgent> { return launch_settings(); });
  return true;
}();
}  // namespace

runtime::Task<std::expected<Launch, ControlErrorBody>> launch_custom_agent(Draft draft) {
  return launch_store().set(std::move(draft));
}

runtime::Task<std::expected<bool, ControlErrorBody>> reset_launch() { return launch_store().reset(); }

}  // namespace tovix::custom
