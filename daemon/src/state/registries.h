#pragma once
// Process-wide state of the daemon frame that has no owner module of its own:
// the daemon's identity once its start is done, the Mac's name computed once,
// and the candidate search of program lookups.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovix::state {

// The Mac's public key text and name, stored once by the serve task at the end
// of its start.
struct DaemonIdentity {
  std::string mac;
  std::string name;
  bool operator==(const DaemonIdentity&) const = default;
};

// Stores the identity; the first caller wins. True when this call stored it.
bool set_daemon_identity(DaemonIdentity identity);
// A copy of the stored identity, or none while the daemon is still starting.
std::optional<DaemonIdentity> daemon_identity();

// The Mac's name (`mac_name`), computed on first use; callers meanwhile wait for
// that one computation. Blocking the first time.
const std::string& cached_mac_name();

// The first candidate that is a regular file (links followed; the candidate's
// own path is returned): the first group, then what `next_middle` yields until
// it gives none, then the last group. Later candidates are never looked at.
std::optional<std::filesystem::path> first_existing_file(
    const std::vector<std::filesystem::path>& first,
    const std::function<std::optional<std::filesystem::path>()>& next_middle,
    const std::vector<std::filesystem::path>& last);

}  // namespace tovix::state
