#pragma once
// The Mac's display name, shown to the phone at pairing and in the control status.
#include <chrono>
#include <string>

namespace tovix::state {

// The computer name from `scutil --get ComputerName` (looked up on PATH), trimmed;
// when the tool is missing, fails to answer within `limit` or prints nothing, the
// host name (platform::host_name), or "Mac" when that is empty too. Runs the tool
// on every call; never fails.
std::string mac_name(std::chrono::nanoseconds limit = std::chrono::seconds(10));

}  // namespace tovix::state
