#include "claude/open_in_app.h"

#include <utility>

#include "claude/desktop.h"
#include "claude/launch.h"
#include "claude/session_ids.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "platform/process.h"
#include "runtime/time.h"
#include "transport/child_io.h"

namespace tovix::claude {
namespace {

core::PhoneError not_opened() {
  return core::PhoneError{i18n::Text(T_NOT_OPENED), kNotOpened};
}

// `open -g {link}` exited with status 0 within the limit.
runtime::Task<bool> run_open(std::string link, std::chrono::steady_clock::duration limit) {
  platform::Command command("open");
  command.args({"-g", link});
  command.stdin_mode(platform::Stdio::null)
      .stdout_mode(platform::Stdio::null)
      .stderr_mode(platform::Stdio::null)
      .kill_on_drop(true);
  auto child = platform::spawn(command);
  if (!child) co_return false;
  if (!co_await runtime::with_timeout(transport::wait_child_exit(*child), limit)) {
    co_await transport::kill_and_reap(*child);
    co_return false;
  }
  auto status = child->wait();
  co_return status && status->success();
}

}  // namespace

std::string desktop_resume_link(std::string_view session_id) {
  return "claude://claude-code/resume?session=" + std::string(session_id);
}

runtime::Task<std::expected<void, core::PhoneError>> open_in_desktop_app(ClaudeEngine engine, model::ChatSummary chat,
                                                                         OpenInAppLimits limits) {
  // The id goes into a link: only a session id's own shape may.
  if (!is_session_id(chat.id)) co_return std::unexpected(not_opened());
  if (chat.source != "desktop") {
    auto titled = co_await rename_chat(std::move(engine), chat, chat.title);
    if (!titled) {
      log::out("{}[claude] couldn't title {} before syncing: {}\n", log::log_timestamp(), log::log_safe(chat.id),
               log::log_safe(titled.error().to_string(), log::kLogLongTextLimit));
    }
  }
  if (!co_await run_open(desktop_resume_link(chat.id), limits.open_wait)) co_return std::unexpected(not_opened());
  for (int check = 0; check < limits.checks; ++check) {
    if (check > 0) co_await runtime::sleep_for(limits.check_interval);
    auto known = [id = chat.id] { return is_desktop_session_chat(id); };
    if (co_await runtime::run_blocking(std::move(known))) co_return std::expected<void, core::PhoneError>{};
  }
  co_return std::unexpected(not_opened());
}

}  // namespace tovix::claude
