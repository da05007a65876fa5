#include "cursor/hook.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agents/hook_command.h"
#include "json/value.h"
#include "log/log.h"
#include "util/text.h"

namespace tovix::cursor {

agents::HookReply cursor_hook_allow() {
  json::Value output = json::Value::object();
  output["permission"] = "allow";
  return {std::move(output), 0};
}

agents::HookReply cursor_hook_deny(std::string_view text) {
  json::Value output = json::Value::object();
  output["agent_message"] = "The user declined this action. Don't retry it another way.";
  output["permission"] = "deny";
  output["user_message"] = std::string(text);
  return {std::move(output), 0};
}

agents::HookReply cursor_hook_refusal(std::string_view event, std::string_view text) {
  if (event == "preToolUse") return cursor_hook_deny(text);
  return {json::Value::object(), 2};
}

int cursor_hook_main(std::string_view event) {
  const char* socket_path = std::getenv(kCursorHookEnv);
  const char* secret = std::getenv(kCursorTurnEnv);

  agents::HookReply reply;
  if (socket_path && secret && util::is_valid_utf8(secret)) {
    reply = agents::hook_command_request(STDIN_FILENO, socket_path, secret, event, cursor_hook_refusal);
  } else if (event == "preToolUse") {
    // Cursor loaded the plugin outside a phone turn (e.g. in a terminal session).
    reply = cursor_hook_deny("Tovix runs this hook only for phone turns.");
  } else {
    reply = {json::Value::object(), 2};
  }
  log::out("{}{}\n", log::log_timestamp(), json::write(reply.output));
  return reply.exit;
}

}  // namespace tovix::cursor
