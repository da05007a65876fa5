#pragma once
// Putting a Cursor chat's own settings, and Cursor's default model, back after
// a phone turn changed them.
//
// A phone turn runs the Cursor CLI with options of its own, which the CLI
// records as the chat's settings (the store's meta row: "mode", "approvalMode",
// "isRunEverything") and as its default model ("cli-config.json" in Cursor's
// configuration folder). Both are saved before the turn and put back after it.
// What still has to be put back is kept in "cursor-restore.json" in the
// program's home folder, so a restart puts it back too:
//
//   {"chats": {store path: {"approvalMode", "isRunEverything", "mode"}},
//    "model": {five cli-config.json keys: the value's JSON text as a string, or null}}
//
// pretty-printed, keys sorted, deleted when nothing is pending. A saved null
// means "the key wasn't there": putting it back removes the key.
//
// A store is written only when `lsof` shows that no other process holds it
// (the one write to another program's database: the meta row, opened by its
// plain path with a 2-second busy time-out). A held store is retried by one
// background thread every 30 seconds until it is free.
//
// Locks: the phone-turn set, the restore-file lock (every read-modify-write of
// cursor-restore.json), the default-model mutex (held while the restore-file
// lock is taken, the only nesting besides the restore-file lock held while
// the phone-turn set is tested) and the retry flag's. None is held while
// `lsof` runs or SQLite waits.
//
// Everything blocks (files, processes, SQLite); any thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace tovix::cursor {

inline constexpr std::string_view kRestoreFile = "cursor-restore.json";

// What cursor-restore.json holds.
struct Pending {
  std::map<std::string, json::Value> chats;  // store path text -> the saved settings object
  std::optional<json::Value> model;          // the default-model snapshot; none: nothing to put back
  bool operator==(const Pending&) const = default;
};

enum class RestoreResult { done, not_now, failed };

// Marks a phone turn on the chat as running and saves its settings (the meta's
// "isRunEverything", "approvalMode", "mode", null for each missing key; for a
// store without readable meta: false, null, "default"), unless settings of an
// earlier turn are still pending. Returns the saved settings.
json::Value remember_chat_settings(const std::filesystem::path& store);
// The phone turn on the chat is over: puts its settings back, or, when the
// store is held elsewhere, says so on standard output and leaves it to the
// retry thread.
void end_phone_turn(const std::filesystem::path& store);
// Puts back the pending settings of one chat: done (also when nothing is
// pending, a phone turn runs on it, or the store is gone), not now (held
// elsewhere, or who holds it can't be told) or failed (logged; stays pending).
RestoreResult restore_chat_settings(const std::filesystem::path& store);

// One phone turn's hold on Cursor's default model: the first guard saves the
// model from "cli-config.json", the last one dropped writes it back.
class DefaultModelGuard {
 public:
  DefaultModelGuard(DefaultModelGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DefaultModelGuard& operator=(DefaultModelGuard&&) = delete;
  DefaultModelGuard(const DefaultModelGuard&) = delete;
  ~DefaultModelGuard();

 private:
  friend DefaultModelGuard take_default_model_guard();
  DefaultModelGuard() = default;
  bool held_ = true;
};
DefaultModelGuard take_default_model_guard();

// A phone turn's hold on a chat's settings and on the default model, in the
// order they are taken and given back: the settings are remembered, then the
// guard is taken; at the end the guard goes, then the chat's settings are put
// back. When the guard can't be taken (`take` throws) the chat's turn is ended
// at once and the error passed on, so that no chat keeps the turn's settings
// until a restart.
class PhoneTurnSettings {
 public:
  explicit PhoneTurnSettings(std::filesystem::path store,
                             const std::function<DefaultModelGuard()>& take = take_default_model_guard);
  PhoneTurnSettings(const PhoneTurnSettings&) = delete;
  PhoneTurnSettings& operator=(const PhoneTurnSettings&) = delete;
  ~PhoneTurnSettings();

 private:
  std::filesystem::path store_;
  std::optional<DefaultModelGuard> guard_;
};

// At the daemon's start: puts back the default model and every chat left
// pending by an earlier run; starts the retry thread for chats that can't be
// put back now.
void restore_pending_at_start();
// Starts the retry thread unless it runs.
void ensure_restore_thread();
// How long the retry thread waits between passes (30 s; tests shorten it).
void set_restore_retry_interval(std::chrono::milliseconds interval);
// Whether the retry thread runs.
bool restore_thread_running();
// Called by restore_chat_settings once a chat's settings are back in its store
// and before its pending entry is forgotten: the moment at which a phone turn
// that begins on the chat must keep the entry. None by default (tests set one
// to begin a turn there).
void set_restore_written_hook(std::function<void(const std::filesystem::path& store)> hook);

// Writes the snapshot's keys into cli-config.json (other keys keep their
// place and text); nothing is written when nothing changes. The file is
// replaced at its real path (links followed) by a private temporary file,
// given the target's permission bits, renamed over it. Error texts: the
// system's, the JSON reader's.
std::expected<void, std::string> write_cli_config(const std::filesystem::path& path, const json::Value& snapshot);

// cursor-restore.json of `home`; any failure reads as nothing pending.
Pending load_restore_state(const std::filesystem::path& home);
// Writes it (or deletes it when empty); failures are logged.
void save_restore_state(const std::filesystem::path& home, const Pending& pending);
// The file's text.
std::string restore_state_text(const Pending& pending);

}  // namespace tovix::cursor
