/*
 * Counts, per Codex thread id, how many RegisteredThread holders currently hold it, in one
 * process-wide map behind a mutex. register_codex_thread and release_codex_thread keep each
 * holder's single id in step with those counts, and the destructor releases whatever is still
 * held.
 */
#include "codex/threads.h"

#include <cstddef>
#include <unordered_map>

namespace tovix::codex {
namespace {

struct ThreadRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> counts;  // never 0: an id leaves at 0
};

ThreadRegistry& thread_registry() {
  static ThreadRegistry registry;
  return registry;
}

void count_thread(const std::string& id) {
  auto& registry = thread_registry();
  std::lock_guard guard(registry.mutex);
  // operator[] inserts 0 for a new id, so the first holder makes the count 1.
  ++registry.counts[id];
}

void uncount_thread(const std::string& id) {
  auto& registry = thread_registry();
  std::lock_guard guard(registry.mutex);
  auto it = registry.counts.find(id);
  // An id that isn't counted is ignored rather than going below zero.
  if (it == registry.counts.end()) return;
  if (--it->second == 0) registry.counts.erase(it);
}

}  // namespace

RegisteredThread::~RegisteredThread() { release_codex_thread(*this); }

void register_codex_thread(RegisteredThread& session, const std::string& thread_id) {
  std::lock_guard guard(session.mutex_);
  // Registering the same id again doesn't count it twice.
  if (session.id_ == thread_id) return;
  // Called under the holder's mutex, so the registry lock is always taken second.
  if (session.id_) uncount_thread(*session.id_);
  session.id_ = thread_id;
  count_thread(thread_id);
}

void release_codex_thread(RegisteredThread& session) {
  std::lock_guard guard(session.mutex_);
  if (!session.id_) return;
  uncount_thread(*session.id_);
  session.id_.reset();
}

std::unordered_set<std::string> codex_registry_snapshot() {
  auto& registry = thread_registry();
  std::lock_guard guard(registry.mutex);
  std::unordered_set<std::string> ids;
  // Copies the ids under the lock, so callers read a fixed set.
  for (const auto& [id, count] : registry.counts) ids.insert(id);
  return ids;
}

}  // namespace tovix::codex
