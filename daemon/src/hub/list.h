#pragma once
// The list_projects answer in the cheapest form that brings the phone up to
// date:
//   unchanged  {"etag", "unchanged": true}      the phone's etag is current
//   changes    {"base", "changes", "etag"}      its etag is one of the last 8
//                                               answered and the changes are small
//   full       {"etag", "projects"}             otherwise
// The ring of the last 8 distinct etags answered (newest first, shared by the
// lists with and without archived projects) lives for the process behind its
// own mutex, held only to move an etag to the front and to look one up; the
// tags it keeps are immutable and shared. Synchronous and cheap; any thread.
#include <optional>
#include <string>

#include "hub/snapshot.h"
#include "json/value.h"

namespace tovix::hub {

// How many etags the ring keeps.
inline constexpr std::size_t kRecentListTags = 8;

json::Value chat_list_changes(const HubSnapshot& snapshot, const std::optional<std::string>& etag, bool diff);

}  // namespace tovix::hub
