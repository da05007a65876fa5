// The one-shot methods about chats, projects, folders, options and usage: each
// checks its arguments, finds the chat in the hub index and asks the chat's
// agent, the turn engine or the workspace services; their refusals are
// answered unchanged.
#include "p2p/chat_methods.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "agents/images.h"
#include "agents/turn_driver.h"
#include "hub/access.h"
#include "hub/archive.h"
#include "hub/busy.h"
#include "hub/diff.h"
#include "hub/folders.h"
#include "hub/git_status.h"
#include "hub/index.h"
#include "hub/list.h"
#include "hub/live.h"
#include "hub/lock_fields.h"
#include "hub/mac_app.h"
#include "hub/notices.h"
#include "hub/permissions.h"
#include "hub/pump.h"
#include "hub/refusals.h"
#include "hub/rename.h"
#include "hub/snapshot.h"
#include "hub/turns.h"
#include "hub/usage.h"
#include "lib/keys.h"
#include "lib/request_checks.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "model/history.h"
#include "roster/request.h"
#include "p2p/blocking.h"
#include "p2p/request.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "util/text.h"

namespace tovix::p2p {
namespace {

using namespace std::chrono_literals;

// An older page holds at most this many messages.
constexpr std::size_t kOlderPage = 200;
// The images of one message may weigh this much in base64 (exactly this passes).
constexpr std::size_t kImagesLimit = 12 * 1024 * 1024;
// The refusal for a chat the hub index no longer finds, with code kUnknownChat.
core::PhoneError chat_gone() { return core::PhoneError{i18n::Text(hub::T_CHAT_GONE), core::code::kUnknownChat}; }

// How long cancel waits for the session to stop its turn.
constexpr std::chrono::seconds kCancelWait{30};

// This is its own coroutine so that cancel_turn can spawn it on a separate task and leave it
// running after the wait.
runtime::Task<std::expected<void, i18n::Text>> interrupt_session(agents::TurnDriverHandle session) {
  co_return co_await session->interrupt();
}

// A chat whose agent id isn't in the roster is handled by the "claude" agent.
agents::AgentHandle agent_of(const model::ChatSummary& chat) {
  auto agent = roster::agent_by_id(chat.agent);
  return agent ? agent : roster::agent_by_id("claude");
}

// Returns the messages from index `from` to the end. A `from` at or past the end gives an empty
// array.
json::Value messages_json(const std::vector<model::Message>& messages, std::size_t from = 0) {
  json::Value list = json::Value::array();
  for (std::size_t i = from; i < messages.size(); ++i) list.push_back(messages[i].to_json());
  return list;
}

bool has_capability(const agents::Agent& agent, std::string_view word) {
  const auto caps = agent.capabilities();
  return std::find(caps.begin(), caps.end(), word) != caps.end();
}

// get_messages without "before": the chat's current page with its lock fields.
Outcome read_message_page(const std::string& chat_id, const std::optional<std::string>& after,
                          const std::optional<std::string>& page_tag) {
  auto chat = hub::find_chat(chat_id);
  if (!chat) {
    // A chat the phone just started: an empty page until its agent lists it.
    auto phone_only = hub::phone_chat_summary(chat_id);
    if (!phone_only) return std::unexpected(chat_gone());
    // The lock fields come with no git, background tasks, suggestion or mode. reset and truncated
    // are both false on this empty page.
    json::Value answer = hub::chat_lock_info(*phone_only, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    answer["messages"] = json::Value::array();
    answer["reset"] = false;
    answer["truncated"] = false;
    return answer;
  }
  const auto agent = agent_of(*chat);
  auto history = agent->read_chat(*chat);
  if (!history) return std::unexpected(core::PhoneError{std::move(history.error()), core::code::kUnknown});

  // The chat folder's git facts, if they come within 300 ms.
  std::optional<json::Value> git;
  // When no status comes back, git stays none and the lock fields are built without it.
  if (auto status = hub::spawn_repo_status(*chat, std::chrono::milliseconds(300))) git = status->to_json();
  // Live tasks come from the hub's live session and the start time from the agent. now_ms lets the
  // background task list treat a task whose ends_at has passed as ended.
  model::BackgroundTaskSources sources;
  sources.live_tasks = [](std::string_view id) { return hub::live_background_tasks(id); };
  sources.live_started_at = [agent](const model::ChatSummary& c) { return agent->live_started_at(c); };
  sources.now_ms = core::now_ms();
  const auto background = model::background_tasks(*chat, history->tasks, sources);
  const auto suggestion = hub::live_prompt_suggestion(*chat);

  // The page is cut from the full history using `after` and the phone's page tag. Its messages,
  // reset, truncated, unchanged and tag fields all go into the answer.
  auto page = model::message_page(history->messages, after, page_tag);
  std::optional<std::string> mode;
  // The chat mode is asked for only when the chat is read-only, that is, open elsewhere on the
  // Mac.
  if (chat->read_only) mode = agent->chat_mode(*chat);

  json::Value answer = json::Value::object();
  answer["chat"] = chat->to_json();
  answer["messages"] = messages_json(page.messages);
  answer["reset"] = page.reset;
  // The history's own truncation is reported only on a reset page. An incremental page reports
  // only its own cut.
  answer["truncated"] = page.truncated || (page.reset && history->truncated);
  answer["pageTag"] = page.page_tag ? json::Value(*page.page_tag) : json::Value(nullptr);
  answer["unchanged"] = page.unchanged;
  // The lock fields are merged last, so on any shared key they overwrite the values set above.
  answer.update(hub::chat_lock_info(*chat, git, background, suggestion, mode));
  return answer;
}

// get_messages with "before": the page before that message.
Outcome read_older_messages(const std::string& chat_id, const std::string& before) {
  auto chat = hub::find_chat(chat_id);
  if (!chat) return std::unexpected(chat_gone());
  auto older = agent_of(*chat)->older_messages(*chat, before);
  if (!older) return std::unexpected(core::PhoneError{std::move(older.error()), core::code::kUnknown});
  json::Value answer = json::Value::object();
  answer["older"] = true;
  // When there is no older page, the answer is an empty list marked truncated.
  if (!*older) {
    answer["messages"] = json::Value::array();
    answer["truncated"] = true;
    return answer;
  }
  const auto& messages = (*older)->messages;
  // Only the newest kOlderPage messages, the ones just before `before`, are sent. For example, 250
  // older messages give from = 50: 200 are sent and truncated is true.
  const std::size_t from = messages.size() > kOlderPage ? messages.size() - kOlderPage : 0;
  answer["messages"] = messages_json(messages, from);
  answer["truncated"] = from > 0 || (*older)->truncated;
  return answer;
}

Outcome read_message_images(const std::string& chat_id, const std::string& message_id, bool thumbnail) {
  auto chat = hub::find_chat(chat_id);
  if (!chat) return std::unexpected(chat_gone());
  auto images = agent_of(*chat)->find_message(*chat, message_id);
  if (!images) return std::unexpected(core::PhoneError{std::move(images.error()), core::code::kUnknown});
  // The running total covers all the images after any thumbnailing, so the limit applies to the
  // bytes actually sent. The check comes after each addition: a total of exactly kImagesLimit
  // passes, and one byte more refuses the whole answer.
  std::size_t total = 0;
  json::Value list = json::Value::array();
  for (auto& image : *images) {
    if (thumbnail) image = agents::make_thumbnail(image);
    total += image.data.size();
    if (total > kImagesLimit) {
      return std::unexpected(core::PhoneError{i18n::Text(T_IMAGES_TOO_BIG), core::code::kUnknown});
    }
    json::Value entry = json::Value::object();
    entry["data"] = std::move(image.data);
    entry["mimeType"] = std::move(image.mime_type);
    list.push_back(std::move(entry));
  }
  json::Value answer = json::Value::object();
  answer["images"] = std::move(list);
  return answer;
}

// A chat of the phone's archive (not its app's) comes back before it opens.
runtime::Task<std::optional<core::PhoneError>> unarchive_before_open(const model::ChatSummary& chat) {
  // Only chats archived from the phone are brought back. A chat archived in the agent's own app,
  // or not archived at all, opens as it is.
  if (!chat.is_archived || chat.archived_on_mac) co_return std::nullopt;
  auto done = co_await hub::unarchive_from_phone(chat.id);
  if (!done) co_return done.error();
  co_return std::nullopt;
}

// The code of a refused fork, from its text.
std::string_view fork_refusal_code(const i18n::Text& text, const agents::Agent& agent) {
  // Refusals are matched by their English rendering. A text that reads the same as T_FORK_MOVED_ON
  // gets kBusy, one that matches the agent's fork-too-old text gets kUnsupported, and any other
  // gets kUnknown.
  const std::string english = text.to_string();
  if (english == i18n::Text(T_FORK_MOVED_ON).to_string()) return core::code::kBusy;
  if (english == hub::fork_too_old_text(agent.name()).to_string()) return core::code::kUnsupported;
  return core::code::kUnknown;
}

}  // namespace

// The arguments are copied into the job so that it can outlive a cancelled caller. When "before"
// is present it takes precedence, and "after" and the page tag are ignored.
runtime::Task<Outcome> get_messages(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto job = [chat_id = *chat_id, after = args.after, page_tag = args.page_tag, before = args.before]() -> Outcome {
    if (before) return read_older_messages(chat_id, *before);
    return read_message_page(chat_id, after, page_tag);
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> get_images(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  // A missing message id becomes an empty string and goes to find_message as such.
  auto job = [chat_id = *chat_id, message_id = args.message_id.value_or(""), thumbnail = args.thumbnail]() {
    return read_message_images(chat_id, message_id, thumbnail);
  };
  co_return co_await on_blocking_pool(std::move(job));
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
  // A missing permission id becomes an empty string.
  const std::string permission_id = args.permission_id.value_or("");
  // A choice must be one the question offered, whole: anything else would reach
  // the agent as an answer and every watcher as the outcome. The question stays open.
  if (args.option_id) {
    const auto offered = hub::offered_options(*live, permission_id);
    // When the offered options can't be found, this check is skipped and answer_permission alone
    // decides.
    if (offered && std::find(offered->begin(), offered->end(), *args.option_id) == offered->end()) {
      co_return std::unexpected(core::PhoneError{i18n::Text(T_NOT_OFFERED), core::code::kBadRequest});
    }
  }
  // A false return is answered as already answered, and no event is sent.
  if (!hub::answer_permission(*live, permission_id, args.option_id)) {
    co_return std::unexpected(core::PhoneError{i18n::Text(T_ALREADY_ANSWERED), core::code::kUnknown});
  }
  // Watchers learn the chosen option, or kCancelled when the reply carries none.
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
  // Pending permission questions are resolved as cancelled before the interrupt is sent.
  hub::resolve_pending_permissions(*live, hub::kCancelled);
  // The session's answer on a task of its own, so that a session that never
  // answers is left behind after the wait instead of holding the request.
  auto executor = co_await boost::asio::this_coro::executor;
  auto stopping = runtime::spawn(executor, interrupt_session(live->session));
  // The timeout applies to ready() rather than to the task itself, so a timeout leaves the spawned
  // interrupt running.
  auto answered = stopping.ready();
  if (!co_await runtime::with_timeout(std::move(answered), kCancelWait)) {
    co_return std::unexpected(core::PhoneError{
        i18n::Text(T_DIDNT_STOP, {{"agent", i18n::Text::from(live->agent->name())}}), core::code::kUnknown});
  }
  // try_join gives nothing when the task hasn't finished. When it has, the outer layer carries the
  // task's own failure and the inner layer carries the interrupt's text refusal. Either failure
  // becomes an unknown refusal.
  auto stopped = stopping.try_join();
  if (stopped && !*stopped) {
    co_return std::unexpected(core::PhoneError::literal((*stopped).error().message, core::code::kUnknown));
  }
  if (stopped && !**stopped) co_return std::unexpected(core::PhoneError{(**stopped).error(), core::code::kUnknown});
  // After a successful stop, the answer waits until the chat's store has settled.
  co_await hub::wait_store_settled(live);
  co_return ok();
}

runtime::Task<Outcome> takeover(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto chat = co_await hub::fetch_chat(*chat_id);
  if (!chat) co_return std::unexpected(chat_gone());
  // Takeover only checks: a chat open elsewhere is refused with kReadOnly, and otherwise the
  // answer is ok and nothing is changed.
  if (auto note = hub::open_elsewhere_note(*chat)) {
    co_return std::unexpected(core::PhoneError{std::move(*note), core::code::kReadOnly});
  }
  co_return ok();
}

runtime::Task<Outcome> rename_chat(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  // Only the text's first line becomes the title. No line at all, or an empty first line, is
  // refused.
  auto title = util::first_line(args.text.value_or(""));
  if (!title || title->empty()) {
    co_return std::unexpected(core::PhoneError{i18n::Text(T_TITLE_EMPTY), core::code::kBadRequest});
  }
  auto chat = co_await hub::fetch_chat(*chat_id);
  if (!chat) co_return std::unexpected(chat_gone());
  // The checks run in order: open elsewhere, then the continue refusal, then a session that is
  // still busy. The first refusal answers.
  if (auto note = hub::chat_open_elsewhere_text(*chat)) {
    co_return std::unexpected(
        core::PhoneError{i18n::Text(hub::T_CANT_RENAME_NOW, {{"note", std::move(*note)}}), core::code::kBusy});
  }
  if (auto refused = hub::continue_refusal(*chat)) co_return std::unexpected(std::move(*refused));
  if (auto busy = co_await hub::ensure_chat_free(*chat_id)) co_return std::unexpected(std::move(*busy));
  auto renamed = co_await agent_of(*chat)->rename(*chat, *title);
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  // A rescan is requested so that the hub list picks up the new title.
  hub::request_rescan();
  log::out("{}[rename] {}\n", log::log_timestamp(), log::log_safe(*chat_id));
  json::Value answer = json::Value::object();
  answer["title"] = *title;
  co_return answer;
}

runtime::Task<Outcome> archive_chat(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto chat = co_await hub::fetch_chat(*chat_id);
  if (!chat) co_return std::unexpected(chat_gone());
  if (auto refused = hub::archive_refusal(*chat)) co_return std::unexpected(std::move(*refused));
  // A failed busy check refuses the archive. When the chat is busy, its busy value and store path
  // go to archive_id as one settle entry.
  auto busy = co_await hub::check_chat_busy(*chat_id);
  if (!busy) co_return std::unexpected(std::move(busy.error()));
  std::vector<hub::ArchiveSettle> settles;
  if (*busy) settles.push_back(hub::ArchiveSettle{*chat_id, std::move(**busy), chat->store_path});
  // Archiving a chat adds its id to the archived-chats file.
  auto done = co_await hub::archive_id(std::string(model::kArchivedChatsFile), *chat_id, std::move(settles));
  if (!done) co_return std::unexpected(std::move(done.error()));
  log::out("{}[archive] archived {}\n", log::log_timestamp(), log::log_safe(*chat_id));
  co_return ok();
}

runtime::Task<Outcome> unarchive_chat(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto done = co_await hub::unarchive_from_phone(*chat_id);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return ok();
}

runtime::Task<Outcome> archive_project(const core::Args& args) {
  auto path = core::require_path(args);
  if (!path) co_return std::unexpected(path.error());
  auto find = [path = *path]() -> std::expected<model::Project, core::PhoneError> {
    return hub::find_listed_project(path);
  };
  auto project = co_await on_blocking_pool(std::move(find));
  if (!project) co_return std::unexpected(std::move(project.error()));
  // The project is refused outright when any of its listed chats is needsYou or running. The
  // per-chat busy checks that follow collect a settle entry for each chat still busy.
  if (project->running_count > 0) {
    co_return std::unexpected(core::PhoneError{i18n::Text(T_PROJECT_BUSY), core::code::kBusy});
  }
  std::vector<hub::ArchiveSettle> settles;
  for (const auto& chat : project->chats) {
    auto busy = co_await hub::check_chat_busy(chat.id);
    // Any failed busy check refuses the whole project before anything is archived.
    if (!busy) co_return std::unexpected(std::move(busy.error()));
    if (*busy) settles.push_back(hub::ArchiveSettle{chat.id, std::move(**busy), chat.store_path});
  }
  auto done = co_await hub::archive_id(std::string(model::kArchivedProjectsFile), *path, std::move(settles));
  if (!done) co_return std::unexpected(std::move(done.error()));
  log::out("{}[archive] archived project {}\n", log::log_timestamp(), log::log_safe(*path, log::kLogLongTextLimit));
  co_return ok();
}

runtime::Task<Outcome> unarchive_project(const core::Args& args) {
  auto path = core::require_path(args);
  if (!path) co_return std::unexpected(path.error());
  auto job = [path = *path]() -> Outcome {
    // A path that isn't in the archived set must still be a listed project, or its lookup error is
    // the answer. An archived path is unarchived without being looked up.
    if (!model::load_id_set(model::kArchivedProjectsFile).contains(path)) {
      auto project = hub::find_listed_project(path);
      if (!project) return std::unexpected(project.error());
    }
    auto done = hub::unarchive_id(model::kArchivedProjectsFile, path);
    if (!done) return std::unexpected(done.error());
    hub::request_rescan();
    log::out("{}[archive] unarchived project {}\n", log::log_timestamp(), log::log_safe(path, log::kLogLongTextLimit));
    return ok();
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> open_in_app(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  hub::request_rescan();
  auto chat = co_await hub::fetch_chat(*chat_id);
  if (!chat) co_return std::unexpected(chat_gone());
  const auto agent = agent_of(*chat);
  if (auto refused = hub::open_in_app_refusal(*chat)) {
    co_return std::unexpected(std::move(*refused));
  }
  if (auto busy = co_await hub::ensure_chat_free(*chat_id)) co_return std::unexpected(std::move(*busy));
  // Unarchiving comes after the busy check, so a busy chat stays archived.
  if (auto refused = co_await unarchive_before_open(*chat)) co_return std::unexpected(std::move(*refused));
  // The app is reached through a link that names the chat: only ids of the
  // agents' own shape may go into it.
  if (!hub::app_link_id(chat->id)) {
    co_return std::unexpected(core::PhoneError{
        i18n::Text(agents::T_CANT_OPEN_ON_MAC, {{"agent", i18n::Text::from(agent->name())}}),
        core::code::kUnsupported});
  }
  auto opened = co_await agent->open_on_mac(*chat);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // A second rescan is requested after the app opened, so the hub list shows the chat's new state.
  hub::request_rescan();
  log::out("{}[mac_app] opened {} in {}\n", log::log_timestamp(), log::log_safe(*chat_id),
           log::log_safe(agent->app_text().to_string()));
  co_return ok();
}

runtime::Task<Outcome> list_projects(const core::Args& args) {
  // The snapshot and the phone's etag and diff flag go to chat_list_changes. A snapshot that can't
  // be built yet is refused as still reading.
  auto job = [include = args.include_archived, etag = args.etag, diff = args.diff]() -> Outcome {
    auto snapshot = hub::build_hub_snapshot(include);
    if (!snapshot) return std::unexpected(core::PhoneError{i18n::Text(T_STILL_READING), core::code::kUnknown});
    return hub::chat_list_changes(*snapshot, etag, diff);
  };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> list_folders(const core::Args& args) {
  auto job = [path = args.path]() -> Outcome { return hub::list_home_folders(path); };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> create_folder(const core::Args& args) {
  auto job = [path = args.path, name = args.name]() -> Outcome { return hub::create_home_folder(path, name); };
  co_return co_await on_blocking_pool(std::move(job));
}

runtime::Task<Outcome> get_options(const core::Args& args) {
  auto agent = roster::require_agent(args);
  if (!agent) co_return std::unexpected(agent.error());
  // The new-chat options are read for the home folder, or the root when there is none.
  auto options = co_await (*agent)->new_chat_options(core::home_folder_or_root());
  if (!options) co_return std::unexpected(std::move(options.error()));
  auto read_level = []() -> std::expected<hub::AccessLevel, core::PhoneError> { return hub::load_access_level(); };
  const auto level = co_await on_blocking_pool(std::move(read_level));
  if (!level) co_return std::unexpected(level.error());
  json::Value answer = std::move(*options);
  // The stored access level is passed to the agent by its integer value, which picks the default
  // mode's name.
  answer["defaultMode"] = (*agent)->mode_name(static_cast<int>(*level));
  // Each object in "modes" gets a "warning" key: the agent's warning for its string "value", or
  // null. Entries that are not objects, and a "modes" that is not an array, are left unchanged.
  if (auto modes = answer.find("modes"); modes != answer.end() && modes->is_array()) {
    for (auto& mode : *modes) {
      if (!mode.is_object()) continue;
      std::optional<i18n::Text> warning;
      if (auto value = mode.find("value"); value != mode.end() && value->is_string()) {
        warning = (*agent)->mode_warning(value->get<std::string>());
      }
      mode["warning"] = warning ? warning->to_json() : json::Value(nullptr);
    }
  }
  co_return answer;
}

runtime::Task<Outcome> get_usage(const core::Args& args) {
  auto agent = roster::require_agent(args);
  if (!agent) co_return std::unexpected(agent.error());
  co_return co_await hub::get_usage_windows(*agent);
}

runtime::Task<Outcome> fork_session(const core::Args& args) {
  auto chat_id = core::require_chat_id(args);
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto chat = co_await hub::fetch_chat(*chat_id);
  if (!chat) co_return std::unexpected(chat_gone());
  const auto agent = agent_of(*chat);
  if (!has_capability(*agent, "fork")) {
    co_return std::unexpected(core::PhoneError{
        i18n::Text(T_CANT_FORK, {{"agent", i18n::Text::from(agent->name())}}), core::code::kUnsupported});
  }
  // A live session counts only while it is in a turn.
  auto live = hub::live_chat(*chat_id);
  // A live session that is neither in a turn nor busy is dropped, so it doesn't make the chat
  // count as running.
  if (live && !live->turn_running && !live->session->is_busy()) live.reset();
  const bool running = chat->state == "needsYou" || chat->state == "running" || live != nullptr;
  if (running && !has_capability(*agent, "forkRunning")) {
    co_return std::unexpected(core::PhoneError{hub::busy_text(*agent), core::code::kBusy});
  }
  // The agent must be available before any fork work starts.
  if (auto unavailable = co_await hub::agent_availability(agent)) co_return std::unexpected(std::move(*unavailable));

  std::optional<agents::ForkPoint> point;
  // A fork point is looked for only while the chat is running. An idle chat forks whole, with no
  // point.
  if (running) {
    std::optional<std::string> conversation;
    if (live) conversation = live->session->chat_id();
    auto find = [agent, source = *chat, conversation]() {
      return std::expected<std::expected<agents::ForkPoint, agents::ForkPointError>, core::PhoneError>(
          agent->running_turn_fork_point(source, conversation));
    };
    auto found = co_await on_blocking_pool(std::move(find));
    // There are four outcomes. A point cuts the fork before the running turn. first_turn is
    // refused. not_running falls through with no point. Any other error, or a failed job, is
    // refused as an unknown turn start.
    if (found && *found) {
      point = **found;
    } else if (found && found->error() == agents::ForkPointError::first_turn) {
      co_return std::unexpected(core::PhoneError{hub::fork_first_turn_text(*agent), core::code::kBusy});
    } else if (!found || found->error() != agents::ForkPointError::not_running) {
      // Where the turn starts can't be told, or the work failed.
      co_return std::unexpected(core::PhoneError{hub::fork_turn_start_text(*agent), core::code::kBusy});
    }
  }

  // The steady clock times the fork for the log line.
  const auto started = std::chrono::steady_clock::now();
  auto folder_job = [agent, source = *chat]() -> std::expected<std::filesystem::path, core::PhoneError> {
    // Uses the agent's folder for the chat, or its project_path when there is none. A failed job
    // also falls back to project_path.
    return agent->project_folder(source).value_or(std::filesystem::path(source.project_path));
  };
  auto folder = co_await on_blocking_pool(std::move(folder_job));
  const std::filesystem::path where = folder ? *folder : std::filesystem::path(chat->project_path);

  const bool cut = point.has_value();
  agents::StartMode mode = agents::StartFork{*chat, std::move(point)};
  auto session = co_await agent->start_turn(std::move(mode), where);
  if (!session) {
    const auto code = fork_refusal_code(session.error(), *agent);
    co_return std::unexpected(core::PhoneError{std::move(session.error()), code});
  }
  auto fork = hub::LiveChat::create(agent, *session);
  const std::string fork_id = fork->chat_id;
  // When the fork's id is already registered, the new session is closed and the existing live chat
  // is used.
  if (auto existing = hub::register_live_chat(fork)) {
    // The id is live already: that session stays, the new one ends.
    co_await (*session)->close();
    fork = std::move(existing);
  }
  // What the copy wrote is the session's own: once its store has settled, the
  // first message to the fork goes to this session instead of taking the copy
  // for a change made elsewhere and starting another.
  co_await hub::wait_store_settled(fork);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::out("{}[turns] forked {} into {}{} ({} ms)\n", log::log_timestamp(), log::log_safe(*chat_id),
           log::log_safe(fork_id), cut ? ", before its running turn" : "", elapsed);
  json::Value answer = json::Value::object();
  answer["chatId"] = fork_id;
  // The "cut" key appears only when the fork was cut before a running turn.
  if (cut) answer["cut"] = true;
  co_return answer;
}

}  // namespace tovix::p2p
