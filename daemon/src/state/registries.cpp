/*
 * Holds process-wide values in function-local statics: the daemon identity in a mutex-guarded cell
 * written at most once, the Mac's name computed on first use, and a lookup that returns the first
 * candidate path that is a regular file.
 */
#include "state/registries.h"

#include <system_error>

#include "state/mac_name.h"

namespace tovix::state {

namespace fs = std::filesystem;

namespace {

struct IdentityCell {
  std::mutex mutex;
  std::optional<DaemonIdentity> value;
};

IdentityCell& identity_cell() {
  static IdentityCell cell;
  return cell;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // a status that can't be read counts as no file
}

}  // namespace

bool set_daemon_identity(DaemonIdentity identity) {
  IdentityCell& cell = identity_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.value) return false;
  cell.value = std::move(identity);
  return true;
}

std::optional<DaemonIdentity> daemon_identity() {
  IdentityCell& cell = identity_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

const std::string& cached_mac_name() {
  // The static's initialisation runs mac_name once, with its default limit; callers arriving
  // during it wait, and the result is kept for the rest of the process.
  static const std::string name = mac_name();
  return name;
}

std::optional<fs::path> first_existing_file(const std::vector<fs::path>& first,
                                            const std::function<std::optional<fs::path>()>& next_middle,
                                            const std::vector<fs::path>& last) {
  for (const auto& candidate : first) {
    if (is_file(candidate)) return candidate;
  }
  // An empty function skips the middle group; otherwise candidates are drawn until one is a file
  // or the generator returns none.
  if (next_middle) {
    while (auto candidate = next_middle()) {
      if (is_file(*candidate)) return candidate;
    }
  }
  for (const auto& candidate : last) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tovix::state
