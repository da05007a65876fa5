#pragma once
// The time limits of the turn engine, in one place so that tests can shorten
// them instead of sleeping for minutes. The daemon never changes them.
#include <chrono>

namespace tovix::hub {

struct TurnLimits {
  // A permission request nobody answers is settled as "timed out" after this.
  std::chrono::milliseconds permission_expiry{600'000};
  // interrupt_turn: how long it waits for the session's interrupt to answer...
  std::chrono::milliseconds interrupt_wait{5'000};
  // ...then for the running flags to drop, looking every `interrupt_poll`.
  std::chrono::milliseconds interrupt_settle{5'000};
  std::chrono::milliseconds interrupt_poll{100};
  // close_live_chat and stop_live_chat: how long the session may take to end.
  std::chrono::milliseconds close_wait{10'000};

  // A turn's stream gets {"type": "ping"} this often.
  std::chrono::milliseconds ping_every{15'000};
  // How often a turn's watcher asks whether the chat was opened elsewhere...
  std::chrono::milliseconds elsewhere_poll{2'000};
  // ...and how long the turn then still waits for the session's own end.
  std::chrono::milliseconds elsewhere_grace{5'000};
  // wait_store_settled: the store time is read this often, for at most so long.
  std::chrono::milliseconds store_settle_poll{250};
  std::chrono::milliseconds store_settle_limit{1'000};
  // A new chat's request id, and a message held by an app, are remembered this long.
  std::chrono::milliseconds request_memory{600'000};
  // The idle-session sweep and the opened-elsewhere watch of live chats run this often.
  std::chrono::milliseconds sweep_every{15'000};
  std::chrono::milliseconds elsewhere_watch_every{2'000};
};

// The limits in force; read anew by every operation that waits.
TurnLimits turn_limits();
// Replaces them (tests only); operations already waiting keep their old limits.
void set_turn_limits(const TurnLimits& limits);

}  // namespace tovix::hub
