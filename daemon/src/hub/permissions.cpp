/*
 * Creates, lists, settles and expires the permission requests of a live chat. request_permission
 * stores a request as pending before publishing its event and starting its expiry task. The
 * phone's answer, resolve_pending_permissions and the expiry task all go through
 * answer_permission, which settles a request only when take_pending hands it back. The caller that
 * gets false sends no choice and announces nothing.
 */
#include "hub/permissions.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "bus/bus.h"
#include "hub/events.h"
#include "hub/turn_limits.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace tovix::hub {

std::string next_permission_id() {
  // A process-wide atomic shared by all threads. fetch_add returns the old value, so the first
  // call gives "p1" and the next "p2".
  static std::atomic<std::uint64_t> next{1};
  return fmt::format("p{}", next.fetch_add(1));
}

json::Value request_permission(const runtime::asio::any_io_executor& executor, const LiveChatHandle& live,
                               agents::PermissionAsk ask) {
  std::string id = next_permission_id();
  std::vector<events::PermissionOption> options;
  options.reserve(ask.options.size());
  // The option fields are moved out of `ask`. Only title, detail and reply are read from it after
  // this loop.
  for (auto& option : ask.options) {
    options.push_back(events::PermissionOption{std::move(option.id), std::move(option.kind), std::move(option.name)});
  }
  json::Value event = events::permission(live->chat_id, id, ask.title, ask.detail, options);
  // The request is stored before the state is recomputed, so the new state counts it. It is also
  // stored before publishing, so an answer to the published event can already find it.
  live->add_pending(id, PendingPermission{event, std::move(ask.reply)});
  chat_state(*live);
  bus::publish(live->chat_id, event);
  // The task holds its own copy of the live chat handle until it has run.
  runtime::spawn(executor, expire_permission_request(id, live));
  return event;
}

std::optional<std::vector<std::string>> offered_options(const LiveChat& live, std::string_view permission_id) {
  // Events without a string "permissionId" are skipped rather than refused.
  for (const auto& event : live.pending_events()) {
    const auto id = event.find("permissionId");
    if (id == event.end() || !id->is_string() || id->get_ref<const std::string&>() != permission_id) continue;
    std::vector<std::string> ids;
    // A pending event with no "options" array yields an empty list, not none. Options without a
    // string id are left out.
    if (const auto options = event.find("options"); options != event.end() && options->is_array()) {
      for (const auto& option : *options) {
        const auto option_id = option.find("id");
        if (option_id != option.end() && option_id->is_string()) ids.push_back(option_id->get<std::string>());
      }
    }
    return ids;
  }
  return std::nullopt;
}

bool answer_permission(LiveChat& live, std::string_view permission_id, std::optional<std::string> choice) {
  // take_pending removes the request, so a second settlement of the same id returns false here.
  auto request = live.take_pending(permission_id);
  if (!request) return false;
  // A session that stopped waiting has dropped its end: the choice is lost, as it should be.
  (void)request->reply.send(std::move(choice));
  // Recomputed after removal, so the state no longer counts this request.
  chat_state(live);
  return true;
}

void permission_resolved_event(LiveChat& live, std::string_view permission_id, std::string_view outcome) {
  json::Value event = events::permission_resolved(live.chat_id, permission_id, outcome);
  live.push_to_turn(event);
  bus::publish(live.chat_id, std::move(event));
}

void resolve_pending_permissions(LiveChat& live, std::string_view outcome) {
  // An id that another path settled in the meantime makes answer_permission false, and no event is
  // sent for it.
  for (const auto& id : live.pending_ids()) {
    if (answer_permission(live, id, std::nullopt)) permission_resolved_event(live, id, outcome);
  }
}

runtime::Task<void> expire_permission_request(std::string permission_id, LiveChatHandle live) {
  // The expiry limit is read once, when the wait starts.
  co_await runtime::sleep_for(turn_limits().permission_expiry);
  // A request the phone or a stopped turn already settled is gone, so nothing is sent.
  if (answer_permission(*live, permission_id, std::nullopt)) permission_resolved_event(*live, permission_id, kTimedOut);
}

}  // namespace tovix::hub
