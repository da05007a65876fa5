#include "antigravity/hook.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/core.h>

#include "agents/hook_command.h"
#include "json/value.h"
#include "log/log.h"
#include "util/text.h"

namespace tovix::antigravity {

agents::HookReply antigravity_allow_reply() {
  json::Value output = json::Value::object();
  output["decision"] = "allow";
  return {std::move(output), 0};
}

agents::HookReply antigravity_deny_reply(std::string_view text) {
  json::Value output = json::Value::object();
  output["decision"] = "deny";
  output["reason"] = fmt::format("{} Don't retry it another way.", text);
  return {std::move(output), 0};
}

agents::HookReply antigravity_refusal_reply(std::string_view event, std::string_view text) {
  if (event == "PreToolUse") return antigravity_deny_reply(text);
  return {json::Value::object(), 2};
}

int antigravity_hook_main(std::string_view event) {
  const char* socket_path = std::getenv(kAntigravityHookEnv);
  const char* secret = std::getenv(kAntigravityTurnEnv);

  agents::HookReply reply;
  if (socket_path && secret && util::is_valid_utf8(secret)) {
    reply = agents::hook_command_request(STDIN_FILENO, socket_path, secret, event, antigravity_refusal_reply);
  } else {
    // No phone turn runs this agent: leave the decision to the agent's own prompt.
    json::Value output = json::Value::object();
    if (event == "PreToolUse") output["decision"] = "ask";
    reply = {std::move(output), 0};
  }
  log::out("{}{}\n", log::log_timestamp(), json::write(reply.output));
  return reply.exit;
}

}  // namespace tovix::antigravity
