/*
 * Keeps the archive files of chats and projects: every read-change-write of either file runs under
 * the one archive_lock, loads the whole map with model::load_id_set and writes it back whole.
 * archive_id stamps a key and requests a rescan. For chats still closing, it also marks the key
 * settling and spawns settle_archive, which later restamps the key and ends the settling. The
 * archive time recorded at the start is what lets the restamp and drop_stale tell that archive
 * from a newer one. The phone-facing functions run these writes on the blocking pool and turn
 * failures into PhoneErrors.
 */
#include "hub/archive.h"

#include <atomic>
#include <limits>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "agents/agent.h"
#include "hub/index.h"
#include "hub/live.h"
#include "hub/snapshot.h"
#include "hub/turn_limits.h"
#include "json/value.h"
#include "lib/keys.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "model/archived.h"
#include "platform/files.h"
#include "roster/roster.h"
#include "runtime/time.h"
#include "state/home.h"

namespace tovix::hub {
namespace {

// A function-local static, so the mutex exists before its first caller whatever the order of
// static initialisation.
std::mutex& archive_lock() {
  static std::mutex lock;
  return lock;
}

// Atomic because tests change it while settling tasks may read it on other threads.
std::atomic<std::int64_t> g_settle_poll_ms{300};

// Each key maps to its archive time in one JSON object, written as the whole file.
std::expected<void, platform::IoError> write_id_set(std::string_view file, const model::ArchiveMap& ids) {
  json::Value out = json::Value::object();
  for (const auto& [key, at] : ids) out[key] = at;
  return state::write_home_file(file, json::write(out));
}

core::PhoneError not_saved(const platform::IoError& error) {
  return core::PhoneError{i18n::Text(T_ARCHIVE_NOT_SAVED, {{"error", i18n::Text::from(error.message)}}),
                          core::code::kUnknown};
}

// Removes the (key, time) pairs that still hold that time; failures dropped.
void drop_stale(std::string_view file, const std::vector<StaleArchive>& stale) {
  if (stale.empty()) return;
  std::lock_guard lock(archive_lock());
  auto ids = model::load_id_set(file);
  bool changed = false;
  for (const auto& [key, at] : stale) {
    auto it = ids.find(key);
    // An entry is removed only while it still holds the stale time: if a chat archived at 1000
    // came back and was archived again at 2000, the 2000 entry stays.
    if (it != ids.end() && it->second == at) {
      ids.erase(it);
      changed = true;
    }
  }
  // The file is rewritten only when something was removed, and a failed write is dropped.
  if (changed) (void)write_id_set(file, ids);
}

}  // namespace

void unarchive_chats(const std::vector<StaleArchive>& stale) { drop_stale(model::kArchivedChatsFile, stale); }

void prune_archived_projects(const std::vector<StaleArchive>& stale) { drop_stale(model::kArchivedProjectsFile, stale); }

runtime::Task<std::expected<void, core::PhoneError>> archive_id(std::string file, std::string key,
                                                                std::vector<ArchiveSettle> settles) {
  // The key is counted as settling before the write and the rescan, so the rescan already treats
  // it as settling; settle_archive lowers the count again.
  if (!settles.empty()) model::add_settling(key, 1);
  // The time is taken once and shared by the write and settle_archive, which compares against it
  // to recognise this archive.
  const std::int64_t at = core::now_ms();
  auto job = [file, key, at]() -> std::expected<void, core::PhoneError> {
    std::lock_guard lock(archive_lock());
    auto ids = model::load_id_set(file);
    ids[key] = at;
    if (auto written = write_id_set(file, ids); !written) return std::unexpected(not_saved(written.error()));
    return {};
  };
  std::expected<void, core::PhoneError> outcome;
  try {
    // Any exception from the blocking job becomes an "unknown" error, like a failed write.
    outcome = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    outcome = std::unexpected(core::PhoneError::literal(e.what(), core::code::kUnknown));
  }
  // The rescan and the settling go ahead even when the write failed.
  request_rescan();
  if (!settles.empty()) {
    auto executor = co_await runtime::asio::this_coro::executor;
    // Spawned and not awaited, so the phone gets its answer without waiting for the stores to go
    // quiet.
    runtime::spawn(executor, settle_archive(file, key, at, std::move(settles)));
  }
  co_return outcome;
}

std::expected<void, core::PhoneError> unarchive_id(std::string_view file, std::string_view key) {
  std::lock_guard lock(archive_lock());
  auto ids = model::load_id_set(file);
  // An absent key still leads to the unchanged map being written back.
  if (auto it = ids.find(std::string(key)); it != ids.end()) ids.erase(it);
  if (auto written = write_id_set(file, ids); !written) return std::unexpected(not_saved(written.error()));
  return {};
}

std::optional<core::PhoneError> archive_refusal(const model::ChatSummary& chat) {
  const auto agent = roster::chat_agent(chat.agent);
  if (chat.source == "desktop") {
    return core::PhoneError{i18n::Text(T_ARCHIVE_IN_APP, {{"app", agent->app_text()}}), core::code::kReadOnly};
  }
  if (chat.state == "running" || chat.state == "needsYou") {
    return core::PhoneError{i18n::Text(T_ARCHIVE_WHEN_DONE, {{"agent", i18n::Text::from(agent->name())}}),
                            core::code::kBusy};
  }
  return std::nullopt;
}

runtime::Task<std::expected<void, core::PhoneError>> unarchive_from_phone(std::string chat_id) {
  auto chat = co_await fetch_chat(chat_id);
  // A failed lookup does not refuse: only a chat found archived on the Mac stops here.
  if (chat && chat->archived_on_mac) {
    co_return std::unexpected(
        core::PhoneError{i18n::Text(T_ARCHIVED_IN_APP, {{"app", roster::chat_agent(chat->agent)->app_text()}}), core::code::kReadOnly});
  }
  auto job = [chat_id] { return unarchive_id(model::kArchivedChatsFile, chat_id); };
  std::expected<void, core::PhoneError> done;
  try {
    done = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    done = std::unexpected(core::PhoneError::literal(e.what(), core::code::kUnknown));
  }
  // A failed write returns with no rescan and no log line.
  if (!done) co_return done;
  request_rescan();
  log::out("{}[archive] unarchived {}\n", log::log_timestamp(), log::log_safe(chat_id));
  co_return done;
}

std::expected<model::Project, core::PhoneError> find_listed_project(std::string_view path) {
  // Only the projects of a freshly built snapshot count; no snapshot at all gives the same refusal
  // as a path that isn't listed.
  if (auto snapshot = build_hub_snapshot(true)) {
    for (const auto& project : snapshot->projects) {
      if (project.path == path) return project;
    }
  }
  return std::unexpected(core::PhoneError{i18n::Text(T_PROJECT_GONE), core::code::kUnknownChat});
}

runtime::Task<void> settle_archive(std::string file, std::string key, std::int64_t archived_at,
                                   std::vector<ArchiveSettle> settles) {
  std::vector<std::string> ids;
  // The ids are copied for the restamp job, which runs after the loop on the blocking pool.
  for (const auto& settle : settles) ids.push_back(settle.chat_id);
  for (auto& settle : settles) {
    if (settle.closing) {
      // The closing task gives the session the close wait; one that outlives
      // twice that is stuck, and must not keep the chat settling (and so
      // archived whatever happens in it) for the rest of the run.
      auto ended = settle.closing.ready();
      // Waits at most twice the close wait; on timeout a line is logged and settling goes on with
      // the store check.
      if (!co_await runtime::with_timeout(std::move(ended), turn_limits().close_wait * 2)) {
        log::out("{}[archive] {} is still closing; settling its archive without waiting longer\n",
                 log::log_timestamp(), log::log_safe(settle.chat_id));
      }
    }
    if (settle.store_path.empty()) continue;
    const std::filesystem::path store(settle.store_path);
    auto seen = platform::mtime_with_wal(store);
    // Stops once the store's time (WAL included) is the same on two looks in a row; with at most
    // 10 sleeps of the default 300 ms, a store is watched for 300 ms to 3 s.
    for (int look = 0; look < 10; ++look) {
      co_await runtime::sleep_for(settle_poll_interval());
      auto now = platform::mtime_with_wal(store);
      if (now == seen) break;
      seen = now;
    }
  }
  auto restamp = [file, key, archived_at, ids] {
    std::lock_guard lock(archive_lock());
    auto map = model::load_id_set(file);
    auto it = map.find(key);
    // The key was removed or archived again meanwhile, so this settling no longer owns it and
    // leaves the file alone.
    if (it == map.end() || it->second != archived_at) return;
    const auto live = live_chat_ids();
    bool back = false;
    for (const auto& id : ids) back = back || live.contains(id);
    // A chat whose session is back keeps its first archive time.
    if (!back) it->second = core::now_ms();
    (void)write_id_set(file, map);
  };
  try {
    co_await runtime::run_blocking(std::move(restamp));
  } catch (const std::exception&) {
    // Dropped like every failure of the daemon's own archive writes.
  }
  // The count is lowered whether the restamp wrote, returned early or threw, so the key never
  // stays settling.
  model::add_settling(key, -1);
  request_rescan();
}

std::chrono::milliseconds settle_poll_interval() { return std::chrono::milliseconds(g_settle_poll_ms.load()); }

void set_settle_poll_interval(std::chrono::milliseconds interval) { g_settle_poll_ms = interval.count(); }

}  // namespace tovix::hub
