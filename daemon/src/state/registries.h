#pragma once
// Process-wide state of the daemon frame that has no owner module of its own:
// the daemon's identity once its start is done, the Mac's name computed once,
// the per-operation process listing, and the candidate search of program lookups.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/processes.h"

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

// The process listing of one operation: taken on first use and shared by every
// later use in the same operation. Create one per operation.
class ProcessSnapshot {
 public:
  using Lister = std::function<std::expected<std::string, std::string>()>;

  ProcessSnapshot();  // lists with `ps`
  explicit ProcessSnapshot(Lister lister);

  // The rows, or the listing's error text; "Couldn't list processes: ps returned
  // nothing" when no line parses.
  const std::expected<std::vector<agents::ProcessRow>, std::string>& rows();

 private:
  Lister lister_;
  std::once_flag once_;
  std::expected<std::vector<agents::ProcessRow>, std::string> rows_;
};

// The first candidate that is a regular file (links followed; the candidate's
// own path is returned): the first group, then what `next_middle` yields until
// it gives none, then the last group. Later candidates are never looked at.
std::optional<std::filesystem::path> first_existing_file(
    const std::vector<std::filesystem::path>& first,
    const std::function<std::optional<std::filesystem::path>()>& next_middle,
    const std::vector<std::filesystem::path>& last);

}  // namespace tovix::state
