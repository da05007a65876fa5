#include "hub/pump.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "agents/sign_in.h"
#include "bus/bus.h"
#include "hub/access.h"
#include "hub/events.h"
#include "hub/index.h"
#include "hub/notices.h"
#include "hub/permissions.h"
#include "hub/turn_limits.h"
#include "hub/usage.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "platform/files.h"
#include "roster/roster.h"
#include "runtime/mpsc.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "util/encoding.h"

namespace tovix::hub {
namespace {

using agents::TurnOutcome;

// A branch of the turn's wait that can no longer fire (its channel closed).
runtime::Task<void> never() { co_await runtime::sleep_for(std::chrono::hours(24 * 365)); }

// The session's send as a task of its own, holding the session: the pump races
// its end, and a pump that stops waiting (opened elsewhere) leaves it to finish.
runtime::Task<TurnOutcome> send_turn(agents::TurnDriverHandle session, agents::TurnInput message,
                                     agents::TurnEventSender events) {
  co_return co_await session->send(std::move(message), std::move(events));
}

// The outcome of the finished send task; a task that failed becomes the
// session's failure.
TurnOutcome take_outcome(runtime::JoinHandle<TurnOutcome>& task) {
  auto result = task.try_join();
  if (!result) return std::unexpected(i18n::Text::from("the turn ended without an outcome"));
  if (!*result) return std::unexpected(i18n::Text::from(result->error().message));
  return std::move(**result);
}

// Sends into the phone's stream, waiting for room; a stream the phone closed
// drops the event.
runtime::Task<void> emit(EventSender& out, json::Value event) { (void)co_await out.send(std::move(event)); }

OpenedIn opened_in(const agents::Agent& agent, std::string_view chat_id, std::uint8_t holder_byte) {
  if (holder_byte == agents::holder::kTerminal) return OpenedIn::terminal();
  auto app = agent.holder_app(chat_id);
  return app ? OpenedIn::in_app(std::move(*app)) : OpenedIn::other_app();
}

std::string_view holder_word(std::uint8_t holder_byte) {
  return holder_byte == agents::holder::kTerminal ? "terminal" : "app";
}

}  // namespace

agents::TurnInput turn_input(core::MessageInput message) {
  agents::TurnInput input;
  input.text = std::move(message.text).value_or("");
  input.images.reserve(message.images.size());
  for (auto& image : message.images) {
    input.images.push_back(core::ImageArg{std::move(image.mime_type), util::base64_encode(image.data)});
  }
  return input;
}

agents::TurnSettings turn_settings(core::RequestedSettings settings) {
  return agents::TurnSettings{std::move(settings.mode), std::move(settings.model), std::move(settings.effort)};
}

std::optional<json::Value> turn_event_json(const agents::TurnEvent& event) {
  namespace turn_event = agents::turn_event;
  if (const auto* text = std::get_if<turn_event::Text>(&event)) return events::text(text->text);
  if (const auto* call = std::get_if<turn_event::ToolCall>(&event)) return events::tool(call->id, call->name, call->kind, call->text);
  if (const auto* status = std::get_if<turn_event::ToolStatus>(&event)) {
    return events::tool_status(status->id, status->status, status->output);
  }
  if (const auto* note = std::get_if<turn_event::Status>(&event)) return events::status(note->note.text, note->note.is_error);
  return std::nullopt;
}

runtime::Task<void> handle_turn_event(const LiveChatHandle& live, bool& in_text, EventSender& out,
                                      agents::TurnEvent event) {
  namespace turn_event = agents::turn_event;
  if (auto* usage = std::get_if<turn_event::Usage>(&event)) {
    store_turn_usage(live->agent->id(), std::move(usage->window));
    co_return;
  }
  if (std::holds_alternative<turn_event::Text>(event)) {
    if (!in_text) co_await emit(out, events::text_start());
    in_text = true;
    co_await emit(out, *turn_event_json(event));
    co_return;
  }
  in_text = false;
  if (auto* permission = std::get_if<turn_event::Permission>(&event)) {
    auto executor = co_await runtime::asio::this_coro::executor;
    json::Value shown = request_permission(executor, live, std::move(permission->ask));
    co_await emit(out, std::move(shown));
    co_return;
  }
  if (auto shown = turn_event_json(event)) co_await emit(out, std::move(*shown));
}

runtime::Task<TurnEnd> run_turn(std::string session_note, LiveChatHandle live, agents::TurnInput message,
                                agents::TurnSettings settings, EventSender out) {
  const TurnLimits limits = turn_limits();
  auto executor = co_await runtime::asio::this_coro::executor;
  const agents::TurnDriverHandle session = live->session;
  const std::string& chat_id = live->chat_id;

  // 1-3. The settings: without a mode, the agent's mode for the phone's access level.
  if (!settings.mode || settings.mode->empty()) {
    auto read_level = [] { return load_access_level(); };
    const AccessLevel level = co_await runtime::run_blocking(std::move(read_level));
    settings.mode = live->agent->mode_name(static_cast<int>(level));
  }
  auto applied = co_await session->set_permission_mode(std::move(settings));
  if (!applied) {
    co_await emit(out, bus::error_event(applied.error(), core::code::kUnknown));
    co_return TurnEnd::abandoned;
  }
  for (const auto& note : applied->notes) co_await emit(out, events::status(note.text, note.is_error));
  co_await emit(out, events::settings(chat_id, applied->mode, applied->model, applied->effort));
  co_await emit(out, events::debug_status(session_note, applied->mode.value_or(""), session->command_label()));

  // 4-6. The message goes in only while the phone still listens.
  if (out.is_closed()) co_return TurnEnd::abandoned;
  const auto start = runtime::Clock::now();
  live->set_turn_sender(out);
  auto [event_tx, event_rx] = runtime::unbounded_channel<agents::TurnEvent>();
  auto send_task = runtime::spawn(executor, send_turn(session, std::move(message), std::move(event_tx)));
  bool in_text = false;

  // 7-8. Pings, and the watcher unless the agent skips it.
  auto next_ping = start + limits.ping_every;
  auto [signal_tx, signal_rx] = runtime::oneshot<std::uint8_t>();
  runtime::JoinHandle<void> watcher;
  bool watching = !live->agent->skip_elsewhere_watch();
  if (watching) {
    watcher = runtime::spawn(executor, watch_opened_elsewhere(chat_id, session, std::move(signal_tx)));
  } else {
    signal_tx = {};
  }

  // 9. Whatever is ready, taken in a fresh random order each time so that no
  // source starves the others; when nothing is, wait for the first.
  enum Source { kEvent, kSendDone, kPing, kWatcher };
  std::array<Source, 4> sources{kEvent, kSendDone, kPing, kWatcher};
  std::minstd_rand shuffler(std::random_device{}());
  bool events_open = true;
  std::optional<std::uint8_t> holder;
  std::optional<TurnOutcome> outcome;
  bool leave = false;
  while (!leave) {
    std::shuffle(sources.begin(), sources.end(), shuffler);
    bool acted = false;
    for (Source source : sources) {
      switch (source) {
        case kEvent: {
          if (!events_open) break;
          auto event = event_rx.try_recv();
          if (event) {
            co_await handle_turn_event(live, in_text, out, std::move(*event));
            acted = true;
          } else if (event.error() == runtime::TryRecvError::closed) {
            events_open = false;
          }
          break;
        }
        case kSendDone:
          if (send_task.is_finished()) {
            outcome = take_outcome(send_task);
            acted = leave = true;
          }
          break;
        case kPing:
          if (runtime::Clock::now() >= next_ping) {
            co_await emit(out, events::ping());
            next_ping += limits.ping_every;
            if (next_ping <= runtime::Clock::now()) next_ping = runtime::Clock::now() + limits.ping_every;
            acted = true;
          }
          break;
        case kWatcher: {
          if (!watching) break;
          auto byte = signal_rx.try_recv();
          if (byte) {
            holder = *byte;
            // The watcher has stopped the session: its send should end soon.
            auto ended = send_task.ready();
            if (co_await runtime::with_timeout(std::move(ended), limits.elsewhere_grace)) {
              outcome = take_outcome(send_task);
            }
            acted = leave = true;
          } else if (byte.error() == runtime::TryRecvError::closed) {
            watching = false;
          }
          break;
        }
      }
      if (acted) break;
    }
    if (acted) continue;
    auto event_ready = events_open ? event_rx.ready() : never();
    auto send_ready = send_task.ready();
    auto ping_due = runtime::sleep_until(next_ping);
    auto watcher_ready = watching ? signal_rx.ready() : never();
    (void)co_await runtime::race(std::move(event_ready), std::move(send_ready), std::move(ping_due),
                                 std::move(watcher_ready));
  }

  // 10-12. Stop the watcher, drain what the session sent, cancel open questions.
  if (watcher) watcher.abort();
  if (!holder) {
    if (auto byte = signal_rx.try_recv()) holder = *byte;
  }
  for (;;) {
    auto event = event_rx.try_recv();
    if (!event) break;
    co_await handle_turn_event(live, in_text, out, std::move(*event));
  }
  resolve_pending_permissions(*live, kCancelled);
  live->clear_turn_sender();

  // 13-14. The one final event, for the bus and the stream.
  json::Value final_event;
  if (holder) {
    final_event = events::turn_error(chat_id, turn_stopped_text(*live->agent, opened_in(*live->agent, chat_id, *holder)),
                                     core::code::kReadOnly);
  } else if (!*outcome) {
    // A failed turn may mean a lapsed sign-in: the next status read checks again.
    agents::invalidate_sign_in_cache();
    final_event = events::turn_error(chat_id, outcome->error(), core::code::kUnknown);
  } else {
    final_event = events::done(chat_id, runtime::ms_since(start), **outcome);
  }
  // A turn that finishes gives its claim back before anyone can see its final
  // event: a phone that answers "done" at once must find the chat free, not
  // still busy while the store settles. (A chat opened elsewhere keeps the
  // claim until the caller has closed its session.)
  live->set_last_used(LiveChat::Clock::now());
  const std::uint64_t claim = live->turn_claims.load();
  if (!holder) {
    live->store_settling = true;
    live->turn_running = false;
  }
  bus::publish(chat_id, final_event);
  record_turn_end(chat_id);
  if (!holder) chat_state(*live);
  co_await emit(out, std::move(final_event));

  // 15.
  if (holder) co_return TurnEnd::opened_elsewhere;
  co_await wait_store_settled(live, claim);
  // A newer turn clears the mark once its own store has settled.
  if (live->turn_claims.load() == claim) live->store_settling = false;
  co_return TurnEnd::finished;
}

runtime::Task<std::optional<std::uint8_t>> check_opened_elsewhere(std::string chat_id) {
  auto chat = co_await fetch_chat(chat_id);
  if (!chat) co_return std::nullopt;
  agents::AgentHandle agent = roster::chat_agent(chat->agent);
  std::uint8_t holder = agents::holder::kNobody;
  try {
    auto ask = [agent, chat = std::move(*chat)] { return agent->holder_state(chat); };
    holder = co_await runtime::run_blocking(std::move(ask));
  } catch (const std::exception&) {
    co_return std::nullopt;  // a failed check counts as nobody
  }
  if (holder != agents::holder::kApp && holder != agents::holder::kTerminal) co_return std::nullopt;
  co_return holder;
}

runtime::Task<void> watch_opened_elsewhere(std::string chat_id, agents::TurnDriverHandle session,
                                           runtime::OneshotSender<std::uint8_t> signal) {
  for (;;) {
    co_await runtime::sleep_for(turn_limits().elsewhere_poll);
    auto holder = co_await check_opened_elsewhere(chat_id);
    if (!holder) continue;
    log::out("{}[turns] {} was opened elsewhere ({}): stopping the phone's turn\n", log::log_timestamp(),
             log::log_safe(chat_id), holder_word(*holder));
    co_await session->yield_chat();
    (void)signal.send(*holder);
    co_return;
  }
}

std::optional<StoreTime> read_store_time(const std::string& store_path) {
  if (store_path.empty()) return std::nullopt;
  auto time = platform::mtime_with_wal(store_path);
  if (!time) return std::nullopt;
  return StoreTime{time->seconds, static_cast<std::uint32_t>(time->nanoseconds)};
}

runtime::Task<void> wait_store_settled(LiveChatHandle live, std::optional<std::uint64_t> claim) {
  const TurnLimits limits = turn_limits();
  // A newer turn settles the store itself once it ends; what this one read may be older.
  auto store = [&](std::optional<StoreTime> time) {
    if (claim && live->turn_claims.load() != *claim) return;
    live->set_store_time(time);
  };
  request_hub_rescan();
  auto chat = co_await fetch_chat(live->chat_id);
  if (!chat || chat->store_path.empty()) {
    store(std::nullopt);
    co_return;
  }
  auto read = [path = chat->store_path] { return read_store_time(path); };
  auto previous = co_await runtime::run_blocking(read);
  const auto deadline = runtime::Clock::now() + limits.store_settle_limit;
  while (runtime::Clock::now() < deadline) {
    co_await runtime::sleep_for(limits.store_settle_poll);
    auto current = co_await runtime::run_blocking(read);
    if (current == previous) {
      store(current);
      co_return;
    }
    previous = current;
  }
  store(previous);
}

}  // namespace tovix::hub
