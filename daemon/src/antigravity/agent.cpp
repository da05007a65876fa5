/*
 * Implements the agent interface for one hook-based CLI agent by joining its locate, session,
 * transcript and live-state helpers. Each status query starts from look_up, which finds the
 * program and checks its install, then adds the agent's own problem: a refusal before a missing
 * API key. Chat listing, reading and running checks go to the stored conversations; start_turn
 * refuses image turns up front and otherwise opens a session. antigravity_agent hands out one
 * shared instance.
 */
#include "antigravity/agent.h"

#include "agents/commands.h"
#include "agents/helpers.h"
#include "agents/install.h"
#include "antigravity/env.h"
#include "antigravity/index.h"
#include "antigravity/live.h"
#include "antigravity/locate.h"
#include "antigravity/options.h"
#include "antigravity/refusal.h"
#include "antigravity/session.h"
#include "antigravity/transcript.h"
#include "model/history.h"

namespace tovix::antigravity {
namespace {
using namespace std::chrono_literals;

constexpr std::string_view kInstallPage = "https://antigravity.google/download";

// Called afresh by each status method, so every query re-reads the install; the check gets the
// environment built by push_auto_update_off.
agents::ProgramInstall look_up() {
  return agents::look_up_program(find_antigravity_binary, [](const std::filesystem::path& program) {
    return agents::check_agent_install(program, push_auto_update_off({}));
  });
}

// The agent's problem: a refusal, else a missing Gemini key.
std::optional<std::pair<std::string, i18n::Text>> antigravity_problem() {
  // A refusal wins over the key, with the turns-off key as its code.
  if (auto refusal = current_antigravity_refusal()) {
    return std::pair{std::string(agents::turns_off_key(*refusal)), refusal_text(*refusal)};
  }
  if (!gemini_key_available(uses_gemini_provider())) {
    return std::pair{std::string("apiKeyMissing"), i18n::Text(T_GEMINI_KEY_MISSING)};
  }
  return std::nullopt;
}

// The chat's transcript: its store file, else the one its id names.
std::filesystem::path transcript_of(const model::ChatSummary& chat) {
  // A stored path is used as is; an empty one with an id that isn't a conversation id also comes
  // back empty.
  if (!chat.store_path.empty() || !is_conversation_id(chat.id)) return chat.store_path;
  return transcript_path(chat.id);
}

}  // namespace

std::optional<std::string> AntigravityAgent::version() const { return look_up().version; }

json::Value AntigravityAgent::sign_in_fields() const {
  const auto install = look_up();
  const auto refusal = current_antigravity_refusal();
  json::Value fields = json::Value::object();
  fields["antigravity"] = install.version_json();
  fields["antigravitySignedIn"] = agents::signed_in_json(install.sign_in(probe_antigravity_sign_in));
  // Only a refusal is reported here, as plain text; a missing key is not.
  fields["antigravityProblem"] = refusal ? json::Value(refusal_text(*refusal).to_string()) : json::Value(nullptr);
  return fields;
}

std::optional<json::Value> AntigravityAgent::status_json() const {
  const auto install = look_up();
  // An agent that isn't installed gives no entry.
  if (!install.installed()) return std::nullopt;
  const auto problem = antigravity_problem();
  json::Value status = json::Value::object();
  status["id"] = "antigravity";
  status["name"] = "Antigravity CLI";
  status["version"] = install.version_json();
  status["signedIn"] = agents::signed_in_json(install.sign_in(probe_antigravity_sign_in));
  status["signIn"] = agents::shell_quote_path(*install.program, "");
  status["problem"] = problem ? json::Value(problem->first) : json::Value(nullptr);
  // The setup page accompanies only the missing-key problem.
  status["setupPage"] =
      problem && problem->first == "apiKeyMissing" ? json::Value(std::string(kInstallPage)) : json::Value(nullptr);
  status["program"] = install.program->string();
  return status;
}

agents::AgentStatus AntigravityAgent::status() const {
  const auto install = look_up();
  auto problem = antigravity_problem();
  // A key exported in the shell since is picked up soon.
  if (problem && problem->first == "apiKeyMissing" && install.installed()) warm_login_environment(60s);
  return install.status(name(), probe_antigravity_sign_in, std::move(problem));
}

std::string AntigravityAgent::setup_url() const { return "https://antigravity.google/docs/cli"; }

void AntigravityAgent::warm_up() const {
  // Warms only while the key isn't found, with 0s rather than status's 60s.
  if (!gemini_key_available(uses_gemini_provider())) warm_login_environment(0s);
}

std::vector<model::ChatSummary> AntigravityAgent::list_chats() const {
  // Without a program no chats are listed, even if stored ones exist.
  if (!find_antigravity_binary()) return {};
  return list_antigravity_chats();
}

std::optional<agents::OpenChats> AntigravityAgent::open_chats(const std::vector<model::ChatSummary>& chats,
                                                              agents::ProcessSnapshot&) const {
  agents::ChatIdSet ids;
  for (const auto& chat : chats) ids.insert(chat.id);
  return open_conversations(ids);
}

std::uint8_t AntigravityAgent::holder_state(const model::ChatSummary& chat) const {
  const auto open = open_conversations({chat.id});
  // An open conversation is attributed to a terminal; no other holder kind is given here.
  return open.contains(chat.id) ? agents::holder::kTerminal : agents::holder::kNobody;
}

std::optional<bool> AntigravityAgent::is_running(const model::ChatSummary& chat) const {
  const auto row = read_antigravity_summary(chat.id);
  // No summary row means unknown, not stopped.
  if (!row) return std::nullopt;
  // Only the running, busy and canceling statuses can count as running.
  if (row->status != "CASCADE_RUN_STATUS_RUNNING" && row->status != "CASCADE_RUN_STATUS_BUSY" &&
      row->status != "CASCADE_RUN_STATUS_CANCELING") {
    return false;
  }
  // In those statuses, running means another process holds the chat's presence lock.
  return file_has_foreign_lock(presence_lock_path(chat.id));
}

std::expected<agents::ChatHistory, i18n::Text> AntigravityAgent::read_chat(const model::ChatSummary& chat) const {
  auto history = antigravity_transcript_items(transcript_of(chat));
  if (!history) return std::unexpected(i18n::Text::from(history.error()));
  return std::move(*history);
}

std::expected<std::optional<agents::ChatHistory>, i18n::Text> AntigravityAgent::older_messages(
    const model::ChatSummary& chat, std::string_view message_id) const {
  // Reads the whole transcript and lets history_before cut at message_id; a read error passes
  // through.
  return agents::history_before(read_chat(chat), message_id);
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
  // Renaming is refused for every chat.
  return i18n::Text(agents::T_CANT_RENAME, {{"agent", i18n::Text::from(short_name())}});
}

agents::Agent::Async<std::expected<json::Value, core::PhoneError>> AntigravityAgent::new_chat_options(Path) const {
  auto options = co_await antigravity_options();
  // Options that fail to load become an unavailable phone error carrying the text.
  if (!options) co_return std::unexpected(core::PhoneError{std::move(options.error()), core::code::kUnavailable});
  co_return std::move(*options);
}

agents::Agent::Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> AntigravityAgent::start_turn(
    agents::StartMode mode, Path folder) const {
  // A photo would only be refused at the first send: refused here, before an
  // empty conversation is made for it.
  if (const auto* fresh = std::get_if<agents::StartNew>(&mode); fresh && fresh->with_images) {
    co_return std::unexpected(i18n::Text(T_AGY_NO_PHOTOS));
  }
  co_return co_await open_antigravity_session(std::move(mode), folder.string());
}

const agents::AgentHandle& antigravity_agent() {
  // A function-local static, built on the first call and shared by every caller.
  static const agents::AgentHandle agent = std::make_shared<AntigravityAgent>();
  return agent;
}

}  // namespace tovix::antigravity
