// The index's freshness: when a caller may reuse the last index, who scans,
// and how long the others wait.
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "hub/index.h"
#include "hub/index_scan.h"
#include "log/log.h"

namespace tovix::hub {
namespace {

using Clock = IndexClock;
using Instant = Clock::time_point;

// One process-wide record; the condition variable wakes waiters when a scan ends.
struct IndexFreshness {
  std::mutex mutex;
  std::condition_variable scan_ended;
  std::optional<Instant> last_scan_end;  // absent until the first scan ends
  std::uint64_t generation_at_scan = 0;  // `generation` when that scan started
  HubIndexHandle index;                  // present exactly with last_scan_end
  std::optional<Instant> scan_started;   // present while a scan runs
  bool slow_notice_logged = false;       // this scan was reported slow
  std::uint64_t generation = 0;          // raised by every rescan request; never lowered
  std::optional<Instant> last_forced_rescan;  // find_chat's last rescan for an unknown id
  std::uint64_t scans = 0;               // scans started, for tests
  std::uint64_t scans_stored = 0;        // scans whose index was stored
  bool pinned = false;                   // a test put `index` in place: no scans until it's cleared
  IndexLimits limits;
};

IndexFreshness& freshness() {
  static IndexFreshness record;
  return record;
}

std::int64_t whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Stores a finished scan and wakes the waiters; `index` is null when the scan
// failed. Runs on the scan's thread.
void end_scan(std::uint64_t generation, HubIndexHandle index) {
  auto& f = freshness();
  {
    std::lock_guard lock(f.mutex);
    const auto end = Clock::now();
    if (f.slow_notice_logged && f.scan_started) {
      log::err("{}[index] the slow scan ended after {} s\n", log::log_timestamp(), whole_seconds(end - *f.scan_started));
    }
    if (index && !f.pinned) {
      ++f.scans_stored;
      f.last_scan_end = end;
      f.generation_at_scan = generation;
      f.index = std::move(index);
    }
    f.scan_started.reset();
    f.slow_notice_logged = false;
  }
  f.scan_ended.notify_all();
}

void run_scan(std::uint64_t generation) {
  HubIndexHandle index;
  try {
    index = scan_agents();
  } catch (...) {
    // An agent that throws contributes nothing; the waiters must not hang.
  }
  end_scan(generation, std::move(index));
}

// Starts a scan on a thread of its own; on a system that can't start one, runs
// it here (the caller then waits for it, as before).
void start_scan(std::unique_lock<std::mutex>& lock, std::uint64_t generation) {
  auto& f = freshness();
  f.scan_started = Clock::now();
  ++f.scans;
  try {
    std::thread(run_scan, generation).detach();
  } catch (const std::system_error&) {
    lock.unlock();
    run_scan(generation);
    lock.lock();
  }
}

bool is_fresh(const IndexFreshness& f, Instant now) {
  if (f.pinned) return true;
  return f.last_scan_end && f.generation_at_scan == f.generation && now - *f.last_scan_end < f.limits.fresh_for;
}

std::optional<FreshIndex> current(const IndexFreshness& f) {
  if (!f.last_scan_end || !f.index) return std::nullopt;
  return FreshIndex{*f.last_scan_end, f.index};
}

}  // namespace

IndexLimits index_limits() {
  auto& f = freshness();
  std::lock_guard lock(f.mutex);
  return f.limits;
}

void set_index_limits(const IndexLimits& limits) {
  auto& f = freshness();
  std::lock_guard lock(f.mutex);
  f.limits = limits;
}

std::optional<FreshIndex> load_fresh_chats() {
  auto& f = freshness();
  std::unique_lock lock(f.mutex);
  const auto deadline = Clock::now() + f.limits.wait_at_most;
  // A scan that started after this caller came and ended while it waited is
  // its answer, however short the freshness window and whatever rescan was
  // asked meanwhile (the next caller scans again).
  const auto stored_on_arrival = f.scans_stored;
  const auto generation_on_arrival = f.generation;
  for (;;) {
    const auto now = Clock::now();
    if (is_fresh(f, now)) return current(f);
    if (f.scans_stored > stored_on_arrival && f.generation_at_scan >= generation_on_arrival) return current(f);
    if (!f.scan_started) {
      if (now >= deadline) break;
      start_scan(lock, f.generation);
      continue;  // a scan run in place may already have answered
    }
    if (f.slow_notice_logged || now >= deadline) break;
    f.scan_ended.wait_until(lock, deadline);
  }
  if (!f.slow_notice_logged) {
    f.slow_notice_logged = true;
    const auto now = Clock::now();
    const auto running = f.scan_started ? whole_seconds(now - *f.scan_started) : 0;
    const std::string using_index =
        f.last_scan_end ? fmt::format("the one from {} s ago", whole_seconds(now - *f.last_scan_end)) : "none yet";
    log::err("{}[index] a scan is taking {} s (a macOS privacy prompt may wait for an answer); using {}\n",
             log::log_timestamp(), running, using_index);
  }
  return current(f);
}

void request_rescan() {
  auto& f = freshness();
  std::lock_guard lock(f.mutex);
  ++f.generation;
}

std::optional<model::ChatSummary> find_chat(std::string_view chat_id) {
  // A chat the index holds is answered from it, however old it is, unless a
  // rescan was asked since it was made: a watch looks its chat up every few
  // seconds, and each look must not cost a scan. The live facts are added
  // anew either way.
  {
    HubIndexHandle index;
    {
      auto& f = freshness();
      std::lock_guard lock(f.mutex);
      if (f.index && (f.pinned || f.generation_at_scan == f.generation)) index = f.index;
    }
    if (index) {
      if (auto chat = lookup_chat(chat_id, *index)) return chat;
    }
  }
  auto fresh = load_fresh_chats();
  if (fresh) {
    if (auto chat = lookup_chat(chat_id, *fresh->index)) return chat;
  }
  {
    auto& f = freshness();
    std::lock_guard lock(f.mutex);
    const auto now = Clock::now();
    if (f.pinned || (f.last_scan_end && now - *f.last_scan_end < f.limits.missing_after)) return std::nullopt;
    // Unknown ids (a stale phone, a probe) must not turn every request into a scan.
    if (f.last_forced_rescan && now - *f.last_forced_rescan < f.limits.forced_rescan_every) return std::nullopt;
    f.last_forced_rescan = now;
    ++f.generation;
  }
  fresh = load_fresh_chats();
  if (!fresh) return std::nullopt;
  return lookup_chat(chat_id, *fresh->index);
}

void store_hub_index(HubIndexHandle index) {
  auto& f = freshness();
  {
    std::lock_guard lock(f.mutex);
    f.pinned = index != nullptr;
    if (index) {
      f.last_scan_end = Clock::now();
      f.generation_at_scan = f.generation;
      f.index = index;
    } else {
      f.last_scan_end.reset();
      f.index.reset();
    }
    f.last_forced_rescan.reset();
  }
  publish_index_sets(index ? index->ambiguous_chats : std::unordered_set<std::string>{},
                     index ? index->unanswered_agents : std::set<std::string>{});
}

HubIndexHandle last_index() {
  auto& f = freshness();
  std::lock_guard lock(f.mutex);
  return f.index;
}

std::uint64_t hub_scan_count() {
  auto& f = freshness();
  std::lock_guard lock(f.mutex);
  return f.scans;
}

}  // namespace tovix::hub
