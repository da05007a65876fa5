#pragma once
// watch_list: keeps the phone's list of projects and chats, and its list of
// agents, current while the phone shows them.
//
// The chat list itself never goes out here: every 3 s the stream compares the
// hub snapshot's two tags with the ones it noted and, on a change, sends the
// new etag in a "list_changed" event; the phone then asks list_projects for the
// changes. A change of activity times alone (the etag moves, the chats tag
// doesn't) is reported at most once per 30 s. Pings keep the stream alive.
//
// The agent list lives in one process-wide watch channel (the current list and
// a version). The phone link publishes into it whenever it has built the list;
// while some watch_list stream is open, one task per process rebuilds it every
// 5 s. Each stream has a task of its own that sends the list whenever an
// accepted change wakes it. Publishing an equal list changes nothing and wakes
// nobody. Time limits: hub/turn_limits.h.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "hub/live.h"
#include "json/value.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace tovix::hub {

// watch_list: runs until a write fails (the phone link closed the stream).
// Resumes on the caller's executor; starts the stream's agents task and, when
// it isn't running, the process's agent-list refresh on the same executor.
runtime::Task<void> stream_chat_list(bool include_archived, EventSender out);

// Offers a new agent list (a JSON array of agent entries): when it differs
// from the current one (element by element, as JSON values) it replaces it and
// wakes the streams; an equal list changes nothing. Any thread.
void publish_agents(json::Value entries);
// A receiver of the agent list that has seen the current version.
runtime::WatchReceiver<json::Value> agents_receiver();
// How the agent list is built (the phone link's entries of all agents, in the
// agents' order); called on the blocking pool. Until it is set, the refresh
// publishes nothing.
void set_agent_entries_source(std::function<json::Value()> source);

// The two tags of a hub snapshot.
struct ListTags {
  std::string etag;       // moves with any change of the list, activity times included
  std::string chats_tag;  // moves when chats are added, removed or change, not their activity times
  bool operator==(const ListTags&) const = default;
};
// The tags of the snapshot (archived chats only with `include_archived`); none
// when there is no snapshot or building it failed.
runtime::Task<std::optional<ListTags>> list_tags(bool include_archived);

// What a stream notes of the list between its checks.
struct NotedList {
  std::optional<ListTags> tags;  // none: no snapshot seen yet
  std::chrono::steady_clock::time_point changed_at{};
};
// Decides whether the tags `fresh`, seen at `now`, are a change to report: the
// first tags seen, a changed chats tag, or a changed etag once `damping` has
// passed since the last reported change. Returns the etag to report and notes
// the tags and the time; otherwise leaves `noted` as it was.
std::optional<std::string> note_list_tags(NotedList& noted, const ListTags& fresh,
                                          std::chrono::steady_clock::time_point now,
                                          std::chrono::steady_clock::duration damping);

}  // namespace tovix::hub
