/*
 * Keeps the process-wide set of ids of relayed messages, with a second copy in insertion order so
 * the oldest drop first past kRelayedLimit. Both public calls first load the home folder's file
 * under lock, and load again from scratch when the home folder changes. record_relayed_message
 * holds save_lock across both the update and the file write, so writes land in update order. It
 * takes lock only for the update itself, so lookups don't wait for the write.
 */
#include "claude/relayed.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "state/home.h"

namespace tovix::claude {
namespace {

namespace fs = std::filesystem;

struct Relayed {
  std::mutex lock;
  std::optional<fs::path> loaded_from;  // the file the ids came from; none: not read yet
  std::set<std::string, std::less<>> ids;
  std::deque<std::string> order;  // oldest first, for dropping beyond the limit
  std::mutex save_lock;           // held for one whole update and its write
  RelayedFileWriter writer;       // under save_lock; empty: state::write_private_file
};

Relayed& relayed() {
  static Relayed registry;
  return registry;
}

void add(Relayed& r, std::string id) {
  // Empty and duplicate ids are ignored, so order never holds an id twice. Past the limit the
  // oldest go: with 10,000 ids held, adding one erases the front of order.
  if (id.empty() || !r.ids.insert(id).second) return;
  r.order.push_back(std::move(id));
  while (r.order.size() > kRelayedLimit) {
    r.ids.erase(r.order.front());
    r.order.pop_front();
  }
}

// Reads the file of the current home folder when it isn't the one read last.
// Caller holds r.lock.
void load_if_needed(Relayed& r) {
  const fs::path file = state::home_dir() / kRelayedFile;
  // loaded_from is set before reading, so an unreadable or malformed file isn't read again until
  // the home folder changes; the record then stays empty.
  if (r.loaded_from == file) return;
  r.loaded_from = file;
  r.ids.clear();
  r.order.clear();
  auto bytes = state::read_state_file(file);
  if (!bytes || !*bytes) return;
  auto list = json::parse(**bytes);
  if (!list || !list->is_array()) return;
  for (const auto& id : *list) {
    // Ids go through add, so duplicates and any excess in the file are dropped.
    if (id.is_string()) add(r, id.get<std::string>());
  }
}

std::string file_text(const Relayed& r) {
  json::Value list = json::Value::array();
  for (const auto& id : r.order) list.push_back(id);
  return json::write(list);
}

}  // namespace

void record_relayed_message(std::string message_id) {
  if (message_id.empty()) return;
  auto& r = relayed();
  std::lock_guard saving(r.save_lock);
  std::string text;
  fs::path file;
  {
    std::lock_guard guard(r.lock);
    load_if_needed(r);
    // A known id returns before any write.
    if (r.ids.contains(message_id)) return;
    add(r, std::move(message_id));
    text = file_text(r);
    // The path and text are copied out so the write can run after lock is released.
    file = *r.loaded_from;
  }
  auto written = r.writer ? r.writer(file, text) : state::write_private_file(file, text);
  // On a failed write the id still stays in memory.
  if (!written) {
    log::err("{}[claude] couldn't save the relayed messages: {}\n", log::log_timestamp(),
             log::log_safe(written.error().message, log::kLogLongTextLimit));
  }
}

void set_relayed_file_writer_for_tests(RelayedFileWriter writer) {
  auto& r = relayed();
  // Taking save_lock means the writer can't change in the middle of a save.
  std::lock_guard saving(r.save_lock);
  r.writer = std::move(writer);
}

bool is_relayed_message(std::string_view message_id) {
  if (message_id.empty()) return false;
  auto& r = relayed();
  std::lock_guard guard(r.lock);
  load_if_needed(r);
  return r.ids.find(message_id) != r.ids.end();
}

}  // namespace tovix::claude
