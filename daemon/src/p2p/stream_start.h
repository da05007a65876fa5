#pragma once
// The four methods that answer with a stream of events: their checks, the
// task of the turn engine that produces the events, and the statistics that
// the stream loop keeps and logs when such a stream ends.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hub/turns.h"
#include "json/value.h"
#include "lib/args.h"
#include "lib/phone_error.h"
#include "lib/requested.h"

namespace tovix::p2p {

// The events of one streaming request travel through a channel of this size; a
// phone that reads slowly makes the producing task wait.
inline constexpr std::size_t kStreamEventCapacity = 512;

// True for "watch_list", "new_session", "send_message" and "watch_session".
bool is_streaming_method(std::string_view method);

// The optional mode, model and effort of the request, handed on unchecked.
core::RequestedSettings requested_settings(const core::Args& args);

// Validates the request and starts the task that feeds `events`. On a refusal
// no task runs and the sender is dropped. `method` is one of the four above.
std::expected<void, core::PhoneError> start_phone_stream(std::string_view phone_id,
                                                         std::string_view method,
                                                         const core::Args& args,
                                                         hub::EventSender events);

// What one stream wrote; times in whole ms since forwarding started.
struct StreamStats {
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> first_event_ms;
  std::optional<std::uint64_t> first_agent_event_ms;
};

void note_stream_event(StreamStats& stats, const json::Value& event, std::uint64_t bytes,
                       std::uint64_t elapsed_ms);
std::string stream_summary(const StreamStats& stats, std::string_view method);

}  // namespace tovix::p2p
