#pragma once
// Sending pushes: each recipient gets the notification in its own language,
// sealed with its push key, through the push relay service (a POST to
// "{TOVIX_PUSH_RELAY}/v1/push" made with curl) or, for development, into an
// iOS Simulator on this Mac (`xcrun simctl push`).
//
// Everything here blocks (curl for up to 15 s, xcrun for up to 10 s) and runs on
// the blocking pool; calls share nothing but the devices file and the
// hold-back table, so jobs of different events may run at the same time.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "push/payload.h"
#include "push/recent.h"
#include "state/devices.h"

namespace tovix::push {

// The push relay's base URL. There is no built-in public relay: without it
// (unset or empty) relay pushes fail with a clear error.
inline constexpr const char* kPushRelayVariable = "TOVIX_PUSH_RELAY";
inline constexpr int kRelayTimeLimitSeconds = 15;
inline constexpr int kSimulatorTimeLimitSeconds = 10;

// The base URL in TOVIX_PUSH_RELAY, read anew for every push: an https URL, or
// an http one whose host is this computer (127.0.0.0/8, ::1, localhost).
// Errors: none set, or a URL of any other kind (the phone's credential must not
// travel in the clear or to a surprise).
std::expected<std::string, std::string> push_relay_base();

enum class Sent {
  delivered,  // the relay answered 200, or xcrun succeeded
  gone,       // the relay answered 410: the phone's registration is void
};

// Seals `payload` with the phone's key and hands it to the phone's transport.
// Errors: "bad push key", "bad push key length", "encryption failed", "no
// relay credential", the relay address's, "relay {status}: {answer}", "bad
// simulator id", xcrun's, and "unknown push transport (none)" / "unknown push
// transport \"{env}\"".
std::expected<Sent, std::string> send_push(const state::Device& device, std::string_view chat_id,
                                           const PushPayload& payload);

// The sender job of one event: for each recipient in order, the text in its
// language, then send_push, then one log line ("[push] … → …" delivered,
// "[push] failed for …" on standard error, "[push] … no longer takes
// notifications; forgot its registration" on 410, which also forgets the
// registration). For the held-back kinds it settles each recipient's
// reservation in `recent`: a delivered push holds the pair back, any other
// outcome frees it. Nothing is retried.
void send_pushes(const std::vector<state::Device>& recipients, const std::string& chat_id, PushKind kind,
                 const json::Value& event, RecentPushes& recent = recent_pushes());

}  // namespace tovix::push
