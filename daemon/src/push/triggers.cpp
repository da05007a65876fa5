/*
 * Turns bus events and on-Mac chat states into pushes to paired phones. push_bus_listener reads
 * each bus event, asks bus_push_kind whether it calls for a push and hands the chat id, kind and
 * event to push_to_phones. That function filters the paired devices through push_recipients and
 * posts the sending to the blocking pool, so the listener returns to the bus at once.
 * start_push_tasks spawns both producer tasks on one executor.
 */
#include "push/triggers.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "push/sender.h"
#include "runtime/task.h"

namespace tovix::push {

// A non-object event, or one without a string "type", gets no kind, just like an unlisted type.
std::optional<PushKind> bus_push_kind(const json::Value& event) {
  if (!event.is_object()) return std::nullopt;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return std::nullopt;
  if (*type == "permission") return PushKind::needs_you;
  if (*type == "done" || *type == "error") return PushKind::finished;
  return std::nullopt;
}

std::vector<state::Device> push_recipients(const std::vector<state::Device>& devices, PushKind kind,
                                           std::string_view chat_id, RecentPushes& recent) {
  std::vector<state::Device> chosen;
  const std::string_view name = kind_name(kind);
  for (const auto& device : devices) {
    if (!device.push_key) continue;
    if (std::find(device.push_kinds.begin(), device.push_kinds.end(), name) == device.push_kinds.end()) continue;
    // A device already watching the chat is skipped before `recent` is consulted, so it takes no
    // reservation.
    if (bus::is_subscribed(device.key, chat_id)) continue;
    // This check runs last, so a reservation is only made for a device that passed every other
    // filter; urgent kinds never consult `recent`.
    if (!is_urgent(kind) && recent.recently_pushed(device.key, chat_id)) continue;
    chosen.push_back(device);
  }
  return chosen;
}

void push_to_phones(const std::string& chat_id, PushKind kind, const json::Value& event) {
  auto recipients = push_recipients(state::load_devices_or_empty(), kind, chat_id);
  if (recipients.empty()) return;
  // Every capture is a copy, because the job runs after this call returns and references to the
  // caller's arguments would dangle.
  boost::asio::post(runtime::current_blocking_pool(),
                    [recipients = std::move(recipients), chat_id, kind, event] {
                      send_pushes(recipients, chat_id, kind, event);
                    });
}

runtime::Task<void> push_bus_listener(bus::BusReceiver receiver) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) {
      // Only a closed bus ends the task.
      if (next.error().kind == runtime::RecvError::closed) co_return;
      continue;  // fell behind: the lost events are gone
    }
    if (auto kind = bus_push_kind(next->event)) push_to_phones(next->topic, *kind, next->event);
  }
}

void start_push_tasks(boost::asio::any_io_executor executor, std::function<bool()> any_phone_connected,
                      OnMacTimings timings) {
  // The receiver is taken before the listener is spawned, so events published from this call
  // onward are not missed while the task starts.
  runtime::spawn(executor, push_bus_listener(bus::bus_receiver()));
  runtime::spawn(executor, push_on_mac_states(std::move(any_phone_connected), timings));
}

}  // namespace tovix::push
