// Until the agents list their chats, the index is empty: the methods run their
// own checks in order and then meet the index's "no such chat" or "no such
// project", the turn engine's "nothing live", or the agents' "not ready".
#include "p2p/chat_methods.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "agents/request.h"
#include "hub/diff.h"
#include "hub/index.h"
#include "hub/permissions.h"
#include "hub/pump.h"
#include "hub/snapshot.h"
#include "hub/turns.h"
#include "lib/request_checks.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "p2p/blocking.h"
#include "p2p/request.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "util/text.h"

namespace tovix::p2p {
namespace {

core::PhoneError chat_gone() {
  return core::PhoneError{i18n::Text(hub::T_CHAT_GONE), core::code::kUnknownChat};
}

// How long cancel waits for the session to stop its turn.
constexpr std::chrono::seconds kCancelWait{30};

runtime::Task<std::expected<void, i18n::Text>> interrupt_session(agents::TurnDriverHandle session) {
  co_return co_await session->interrupt();
}

json::Value ok() {
  json::Value answer = json::Value::object();
  answer["ok"] = true;
  return answer;
}

// The chat through the index on the blocking pool (the reading methods).
runtime::Task<Outcome> read_known_chat(const std::string& chat_id) {
  auto job = [chat_id]() -> Outcome {
    auto chat = hub::find_chat(chat_id);
    if (!chat) return std::unexpected(chat_gone());
    // No agent reads chats in this build.
    return std::unexpected(chat_gone());
  };
  co_return co_await on_blocking_pool(std::move(job));
}

// The control methods: the chat through fetch_chat, then what only a known chat
// reaches, which this build never has.
runtime::Task<Outcome> control_known_chat(const std::string& chat_id) {
  auto chat = co_await hub::fetch_chat(chat_id);
  if (!chat) co_return std::unexpected(chat_gone());
  co_return std::unexpected(chat_gone());
}

}  // namespace

runtime::Task<Outcome> get_messages(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  const bool older = args.before.has_value();
  auto job = [chat_id = *chat_id, older]() -> Outcome {
    auto chat = hub::find_chat(chat_id);
    if (!chat && !older && hub::phone_chat_summary(chat_id)) {
      // A chat the phone just started: an empty page until its agent lists it.
      json::Value answer = json::Value::object();
      answer["messages"] = json::Value::array();
      answer["reset"] = false;
      answer["truncated"] = false;
      return answer;
    }
    return std::unexpected(chat_gone());
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> get_images(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  co_return co_await read_known_chat(*chat_id);
}

runtime::Task<Outcome> get_diff(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto job = [chat_id = *chat_id]() -> Outcome {
    auto chat = hub::find_chat(chat_id);
    if (!chat) return std::unexpected(chat_gone());
    auto diff = hub::collect_worktree_diff(*chat);
    if (!diff) {
      return std::unexpected(
          core::PhoneError{i18n::Text(hub::diff_failure_text(diff.error())), core::code::kUnknown});
    }
    return diff->to_json();
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> permission_reply(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  // Only the chat's current session is asked: a reply meant for a session that
  // has since been replaced finds its id nowhere.
  auto live = hub::live_chat(*chat_id);
  if (!live) co_return std::unexpected(core::PhoneError{i18n::Text(T_NO_LONGER_WAITING), core::code::kUnknown});
  const std::string permission_id = args.permission_id.value_or("");
  if (!hub::answer_permission(*live, permission_id, args.option_id)) {
    co_return std::unexpected(core::PhoneError{i18n::Text(T_ALREADY_ANSWERED), core::code::kUnknown});
  }
  hub::permission_resolved_event(*live, permission_id, args.option_id ? *args.option_id : hub::kCancelled);
  co_return ok();
}

runtime::Task<Outcome> cancel_turn(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto live = hub::live_chat(*chat_id);
  if (!live) {
    co_return std::unexpected(core::PhoneError{i18n::Text(T_NOTHING_RUNNING), core::code::kUnknown});
  }
  hub::resolve_pending_permissions(*live, hub::kCancelled);
  // The session's answer on a task of its own, so that a session that never
  // answers is left behind after the wait instead of holding the request.
  auto executor = co_await boost::asio::this_coro::executor;
  auto stopping = runtime::spawn(executor, interrupt_session(live->session));
  auto answered = stopping.ready();
  if (!co_await runtime::with_timeout(std::move(answered), kCancelWait)) {
    co_return std::unexpected(core::PhoneError{
        i18n::Text(T_DIDNT_STOP, {{"agent", i18n::Text::from(live->agent->name())}}), core::code::kUnknown});
  }
  auto stopped = stopping.try_join();
  if (stopped && !*stopped) {
    co_return std::unexpected(core::PhoneError::literal((*stopped).error().message, core::code::kUnknown));
  }
  if (stopped && !**stopped) co_return std::unexpected(core::PhoneError{(**stopped).error(), core::code::kUnknown});
  co_await hub::wait_store_settled(live);
  co_return ok();
}

runtime::Task<Outcome> takeover(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  co_return co_await control_known_chat(*chat_id);
}

runtime::Task<Outcome> rename_chat(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto title = util::first_line(args.text.value_or(""));
  if (!title || title->empty()) {
    co_return std::unexpected(core::PhoneError{i18n::Text(T_TITLE_EMPTY), core::code::kBadRequest});
  }
  co_return co_await control_known_chat(*chat_id);
}

runtime::Task<Outcome> archive_chat(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  co_return co_await control_known_chat(*chat_id);
}

runtime::Task<Outcome> unarchive_chat(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto job = [chat_id = *chat_id]() -> Outcome {
    auto done = hub::unarchive_from_phone(chat_id);
    if (!done) return std::unexpected(done.error());
    return ok();
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> archive_project(const core::Args& args) {
  auto path = core::require_path(args);
  if (!path) co_return std::unexpected(path.error());
  auto job = [path = *path]() -> Outcome {
    auto project = hub::find_listed_project(path);
    if (!project) return std::unexpected(project.error());
    // A listed project needs an agent that lists chats, which this build lacks.
    return std::unexpected(project.error());
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> unarchive_project(const core::Args& args) {
  auto path = core::require_path(args);
  if (!path) co_return std::unexpected(path.error());
  auto job = [path = *path]() -> Outcome {
    if (!hub::load_id_set(hub::kArchivedProjectsFile).contains(path)) {
      auto project = hub::find_listed_project(path);
      if (!project) return std::unexpected(project.error());
    }
    auto done = hub::unarchive_id(hub::kArchivedProjectsFile, path);
    if (!done) return std::unexpected(done.error());
    hub::request_hub_rescan();
    log::out("{}[archive] unarchived project {}\n", log::log_timestamp(),
             log::log_safe(path, log::kLogLongTextLimit));
    return ok();
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> open_in_app(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  hub::request_hub_rescan();
  co_return co_await control_known_chat(*chat_id);
}

runtime::Task<Outcome> list_projects(const core::Args& args) {
  auto job = [include = args.include_archived, etag = args.etag, diff = args.diff]() -> Outcome {
    auto snapshot = hub::build_hub_snapshot(include);
    if (!snapshot) {
      return std::unexpected(core::PhoneError{i18n::Text(T_STILL_READING), core::code::kUnknown});
    }
    return hub::chat_list_changes(*snapshot, etag, diff);
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> list_folders(const core::Args& args) {
  auto job = [path = args.path]() -> Outcome { return hub::list_home_folders(path); };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> create_folder(const core::Args& args) {
  auto job = [path = args.path, name = args.name]() -> Outcome {
    return hub::create_home_folder(path, name);
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> get_options(const core::Args& args) {
  auto agent = agents::require_agent(args);
  if (!agent) co_return std::unexpected(agent.error());
  // The agents' new-chat menus come with the agent modules; until then no agent is ready.
  co_return std::unexpected(core::PhoneError{
      i18n::Text(hub::T_AGENT_NOT_READY, {{"agent", i18n::Text::from((*agent)->name())}}),
      core::code::kUnavailable});
}

runtime::Task<Outcome> get_usage(const core::Args& args) {
  auto agent = agents::require_agent(args);
  if (!agent) co_return std::unexpected(agent.error());
  // No agent can report usage yet and nothing is cached: no windows.
  json::Value answer = json::Value::object();
  answer["windows"] = json::Value::array();
  co_return answer;
}

runtime::Task<Outcome> fork_session(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  co_return co_await control_known_chat(*chat_id);
}

}  // namespace tovix::p2p
