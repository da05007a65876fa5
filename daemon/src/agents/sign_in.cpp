/*
 * Keeps a keyed cache of sign-in probe answers, plus the process-wide instance that the free
 * functions forward to. refresh reads the phone, panel and clock options first. Under the shared
 * mutex it then decides whether the entry is due, marks it probing and counts it in `running`, and
 * starts a detached thread that runs the probe unlocked and writes back its answer. The Shared
 * block sits behind a shared_ptr, so probe threads keep it alive after the cache is gone.
 * mark_stale, forget, any_probe_running and wait_idle act on the same map under the same mutex;
 * the panel time and the phone check are statics, each with a mutex of its own.
 */
#include "agents/sign_in.h"

#include <cstdlib>
#include <thread>

#include "agents/agent.h"
#include "agents/commands.h"
#include "agents/probe_answers.h"
#include "agents/status.h"

namespace tovix::agents {

SignInCache::SignInCache() : SignInCache(Options{}) {}
SignInCache::SignInCache(Options options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

// Any state other than signed in or unsure takes the default branch. Example: a signed-out entry
// waits 15 s while a phone is connected or the panel was recently open, else 600 s.
std::chrono::seconds SignInCache::limit_for(std::uint8_t state, bool phone, bool panel) const {
  using std::chrono::seconds;
  switch (state) {
    case sign_in::kSignedIn: return phone ? seconds(120) : seconds(600);
    case sign_in::kUnsure: return seconds(60);
    default: return (phone || panel) ? seconds(15) : seconds(600);
  }
}

std::uint8_t SignInCache::refresh(const std::string& key, SignInProbe probe, bool hold_on_failure) {
  // Read before the cache is locked: the phones' map has a lock of its own.
  const bool phone = options_.phone_connected();
  const bool panel = options_.panel_open();
  const auto now = options_.now();

  std::unique_lock lock(shared_->mutex);
  auto [it, inserted] = shared_->entries.try_emplace(key);
  Entry& entry = it->second;
  // A new entry's elapsed time starts at zero, so whether it is due rests on the state test, not
  // on the limit.
  if (inserted) entry.checked_at = now;
  // The caller always gets the state from before any probe this call starts; a probe's result
  // shows only on a later call.
  const std::uint8_t answer = entry.state;

  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry.checked_at);
  // Staleness forces a probe even for a held entry; otherwise a held entry is never due, whatever
  // its age. Example: unsure, not held, checked 70 s ago: 70 ≥ 60, so it is due.
  const bool due = entry.stale || (!entry.hold && (entry.state == sign_in::kUnknown ||
                                                   elapsed >= limit_for(entry.state, phone, panel)));
  // While a probe already runs for the key, no second one starts and the flags stay as they are.
  if (!due || entry.probing) return answer;

  entry.probing = true;
  // Clearing stale here means a mark_stale that arrives during the probe sets it again, and the
  // next read probes once more.
  entry.stale = false;
  ++shared_->running;
  // The probe blocks, so it must never run under the mutex.
  lock.unlock();

  // The thread keeps the cache's state alive; it stores its answer only when
  // the key still exists.
  std::thread([shared = shared_, key, probe = std::move(probe), now_fn = options_.now, hold_on_failure] {
    const std::uint8_t state = probe();
    std::lock_guard guard(shared->mutex);
    // If forget erased the key meanwhile, the answer is dropped, but `running` still goes down.
    if (auto found = shared->entries.find(key); found != shared->entries.end()) {
      Entry& e = found->second;
      e.probing = false;
      e.checked_at = now_fn();
      // A real answer replaces the state and releases the hold. A failed probe keeps a known state
      // and sets the hold from the flag; an entry with no answer yet becomes unsure, so it retries
      // after 60 s rather than at once.
      if (state != sign_in::kUnknown) {
        e.state = state;
        e.hold = false;
      } else {
        e.hold = hold_on_failure;
        if (e.state == sign_in::kUnknown) e.state = sign_in::kUnsure;
      }
    }
    // Decremented and notified under the lock, so wait_idle cannot miss the wake-up.
    --shared->running;
    shared->idle.notify_all();
  }).detach();
  return answer;
}

void SignInCache::mark_stale(bool include_held) {
  std::lock_guard lock(shared_->mutex);
  for (auto& [key, entry] : shared_->entries) {
    if (include_held || !entry.hold) entry.stale = true;
  }
}

void SignInCache::forget(const std::string& key) {
  std::lock_guard lock(shared_->mutex);
  shared_->entries.erase(key);
}

// Reads the probing flags, so a probe whose key was forgotten no longer counts here, while
// wait_idle still waits for it.
bool SignInCache::any_probe_running() const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& [key, entry] : shared_->entries) {
    if (entry.probing) return true;
  }
  return false;
}

// True at once when nothing runs; false when `limit` passes first.
bool SignInCache::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, limit, [&] { return shared_->running == 0; });
}

// ---- The process-wide cache ----

namespace {

struct PanelTime {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> opened;
};
PanelTime& panel_time() {
  static PanelTime panel;
  return panel;
}

struct PhoneCheck {
  std::mutex mutex;
  std::function<bool()> check;
};
PhoneCheck& phone_check() {
  static PhoneCheck phones;
  return phones;
}

SignInCache& cache() {
  static SignInCache instance(SignInCache::Options{
      .now = [] { return SignInCache::Clock::now(); },
      .phone_connected =
          [] {
            // The check is copied under its mutex and called after the mutex is released, so a
            // slow check never blocks set_phone_connected_check; an unset check counts as no
            // phone.
            std::function<bool()> check;
            {
              std::lock_guard lock(phone_check().mutex);
              check = phone_check().check;
            }
            return check && check();
          },
      .panel_open = [] { return menu_panel_recently_open(); },
  });
  return instance;
}

}  // namespace

std::uint8_t refresh_sign_in_status(const std::filesystem::path& program,
                                    std::function<std::uint8_t(const std::filesystem::path&)> probe) {
  // The program is copied into the closure, so the detached thread owns it; the key is the native
  // path string, and a failed program probe is never held.
  auto run = [program, probe = std::move(probe)] { return probe(program); };
  return cache().refresh(program.native(), std::move(run), false);
}

std::uint8_t refresh_sign_in_key(const std::string& key, SignInProbe probe, bool hold) {
  return cache().refresh(key, std::move(probe), hold);
}

void invalidate_sign_in_cache(bool include_held) { cache().mark_stale(include_held); }

void forget_sign_in(const std::string& key) { cache().forget(key); }

bool any_sign_in_check_running() { return cache().any_probe_running(); }

bool wait_for_sign_in_checks(std::chrono::milliseconds limit) { return cache().wait_idle(limit); }

void note_menu_panel_open() {
  std::lock_guard lock(panel_time().mutex);
  panel_time().opened = std::chrono::steady_clock::now();
}

// Example: opened at t, read at t+9 s gives true, at t+10 s false; before any opening, false.
bool menu_panel_recently_open() {
  std::lock_guard lock(panel_time().mutex);
  const auto& opened = panel_time().opened;
  return opened && std::chrono::steady_clock::now() - *opened < std::chrono::seconds(10);
}

void set_phone_connected_check(std::function<bool()> check) {
  std::lock_guard lock(phone_check().mutex);
  phone_check().check = std::move(check);
}

}  // namespace tovix::agents
