/*
 * Runs the on-Mac watch loop and its two looks. Each round the loop sleeps and reloads the
 * devices. For each kind some phone wants, it runs waiting_look or finished_look on the blocking
 * pool over one shared WatchState, then pushes one event per returned chat id. A kind whose job
 * throws, or that no phone wants, has its state reset, so the following look only records.
 */
#include "push/on_mac.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "agents/helpers.h"
#include "hub/live.h"
#include "lib/keys.h"
#include "push/triggers.h"
#include "roster/roster.h"
#include "runtime/time.h"
#include "state/devices.h"

namespace tovix::push {

namespace {

bool any_phone_wants(const std::vector<state::Device>& devices, PushKind kind) {
  const std::string_view name = kind_name(kind);
  return std::any_of(devices.begin(), devices.end(), [&](const state::Device& device) {
    return device.push_key &&
           std::find(device.push_kinds.begin(), device.push_kinds.end(), name) != device.push_kinds.end();
  });
}

json::Value event_of(const char* type) {
  json::Value event = json::Value::object();
  event["type"] = type;
  return event;
}

// What one look of each kind owns; shared with the blocking job, so a job that
// outlives its task still writes into live memory.
struct WatchState {
  WaitingState waiting;
  ScanState finished;
};

}  // namespace

std::vector<std::string> waiting_look(WaitingState& state, const std::vector<agents::AgentHandle>& agents,
                                      const std::set<std::string>& phone_sessions) {
  const agents::ChatIdSet driven(phone_sessions.begin(), phone_sessions.end());
  std::map<std::string, WaitingState::AgentLook> by_agent;
  std::set<std::string> waiting;
  for (const auto& agent : agents) {
    // Each agent is asked alone, so its answer can be judged apart from the others' for the
    // carry-over below.
    const auto reported = agents::waiting_on_mac_chats({agent}, driven);
    WaitingState::AgentLook look;
    look.ids.insert(reported.begin(), reported.end());
    const auto before = state.by_agent.find(agent->id());
    // Carry once only. If an agent reports {x}, then nothing, then nothing, the second look keeps
    // {x} with carried set and pushes nothing, and the third drops it. If x comes back after that,
    // it is pushed as fresh.
    if (look.ids.empty() && before != state.by_agent.end() && !before->second.ids.empty() &&
        !before->second.carried) {
      for (const auto& id : before->second.ids) {
        if (!driven.contains(id)) look.ids.insert(id);
      }
      look.carried = true;
    }
    waiting.insert(look.ids.begin(), look.ids.end());
    by_agent[agent->id()] = std::move(look);
  }

  std::vector<std::string> fresh;
  if (state.waiting) {
    std::set_difference(waiting.begin(), waiting.end(), state.waiting->begin(), state.waiting->end(),
                        std::back_inserter(fresh));
  }
  state.waiting = std::move(waiting);
  // by_agent is rebuilt from the agents passed in, so an agent missing from this list loses its
  // earlier answer.
  state.by_agent = std::move(by_agent);
  return fresh;
}

std::vector<std::string> finished_look(ScanState& state, std::int64_t started) {
  auto result = scan_finished_on_mac(state);
  // No snapshot: no chat is judged, and the interval goes on from the last scan.
  if (!result) return {};
  state.last_scan = started;
  state.live_ids = std::move(result->live_ids);
  state.running_ids = std::move(result->running_ids);
  return std::move(result->finished);
}

runtime::Task<void> push_on_mac_states(std::function<bool()> any_phone_connected, OnMacTimings timings) {
  auto state = std::make_shared<WatchState>();
  for (;;) {
    co_await runtime::sleep_for(any_phone_connected() ? timings.connected : timings.idle);
    const auto devices = state::load_devices_or_empty();

    if (any_phone_wants(devices, PushKind::needs_you_on_mac)) {
      std::vector<std::string> fresh;
      try {
        auto job = [state] { return waiting_look(state->waiting, roster::all_agents(), hub::live_chat_ids()); };
        fresh = co_await runtime::run_blocking(std::move(job));
      } catch (const std::exception&) {
        // Dropping the waiting set makes the next look record without pushing, so chats seen only
        // after the failure are not pushed as new.
        state->waiting = WaitingState{};
      }
      for (const auto& id : fresh) push_to_phones(id, PushKind::needs_you_on_mac, event_of("waitingOnMac"));
    } else {
      state->waiting = WaitingState{};
    }

    if (any_phone_wants(devices, PushKind::finished_on_mac)) {
      const std::int64_t started = core::now_ms();
      std::vector<std::string> finished;
      try {
        auto job = [state, started] { return finished_look(state->finished, started); };
        finished = co_await runtime::run_blocking(std::move(job));
      } catch (const std::exception&) {
        state->finished = ScanState{};
        // Keeping started as the last scan lets the next look judge store changes made after this
        // start; the running and live sets start empty.
        state->finished.last_scan = started;
      }
      for (const auto& id : finished) push_to_phones(id, PushKind::finished_on_mac, event_of("done"));
    } else {
      // With no last scan and an empty running set, finished_on_mac returns false for every chat,
      // so the next run only records.
      state->finished = ScanState{};
    }
  }
}

}  // namespace tovix::push
