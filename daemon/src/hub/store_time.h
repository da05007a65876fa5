#pragma once
// The modification time of a chat's store file (a transcript, a database), as
// the turn engine records it to tell its own sessions' writes from changes
// made elsewhere on the Mac.
#include <compare>
#include <cstdint>

namespace tovix::hub {

struct StoreTime {
  std::int64_t seconds = 0;      // since the Unix epoch
  std::uint32_t nanoseconds = 0;  // 0 .. 999,999,999
  // Only in live_store_times' answer: the session's last phone turn has just
  // ended and its store is still settling, so whatever the store shows is that
  // turn's writing (the time fields are not known yet).
  bool settling = false;

  friend auto operator<=>(const StoreTime&, const StoreTime&) = default;
};

}  // namespace tovix::hub
