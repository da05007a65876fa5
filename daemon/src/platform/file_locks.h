#pragma once
// Whether another process holds a lock on a file, without ever taking one.
//
// The Mac's record-lock test (F_GETLK) sees every advisory lock there. On Linux
// it misses flock() locks and open-file-description locks, which programs such
// as Codex take on their lock files; the system's lock table (/proc/locks)
// lists those by device and inode, so the test reads it too, once per
// LockTable. Locks of this process are never reported, as with F_GETLK.
#include <sys/types.h>

#include <optional>
#include <set>
#include <utility>

namespace tovix::platform {

// The files that the system's lock table lists as locked by another process
// (held locks only, not waiters), read on first use and kept for the life of
// the object: make one per scan. Blocks for one small read.
class LockTable {
 public:
  bool lists(dev_t device, ino_t inode);

 private:
  std::optional<std::set<std::pair<dev_t, ino_t>>> locked_;  // none until read
};

// Whether another process holds a lock that would keep this process from
// write-locking the whole open file: F_GETLK reports one, or the table lists
// the file. False when neither can tell (the test's failure included).
bool locked_by_other(int fd, LockTable& table);

}  // namespace tovix::platform
