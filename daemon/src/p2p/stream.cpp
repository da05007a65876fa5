/*
 * Serves one request stream of a phone connection from its first byte to its log line. The whole
 * request is read within the context's limit, its envelope is parsed, and the signature is checked
 * on a blocking thread. Pairing then goes to pair_phone, the four streaming methods go to
 * start_phone_stream with a channel that forward_events drains, and everything else goes to
 * dispatch_phone_request. Every answer line passes through write_json_frame, and each path leaves
 * a summary that ends up in one log line with the elapsed time and the connection path.
 */
#include "p2p/stream.h"

#include <chrono>
#include <variant>

#include <fmt/core.h>

#include "bus/bus.h"
#include "client/client.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "p2p/auth.h"
#include "p2p/dispatch.h"
#include "p2p/request.h"
#include "p2p/stream_start.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "state/registries.h"

namespace tovix::p2p {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds since start, truncated: 1.9 ms counts as 1.
std::uint64_t ms_since(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// Writes one line and finishes the stream: the answer of a one-answer request.
asio::awaitable<std::size_t> answer_and_finish(endpoint::SendStream& send, const json::Value& value,
                                               i18n::Lang lang) {
  // The stream is finished even when the write failed, and then 0 bytes are reported; finish's own
  // result is never looked at.
  auto written = co_await write_json_frame(send, value, lang);
  (void)send.finish();
  co_return written ? *written : 0;
}

// The streaming part: forwards the method's events until one side is done.
asio::awaitable<std::string> forward_events(StreamContext& context, const std::string& method,
                                            runtime::Receiver<json::Value>& events,
                                            i18n::Lang lang) {
  StreamStats stats;
  const auto started = SteadyClock::now();
  // Each turn waits for the first of three things: an event in the channel (index 0), the phone's
  // side stopping (1), or a change of the closing watch (2).
  for (;;) {
    auto ready = events.ready();
    auto stopped = context.send.stopped();
    auto closing = context.closing.wait_changed();
    auto next = co_await runtime::race(std::move(ready), std::move(stopped), std::move(closing));
    if (next.index() == 1) break;  // the phone stopped reading, or the stream ended
    if (next.index() == 2) {
      // A false result from the closing watch ends forwarding quietly. A true one means the phone
      // was removed while connected, so one unauthorized error event is written, counted if it
      // went out, and forwarding ends.
      if (!std::get<2>(next)) break;
      json::Value event =
          bus::error_event(i18n::Text(T_NOT_PAIRED_ANYMORE), core::code::kUnauthorized);
      auto written = co_await write_json_frame(context.send, event, lang);
      if (written) note_stream_event(stats, event, *written, ms_since(started));
      break;
    }
    // Readiness may still leave the channel empty. Only a closed channel, meaning the producer is
    // done, ends the loop; an empty one just waits again.
    auto event = events.try_recv();
    if (!event) {
      if (event.error() == runtime::TryRecvError::closed) break;
      continue;
    }
    auto written = co_await write_json_frame(context.send, *event, lang);
    // A failed write ends forwarding, and that event is not counted.
    if (!written) break;
    note_stream_event(stats, *event, *written, ms_since(started));
  }
  co_return stream_summary(stats, method);
}

}  // namespace

asio::awaitable<std::expected<std::size_t, endpoint::Error>> write_json_frame(
    endpoint::SendStream& send, const json::Value& value, i18n::Lang lang) {
  // Rendering works on a copy, so the caller's value keeps its unrendered texts. The newline
  // frames the line and is included in the returned size: 41 bytes of JSON give 42.
  json::Value copy = value;
  i18n::render(copy, lang);
  std::string line = json::write(copy);
  line.push_back('\n');
  auto written = co_await send.write_all(line);
  if (!written) co_return std::unexpected(written.error());
  co_return line.size();
}

asio::awaitable<void> serve_phone_stream(StreamContext context) {
  const auto started = SteadyClock::now();
  std::string summary;

  // Any read error other than an over-long request ends the task with no answer and no log line.
  auto request = co_await context.recv.read_to_end(context.read_limit);
  if (!request) {
    if (request.error().code != endpoint::ErrorCode::too_long) co_return;
    json::Value refusal = request_too_big_error().to_json();
    // The request was never parsed, so its language is unknown and the refusal goes out in
    // English.
    co_await answer_and_finish(context.send, refusal, i18n::Lang::English);
    summary = fmt::format("refused a request over {} KB", context.read_limit / 1024);
  } else if (auto envelope = parse_envelope(*request); !envelope) {
    json::Value refusal = bad_request_error().to_json();
    co_await answer_and_finish(context.send, refusal, i18n::Lang::English);
    summary = "bad request";
  } else {
    const i18n::Lang lang = request_lang(*envelope);
    // Without a daemon identity, the check gets an empty Mac id.
    auto mac = state::daemon_identity();
    const std::string mac_id = mac ? mac->mac : std::string();
    // The check may read and save the paired phones.
    auto check = [envelope = *envelope, mac_id, phone_id = context.phone_id] {
      return verify_signed_request(envelope, mac_id, phone_id);
    };
    auto checked = co_await runtime::run_blocking(std::move(check));
    // The logged method name comes from the envelope, so a request refused by the check is still
    // logged under the name it claimed.
    const std::string method = log::log_safe(envelope->cmd);
    if (!checked) {
      json::Value refusal = checked.error().to_json();
      co_await answer_and_finish(context.send, refusal, lang);
      summary = fmt::format("{}: refused ({})", method,
                            log::log_safe(checked.error().english(), log::kLogLongTextLimit));
    } else if (checked->method == "pair") {
      auto pair = [phone_id = context.phone_id, args = checked->args,
                   tries = context.pairing_tries]() -> Outcome {
        return pair_phone(phone_id, args, *tries);
      };
      Outcome outcome;
      // An exception thrown by pairing becomes a refusal with the unknown code, so the phone still
      // gets one answer line.
      try {
        outcome = co_await runtime::run_blocking(std::move(pair));
      } catch (const std::exception& e) {
        outcome = std::unexpected(core::PhoneError::literal(e.what(), core::code::kUnknown));
      }
      json::Value line = outcome ? *outcome : outcome.error().to_json();
      co_await answer_and_finish(context.send, line, lang);
      summary = fmt::format(
          "pair: {}", outcome ? std::string("ok")
                              : log::log_safe(outcome.error().english(), log::kLogLongTextLimit));
    } else if (is_streaming_method(checked->method)) {
      // The sender goes to the producing task; the receiver stays here and is drained by
      // forward_events.
      auto channel = runtime::mpsc_channel<json::Value>(kStreamEventCapacity);
      runtime::Receiver<json::Value>& receiver = channel.second;
      auto started_stream = start_phone_stream(context.phone_id, checked->method, checked->args,
                                               std::move(channel.first));
      // A refused stream answers with one error event instead of a stream of them.
      if (!started_stream) {
        const core::PhoneError& error = started_stream.error();
        json::Value event = bus::error_event(error.text, error.code);
        co_await answer_and_finish(context.send, event, lang);
        summary =
            fmt::format("{}: {}", method, log::log_safe(error.english(), log::kLogLongTextLimit));
      } else {
        summary = co_await forward_events(context, checked->method, receiver, lang);
        // The receiver is closed and the stream finished, whichever side ended forwarding.
        receiver.close();
        (void)context.send.finish();
      }
    } else {
      auto outcome = co_await dispatch_phone_request(context.phone_id, checked->method,
                                                     std::move(checked->args));
      if (outcome) {
        std::size_t bytes = co_await answer_and_finish(context.send, *outcome, lang);
        // Sizes are logged in integer KB: 1500 bytes log as 1 KB, and anything under 1024 as 0.
        summary = fmt::format("{}: {} KB", method, bytes / 1024);
      } else {
        json::Value refusal = outcome.error().to_json();
        co_await answer_and_finish(context.send, refusal, lang);
        summary = fmt::format("{}: {} ({})", method, outcome.error().code,
                              log::log_safe(outcome.error().english(), log::kLogLongTextLimit));
      }
    }
  }

  auto path = client::describe_path(context.connection);
  // A missing round-trip time is logged as "?".
  const std::string rtt = path.rtt_ms ? fmt::format("{} ms", *path.rtt_ms) : std::string("?");
  log::out("{}[{}] {} in {} ms via {} (rtt {})\n", log::log_timestamp(), context.short_id, summary,
           ms_since(started), path.text, rtt);
}

}  // namespace tovix::p2p
