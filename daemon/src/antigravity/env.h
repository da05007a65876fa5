#pragma once
// The environment every `agy` child runs with.
//
// The Antigravity CLI may need a Gemini API key and other Google settings that
// users export in their shell's startup files, which a daemon started from the
// menu-bar app never sees. So an `agy` child is given the allowed variables of
// the daemon's own environment and, when Antigravity uses the Gemini provider
// and the daemon has no GEMINI_API_KEY of its own, the allowed ones of the
// user's interactive login shell.
//
// The login shell's variables are captured by running `$SHELL -ilc` once and
// cached for the life of the process (LoginEnvironmentCache): a capture older
// than 600 s, or one marked stale, is taken again by the next capturing read.
// At most one capture runs at a time; other capturing readers wait for it (at
// most 7 s) and then answer the cached list as it is. Warm-ups run captures on
// detached threads so that turns rarely wait for the shell.
//
// Secrets: the captured values are kept in memory only, never written to disk
// or to the log; nothing here logs at all. The raw output of the shell is wiped
// once parsed.
//
// Everything that may run the shell blocks (up to 5 s for the shell, up to 7 s
// for another capture): call it on the blocking pool or a thread of its own.
// Every function may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "agents/commands.h"

namespace tovix::antigravity {

using agents::EnvPairs;

// "AGY_ADC_AUTH", "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_CLOUD_PROJECT",
// "GOOGLE_CLOUD_LOCATION", "GOOGLE_GEMINI_BASE_URL",
// "GOOGLE_APPLICATION_CREDENTIALS", and every name beginning "AGY_LLM_GATEWAY_"
// (that prefix alone included); compared exactly. The daemon's own variables
// pass with any value.
bool antigravity_env_allowed(std::string_view name);
// The login shell's variables pass only with a value that isn't empty.
bool login_pair_allowed(std::string_view name, std::string_view value);

// The shell to capture from: SHELL when it is set, valid text, not empty and
// absolute; else "/bin/zsh".
std::filesystem::path login_shell_path();

// The login rule's pairs of a capture's output: what follows the first start
// marker (NUL "tovix-env" NUL) up to the end marker (NUL "tovix-end" NUL) or the
// end, split at NUL bytes into "name=value" entries (split at the first "=");
// entries that aren't valid UTF-8 or hold no "=" are skipped. No start marker:
// nothing. Whatever the shell's startup files print before it is ignored.
EnvPairs parse_login_environment(std::string_view output);

// The most a capture reads of the shell's output: an environment is a few
// kilobytes; a shell that prints without end mustn't fill the daemon's memory.
inline constexpr std::size_t kMaxLoginOutputBytes = 4 * 1024 * 1024;

// Runs `shell -ilc` with the capture command once, in `folder`, with standard
// input and standard error on the null device, as the leader of a new process
// group (a start failing with ETXTBSY is tried again every 50 ms, up to 20
// times). Reads its output without blocking until the end marker came, the
// output ended, `limit` passed since the start, or kMaxLoginOutputBytes were
// read; then kills the shell's whole group (also after a clean finish, so
// nothing its startup files left running stays) and reaps it. The pairs
// parse_login_environment finds in what was read; nothing when the shell
// couldn't start.
EnvPairs run_login_shell(const std::filesystem::path& shell, const std::filesystem::path& folder,
                         std::chrono::nanoseconds limit);

// The login-shell environment cache (see the top of this file). The
// process-wide one captures with run_login_shell (login_shell_path(), HOME, 5 s);
// tests make their own with a capture function and limits of their choice.
class LoginEnvironmentCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::function<EnvPairs()> capture;
    std::chrono::nanoseconds max_age = std::chrono::seconds(600);
    // How long a capturing reader waits for another reader's capture.
    std::chrono::nanoseconds wait_limit = std::chrono::seconds(7);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  explicit LoginEnvironmentCache(Options options);

  // A copy of the cached list (empty when there is none). With `capture`, a
  // missing, stale or aged list is captured first, or, while another capture
  // runs, waited for. A capture's result, empty or not, is stored.
  EnvPairs read(bool capture);
  // Whether a warm-up capture should start now: not while one runs nor while
  // the cached list is younger than `max_age`. When it should, the cache is
  // marked stale, so that the warm-up's read captures.
  bool claim_warm_up(std::chrono::nanoseconds max_age);
  // Marks the cached list stale (not a cache that was never read).
  void mark_stale();

 private:
  Options options_;
  std::mutex mutex_;
  std::condition_variable captured_;
  bool touched_ = false;          // false: never read nor warmed ("never captured")
  std::optional<EnvPairs> list_;  // none: no capture has finished
  Clock::time_point captured_at_{};
  bool stale_ = false;
  bool capturing_ = false;
};

// The process-wide cache's read (LoginEnvironmentCache::read).
EnvPairs capture_login_environment(bool capture);

// The variables to set on an `agy` child: the allowed ones of the daemon's own
// environment in their order; with `use_login`, and only when those hold no
// GEMINI_API_KEY (even an empty one), followed by the login shell's pairs whose
// names aren't there yet (captured first when `capture` and due).
EnvPairs antigravity_env(bool use_login, bool capture);
// One of the pairs is named GEMINI_API_KEY (any value).
bool env_has_gemini_key(const EnvPairs& env);
// True without `use_login`; else whether antigravity_env(true, false) holds a
// GEMINI_API_KEY. Never runs the shell.
bool gemini_key_available(bool use_login);

// Starts a capture on a detached thread unless one runs or the cached list is
// younger than `max_age`. Returns at once.
void warm_login_environment(std::chrono::nanoseconds max_age);
// The daemon's start: with `use_login` and no GEMINI_API_KEY in the daemon's
// environment at all, a capture on a detached thread (the cache isn't asked).
void warm_login_environment_at_start(bool use_login);
// Marks the cached list stale, so that the next capturing read runs the shell.
void refresh_login_environment();

}  // namespace tovix::antigravity
