/*
 * Keeps the hold-back table as a map from (phone, chat) to an optional time: an empty value marks
 * a reservation and a time marks a delivery. recently_pushed prunes old deliveries and then
 * reserves, delivered stamps the time, and release drops only unstamped entries; each call holds
 * the mutex for its whole body.
 */
#include "push/recent.h"

namespace tovix::push {

namespace {
std::pair<std::string, std::string> pair_of(std::string_view phone, std::string_view chat) {
  return {std::string(phone), std::string(chat)};
}
}  // namespace

bool RecentPushes::recently_pushed(std::string_view phone, std::string_view chat, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    return entry.second && std::chrono::duration_cast<std::chrono::seconds>(now - *entry.second) >= kHoldBack;
  });
  // try_emplace never overwrites, so an existing reservation or hold-back answers true and stays
  // as it was.
  auto [it, inserted] = entries_.try_emplace(pair_of(phone, chat), std::nullopt);
  return !inserted;
}

void RecentPushes::delivered(std::string_view phone, std::string_view chat, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[pair_of(phone, chat)];
  if (!entry) entry = now;
}

void RecentPushes::release(std::string_view phone, std::string_view chat) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(pair_of(phone, chat));
  if (it != entries_.end() && !it->second) entries_.erase(it);
}

RecentPushes& recent_pushes() {
  static RecentPushes table;
  return table;
}

}  // namespace tovix::push
