#include "hub/send.h"

#include <chrono>

#include <fmt/core.h>

#include "bus/bus.h"
#include "hub/busy.h"
#include "hub/deliveries.h"
#include "hub/index.h"
#include "hub/notices.h"
#include "hub/pump.h"
#include "hub/refusals.h"
#include "hub/stopping.h"
#include "roster/roster.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace tovix::hub {
namespace {

constexpr std::string_view kReused = "Session reused";

runtime::Task<std::optional<StoreTime>> store_time_now(std::string store_path) {
  auto read = [path = std::move(store_path)] { return read_store_time(path); };
  co_return co_await runtime::run_blocking(std::move(read));
}

}  // namespace

runtime::Task<std::expected<ChosenSession, core::PhoneError>> obtain_live_chat(const model::ChatSummary& chat,
                                                                               agents::AgentHandle agent) {
  std::string_view reason = "started";
  if (auto live = live_chat(chat.id)) {
    agents::TurnDriver& session = *live->session;
    // Always taken, so that the mark never outlives this choice.
    const bool own_turn_ended = session.take_store_written();
    const auto store_now = co_await store_time_now(chat.store_path);
    // What the session's own turns wrote doesn't count as a change made
    // elsewhere, nor what the last phone turn wrote while its store settles.
    if (session.is_open() && (own_turn_ended || session.is_busy() || live->store_settling.load())) {
      live->set_store_time(store_now);
    }
    const bool changed = live->store_time() != store_now;
    if (live->any_turn_running()) co_return ChosenSession{live, std::string(kReused)};
    if (session.is_open() && !changed && !live->command_changed.load()) {
      co_return ChosenSession{live, std::string(kReused)};
    }
    const bool command_changed = live->command_changed.load();
    remove_live_chat_if_current(chat.id, *live);
    co_await close_live_chat(live);
    reason = changed            ? "restarted: the chat changed elsewhere"
             : command_changed ? "restarted: its start command changed"
                               : "restarted";
  }

  const auto t0 = std::chrono::steady_clock::now();
  agents::StartMode mode = agents::StartResume{chat};
  auto started = co_await agent->start_turn(std::move(mode), chat.project_path);
  if (!started) co_return std::unexpected(core::PhoneError{std::move(started.error()), core::code::kUnknown});
  const auto took = runtime::ms_since(t0);
  auto fresh = LiveChat::create(agent, std::move(*started));
  fresh->set_store_time(co_await store_time_now(chat.store_path));
  if (auto existing = register_live_chat(fresh)) {
    // Another request started one meanwhile: the message goes to that one.
    co_await close_live_chat(std::move(fresh));
    co_return ChosenSession{std::move(existing), std::string(kReused)};
  }
  co_return ChosenSession{std::move(fresh), fmt::format("Session {} ({} ms)", reason, took)};
}

runtime::Task<std::optional<core::PhoneError>> send_to_agent(model::ChatSummary chat, agents::TurnInput message,
                                                            agents::TurnSettings settings, EventSender out,
                                                            std::optional<std::string> request_id) {
  agents::AgentHandle agent = roster::chat_agent(chat.agent);
  if (auto refused = co_await agent_availability(agent)) co_return refused;

  if (chat.send_to_holder) {
    co_await close_opened_elsewhere(chat.id);
    co_return co_await send_to_holder_app(agent, chat, std::move(message), out, std::move(request_id));
  }
  if (auto note = open_elsewhere_note(chat)) {
    co_await close_opened_elsewhere(chat.id);
    co_return core::PhoneError{std::move(*note), core::code::kReadOnly};
  }
  if (auto refused = continue_refusal(chat)) co_return refused;

  std::optional<ChosenSession> chosen;
  {
    HeldChatLock held = co_await lock_chat(chat.id);
    auto obtained = co_await obtain_live_chat(chat, agent);
    if (!obtained) co_return std::move(obtained.error());
    chosen = std::move(*obtained);
  }
  LiveChatHandle live = std::move(chosen->live);

  switch (claim_turn(*live)) {
    case TurnClaim::claimed:
      break;
    case TurnClaim::already_running:
      co_return core::PhoneError{i18n::Text(T_ALREADY_WORKING, {{"agent", i18n::Text::from(live->agent->name())}}),
                                 core::code::kBusy};
    case TurnClaim::not_current: {
      // The live chat left the map between the choice and the claim: tell the
      // phone why, as far as the index can.
      auto again = co_await fetch_chat_for_turn(chat.id);
      if (again) {
        if (auto note = open_elsewhere_note(*again)) co_return core::PhoneError{std::move(*note), core::code::kReadOnly};
      }
      co_return core::PhoneError{busy_text(*live->agent), core::code::kBusy};
    }
  }

  const TurnEnd end = co_await run_turn(std::move(chosen->note), live, std::move(message), std::move(settings), out);
  // A finished turn gave its claim back with its final event (a newer turn
  // may hold the chat by now); the others end here.
  if (end != TurnEnd::finished) {
    live->turn_running = false;
    chat_state(*live);
  }
  if (end == TurnEnd::opened_elsewhere) {
    co_await close_opened_elsewhere(chat.id);
    request_hub_rescan();
  }
  co_return std::nullopt;
}

runtime::Task<void> handle_send_message(std::string chat_id, core::MessageInput message,
                                        core::RequestedSettings settings, std::optional<std::string> request_id,
                                        EventSender out) {
  auto chat = co_await fetch_chat_for_turn(chat_id);
  std::optional<core::PhoneError> refused;
  if (!chat) {
    refused = core::PhoneError{i18n::Text(T_CHAT_GONE), core::code::kUnknownChat};
  } else {
    refused = co_await send_to_agent(std::move(*chat), turn_input(std::move(message)), turn_settings(std::move(settings)),
                                     out, std::move(request_id));
  }
  if (refused) (void)co_await out.send(bus::error_event(refused->text, refused->code));
}

}  // namespace tovix::hub
