#include "codex/agent.h"

#include "agents/commands.h"
#include "agents/install.h"
#include "codex/install.h"

namespace tovix::codex {
namespace {

// Codex counts as installed only when its program reports a version.
agents::ProgramInstall look_up() { return agents::look_up_program(find_codex_binary, probe_codex_version); }

}  // namespace

std::vector<std::string> CodexAgent::capabilities() const {
  std::vector<std::string> words{"images", "usage", "openInApp", "continueInApp", "fork"};
  const auto install = look_up();
  if (install.installed() && agents::version_at_least(*install.version, 0, 145, 0)) words.push_back("forkRunning");
  return words;
}

std::optional<std::string> CodexAgent::version() const { return look_up().version; }

json::Value CodexAgent::sign_in_fields() const {
  const auto install = look_up();
  json::Value fields = json::Value::object();
  fields["codex"] = install.version_json();
  fields["codexSignedIn"] = agents::signed_in_json(install.sign_in(probe_codex_sign_in));
  return fields;
}

std::optional<json::Value> CodexAgent::status_json() const {
  const auto fields = sign_in_fields();
  const auto program = find_codex_binary();
  json::Value status = json::Value::object();
  status["id"] = "codex";
  status["name"] = "Codex";
  status["version"] = fields["codex"];
  status["signedIn"] = fields["codexSignedIn"];
  status["signIn"] = program ? json::Value(agents::shell_quote_path(*program, "login")) : json::Value(nullptr);
  status["program"] = program ? json::Value(program->string()) : json::Value(nullptr);
  return status;
}

agents::AgentStatus CodexAgent::status() const { return look_up().status(name(), probe_codex_sign_in); }

std::string CodexAgent::setup_url() const { return "https://developers.openai.com/codex/cli"; }

std::optional<std::string> CodexAgent::holder_app(std::string_view) const { return std::nullopt; }

std::string CodexAgent::mode_name(int level) const {
  return agents::mode_of_level(level, {"ask", "auto", "full-access"});
}

std::optional<i18n::Text> CodexAgent::mode_warning(std::string_view mode) const {
  if (mode == "full-access") return i18n::Text(T_FULL_ACCESS_WARNING);
  return std::nullopt;
}

std::optional<i18n::Text> CodexAgent::rename_blocker(const model::ChatSummary&) const { return std::nullopt; }

const agents::AgentHandle& codex_agent() {
  static const agents::AgentHandle agent = std::make_shared<CodexAgent>();
  return agent;
}

}  // namespace tovix::codex
