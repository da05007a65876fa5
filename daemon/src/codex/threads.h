#pragma once
// The Codex threads that the daemon's own app-server sessions hold open. Their
// app-server children hold the threads' lock files too, so the in-use check
// (codex/in_use.h) leaves these threads out: a chat the phone drives is never
// "open on the Mac".
//
// One process-wide map from thread id to the number of sessions holding it,
// behind its own mutex. A session keeps its registered id in a
// RegisteredThread; the order of locks is always the session's first, then
// the map's. Any thread.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace tovix::codex {

// A session's registered thread id; released when dropped.
class RegisteredThread {
 public:
  RegisteredThread() = default;
  RegisteredThread(const RegisteredThread&) = delete;
  RegisteredThread& operator=(const RegisteredThread&) = delete;
  ~RegisteredThread();

 private:
  friend void register_codex_thread(RegisteredThread& session, const std::string& thread_id);
  friend void release_codex_thread(RegisteredThread& session);
  std::mutex mutex_;
  std::optional<std::string> id_;  // none: nothing registered
};

// Registers the session's thread: nothing when it already holds `thread_id`;
// otherwise the id it held (if any) is released and `thread_id` counted.
void register_codex_thread(RegisteredThread& session, const std::string& thread_id);
// Releases the session's thread, if it holds one.
void release_codex_thread(RegisteredThread& session);
// The thread ids that at least one session holds.
std::unordered_set<std::string> codex_registry_snapshot();

}  // namespace tovix::codex
