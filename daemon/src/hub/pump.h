#pragma once
// The turn pump: one phone turn from the applied settings to its final event.
//
// `run_turn` runs inside the task of the send_message or new_session request
// that started the turn, after the caller has claimed the turn (`turn_running`
// set). A turn that finishes gives the claim back itself, just before its final
// event goes out, so that a phone answering at once finds the chat free; then
// it waits for the store to settle. It applies the settings, hands the message to
// the session, turns the session's `TurnEvent`s into phone events for the
// requesting stream only, keeps the stream alive with pings, watches whether the
// chat was opened elsewhere on the Mac, and ends with exactly one final event
// ("done" or "error"), which goes to the stream and to the bus. There is no
// overall time limit: a turn lasts as long as the session's send.
//
// Tasks: the session's send runs as a task of its own (so the pump can race
// its end against events, pings and the watcher); the watcher is another, which
// the pump aborts when the turn ends first. All of them hold their own
// references to the session and the live chat. Everything resumes on the
// caller's executor. The limits are those of turn_limits().
#include <cstdint>
#include <optional>
#include <string>

#include "agents/turn_driver.h"
#include "hub/live.h"
#include "hub/store_time.h"
#include "json/value.h"
#include "lib/request_checks.h"
#include "lib/requested.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace tovix::hub {

enum class TurnEnd {
  finished,          // the claim was given back, the final event went out and the store has settled
  opened_elsewhere,  // the chat was opened on the Mac: the caller closes the session
  abandoned,         // the settings failed or the stream was gone before the send; no final event
};

// The phone's message and settings in the session's terms: images go to the
// agent in base64, as the phone sent them.
agents::TurnInput turn_input(core::MessageInput message);
agents::TurnSettings turn_settings(core::RequestedSettings settings);

// One phone turn. `session_note` names how the session was obtained ("Session
// reused", ...). For a turn that didn't finish (abandoned, opened elsewhere) the
// caller clears `turn_running` and calls `chat_state` afterwards; a finished
// one has done that itself, and the caller must leave the flag alone (a newer
// turn may hold it by then).
runtime::Task<TurnEnd> run_turn(std::string session_note, LiveChatHandle live, agents::TurnInput message,
                                agents::TurnSettings settings, EventSender out);

// One event of the session: text (with "text_start" before each run of text;
// `in_text` tracks the run), tool calls and their status, status notes, and
// permission questions (held as pending requests of the live chat) go to the
// stream; usage windows are stored for the agent and shown nowhere.
runtime::Task<void> handle_turn_event(const LiveChatHandle& live, bool& in_text, EventSender& out,
                                      agents::TurnEvent event);
// The phone form of a Text, ToolCall, ToolStatus or Status event; none for the
// others.
std::optional<json::Value> turn_event_json(const agents::TurnEvent& event);

// Who holds the chat open on the Mac now (holder::kApp or kTerminal); none when
// nobody does, the index doesn't know the chat, or its agent can't tell.
runtime::Task<std::optional<std::uint8_t>> check_opened_elsewhere(std::string chat_id);
// The per-turn watcher: every elsewhere_poll asks check_opened_elsewhere; at the
// first holder it logs, stops the session (`yield_chat`), sends the holder byte
// and ends.
runtime::Task<void> watch_opened_elsewhere(std::string chat_id, agents::TurnDriverHandle session,
                                           runtime::OneshotSender<std::uint8_t> signal);

// The store time of a chat's store file (and its "-wal" companion); none for an
// empty path or when neither file exists. Blocking.
std::optional<StoreTime> read_store_time(const std::string& store_path);
// Waits until the chat's store stops changing (read every store_settle_poll, for
// at most store_settle_limit) and records its time in the live chat, so that the
// next turn can tell the session's own writes from changes made elsewhere. Asks
// the index to rescan first. With `claim` (the live chat's `turn_claims` when
// the turn ended), nothing is recorded once a newer turn has been claimed: that
// turn records the store itself when it ends.
runtime::Task<void> wait_store_settled(LiveChatHandle live, std::optional<std::uint64_t> claim = std::nullopt);

}  // namespace tovix::hub
