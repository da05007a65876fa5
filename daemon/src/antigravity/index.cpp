/*
 * Reads the Antigravity CLI's summaries database into the phone's chat list and one conversation's
 * row, and names the CLI's files under its data folder. Both readers open the database read-only,
 * build the same column query through prepare_summaries and map rows with map_summary_row. The
 * listing then filters the rows: cheap row checks first, then a per-listing cache of folder checks
 * (ListableFolders), then the id check, then a cap per project. The only state kept between calls
 * is the set of skipped ids already logged.
 */
#include "antigravity/index.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "agents/helpers.h"
#include "antigravity/phone_chats.h"
#include "json/outside.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "model/times.h"
#include "state/home.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::antigravity {
namespace fs = std::filesystem;
namespace {

// Counted per canonical project path, only for rows that passed every other filter; the rows come
// newest first, so the 30 newest are kept.
constexpr std::size_t kChatsPerFolder = 30;
// Used only when neither the title nor the preview has a first line.
constexpr std::string_view kDefaultTitle = "Antigravity chat";
// How many skipped ids are remembered so that each is logged once.
constexpr std::size_t kLoggedIdsLimit = 1024;

// Logs a row skipped for its id, once per id.
void log_unusable_id(const std::string& id) {
  // Function-local statics, shared by every call on every thread; the mutex guards the set.
  static std::mutex mutex;
  static std::unordered_set<std::string> logged;
  {
    std::lock_guard guard(mutex);
    // A full set stops all logging of new ids, since nothing is ever removed; a false `second`
    // means the id was already logged.
    if (logged.size() >= kLoggedIdsLimit || !logged.insert(id).second) return;
  }
  // Logged after the lock is released, with the id passed through log_safe because it comes from
  // another program's database.
  log::err("{}[antigravity] skipped a conversation whose id isn't one: {}\n", log::log_timestamp(),
           log::log_safe(id));
}

// A text column: NULL is the empty text; another type makes the row unreadable.
std::expected<std::string, std::string> text_column(const agents::SqliteStatement& row, int index,
                                                    std::string_view name) {
  // NULL is tested first, so only a non-NULL value of another type reaches the error.
  if (row.is_null(index)) return std::string();
  if (auto text = row.text(index)) return std::move(*text);
  return std::unexpected(fmt::format("{} isn't text", name));
}

// NULL gives an empty optional, which map_summary_row turns into 0; another type gives an error
// naming the column.
std::expected<std::optional<std::int64_t>, std::string> integer_column(const agents::SqliteStatement& row, int index,
                                                                      std::string_view name) {
  if (row.is_null(index)) return std::optional<std::int64_t>();
  if (auto value = row.integer(index)) return value;
  return std::unexpected(fmt::format("{} isn't an integer", name));
}

// The first text element of a JSON list, as a folder.
std::optional<std::string> first_workspace_folder(std::string_view uris) {
  const auto list = json::parse_outside(uris);
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& uri : *list) {
    if (uri.is_string()) return file_uri_to_path(uri.get_ref<const std::string&>());
  }
  return std::nullopt;
}


// Every summary row of the query, mapped; unreadable rows are skipped and a
// step error ends the rows.
std::vector<AntigravitySummary> read_summaries(agents::SqliteStatement& stmt) {
  std::vector<AntigravitySummary> rows;
  while (true) {
    // A step error and the end of the rows both stop the loop. Rows that map_summary_row rejects
    // are dropped without a message.
    auto more = stmt.step();
    if (!more || !*more) break;
    if (auto row = map_summary_row(stmt)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<agents::SqliteStatement> prepare_summaries(const agents::SqliteDb& db, std::string_view tail) {
  // `tail` follows the table name as it is: an ORDER BY clause for the listing, a WHERE clause
  // with parameter ?1 for one conversation.
  auto stmt = db.prepare(fmt::format("SELECT {} FROM conversation_summaries {}", kSummaryColumns, tail));
  if (!stmt) return std::nullopt;
  return std::move(*stmt);
}

// The "projectPath" of a workspace folder that may be listed: none for one in a
// temporary folder, one that isn't an existing folder, and one in the daemon's
// home (conversations of its self-tests stay hidden). Many rows share a folder,
// so each is looked at once per listing.
class ListableFolders {
 public:
  explicit ListableFolders(std::string home) : home_(std::move(home)) {}

  // try_emplace stores an empty optional before look_at runs, so each folder is checked once per
  // listing. The returned reference stays valid while more folders are added, because
  // unordered_map doesn't move its elements when it rehashes.
  const std::optional<std::string>& project_path(const std::string& folder) {
    auto [it, added] = seen_.try_emplace(folder);
    if (added) it->second = look_at(folder);
    return it->second;
  }

 private:
  std::optional<std::string> look_at(const std::string& folder) const {
    // The cheap tests run before the one that canonicalizes: temporary folder, then existing
    // folder, then the home prefix on the folder as written.
    if (agents::is_in_temp_dir(folder)) return std::nullopt;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    if (util::path_has_prefix(folder, home_)) return std::nullopt;
    return agents::canonical_path_string(folder);
  }

  std::string home_;
  std::unordered_map<std::string, std::optional<std::string>> seen_;
};

}  // namespace

fs::path antigravity_dir() {
  // Any set value wins, even an empty one.
  if (const char* dir = std::getenv("TOVIX_ANTIGRAVITY_DIR")) return fs::path(dir);
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".gemini/antigravity-cli";
}

fs::path summaries_db_path() { return antigravity_dir() / "conversation_summaries.db"; }

fs::path conversation_db_path(std::string_view id) {
  return antigravity_dir() / "conversations" / (std::string(id) + ".db");
}

fs::path presence_lock_path(std::string_view id) { return antigravity_dir() / "presence" / (std::string(id) + ".lock"); }

fs::path transcript_path(std::string_view id) {
  return antigravity_dir() / "brain" / std::string(id) / ".system_generated/logs/transcript_full.jsonl";
}

// Only the length and the character set are checked, so the dashes may stand anywhere.
bool is_conversation_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    if (c != '-' && util::hex_digit_value(c) < 0) return false;
  }
  return true;
}

// Every column is read before any result is checked; the error returned is the first in column
// order.
std::expected<AntigravitySummary, std::string> map_summary_row(const agents::SqliteStatement& row) {
  auto id = text_column(row, 0, "conversation_id");
  auto title = text_column(row, 1, "title");
  auto preview = text_column(row, 2, "preview");
  auto steps = integer_column(row, 3, "step_count");
  auto modified = text_column(row, 4, "last_modified_time");
  auto uris = text_column(row, 5, "workspace_uris");
  auto status = text_column(row, 6, "status");
  auto parent = text_column(row, 7, "parent_conversation_id");
  auto depth = integer_column(row, 8, "nesting_depth");
  if (!id) return std::unexpected(id.error());
  if (!title) return std::unexpected(title.error());
  if (!preview) return std::unexpected(preview.error());
  if (!steps) return std::unexpected(steps.error());
  if (!modified) return std::unexpected(modified.error());
  if (!uris) return std::unexpected(uris.error());
  if (!status) return std::unexpected(status.error());
  if (!parent) return std::unexpected(parent.error());
  if (!depth) return std::unexpected(depth.error());

  AntigravitySummary summary;
  summary.conversation_id = std::move(*id);
  summary.title = std::move(*title);
  summary.preview = std::move(*preview);
  summary.status = std::move(*status);
  // A NULL step count becomes 0, which the listing then leaves out.
  summary.step_count = steps->value_or(0);
  summary.last_modified_ms = parse_antigravity_time(*modified);
  summary.folder = first_workspace_folder(*uris);
  summary.is_subagent = !parent->empty() || depth->value_or(0) > 0;
  return summary;
}

std::vector<model::ChatSummary> list_antigravity_chats() {
  // Canonical, so that ListableFolders can compare folders against it by prefix.
  const std::string home = agents::canonical_path_string(state::home_dir().string());
  auto db = agents::SqliteDb::open_read_only(summaries_db_path());
  if (!db) return {};
  // Newest first, which is what lets the per-folder cap keep the newest chats.
  auto stmt = prepare_summaries(*db, "ORDER BY last_modified_time DESC");
  if (!stmt) return {};
  const auto rows = read_summaries(*stmt);
  const auto phone = read_antigravity_phone_chats();

  std::vector<model::ChatSummary> chats;
  ListableFolders folders(home);
  std::unordered_map<std::string, std::size_t> per_folder;
  for (const auto& row : rows) {
    // Checks that need no file-system access run first; the empty id is tested here, before the id
    // check, so it isn't logged.
    if (!row.folder || row.is_subagent || row.step_count == 0 || row.conversation_id.empty()) continue;
    const auto& project_path = folders.project_path(*row.folder);
    if (!project_path) continue;
    // Checked after the folder, so ids of rows in hidden folders are never logged.
    if (!is_conversation_id(row.conversation_id)) {
      log_unusable_id(row.conversation_id);
      continue;
    }
    // The counter keeps rising past the cap; for example, the 31st and every later row of one
    // project are skipped.
    if (++per_folder[*project_path] > kChatsPerFolder) continue;
    model::ChatSummary chat;
    chat.id = row.conversation_id;
    chat.agent = "antigravity";
    chat.project_path = *project_path;
    chat.title = util::first_line(row.title).value_or(util::first_line(row.preview).value_or(std::string(kDefaultTitle)));
    chat.last_activity_at = row.last_modified_ms;
    chat.state = "idle";
    chat.source = phone.contains(row.conversation_id) ? "phone" : "terminal";
    chat.store_path = transcript_path(row.conversation_id).string();
    chats.push_back(std::move(chat));
  }
  return chats;
}

std::optional<AntigravitySummary> read_antigravity_summary(std::string_view id) {
  if (!is_conversation_id(id)) return std::nullopt;
  auto db = agents::SqliteDb::open_read_only(summaries_db_path());
  if (!db) return std::nullopt;
  auto stmt = prepare_summaries(*db, "WHERE conversation_id = ?1");
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  // Only the first matching row is read.
  auto more = stmt->step();
  if (!more || !*more) return std::nullopt;
  auto row = map_summary_row(*stmt);
  if (!row) return std::nullopt;
  return std::move(*row);
}

std::optional<std::int64_t> parse_antigravity_time(std::string_view text) {
  const auto seconds = model::parse_rfc3339_seconds(text);
  if (!seconds) return std::nullopt;
  std::int64_t millis = 0;
  // A fraction is recognised only at index 19, right after "YYYY-MM-DDTHH:MM:SS". Digits beyond
  // the third are ignored.
  if (text.size() >= 20 && text[19] == '.') {
    int digits = 0;
    for (std::size_t i = 20; i < text.size() && digits < 3 && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      millis = millis * 10 + (text[i] - '0');
    }
    // Pads to milliseconds: ".5" gives 500 and ".12" gives 120, while ".123456" gives 123.
    for (; digits < 3; ++digits) millis *= 10;
  }
  // The seconds of a four-digit year are far from overflowing when multiplied.
  return *seconds * 1000 + millis;
}

std::optional<std::string> file_uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() <= 6 || !uri.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = uri.substr(kScheme.size());
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // `i + 2 < size` means both hex digits are present. A "%" with a non-hex digit after it is
    // copied as is, and so are the characters that follow it.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int high = util::hex_digit_value(rest[i + 1]);
      const int low = util::hex_digit_value(rest[i + 2]);
      if (high >= 0 && low >= 0) {
        path += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    path += rest[i];
  }
  // The UTF-8 check runs on the decoded bytes, so escapes that make invalid UTF-8 are refused
  // here.
  if (path.empty() || path.front() != '/' || !util::is_valid_utf8(path)) return std::nullopt;
  return path;
}

}  // namespace tovix::antigravity
