#pragma once
// The 60-second hold-back of "finished" and "finishedOnMac" pushes: one such
// push per phone and chat within 60 s, counted from the first push that went
// out. A pair is reserved when a phone is chosen as a recipient and becomes a
// hold-back only once the push was delivered; a push that failed frees the
// pair again, so the next event tries anew. A reservation also keeps a second
// event of the same chat from pushing while the first is still being sent.
//
// All members may be called from any thread; the mutex is held only for one
// prune, lookup or change.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovix::push {

class RecentPushes {
 public:
  using Clock = std::chrono::steady_clock;
  // A delivered entry holds its pair back until this much time has passed
  // (whole seconds elapsed).
  static constexpr std::chrono::seconds kHoldBack{60};

  // First forgets every delivered entry at least 60 whole seconds old; then
  // true when the pair has an entry (delivered within 60 s, or a push being
  // sent now); otherwise reserves the pair and answers false.
  bool recently_pushed(std::string_view phone, std::string_view chat, Clock::time_point now = Clock::now());
  // The reserved push was delivered at `now`: the pair is held back from then.
  // An existing hold-back is not renewed.
  void delivered(std::string_view phone, std::string_view chat, Clock::time_point now = Clock::now());
  // The reserved push did not go out: the reservation is dropped (a
  // delivered entry stays).
  void release(std::string_view phone, std::string_view chat);

 private:
  std::mutex mutex_;
  // (phone key, chat id) -> when the push went out; none while it is being sent.
  std::map<std::pair<std::string, std::string>, std::optional<Clock::time_point>, std::less<>> entries_;
};

// The process-wide table, created on first use.
RecentPushes& recent_pushes();

}  // namespace tovix::push
