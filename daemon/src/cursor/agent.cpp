#include "cursor/agent.h"

#include "agents/commands.h"
#include "cursor/locate.h"
#include "cursor/phone_turns.h"

namespace tovix::cursor {
namespace {

agents::ProgramInstall look_up() { return agents::look_up_program(find_cursor_binary, cursor_agent_version); }

}  // namespace

std::optional<std::string> CursorAgent::version() const { return look_up().version; }

json::Value CursorAgent::sign_in_fields() const {
  const auto install = look_up();
  const auto block = cursor_phone_turns_block();
  json::Value fields = json::Value::object();
  fields["cursor"] = install.version_json();
  fields["cursorSignedIn"] = agents::signed_in_json(install.sign_in(probe_cursor_sign_in));
  fields["cursorProblem"] = block ? json::Value(block_text(*block).to_string()) : json::Value(nullptr);
  return fields;
}

std::optional<json::Value> CursorAgent::status_json() const {
  const auto install = look_up();
  if (!install.installed()) return std::nullopt;
  const auto block = cursor_phone_turns_block();
  json::Value status = json::Value::object();
  status["id"] = "cursor";
  status["name"] = "Cursor CLI";
  status["version"] = *install.version;
  status["signedIn"] = agents::signed_in_json(install.sign_in(probe_cursor_sign_in));
  status["signIn"] = agents::shell_quote_path(*install.program, "login");
  status["problem"] = block ? json::Value(std::string(agents::turns_off_key(*block))) : json::Value(nullptr);
  status["program"] = install.program->string();
  return status;
}

agents::AgentStatus CursorAgent::status() const {
  std::optional<std::pair<std::string, i18n::Text>> problem;
  if (auto block = cursor_phone_turns_block()) {
    problem.emplace(std::string(agents::turns_off_key(*block)), block_text(*block));
  }
  return look_up().status(name(), probe_cursor_sign_in, std::move(problem));
}

std::string CursorAgent::setup_url() const { return "https://cursor.com/cli"; }

std::string CursorAgent::mode_name(int level) const { return agents::mode_of_level(level, {"ask", "edits", "full"}); }

std::optional<i18n::Text> CursorAgent::mode_warning(std::string_view mode) const {
  if (mode == "full") return i18n::Text(T_CURSOR_FULL_WARNING);
  return std::nullopt;
}

std::optional<i18n::Text> CursorAgent::rename_blocker(const model::ChatSummary&) const {
  return i18n::Text(agents::T_CANT_RENAME, {{"agent", i18n::Text::from(short_name())}});
}

const agents::AgentHandle& cursor_agent() {
  static const agents::AgentHandle agent = std::make_shared<CursorAgent>();
  return agent;
}

}  // namespace tovix::cursor
