/*
 * Decides which requests answer with a stream of events, and starts them. start_phone_stream
 * checks the arguments each method needs, then spawns the matching hub task on the current runtime
 * and hands it the event sender. A check that fails returns its error before anything is spawned.
 * While forwarding, note_stream_event updates a StreamStats for every line written, and
 * stream_summary turns the totals into the logged summary.
 */
#include "p2p/stream_start.h"

#include "p2p/dispatch.h"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "lib/request_checks.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "roster/request.h"
#include "p2p/request.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "util/text.h"

namespace tovix::p2p {
namespace {

// Event types that come from the agent itself, not from the daemon's bookkeeping.
constexpr std::array<std::string_view, 7> kAgentEventTypes{
    "text", "tool", "done", "error", "text_start", "permission", "tool_status"};

// Counts characters with util::char_count, not bytes; a message without text counts 0.
std::size_t text_chars(const core::MessageInput& message) {
  return message.text ? util::char_count(*message.text) : 0;
}

std::string ms_or_none(const std::optional<std::uint64_t>& ms) {
  return ms ? fmt::format("{} ms", *ms) : std::string("none");
}

}  // namespace

// A linear scan over kStreamingMethods; any name not listed takes the one-answer path.
bool is_streaming_method(std::string_view method) {
  for (auto name : kStreamingMethods) {
    if (name == method) return true;
  }
  return false;
}

core::RequestedSettings requested_settings(const core::Args& args) {
  return core::RequestedSettings{args.mode, args.model, args.effort};
}

std::expected<void, core::PhoneError> start_phone_stream(std::string_view phone_id,
                                                         std::string_view method,
                                                         const core::Args& args,
                                                         hub::EventSender events) {
  // The tasks run on the runtime the request runs on.
  auto* runtime = runtime::Runtime::current();
  // With no current runtime the executor is empty, so start drops the task while the method still
  // returns success.
  auto executor = runtime ? runtime->executor() : boost::asio::any_io_executor();
  auto start = [&](runtime::Task<void> task) {
    if (executor) {
      runtime::spawn(executor, std::move(task));
    }
  };

  if (method == "watch_list") {
    start(hub::stream_chat_list(args.include_archived, std::move(events)));
    return {};
  }
  if (method == "new_session") {
    // The checks run in order (settings copied, agent, then images); the first failure is
    // returned, and nothing is logged or spawned.
    core::RequestedSettings settings = requested_settings(args);
    auto agent = roster::require_agent(args);
    if (!agent) return std::unexpected(agent.error());
    auto message = core::check_message_images(args);
    if (!message) return std::unexpected(message.error());
    // A missing project path becomes an empty string.
    std::string project = args.project_path.value_or("");
    // Only sizes are logged, never the message text.
    log::out("{}new_session ({}) in {}: {} chars, {} images\n", log::log_timestamp(),
             log::log_safe((*agent)->id()), log::log_safe(project, log::kLogLongTextLimit),
             text_chars(*message), message->images.size());
    start(hub::create_session((*agent)->id(), std::move(project), std::move(*message),
                              std::move(settings), args.request_id, std::move(events)));
    return {};
  }
  if (method == "send_message") {
    auto chat_id = core::require_chat_id(args);
    if (!chat_id) return std::unexpected(chat_id.error());
    core::RequestedSettings settings = requested_settings(args);
    auto message = core::check_message_images(args);
    if (!message) return std::unexpected(message.error());
    log::out("{}send_message to {}: {} chars, {} images\n", log::log_timestamp(),
             log::log_safe(*chat_id), text_chars(*message), message->images.size());
    start(hub::handle_send_message(std::move(*chat_id), std::move(*message), std::move(settings),
                                   args.request_id, std::move(events)));
    return {};
  }
  // watch_session
  auto chat_id = core::require_chat_id(args);
  // Every method not matched above is served as watch_session, so callers must pass one of the
  // four streaming names.
  if (!chat_id) return std::unexpected(chat_id.error());
  // phone_id is a view, so it is copied into a string the task can own.
  start(hub::stream_chat(std::string(phone_id), std::move(*chat_id), args.after,
                         std::move(events)));
  return {};
}

void note_stream_event(StreamStats& stats, const json::Value& event, std::uint64_t bytes,
                       std::uint64_t elapsed_ms) {
  stats.events += 1;
  stats.bytes += bytes;
  // The first event of any type sets first_event_ms, once.
  if (!stats.first_event_ms) stats.first_event_ms = elapsed_ms;
  // Once an agent event has been seen, later events are not inspected.
  if (stats.first_agent_event_ms) return;
  // Events that are not objects, or that lack a string "type", don't count as agent events.
  auto type = event.is_object() ? event.find("type") : event.end();
  if (type == event.end() || !type->is_string()) return;
  const auto& name = type->get_ref<const std::string&>();
  // Example: a bookkeeping event written at 5 ms, then a "text" event at 800 ms, give
  // first_event_ms 5 and first_agent_event_ms 800.
  for (auto agent_type : kAgentEventTypes) {
    if (name == agent_type) {
      stats.first_agent_event_ms = elapsed_ms;
      return;
    }
  }
}

std::string stream_summary(const StreamStats& stats, std::string_view method) {
  // Bytes are shown in whole KB, so 3000 bytes read as 2 KB.
  std::string summary =
      fmt::format("{}: streamed {} events, {} KB", method, stats.events, stats.bytes / 1024);
  // Only the two methods that start an agent turn log the timings; either may show "none" when no
  // such event was written.
  if (method == "new_session" || method == "send_message") {
    summary += fmt::format(" (first after {}, the agent's after {})",
                           ms_or_none(stats.first_event_ms), ms_or_none(stats.first_agent_event_ms));
  }
  return summary;
}

}  // namespace tovix::p2p
