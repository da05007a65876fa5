/*
 * Keeps, per agent, the latest usage window of each name with its arrival time in one process-wide
 * map under a mutex; storing replaces a same-named window in place, and reading copies the list
 * out.
 */
#include "hub/usage_cache.h"

#include <map>
#include <mutex>

namespace tovix::hub {
namespace {

struct UsageStore {
  std::mutex mutex;
  // The transparent comparator lets turn_usage look up a string_view without building a string.
  std::map<std::string, std::vector<StoredUsage>, std::less<>> by_agent;
};
UsageStore& usage_store() {
  static UsageStore store;
  return store;
}

}  // namespace

void store_turn_usage(std::string_view agent_id, UsageLimit window) {
  StoredUsage entry{std::move(window), std::chrono::system_clock::now()};
  auto& store = usage_store();
  std::lock_guard lock(store.mutex);
  auto& list = store.by_agent[std::string(agent_id)];
  for (auto& stored : list) {
    if (stored.window.name == entry.window.name) {
      stored = std::move(entry);
      return;
    }
  }
  list.push_back(std::move(entry));
}

std::vector<StoredUsage> turn_usage(std::string_view agent_id) {
  auto& store = usage_store();
  std::lock_guard lock(store.mutex);
  auto it = store.by_agent.find(agent_id);
  // Returns a copy, so the caller reads it after the lock is released; an unknown agent gives an
  // empty list.
  return it == store.by_agent.end() ? std::vector<StoredUsage>{} : it->second;
}

}  // namespace tovix::hub
