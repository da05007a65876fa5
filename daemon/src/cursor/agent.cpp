/*
 * Answers for the Cursor agent by handing each question to the cursor/ helpers: install and
 * sign-in facts come from a fresh program lookup on every call, chat lists and histories from the
 * CLI's stores, and turns from a Cursor session. Between calls nothing is kept except the one
 * shared agent handle, made on first use. When a phone-turns block is present, the status methods
 * report it as a problem.
 */
#include "cursor/agent.h"

#include "agents/commands.h"
#include "agents/helpers.h"
#include "agents/processes.h"
#include "cursor/index.h"
#include "cursor/live.h"
#include "cursor/locate.h"
#include "cursor/messages.h"
#include "cursor/options.h"
#include "cursor/phone_turns.h"
#include "cursor/store.h"
#include "model/history.h"

namespace tovix::cursor {
namespace {

// Combines finding the binary with reading its version. version, sign_in_fields, status_json and
// status each call it anew, so each reports the install as it is at that moment.
agents::ProgramInstall look_up() { return agents::look_up_program(find_cursor_binary, cursor_agent_version); }

}  // namespace

std::optional<std::string> CursorAgent::version() const { return look_up().version; }

json::Value CursorAgent::sign_in_fields() const {
  const auto install = look_up();
  const auto block = cursor_phone_turns_block();
  json::Value fields = json::Value::object();
  fields["cursor"] = install.version_json();
  fields["cursorSignedIn"] = agents::signed_in_json(install.sign_in(probe_cursor_sign_in));
  // This field carries the block's translated text, while status_json's "problem" carries its
  // turns_off_key; both are null when there is no block.
  fields["cursorProblem"] = block ? json::Value(block_text(*block).to_string()) : json::Value(nullptr);
  return fields;
}

std::optional<json::Value> CursorAgent::status_json() const {
  const auto install = look_up();
  // A missing install reports nothing, and install.program is read below only past this check.
  if (!install.installed()) return std::nullopt;
  const auto block = cursor_phone_turns_block();
  json::Value status = json::Value::object();
  status["id"] = "cursor";
  status["name"] = "Cursor CLI";
  status["version"] = install.version_json();
  status["signedIn"] = agents::signed_in_json(install.sign_in(probe_cursor_sign_in));
  // The shell-quoted program path followed by "login", a command the user can paste into a
  // terminal.
  status["signIn"] = agents::shell_quote_path(*install.program, "login");
  status["problem"] = block ? json::Value(std::string(agents::turns_off_key(*block))) : json::Value(nullptr);
  status["program"] = install.program->string();
  return status;
}

agents::AgentStatus CursorAgent::status() const {
  std::optional<std::pair<std::string, i18n::Text>> problem;
  // The problem pairs the block's key with its text and is passed on to the shared status builder.
  if (auto block = cursor_phone_turns_block()) {
    problem.emplace(std::string(agents::turns_off_key(*block)), block_text(*block));
  }
  return look_up().status(name(), probe_cursor_sign_in, std::move(problem));
}

std::string CursorAgent::setup_url() const { return "https://cursor.com/cli"; }

std::vector<model::ChatSummary> CursorAgent::list_chats() const {
  // Without the binary the list is empty, even when chat folders exist on disk.
  if (!find_cursor_binary()) return {};
  return list_cursor_chats();
}

std::optional<agents::OpenChats> CursorAgent::open_chats(const std::vector<model::ChatSummary>& chats,
                                                         agents::ProcessSnapshot& processes) const {
  agents::ChatIdSet ids;
  // Gathered into a set, so duplicate ids collapse into one.
  for (const auto& chat : chats) ids.insert(chat.id);
  return cursor_open_chats(ids, processes);
}

std::uint8_t CursorAgent::holder_state(const model::ChatSummary& chat) const {
  // A new snapshot per call, so the answer reflects the processes running right now.
  agents::ProcessSnapshot processes;
  const auto open = open_chats({chat}, processes);
  // A failed lookup and a chat missing from the result both count as held by nobody.
  if (!open) return agents::holder::kNobody;
  const auto it = open->find(chat.id);
  return it == open->end() ? agents::holder::kNobody : it->second;
}

std::optional<bool> CursorAgent::is_running(const model::ChatSummary& chat) const {
  return cursor_chat_running(chat.store_path);
}

std::expected<agents::ChatHistory, i18n::Text> CursorAgent::read_chat(const model::ChatSummary& chat) const {
  auto history = read_cursor_messages(chat.store_path);
  // A read error becomes user-facing text; an empty history is still a success.
  if (!history) return std::unexpected(i18n::Text::from(history.error()));
  return std::move(*history);
}

std::expected<std::optional<agents::ChatHistory>, i18n::Text> CursorAgent::older_messages(
    const model::ChatSummary& chat, std::string_view message_id) const {
  auto older = read_cursor_messages_before(chat.store_path, message_id);
  if (!older) return std::unexpected(i18n::Text::from(older.error()));
  return std::move(*older);
}

std::expected<std::vector<core::ImageArg>, i18n::Text> CursorAgent::find_message(const model::ChatSummary& chat,
                                                                               std::string_view message_id) const {
  auto images = find_user_message_images(chat.store_path, message_id);
  if (!images) return std::unexpected(i18n::Text::from(images.error()));
  // A store that reads fine but lacks the message is told apart from a read error and reported as
  // gone.
  if (!*images) return std::unexpected(i18n::Text(agents::T_MESSAGE_GONE));
  return std::move(**images);
}

std::optional<std::string> CursorAgent::chat_mode(const model::ChatSummary& chat) const {
  auto db = open_store_read_only(chat.store_path);
  if (!db) return std::nullopt;
  const auto meta = read_store_meta(*db);
  if (!meta) return std::nullopt;
  const auto flag = meta->find("isRunEverything");
  // Only a JSON boolean true gives "full"; a missing key, a string "true" or any other value gives
  // "ask". The store never yields "edits".
  return flag != meta->end() && flag->is_boolean() && flag->get<bool>() ? "full" : "ask";
}

// Levels map onto the three names in this order through mode_of_level.
std::string CursorAgent::mode_name(int level) const { return agents::mode_of_level(level, {"ask", "edits", "full"}); }

std::optional<i18n::Text> CursorAgent::mode_warning(std::string_view mode) const {
  if (mode == "full") return i18n::Text(T_CURSOR_FULL_WARNING);
  return std::nullopt;
}

std::optional<i18n::Text> CursorAgent::rename_blocker(const model::ChatSummary&) const {
  // Renaming is refused for every chat; the chat itself is not looked at.
  return i18n::Text(agents::T_CANT_RENAME, {{"agent", i18n::Text::from(short_name())}});
}

agents::Agent::Async<std::expected<json::Value, core::PhoneError>> CursorAgent::new_chat_options(Path) const {
  co_return co_await cursor_options();
}

agents::Agent::Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> CursorAgent::start_turn(
    agents::StartMode mode, Path folder) const {
  co_return co_await open_cursor_session(std::move(mode), folder.string());
}

const agents::AgentHandle& cursor_agent() {
  // A function-local static, built once with thread-safe initialization; every caller shares this
  // one instance.
  static const agents::AgentHandle agent = std::make_shared<CursorAgent>();
  return agent;
}

}  // namespace tovix::cursor
