#pragma once
// When a push goes out, of which kind, and to which phones.
//
// Two tasks produce pushes: the bus listener turns the events of chats that a
// phone drives into "needsYou" and "finished" pushes; the on-Mac watch
// (push/on_mac.h) finds chats run on the Mac itself that start waiting for
// the user or finish. Both hand (chat id, kind, event) to push_to_phones,
// which picks the recipients and starts the sender job on the blocking pool.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bus/bus.h"
#include "json/value.h"
#include "push/on_mac.h"
#include "push/payload.h"
#include "push/recent.h"
#include "runtime/runtime.h"
#include "state/devices.h"

namespace tovix::push {

// The kind a bus event calls for: "permission" → needsYou; "done" and "error"
// → finished; none for every other event.
std::optional<PushKind> bus_push_kind(const json::Value& event);

// The devices, in file order, that get this push: those with a push key that
// list the kind, that aren't watching the chat right now (`bus::is_subscribed`)
// and, for the non-urgent kinds, that `recent` doesn't hold back (which
// reserves the pair for each device kept).
std::vector<state::Device> push_recipients(const std::vector<state::Device>& devices, PushKind kind,
                                           std::string_view chat_id, RecentPushes& recent = recent_pushes());

// Reads the paired phones, keeps the recipients and, when there is one,
// starts send_pushes on the blocking pool of the caller's runtime without
// waiting for it. Call it from a task of the runtime.
void push_to_phones(const std::string& chat_id, PushKind kind, const json::Value& event);

// Reads `receiver` until the bus closes, calling push_to_phones for each event
// that calls for a push (the topic is the chat id). Events lost because the
// listener fell behind are skipped.
runtime::Task<void> push_bus_listener(bus::BusReceiver receiver);

// Starts the bus listener (its receiver taken now), then the on-Mac watch, as
// detached tasks on `executor`; they end with the process.
// `any_phone_connected` paces the on-Mac watch.
void start_push_tasks(boost::asio::any_io_executor executor, std::function<bool()> any_phone_connected,
                      OnMacTimings timings = {});

}  // namespace tovix::push
