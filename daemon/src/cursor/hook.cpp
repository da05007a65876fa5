/*
 * Builds Cursor's hook answers and the plugin files, and runs the `cursor-hook` subcommand.
 * install_cursor_plugin renders both file texts, writes and checks them, and returns their
 * fingerprint. cursor_hook_main is the process Cursor starts for each hook: it forwards standard
 * input to the turn's socket through hook_command_request, with cursor_hook_refusal as the
 * fallback answer, or answers by itself when no turn is named.
 */
#include "cursor/hook.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "agents/commands.h"
#include "agents/driver_helpers.h"
#include "agents/hook_command.h"
#include "json/value.h"
#include "log/log.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::cursor {

agents::HookReply cursor_hook_allow() {
  json::Value output = json::Value::object();
  output["permission"] = "allow";
  return {std::move(output), 0};
}

agents::HookReply cursor_hook_deny(std::string_view text) {
  json::Value output = json::Value::object();
  // Every deny carries the same agent_message; only user_message varies with text.
  output["agent_message"] = "The user declined this action. Don't retry it another way.";
  output["permission"] = "deny";
  output["user_message"] = std::string(text);
  return {std::move(output), 0};
}

agents::HookReply cursor_hook_refusal(std::string_view event, std::string_view text) {
  if (event == "preToolUse") return cursor_hook_deny(text);
  return {json::Value::object(), 2};
}

std::string cursor_hook_command(const std::filesystem::path& own_program, std::string_view event) {
  // The path is made valid UTF-8 before quoting so the JSON text stays valid;
  // "/usr/local/bin/tovix" with "preToolUse" gives '/usr/local/bin/tovix' cursor-hook preToolUse.
  return fmt::format("'{}' cursor-hook {}", agents::shell_single_quote(util::to_valid_utf8(own_program.string())), event);
}

std::string cursor_plugin_json() {
  json::Value plugin = json::Value::object();
  plugin["description"] = "Tovix: approvals for phone turns";
  plugin["name"] = "tovix";
  plugin["version"] = "0.1.0";
  return json::write_pretty(plugin);
}

std::string cursor_hooks_json(const std::filesystem::path& own_program) {
  auto entry = [&](std::string_view event, int timeout) {
    json::Value hook = json::Value::object();
    hook["command"] = cursor_hook_command(own_program, event);
    // failClosed is set on both hooks; preToolUse gets the longer timeout because its answer may
    // wait on the phone.
    hook["failClosed"] = true;
    hook["timeout"] = timeout;
    return json::Value::array({std::move(hook)});
  };
  json::Value hooks = json::Value::object();
  hooks["hooks"] = json::Value::object();
  hooks["hooks"]["preToolUse"] = entry("preToolUse", 900);
  hooks["hooks"]["sessionStart"] = entry("sessionStart", 30);
  hooks["version"] = 1;
  return json::write_pretty(hooks);
}

std::string cursor_plugin_fingerprint(std::string_view plugin_json, std::string_view hooks_json) {
  const auto digest = util::sha256(fmt::format("{}\n{}", plugin_json, hooks_json));
  // The digest bytes are viewed as chars and only the first 8 are hex-encoded.
  return util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

std::expected<std::string, std::string> install_cursor_plugin(const std::filesystem::path& folder,
                                                              const std::filesystem::path& own_program) {
  // One static mutex for the whole process, so concurrent installs never interleave their writes,
  // whatever the folder.
  static std::mutex plugin_mutex;
  std::lock_guard lock(plugin_mutex);
  const std::string plugin = cursor_plugin_json();
  const std::string hooks = cursor_hooks_json(own_program);
  // hooks.json is not written when plugin.json fails.
  if (auto written = agents::write_verified_file(folder / ".cursor-plugin" / "plugin.json", plugin); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = agents::write_verified_file(folder / "hooks" / "hooks.json", hooks); !written) {
    return std::unexpected(written.error());
  }
  return cursor_plugin_fingerprint(plugin, hooks);
}

int cursor_hook_main(std::string_view event) {
  const char* socket_path = std::getenv(kCursorHookEnv);
  const char* secret = std::getenv(kCursorTurnEnv);

  agents::HookReply reply;
  // A secret that isn't valid UTF-8 is handled as if no phone turn were running.
  if (socket_path && secret && util::is_valid_utf8(secret)) {
    reply = agents::hook_command_request(STDIN_FILENO, socket_path, secret, event, cursor_hook_refusal);
  } else {
    // Cursor loaded the plugin outside a phone turn (e.g. in a terminal session).
    agents::drop_hook_input(STDIN_FILENO);
    reply = event == "preToolUse" ? cursor_hook_deny("Tovix runs this hook only for phone turns.")
                                  : agents::HookReply{json::Value::object(), 2};
  }
  log::out("{}{}\n", log::log_timestamp(), json::write(reply.output));
  // Cursor receives the reply's exit code as the process's status.
  return reply.exit;
}

}  // namespace tovix::cursor
