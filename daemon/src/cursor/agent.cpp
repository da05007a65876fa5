#include "cursor/agent.h"

#include "agents/commands.h"
#include "agents/sign_in.h"
#include "cursor/locate.h"
#include "cursor/phone_turns.h"

namespace tovix::cursor {
namespace {

using Install = agents::ProgramInstall;

Install look_up() {
  Install install;
  install.program = find_cursor_binary();
  if (install.program) install.version = cursor_agent_version(*install.program);
  return install;
}

std::optional<std::uint8_t> sign_in_state(const Install& install) {
  if (!install.installed()) return std::nullopt;
  return agents::refresh_sign_in_status(*install.program, probe_cursor_sign_in);
}

}  // namespace

std::optional<std::string> CursorAgent::version() const { return look_up().version; }

json::Value CursorAgent::sign_in_fields() const {
  const auto install = look_up();
  const auto block = cursor_phone_turns_block();
  json::Value fields = json::Value::object();
  fields["cursor"] = install.installed() ? json::Value(*install.version) : json::Value(nullptr);
  fields["cursorSignedIn"] = agents::signed_in_json(sign_in_state(install));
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
  status["signedIn"] = agents::signed_in_json(sign_in_state(install));
  status["signIn"] = agents::shell_quote_path(*install.program, "login");
  status["problem"] = block ? json::Value(std::string(block_key(*block))) : json::Value(nullptr);
  status["program"] = install.program->string();
  return status;
}

agents::AgentStatus CursorAgent::status() const {
  const auto install = look_up();
  std::optional<std::pair<std::string, i18n::Text>> problem;
  if (auto block = cursor_phone_turns_block()) problem.emplace(std::string(block_key(*block)), block_text(*block));
  return agents::sign_in_status_text(name(), install.installed(),
                                     sign_in_state(install).value_or(agents::sign_in::kUnknown), std::move(problem));
}

std::string CursorAgent::setup_url() const { return "https://cursor.com/cli"; }

std::string CursorAgent::mode_name(int level) const {
  return agents::mode_of_level(level, {"ask", "edits", "full"});
}

std::optional<i18n::Text> CursorAgent::mode_warning(std::string_view mode) const {
  if (mode == "full") return i18n::Text(T_CURSOR_FULL_WARNING);
  return std::nullopt;
}

std::optional<i18n::Text> CursorAgent::rename_blocker(const hub::ChatSummary&) const {
  return i18n::Text(agents::T_CANT_RENAME, {{"agent", i18n::Text::from(short_name())}});
}

const agents::AgentHandle& cursor_agent() {
  static const agents::AgentHandle agent = std::make_shared<CursorAgent>();
  return agent;
}

}  // namespace tovix::cursor
