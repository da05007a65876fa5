#pragma once
// Stopping what a live chat is doing, each with a time limit so that a stuck
// agent process cannot hold up its caller (the busy checks, the sweep, the
// retirement, shutdown, send_message restarting a stale session).
//
// All three first settle the chat's open permission requests as "cancelled".
// None removes the live chat from the map: the callers do that, and hold the
// chat's lock so that no new turn starts meanwhile. The waits hold no lock.
// A session that does not answer in time is left to finish on its own task;
// the caller goes on as if it had. Each resumes on the caller's executor.
#include "hub/live.h"
#include "runtime/runtime.h"

namespace tovix::hub {

// Stops the running turn and keeps the session: asks the session to interrupt
// (at most the interrupt wait; an error is logged), then waits until neither
// running flag is up (at most the settle time). Returns at once when nothing
// runs. `turn_running` is left to the turn's own caller to clear.
runtime::Task<void> interrupt_turn(LiveChatHandle live);
// Ends the session: clears `turn_running`, publishes the new state ("idle"),
// then closes the session (at most the close wait).
runtime::Task<void> close_live_chat(LiveChatHandle live);
// The same, ending the session the hard way because the chat was opened
// elsewhere on the Mac.
runtime::Task<void> stop_live_chat(LiveChatHandle live);

}  // namespace tovix::hub
