#pragma once
// Whether each agent is signed in for phone chats: a process-wide cache of
// sign-in probe results, probed in the background on a schedule, so that a
// status read never waits for a program.
//
// Keys are program paths for the built-in agents and "custom-agent:" plus the
// id for custom agents and the Claude launch settings. A status read answers
// the cached state at once (kUnknown for a new key) and, when a probe is due
// and none runs for the key, starts one on a thread of its own. Re-probe
// limits by state: signed in 120 s with a phone connected, else 600 s; unsure
// 60 s; signed out or unknown 15 s while a phone is connected or the menu
// panel was opened less than 10 s ago, else 600 s. A probe that can't run
// never erases a known answer; engine probes that fail are held until a user
// recheck or forget_sign_in.
//
// The cache's mutex is held only for lookups and flag updates; the phones
// check runs before it is taken, never under it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovix::agents {

// A blocking probe: the sign-in state byte (sign_in::k...); kUnknown when it
// couldn't run.
using SignInProbe = std::function<std::uint8_t()>;

class SignInCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // True while at least one phone is connected.
    std::function<bool()> phone_connected = [] { return false; };
    // True while the menu panel counts as recently open.
    std::function<bool()> panel_open = [] { return false; };
  };

  SignInCache();
  explicit SignInCache(Options options);

  // The cached state of `key` (kUnknown for a new key); starts `probe` when due.
  // `hold_on_failure`: a probe that can't run holds the entry until it is
  // marked stale again (engine probes).
  std::uint8_t refresh(const std::string& key, SignInProbe probe, bool hold_on_failure);

  // Marks every entry stale; held ones only with `include_held`.
  void mark_stale(bool include_held);
  void forget(const std::string& key);
  bool any_probe_running() const;
  // Waits until no probe runs (false at the time-out).
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  struct Entry {
    Clock::time_point checked_at;
    bool probing = false;
    bool stale = false;
    bool hold = false;
    std::uint8_t state = 255;
  };
  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::map<std::string, Entry> entries;
    std::size_t running = 0;
  };
  std::chrono::seconds limit_for(std::uint8_t state, bool phone, bool panel) const;

  Options options_;
  std::shared_ptr<Shared> shared_;
};

// ---- The process-wide cache ----

// The program variant: the built-in agents' probes, keyed by the program path.
std::uint8_t refresh_sign_in_status(const std::filesystem::path& program,
                                    std::function<std::uint8_t(const std::filesystem::path&)> probe);

// The keyed variant: `probe` answers for `key`; a held key keeps a failed
// answer until a user recheck or forget_sign_in.
std::uint8_t refresh_sign_in_key(const std::string& key, SignInProbe probe, bool hold);

// Marks every entry that isn't held (with `include_held`, every entry) stale;
// the next read probes again.
void invalidate_sign_in_cache(bool include_held = false);
// Removes the key's entry; a probe still running for it is dropped.
void forget_sign_in(const std::string& key);
// True while at least one sign-in probe runs.
bool any_sign_in_check_running();
// Waits until no sign-in probe runs; false at the time-out.
bool wait_for_sign_in_checks(std::chrono::milliseconds limit);

// The menu-bar app asked for the status with its panel open: re-probe sooner
// for the next 10 s.
void note_menu_panel_open();
bool menu_panel_recently_open();

// How the cache learns whether a phone is connected; the phone link installs
// it at start (until then no phone counts as connected).
void set_phone_connected_check(std::function<bool()> check);


}  // namespace tovix::agents
