#pragma once
// Two questions answered from the end of a Codex rollout, without loading its
// history: is the chat's last turn still running, and before which turn does a
// fork of a running chat start. Both look only at turn events: "event_msg"
// records of payload type "task_started", "task_complete" or "turn_aborted".
//
// The turn state is cached per rollout path (at most 128 paths, the least
// recently stored evicted) and refreshed from the bytes appended since the
// last look, up to 16 MiB; the cache's mutex is held only to look up or store,
// never while a file is read. Blocking; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "codex/messages.h"

namespace tovix::codex {

struct TurnEvent {
  bool started = false;                // "task_started"; else the turn ended
  std::optional<std::string> turn_id;  // a non-empty "turn_id"
};

// A turn event of one line: the cheap text tests first, then the JSON.
std::optional<TurnEvent> parse_turn_event_line(std::string_view line);
// The newest turn event's kind of whole-lines text; unknown when it has none.
RolloutTurn last_turn_event(std::string_view text);

// Whether the last turn is still running: a ".zst" rollout is finished; none
// when the file can't be read or no turn event lies in its last 16 MiB.
std::optional<bool> codex_turn_state(const std::filesystem::path& rollout);

// Before which turn a fork of the running chat starts: ForkPoint{turn id}
// when earlier turns (or, for a fork, base history) precede it; not_running
// when the newest turn event ended its turn; first_turn; start_not_found when
// the tail can't tell. `known_turn`: the running turn's id, when the caller
// knows it.
std::expected<agents::ForkPoint, agents::ForkPointError> rollout_tail_turn(const std::filesystem::path& rollout,
                                                                          const std::optional<std::string>& known_turn);

// Forgets every cached turn state (tests and benchmarks).
void clear_turn_state_cache();

}  // namespace tovix::codex
