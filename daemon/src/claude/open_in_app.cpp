/*
 * Opens a chat in the Claude desktop app through its resume link, then waits until the app's
 * session records name the chat. Every failure becomes the same not_opened error.
 */
#include "claude/open_in_app.h"

#include <utility>

#include "claude/desktop.h"
#include "claude/launch.h"
#include "claude/session_ids.h"
#include "log/log.h"
#include "log/outside_text.h"

namespace tovix::claude {
namespace {

core::PhoneError not_opened() {
  return core::PhoneError{i18n::Text(T_NOT_OPENED), kNotOpened};
}

}  // namespace

std::string desktop_resume_link(std::string_view session_id) {
  // The id is appended as it is, without escaping.
  return "claude://claude-code/resume?session=" + std::string(session_id);
}

runtime::Task<std::expected<void, core::PhoneError>> open_in_desktop_app(ClaudeEngine engine, model::ChatSummary chat,
                                                                         OpenInAppLimits limits) {
  // The id goes into a link: only a session id's own shape may.
  if (!is_session_id(chat.id)) co_return std::unexpected(not_opened());
  // A chat not from the desktop app is first renamed to its own title. A rename failure is only
  // logged, and the opening goes on.
  if (chat.source != "desktop") {
    auto titled = co_await rename_chat(std::move(engine), chat, chat.title);
    if (!titled) {
      log::out("{}[claude] couldn't title {} before syncing: {}\n", log::log_timestamp(), log::log_safe(chat.id),
               log::log_safe(titled.error().to_string(), log::kLogLongTextLimit));
    }
  }
  // The check captures its own copy of the id.
  auto known = [id = chat.id] { return is_desktop_session_chat(id); };
  if (co_await agents::open_in_app_and_wait(desktop_resume_link(chat.id), std::move(known), limits)) {
    co_return std::expected<void, core::PhoneError>{};
  }
  co_return std::unexpected(not_opened());
}

}  // namespace tovix::claude
