#pragma once
// The hub index: the daemon's one view of all chats of all agents on the Mac.
//
// A scan asks every agent for its chats (`Agent::list_chats`, agents in
// `all_agents` order), marks archived chats (and drops archives that came back
// by themselves, hub/archive.h), asks every agent which of its chats are open on
// the Mac (`Agent::open_chats`, sharing one process listing per scan) and keeps
// the first listing of every chat id. The result, a `HubIndex`, is immutable and
// shared: a newer scan replaces the reference while holders of the old one keep
// using it.
//
// Freshness: an index is fresh for 2 s after its scan ended and while no
// `request_rescan` came after its scan started (the generation counter). A scan
// runs only inside a call that needs a fresh index, at most one at a time, on a
// thread of its own: every caller, the one that started it included, waits at
// most 5 s for it and otherwise goes on with the previous index (none before the
// first). A hung agent listing therefore never freezes the callers; its scan's
// result is stored whenever it ends. The first caller that gives up on a scan
// logs "[index] a scan is taking {} s ..." once; callers after that notice do
// not wait, and the scan's end is logged too.
//
// Live facts (`state`, `inUseOnMac`, `readOnly`, `sendToHolder`,
// `waitingOnMac`) are filled on the way out of the index (`apply_live_state`),
// never stored in it.
//
// Threads: everything here blocks (agents read files and run tools) and belongs
// on the blocking pool, except `request_rescan`, the two set tests and the
// coroutines, which hand the work to the blocking pool and resume on the
// caller's executor. One mutex guards the freshness record (never held during a
// scan); the ambiguous and unanswered sets have a mutex each, never taken while
// the freshness mutex is held.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agents/agent.h"
#include "hub/archive.h"
#include "hub/live.h"
#include "model/model.h"
#include "runtime/runtime.h"

namespace tovix::agents {
class ProcessSnapshot;
}  // namespace tovix::agents

namespace tovix::hub {

// The result of one scan; never changed after it is built.
struct HubIndex {
  // Every agent's listing, agents in all_agents order, each listing in its own
  // order, the first listing of each id kept.
  std::vector<model::ChatSummary> chats;
  // The chats some agent reports open on the Mac, with who holds them
  // (agents::holder::kTerminal or kApp); a later agent's entry replaces an
  // earlier one's. Absent: not open.
  agents::OpenChats open_on_mac;
  // Ids that two different agents listed in this scan.
  std::unordered_set<std::string> ambiguous_chats;
  // Agents whose open-chats check gave no answer in this scan.
  std::set<std::string> unanswered_agents;
};

using HubIndexHandle = std::shared_ptr<const HubIndex>;
using IndexClock = std::chrono::steady_clock;

// An index with the instant its scan ended, which identifies it.
struct FreshIndex {
  IndexClock::time_point scan_end;
  HubIndexHandle index;
};

// The time limits of the index; tests shorten them.
struct IndexLimits {
  std::chrono::milliseconds fresh_for{2'000};     // an index is reused this long
  std::chrono::milliseconds wait_at_most{5'000};  // a caller waits this long for a scan
  // A chat missing from an index younger than this is really missing...
  std::chrono::milliseconds missing_after{500};
  // ...and unknown ids force a rescan at most this often.
  std::chrono::milliseconds forced_rescan_every{2'000};
  // A store changed this recently may still be written by a running turn;
  // the longer window applies while the Mac holds the chat open.
  std::chrono::milliseconds running_window{30'000};
  std::chrono::milliseconds running_window_open{600'000};
};
IndexLimits index_limits();
void set_index_limits(const IndexLimits& limits);

// A fresh index, scanning when needed (see above); none only while no scan has
// ever ended. Blocking.
std::optional<FreshIndex> load_fresh_chats();
// The next load_fresh_chats scans again, also when a scan is running now.
void request_rescan();
inline void request_hub_rescan() { request_rescan(); }

// The chat with its live facts, or none. A chat the last index holds comes from
// it, whatever its age, unless a rescan was asked since; otherwise the index is
// refreshed as load_fresh_chats does, and a chat missing from an index older
// than 0.5 s forces one rescan (at most one such rescan per 2 s). Blocking.
std::optional<model::ChatSummary> find_chat(std::string_view chat_id);
// find_chat on the blocking pool; none also when that work failed.
runtime::Task<std::optional<model::ChatSummary>> fetch_chat(std::string chat_id);
// For a phone turn: the chat with its open-on-Mac facts asked afresh from its
// own agent only. On the blocking pool; none when unknown or the work failed.
runtime::Task<std::optional<model::ChatSummary>> fetch_chat_for_turn(std::string chat_id);
// The first chat with the id among `chats` (one agent's), its open facts asked
// from its agent with `processes`; the agent leaves or joins the unanswered set
// by its answer. Blocking.
std::optional<model::ChatSummary> refresh_chat_state(const std::vector<model::ChatSummary>& chats, std::string_view chat_id,
                                              agents::ProcessSnapshot& processes);
// Whether the phone may start a chat in `folder`: a known project path
// (`is_known_project_path`) or a folder the picker offers (`is_pickable_folder`,
// links resolved first). Blocking.
bool is_folder_for_new_chat(std::string_view folder);

// Fills the chat's live facts from who holds it open (`open`), the turn
// engine's chat states and its idle sessions' store times. Blocking (asks the
// chat's agent, reads the store's time).
void apply_live_state(model::ChatSummary& chat, const agents::OpenChats& open, const ChatStates& states,
                      const StoreTimes& store_times);
inline void apply_live_state(model::ChatSummary& chat, const HubIndex& index, const ChatStates& states,
                             const StoreTimes& store_times) {
  apply_live_state(chat, index.open_on_mac, states, store_times);
}

// The chat's id was listed by two agents in the last scan.
bool is_ambiguous_chat(const model::ChatSummary& chat);
// The chat's agent gave no open-chats answer: whether the Mac holds the chat
// can't be told now.
bool open_state_unknown(const model::ChatSummary& chat);
// The last index has the chat among those open on the Mac.
bool is_open_on_mac(const model::ChatSummary& chat);

// The last index stored, without scanning; an empty one before the first.
HubIndexHandle current_hub_index();
// Tests: puts `index` in place and keeps it, fresh, without scanning, until the
// next call; null goes back to scanning with no index, as before the first
// scan.
void store_hub_index(HubIndexHandle index);
// Tests: how many scans have started since the process began.
std::uint64_t hub_scan_count();

}  // namespace tovix::hub
