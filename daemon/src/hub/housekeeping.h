#pragma once
// Live-session housekeeping: the sessions kept open after phone turns (so the
// next message is fast) are closed when nobody wants them any more, given back
// when the user opens the chat elsewhere on the Mac, retired when their agent's
// start command changes, and closed at shutdown.
//
// In every path a live chat leaves the live-chat map before its session is
// closed, so no turn can pick up a closing session. The watch and the
// retirement take the chat's lock before they take a chat out, so they never
// close a session while send_message, new_session or a busy check decides about
// the same chat; the sweep needs no lock because its rule keeps every session
// whose turn runs and it checks and removes under one hold of the map's mutex.
// The periods are those of turn_limits(); everything resumes on the caller's
// executor.
#include <string>

#include "runtime/runtime.h"

namespace tovix::hub {

// Every sweep_every (15 s; the first pass too): asks the index which live chats
// their agent's app has taken back, takes out the chats that the close rule of
// `live_session_close_reason` names, interrupts and closes each on a task of
// its own and waits for those before the next pass. Never ends.
runtime::Task<void> sweep_live_sessions();
// One pass of the sweep; returns when its closes have ended.
runtime::Task<void> sweep_pass();
// Every elsewhere_watch_every (2 s): a live chat whose session runs a turn that
// no phone started, and that is now open in a terminal or an app on the Mac, is
// taken out and stopped (its agent's own turn ends). Agents that skip the watch
// are left alone. Never ends.
runtime::Task<void> watch_opened_elsewhere_turns();
// One pass of the watch; returns when the chats it stopped have ended.
runtime::Task<void> opened_elsewhere_pass();
// The agent's start command changed: every live chat of the agent is marked;
// the idle ones are taken out and closed on tasks of their own (not waited
// for), the busy ones restart before their next turn. Returns once each is
// marked and the idle ones handed to their closes.
runtime::Task<void> retire_agent_sessions(std::string agent_id);
// Shutdown: empties the live-chat map and closes every session; completes when
// all have closed (the caller bounds it).
runtime::Task<void> close_all_live_sessions();

}  // namespace tovix::hub
