#include "antigravity/agent.h"

#include "agents/commands.h"
#include "agents/install.h"
#include "antigravity/env.h"
#include "antigravity/locate.h"
#include "antigravity/refusal.h"

namespace tovix::antigravity {
namespace {

constexpr std::string_view kInstallPage = "https://antigravity.google/download";

agents::ProgramInstall look_up() {
  return agents::look_up_program(find_antigravity_binary, [](const std::filesystem::path& program) {
    return agents::check_agent_install(program, push_auto_update_off({}));
  });
}

// The agent's problem: a refusal, else a missing Gemini key.
std::optional<std::pair<std::string, i18n::Text>> antigravity_problem() {
  if (auto refusal = current_antigravity_refusal()) {
    return std::pair{std::string(agents::turns_off_key(*refusal)), refusal_text(*refusal)};
  }
  if (!gemini_key_available(uses_gemini_provider())) {
    return std::pair{std::string("apiKeyMissing"), i18n::Text(T_GEMINI_KEY_MISSING)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AntigravityAgent::version() const { return look_up().version; }

json::Value AntigravityAgent::sign_in_fields() const {
  const auto install = look_up();
  const auto refusal = current_antigravity_refusal();
  json::Value fields = json::Value::object();
  fields["antigravity"] = install.version_json();
  fields["antigravitySignedIn"] = agents::signed_in_json(install.sign_in(probe_antigravity_sign_in));
  fields["antigravityProblem"] = refusal ? json::Value(refusal_text(*refusal).to_string()) : json::Value(nullptr);
  return fields;
}

std::optional<json::Value> AntigravityAgent::status_json() const {
  const auto install = look_up();
  if (!install.installed()) return std::nullopt;
  const auto problem = antigravity_problem();
  json::Value status = json::Value::object();
  status["id"] = "antigravity";
  status["name"] = "Antigravity CLI";
  status["version"] = *install.version;
  status["signedIn"] = agents::signed_in_json(install.sign_in(probe_antigravity_sign_in));
  status["signIn"] = agents::shell_quote_path(*install.program, "");
  status["problem"] = problem ? json::Value(problem->first) : json::Value(nullptr);
  status["setupPage"] =
      problem && problem->first == "apiKeyMissing" ? json::Value(std::string(kInstallPage)) : json::Value(nullptr);
  status["program"] = install.program->string();
  return status;
}

agents::AgentStatus AntigravityAgent::status() const {
  const auto install = look_up();
  auto problem = antigravity_problem();
  // A key exported in the shell since is picked up soon.
  if (problem && problem->first == "apiKeyMissing" && install.installed()) warm_login_environment(true);
  return install.status(name(), probe_antigravity_sign_in, std::move(problem));
}

std::string AntigravityAgent::setup_url() const { return "https://antigravity.google/docs/cli"; }

void AntigravityAgent::warm_up() const {
  if (!gemini_key_available(uses_gemini_provider())) warm_login_environment(true);
}

std::expected<std::vector<core::ImageArg>, i18n::Text> AntigravityAgent::find_message(const model::ChatSummary&,
                                                                                    std::string_view) const {
  // Antigravity chats carry no phone images.
  return std::vector<core::ImageArg>{};
}

std::string AntigravityAgent::mode_name(int level) const {
  return agents::mode_of_level(level, {"ask", "edits", "full"});
}

std::optional<i18n::Text> AntigravityAgent::mode_warning(std::string_view mode) const {
  if (mode == "full") return i18n::Text(agents::T_RUNS_WITHOUT_ASKING);
  return std::nullopt;
}

std::optional<i18n::Text> AntigravityAgent::rename_blocker(const model::ChatSummary&) const {
  return i18n::Text(agents::T_CANT_RENAME, {{"agent", i18n::Text::from(short_name())}});
}

const agents::AgentHandle& antigravity_agent() {
  static const agents::AgentHandle agent = std::make_shared<AntigravityAgent>();
  return agent;
}

}  // namespace tovix::antigravity
