#pragma once
// Permission requests: an agent session's question to the phone during a turn,
// held by the chat's live chat until it is settled exactly once, by the phone's
// answer, by expiry ("timed out") or by the end or stop of the turn
// ("cancelled"). Whichever path removes the request from the live chat's
// pending list first settles it; the others find nothing and say nothing.
//
// Permission ids are "p1", "p2", ... from one counter for the whole run of the
// daemon, so an id names one request of one session: an answer meant for a
// session that has since been replaced can never settle a question of the new
// one (the phone's reply is looked up in the chat's current live chat only).
//
// All functions may be called from any task at once; none waits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn_driver.h"
#include "hub/live.h"
#include "json/value.h"
#include "runtime/runtime.h"

namespace tovix::hub {

// Outcomes of "permission_resolved" besides the chosen option id.
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimedOut = "timed out";

// The next id of the run: "p1" first.
std::string next_permission_id();

// Holds the ask as a pending request of the live chat under a new id, makes
// the chat "needsYou", publishes the "permission" event on the bus and starts
// its expiry task on `executor`. Returns the event, for the turn's stream.
json::Value request_permission(const runtime::asio::any_io_executor& executor, const LiveChatHandle& live,
                               agents::PermissionAsk ask);
// The option ids the pending request offered, in order; none when it isn't
// pending. The phone's answer must be one of them, compared whole: anything
// else is refused and leaves the question open.
std::optional<std::vector<std::string>> offered_options(const LiveChat& live, std::string_view permission_id);
// Settles the request with this choice (none: no choice) when it is pending:
// hands the choice to the waiting session and recomputes the chat's state.
// False when the id is not pending (settled already, or unknown).
bool answer_permission(LiveChat& live, std::string_view permission_id, std::optional<std::string> choice);
// Announces a settlement: pushed into the running turn's stream without
// waiting (dropped when it has no room), and published on the bus.
void permission_resolved_event(LiveChat& live, std::string_view permission_id, std::string_view outcome);
// Settles every pending request with no choice and announces each with the
// outcome.
void resolve_pending_permissions(LiveChat& live, std::string_view outcome);
// The expiry task: after the permission expiry limit, settles the request as
// "timed out" if it is still pending. Keeps the live chat alive until then.
runtime::Task<void> expire_permission_request(std::string permission_id, LiveChatHandle live);

}  // namespace tovix::hub
