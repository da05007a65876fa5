/*
 * Saves a chat's permission settings from its store's meta row, and Cursor's default model from
 * cli-config.json, before a phone turn changes them, and writes them back afterwards. The saved
 * values live in a restore file under the home directory, so restore_pending_at_start can put back
 * what an earlier run left. PhoneTurnSettings records the chat's settings, then takes a
 * DefaultModelGuard; its destructor releases the guard and restores the chat. A store held by
 * another process is retried by one detached thread until every pending chat is done.
 */
#include "cursor/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "agents/json_entries.h"
#include "agents/outside_files.h"
#include "cursor/index.h"
#include "cursor/live.h"
#include "cursor/store.h"
#include "json/outside.h"
#include "json/reader.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "state/home.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::cursor {
namespace fs = std::filesystem;
namespace {

// The chat settings a phone turn may change, in sorted order.
constexpr std::string_view kChatKeys[] = {"approvalMode", "isRunEverything", "mode"};
// The cli-config.json keys of the default model, in sorted order.
constexpr std::string_view kModelKeys[] = {"hasChangedDefaultModel", "model", "modelParameters",
                                           "modelSelectionHistory", "selectedModel"};
constexpr std::size_t kCliConfigLimit = 16 * 1024 * 1024;

// Held for every load-change-save of the restore file, so two callers can't each save a copy that
// lacks the other's change.
std::mutex& restore_file_lock() {
  static std::mutex lock;
  return lock;
}

// While a store is listed here, restore_chat_settings and forget_pending_chat leave its saved
// entry alone, so a running turn's settings aren't overwritten under it.
struct PhoneTurnStores {
  std::mutex lock;
  std::set<std::string> stores;  // native store paths with a phone turn running
};
PhoneTurnStores& phone_turn_stores() {
  static PhoneTurnStores set;
  return set;
}
bool in_phone_turn(const fs::path& store) {
  auto& set = phone_turn_stores();
  std::lock_guard guard(set.lock);
  return set.stores.contains(store.native());
}

// Counts the live guards: the first takes the snapshot, the last puts the model back.
struct ModelGuards {
  std::mutex lock;
  std::size_t count = 0;
};
ModelGuards& model_guards() {
  static ModelGuards guards;
  return guards;
}

// running keeps the retry thread to one; the interval is atomic because the loop reads it without
// the lock, at the start of each sleep.
struct RetryState {
  std::mutex lock;
  bool running = false;
  std::atomic<std::int64_t> interval_ms{30'000};
};
RetryState& retry_state() {
  static RetryState state;
  return state;
}

struct WrittenHook {
  std::mutex lock;
  std::function<void(const fs::path&)> hook;  // empty: none
};
WrittenHook& written_hook() {
  static WrittenHook slot;
  return slot;
}
// The hook is copied under the lock and called without it, so it may itself call
// set_restore_written_hook.
void after_written(const fs::path& store) {
  std::function<void(const fs::path&)> hook;
  {
    auto& slot = written_hook();
    std::lock_guard guard(slot.lock);
    hook = slot.hook;
  }
  if (hook) hook(store);
}

std::string key_of(const fs::path& store) { return util::to_valid_utf8(store.native()); }

std::string shown(const fs::path& path) { return log::log_safe(path.string(), log::kLogLongTextLimit); }

// The put-back failure last logged for each store, with the store's stamps at
// the time (its size and time, and its log's time): a store that keeps failing
// the same way (an empty one has no meta table) is logged once, not at every
// retry, until it or the failure changes.
struct LoggedFailure {
  std::optional<platform::FileStamp> stamp;
  std::optional<platform::FileTime> with_wal;
  std::string error;
  bool operator==(const LoggedFailure&) const = default;
};
struct LoggedFailures {
  std::mutex lock;
  std::map<std::string, LoggedFailure> entries;
};
LoggedFailures& logged_failures() {
  static LoggedFailures failures;
  return failures;
}
// Whether the failure is news for the store (and remembers it as logged).
bool failure_is_news(const fs::path& store, const std::string& error) {
  LoggedFailure failure{platform::file_stamp(store), platform::mtime_with_wal(store), error};
  auto& failures = logged_failures();
  std::lock_guard guard(failures.lock);
  auto [it, added] = failures.entries.try_emplace(store.native(), failure);
  if (added) return true;
  if (it->second == failure) return false;
  it->second = std::move(failure);
  return true;
}
void forget_logged_failure(const fs::path& store) {
  auto& failures = logged_failures();
  std::lock_guard guard(failures.lock);
  failures.entries.erase(store.native());
}

// Drops the chat's entry, unless a phone turn has begun on it since: that
// turn kept the entry as its own saved settings, to be put back at its end.
void forget_pending_chat(const fs::path& store) {
  // The in-turn check and the save share the file lock that remember_chat_settings takes after
  // listing the store, so a turn starting meanwhile either keeps this entry or writes its own
  // after the erase.
  std::lock_guard guard(restore_file_lock());
  if (in_phone_turn(store)) return;
  const fs::path home = state::home_dir();
  auto pending = load_restore_state(home);
  if (pending.chats.erase(key_of(store)) > 0) save_restore_state(home, pending);
}

// Puts the saved values into the meta row; true when it had to change.
std::expected<bool, std::string> write_back_meta(const fs::path& store, const json::Value& saved) {
  auto db = agents::SqliteDb::open_read_write(store);
  if (!db) return std::unexpected(std::move(db.error()));
  // Capped as every read of the row is: a planted huge meta isn't loaded at each retry.
  auto selected = select_store_meta_text(*db);
  if (!selected) return std::unexpected(std::move(selected.error()));
  const std::optional<std::string>& text = *selected;
  // The row holds a JSON object as hex text in either letter case; a missing, undecodable or
  // unparseable row is reported as kMetaUnreadable.
  const auto bytes = text ? util::hex_decode_any_case(util::trim(*text)) : std::nullopt;
  auto entries = bytes ? agents::read_json_list(*bytes) : std::unexpected(std::string());
  if (!entries) return std::unexpected(std::string(kMetaUnreadable));
  bool changed = false;
  // Only keys present in saved are touched: null removes every entry of the key, a missing entry
  // is appended, and one whose parsed value differs, or doesn't parse, is rewritten.
  for (const auto key : kChatKeys) {
    const auto value = saved.find(key);
    if (value == saved.end()) continue;
    const auto* entry = agents::find_json_entry(*entries, key);
    if (value->is_null()) {
      const auto before = entries->size();
      std::erase_if(*entries, [&](const auto& e) { return e.first == key; });
      changed = changed || entries->size() != before;
    } else if (entry == nullptr) {
      entries->emplace_back(std::string(key), json::write(*value));
      changed = true;
    } else if (json::parse_outside(entry->second) != *value) {
      for (auto& e : *entries) {
        if (e.first == key) e.second = json::write(*value);
      }
      changed = true;
    }
  }
  // Nothing differing means no write, so a store already in its saved state is left untouched.
  if (!changed) return false;
  // The whole object goes back as hex into the row with key '0'.
  auto update = db->prepare("UPDATE meta SET value = ?1 WHERE key = '0'");
  if (!update) return std::unexpected(std::move(update.error()));
  if (auto bound = update->bind_text(1, util::hex_encode(agents::json_object_text(*entries))); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto done = update->step(); !done) return std::unexpected(std::move(done.error()));
  return true;
}

// Why the text isn't one JSON value, as the reader words it.
std::string json_error_text(std::string_view text) {
  // Called only after parse_outside refused the text; when the reader finds no fault, the reason
  // given is nesting depth.
  json::Reader reader(text);
  auto skipped = reader.skip_value();
  if (skipped) skipped = reader.end();
  return skipped ? std::string("too deeply nested") : skipped.error().display();
}

fs::path cli_config_path() { return cursor_config_dir() / "cli-config.json"; }

// Writes the default model back and drops the snapshot once it is in place.
void put_back_default_model(const json::Value& snapshot) {
  // On failure the snapshot stays in the restore file, to be tried again at the next start or the
  // next release of the last guard.
  if (auto written = write_cli_config(cli_config_path(), snapshot); !written) {
    log::err("{}[cursor] couldn't put back Cursor's default model: {}\n", log::log_timestamp(), written.error());
    return;
  }
  std::lock_guard guard(restore_file_lock());
  const fs::path home = state::home_dir();
  auto pending = load_restore_state(home);
  pending.model.reset();
  save_restore_state(home, pending);
}

std::optional<json::Value> pending_snapshot() {
  std::lock_guard guard(restore_file_lock());
  return load_restore_state(state::home_dir()).model;
}

// The file's text at its real path, written through a private temporary file
// beside it that is created afresh (never an existing file or link) and holds
// mode 0600 before any byte of it is written.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
  std::error_code error;
  // A link at path is resolved, so the file it points to is replaced and the link stays.
  const fs::path target = fs::canonical(path, error);
  if (error) return std::unexpected(error.message());
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return std::unexpected(std::generic_category().message(errno));
  const fs::path temporary =
      target.parent_path() / fmt::format("{}.tovix-{}.tmp", target.filename().string(), ::getpid());
  // O_EXCL and O_NOFOLLOW make open fail rather than reuse an existing file or follow a link at
  // the temporary name.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  platform::UniqueFd fd(::open(temporary.c_str(), flags, 0600));
  if (!fd && errno == EEXIST) {
    // Left by an earlier run of this pid; the name itself is removed, never
    // what a link there points to.
    ::unlink(temporary.c_str());
    fd = platform::UniqueFd(::open(temporary.c_str(), flags, 0600));
  }
  if (!fd) return std::unexpected(std::generic_category().message(errno));
  auto fail = [&](int code) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::generic_category().message(code));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  // write may take fewer bytes than asked or be interrupted; the loop goes on from the byte
  // reached.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The target's permission bits, read before the temporary was made, go on the new file before
  // the rename.
  if (::fchmod(fd.get(), info.st_mode & 07777) != 0) return fail(errno);
  fd.reset();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

// The store joins the in-turn set before its settings are read, so restores starting after this
// point leave it alone.
json::Value remember_chat_settings(const fs::path& store) {
  {
    auto& set = phone_turn_stores();
    std::lock_guard guard(set.lock);
    set.stores.insert(store.native());
  }
  std::optional<json::Value> meta;
  std::error_code error;
  if (fs::exists(store, error)) {
    if (auto db = open_store_read_only(store)) meta = read_store_meta(*db);
  }
  json::Value saved = json::Value::object();
  if (meta) {
    // Keys missing from the meta are saved as null, so the write-back removes them again if the
    // turn added them.
    for (const auto key : {"isRunEverything", "approvalMode", "mode"}) {
      const auto it = meta->find(key);
      saved[key] = it == meta->end() ? json::Value(nullptr) : *it;
    }
  } else {
    // A store that doesn't exist, can't be opened or has no readable meta is saved with
    // isRunEverything false, approvalMode null and mode "default".
    saved["isRunEverything"] = false;
    saved["approvalMode"] = nullptr;
    saved["mode"] = "default";
  }
  std::lock_guard guard(restore_file_lock());
  const fs::path home = state::home_dir();
  auto pending = load_restore_state(home);
  // try_emplace keeps an entry an earlier turn left unrestored, so the oldest settings are the
  // ones put back; the return value is this call's reading either way.
  pending.chats.try_emplace(key_of(store), saved);
  save_restore_state(home, pending);
  return saved;
}

// The store leaves the in-turn set first, since restore_chat_settings skips stores in it.
void end_phone_turn(const fs::path& store) {
  {
    auto& set = phone_turn_stores();
    std::lock_guard guard(set.lock);
    set.stores.erase(store.native());
  }
  if (restore_chat_settings(store) == RestoreResult::done) return;
  log::out("{}[cursor] {} is open elsewhere; its settings are put back once it's free\n", log::log_timestamp(),
           shown(store));
  ensure_restore_thread();
}

RestoreResult restore_chat_settings(const fs::path& store) {
  json::Value saved;
  {
    std::lock_guard guard(restore_file_lock());
    auto pending = load_restore_state(state::home_dir());
    const auto it = pending.chats.find(key_of(store));
    if (it == pending.chats.end()) return RestoreResult::done;
    saved = it->second;
  }
  // A turn that began since has taken the entry over; its own end restores it.
  if (in_phone_turn(store)) return RestoreResult::done;
  std::error_code error;
  if (!fs::exists(store, error)) {
    forget_pending_chat(store);
    return RestoreResult::done;
  }
  // Whether another process holds the store; holding or not knowing both wait for a later retry
  // rather than writing under it.
  const auto held = who_holds(store);
  if (!held) {
    log::err("{}[cursor] can't tell who holds {}: {}\n", log::log_timestamp(), shown(store),
             log::log_safe(held.error(), log::kLogLongTextLimit));
    return RestoreResult::not_now;
  }
  if (*held) return RestoreResult::not_now;
  // A failed write is logged only when failure_is_news says so, and the entry stays for the retry.
  if (auto written = write_back_meta(store, saved); !written) {
    if (failure_is_news(store, written.error())) {
      log::err("{}[cursor] couldn't put back the settings of {}: {}\n", log::log_timestamp(), shown(store),
               log::log_safe(written.error(), log::kLogLongTextLimit));
    }
    return RestoreResult::failed;
  }
  forget_logged_failure(store);
  after_written(store);
  forget_pending_chat(store);
  return RestoreResult::done;
}

DefaultModelGuard take_default_model_guard() {
  auto& guards = model_guards();
  std::lock_guard guard(guards.lock);
  // Only the first of overlapping guards snapshots the five model keys, each as its raw JSON text
  // or null when absent.
  if (guards.count == 0) {
    auto text = agents::read_outside_file(cli_config_path(), kCliConfigLimit, agents::Links::Follow);
    auto entries = text && *text ? agents::read_json_list(**text) : std::unexpected(std::string());
    // An unreadable cli-config.json gives no snapshot, but the guard is still counted.
    if (entries) {
      json::Value snapshot = json::Value::object();
      for (const auto key : kModelKeys) {
        const auto* entry = agents::find_json_entry(*entries, key);
        snapshot[std::string(key)] = entry != nullptr ? json::Value(entry->second) : json::Value(nullptr);
      }
      std::lock_guard file_guard(restore_file_lock());
      const fs::path home = state::home_dir();
      auto pending = load_restore_state(home);
      // A snapshot already pending, left by a run that didn't put it back, is kept as the older
      // model.
      if (!pending.model) {
        pending.model = std::move(snapshot);
        save_restore_state(home, pending);
      }
    }
  }
  ++guards.count;
  return DefaultModelGuard();
}

DefaultModelGuard::~DefaultModelGuard() {
  if (!held_) return;
  auto& guards = model_guards();
  std::lock_guard guard(guards.lock);
  if (guards.count == 0) return;
  if (--guards.count > 0) return;
  // The last release puts back whatever snapshot the restore file holds, not one kept in memory.
  if (auto snapshot = pending_snapshot()) put_back_default_model(*snapshot);
}

PhoneTurnSettings::PhoneTurnSettings(fs::path store, const std::function<DefaultModelGuard()>& take)
    : store_(std::move(store)) {
  remember_chat_settings(store_);
  // A constructor that throws runs no destructor, so the chat half is undone here before
  // rethrowing.
  try {
    guard_.emplace(take());
  } catch (...) {
    end_phone_turn(store_);
    throw;
  }
}

PhoneTurnSettings::~PhoneTurnSettings() {
  guard_.reset();
  end_phone_turn(store_);
}

void restore_pending_at_start() {
  Pending pending;
  {
    std::lock_guard guard(restore_file_lock());
    // Copied under the lock, which is released before restoring: restore_chat_settings and
    // put_back_default_model take it again, and std::mutex isn't recursive.
    pending = load_restore_state(state::home_dir());
  }
  if (pending.model) put_back_default_model(*pending.model);
  bool later = false;
  for (const auto& [key, saved] : pending.chats) {
    if (restore_chat_settings(fs::path(key)) != RestoreResult::done) later = true;
  }
  if (later) ensure_restore_thread();
}

void set_restore_retry_interval(std::chrono::milliseconds interval) {
  retry_state().interval_ms = interval.count();
}

void set_restore_written_hook(std::function<void(const fs::path& store)> hook) {
  auto& slot = written_hook();
  std::lock_guard guard(slot.lock);
  slot.hook = std::move(hook);
}

bool restore_thread_running() {
  auto& state = retry_state();
  std::lock_guard guard(state.lock);
  return state.running;
}

namespace {

// Sleeps first, then tries every pending chat, not only the one that started it, and ends once a
// pass leaves nothing undone.
void restore_retry_loop() {
  auto& state = retry_state();
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(state.interval_ms.load()));
    std::vector<std::string> keys;
    {
      std::lock_guard guard(restore_file_lock());
      for (const auto& [key, saved] : load_restore_state(state::home_dir()).chats) keys.push_back(key);
    }
    bool again = false;
    for (const auto& key : keys) {
      if (restore_chat_settings(fs::path(key)) != RestoreResult::done) again = true;
    }
    if (!again) break;
  }
  std::lock_guard guard(state.lock);
  state.running = false;
}

}  // namespace

void ensure_restore_thread() {
  auto& state = retry_state();
  std::lock_guard guard(state.lock);
  if (state.running) return;
  try {
    // running is set only once the thread exists; if creation throws it stays false, so a later
    // call tries again.
    std::thread(restore_retry_loop).detach();
    state.running = true;
  } catch (const std::system_error& error) {
    // Asked again at the next phone turn's end or the next start.
    log::err("{}[cursor] couldn't start the settings retry: {}\n", log::log_timestamp(), error.what());
  }
}

std::expected<void, std::string> write_cli_config(const fs::path& path, const json::Value& snapshot) {
  auto text = agents::read_outside_file(path, kCliConfigLimit, agents::Links::Follow);
  if (!text) return std::unexpected(text.error().message);
  if (!*text) return std::unexpected(fmt::format("{} doesn't exist", path.string()));
  auto entries = agents::read_json_list(**text);
  if (!entries) return std::unexpected(std::move(entries.error()));
  bool changed = false;
  // Snapshot values are raw JSON texts: null removes the key, a non-string is ignored, and a text
  // equal in value to the current entry, or both unparseable, leaves it.
  for (const auto key : kModelKeys) {
    const auto value = snapshot.find(key);
    if (value == snapshot.end()) continue;
    auto* entry = agents::find_json_entry(*entries, key);
    if (value->is_null()) {
      const auto before = entries->size();
      std::erase_if(*entries, [&](const auto& e) { return e.first == key; });
      changed = changed || entries->size() != before;
      continue;
    }
    if (!value->is_string()) continue;
    const auto& wanted_text = value->get_ref<const std::string&>();
    const auto current = entry != nullptr ? json::parse_outside(entry->second) : std::nullopt;
    const auto wanted = json::parse_outside(wanted_text);
    if ((current && wanted && *current == *wanted) || (!current && !wanted)) continue;
    // A wanted text that doesn't parse stops the whole write with the reader's reason, and nothing
    // is written.
    if (!wanted) return std::unexpected(json_error_text(wanted_text));
    if (entry != nullptr) {
      entry->second = wanted_text;
    } else {
      entries->emplace_back(std::string(key), wanted_text);
    }
    changed = true;
  }
  if (!changed) return {};
  return replace_file(path, agents::json_object_text_indented(*entries));
}

Pending load_restore_state(const fs::path& home) {
  auto text = state::read_state_file(home / kRestoreFile);
  if (!text || !*text) return {};
  const auto entries = agents::read_json_list(**text);
  if (!entries) return {};
  Pending pending;
  bool seen_chats = false, seen_model = false;
  for (const auto& [key, value_text] : *entries) {
    auto value = json::parse_outside(value_text);
    // Any malformed part discards the whole file as nothing pending: an unparseable value, a
    // repeated key, a non-object chats or chat entry, or a model neither object nor null; other
    // keys are ignored.
    if (!value) return {};
    if (key == "chats") {
      if (std::exchange(seen_chats, true) || !value->is_object()) return {};
      for (auto& [path, saved] : value->items()) {
        if (!saved.is_object()) return {};
        pending.chats.emplace(path, saved);
      }
    } else if (key == "model") {
      if (std::exchange(seen_model, true)) return {};
      if (value->is_object()) {
        pending.model = std::move(*value);
      } else if (!value->is_null()) {
        return {};
      }
    }
  }
  return pending;
}

std::string restore_state_text(const Pending& pending) {
  json::Value file = json::Value::object();
  file["chats"] = json::Value::object();
  for (const auto& [key, saved] : pending.chats) file["chats"][key] = saved;
  if (pending.model) file["model"] = *pending.model;
  // chats is always written, even when empty; invalid UTF-8 in the values is replaced rather than
  // thrown on.
  return file.dump(2, ' ', false, json::Value::error_handler_t::replace);
}

void save_restore_state(const fs::path& home, const Pending& pending) {
  const fs::path path = home / kRestoreFile;
  // Nothing pending removes the file instead of writing an empty one.
  if (pending.chats.empty() && !pending.model) {
    std::error_code error;
    fs::remove(path, error);
    if (error) log::err("{}[cursor] couldn't save {}: {}\n", log::log_timestamp(), shown(path), error.message());
    return;
  }
  if (auto written = state::write_private_file(path, restore_state_text(pending)); !written) {
    log::err("{}[cursor] couldn't save {}: {}\n", log::log_timestamp(), shown(path), written.error().message);
  }
}

}  // namespace tovix::cursor
