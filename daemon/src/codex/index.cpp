/*
 * Reads Codex's state database to list chats and to look up single threads. find_codex_state_db
 * picks the "state_N.sqlite" file in the Codex home with the highest generation, and open_codex_db
 * opens it read-only. list_codex_threads reads every threads row, drops helper threads and those
 * whose rollout file is gone, and builds each chat summary with its project group and origin. The
 * single-thread lookups (rollout path, git branch, policies) each open the database anew through
 * lookup_row, so no connection is kept between calls.
 */
#include "codex/index.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "agents/collections.h"
#include "agents/helpers.h"
#include "agents/outside_files.h"
#include "codex/forks.h"
#include "codex/install.h"
#include "log/log.h"
#include "model/history.h"
#include "platform/files.h"
#include "util/text.h"

namespace tovix::codex {
namespace fs = std::filesystem;
namespace {

// Error text for a home with no state database; list_codex_chats leaves this case unlogged.
constexpr std::string_view kNoDatabase = "no Codex state database";
// The client name the daemon gives Codex's app-server: its threads are the phone's.
constexpr std::string_view kOwnOriginator = "tovix";

// A text column counts only when it isn't blank; the untrimmed text is kept.
std::optional<std::string> present_text(std::optional<std::string> text) {
  if (!text || util::is_blank(*text)) return std::nullopt;
  return text;
}

// The projects of Codex's desktop app: each project's first root, and every
// root longest first, for finding the project of a folder.
struct ProjectTable {
  // Filled with try_emplace, so an id keeps its first root, which is the lowest-positioned one
  // given the query's order.
  std::unordered_map<std::string, std::pair<std::string, std::string>> by_id;  // id -> (folder, name)
  // Every root of every project, sorted longest first so that a nested root wins over its parent.
  std::vector<std::pair<std::string, std::string>> roots;                      // (folder, project id)
};

// None when the database has no project tables (or they can't be read).
std::optional<ProjectTable> read_projects(const agents::SqliteDb& db) {
  auto stmt = db.prepare(
      "SELECT p.id, p.name, r.path FROM projects p JOIN project_roots r ON r.project_id = p.id "
      "ORDER BY p.position, r.position");
  if (!stmt) return std::nullopt;
  ProjectTable table;
  while (true) {
    auto row = stmt->step();
    // A step error ends the read like the last row does, keeping the projects read so far.
    if (!row || !*row) break;
    auto id = stmt->text(0);
    auto path = stmt->text(2);
    if (!id || !path) continue;
    std::string folder = agents::canonical_path_string(*path);
    std::string name;
    if (auto named = present_text(stmt->text(1))) {
      name = std::move(*named);
    } else {
      // Unnamed project: the canonical folder's last component, e.g. "/Users/me/app" gives "app";
      // a folder with no last component (such as "/") names itself.
      const fs::path canonical(folder);
      const std::string last = canonical.filename().string();
      name = last.empty() ? folder : util::to_valid_utf8(last);
    }
    table.by_id.try_emplace(*id, folder, std::move(name));
    table.roots.emplace_back(std::move(folder), std::move(*id));
  }
  // stable_sort keeps equal-length roots in query order, so the lower-positioned one is tried
  // first.
  std::stable_sort(table.roots.begin(), table.roots.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return table;
}

// Without project tables a chat is grouped by folder. Otherwise a project id found in the table
// wins. Next comes the longest root equal to cwd or a whole-component prefix of it ("/a/b" matches
// "/a/b/c", not "/a/bc"). Anything left is a plain chat. An unknown project id falls through to
// root matching.
model::ProjectGroup project_group(const std::optional<ProjectTable>& projects, const std::optional<std::string>& project_id,
                                  const std::string& cwd) {
  if (!projects) return model::GroupFolder{};
  auto named = [&](const std::string& id) -> std::optional<model::ProjectGroup> {
    auto it = projects->by_id.find(id);
    if (it == projects->by_id.end()) return std::nullopt;
    return model::GroupNamed{it->second.first, it->second.second};
  };
  if (project_id) {
    if (auto group = named(*project_id)) return *group;
  }
  for (const auto& [root, id] : projects->roots) {
    if (cwd == root || (cwd.size() > root.size() && cwd.starts_with(root) && cwd[root.size()] == '/')) {
      if (auto group = named(id)) return *group;
    }
  }
  return model::GroupChats{};
}

// Order matters: a fork is always "phone". With no originator, "cli" gives "terminal", else
// "desktop". The daemon's own originator gives "phone", "cli" gives "terminal", "Codex Desktop"
// gives "desktop", and any other originator gives "terminal".
std::string origin(bool forked, const std::optional<std::string>& originator, const std::optional<std::string>& source) {
  const bool cli = source && *source == "cli";
  if (forked) return "phone";
  if (!originator) return cli ? "terminal" : "desktop";
  if (*originator == kOwnOriginator) return "phone";
  if (cli) return "terminal";
  if (*originator == "Codex Desktop") return "desktop";
  return "terminal";
}

// Milliseconds from a "_ms" column, else seconds × 1000 from the plain one.
std::optional<std::int64_t> row_time(std::optional<std::int64_t> ms, std::optional<std::int64_t> seconds) {
  if (ms) return ms;
  // Seconds whose ×1000 would overflow int64 give no time rather than a wrapped one.
  if (seconds && *seconds <= std::numeric_limits<std::int64_t>::max() / 1000 &&
      *seconds >= std::numeric_limits<std::int64_t>::min() / 1000) {
    return *seconds * 1000;
  }
  return std::nullopt;
}

// A connection with a statement standing on its first row (the statement is
// finalised before its connection closes).
struct LookupRow {
  // Members are destroyed in reverse order, so stmt must stay declared after db for the statement
  // to go first.
  agents::SqliteDb db;
  agents::SqliteStatement stmt;
};
// Opens the current database for one single-thread lookup of `sql` (the id
// bound to ?1) and steps to its first row. None: no database or no row.
std::expected<std::optional<LookupRow>, std::string> lookup_row(std::string_view sql, std::string_view thread_id) {
  auto path = find_codex_state_db();
  // No database counts as "no row", not an error; open, prepare, bind and step failures carry
  // their text.
  if (!path) return std::optional<LookupRow>();
  auto db = open_codex_db(*path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_text(1, thread_id); !bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<LookupRow>();
  // The connection moves into the result with its statement, so the row stays readable after
  // return.
  return std::optional<LookupRow>(LookupRow{std::move(*db), std::move(*stmt)});
}

}  // namespace

// Example: "state_5.sqlite" gives 5 and "state_+7.sqlite" gives 7; "state_.sqlite",
// "state_x1.sqlite" or any value past uint32 gives none. The check after each digit keeps value ≤
// 4294967295, so the next ×10 + 9 can't overflow uint64.
std::optional<std::uint32_t> state_db_generation(std::string_view name) {
  constexpr std::string_view prefix = "state_", suffix = ".sqlite";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<fs::path> find_codex_state_db() {
  const fs::path home = codex_home_dir();
  const auto entries = agents::list_outside_folder(home, agents::Links::Follow);
  if (!entries) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::string>> best;
  for (const auto& entry : *entries) {
    std::string name = util::to_valid_utf8(entry.name);
    const auto generation = state_db_generation(name);
    if (!generation) continue;
    std::pair<std::uint32_t, std::string> key{*generation, std::move(name)};
    // Pairs compare generation first, then name, so equal generations resolve alike each time:
    // "state_5.sqlite" beats "state_05.sqlite".
    if (!best || key > *best) best = std::move(key);
  }
  if (!best) return std::nullopt;
  return home / best->second;
}

std::expected<agents::SqliteDb, std::string> open_codex_db(const fs::path& path) {
  return agents::SqliteDb::open_read_only(path);
}

CodexThreads list_codex_threads() {
  CodexThreads out;
  auto path = find_codex_state_db();
  if (!path) {
    out.error = std::string(kNoDatabase);
    return out;
  }
  auto db = open_codex_db(*path);
  if (!db) {
    out.error = std::move(db.error());
    return out;
  }
  const auto projects = read_projects(*db);
  // SELECT * with columns found by name: a column the table lacks has position -1 and reads as
  // absent through text and integer.
  auto stmt = db->prepare("SELECT * FROM threads");
  if (!stmt) {
    out.error = std::move(stmt.error());
    return out;
  }
  const auto positions = stmt->column_positions();
  auto column = [&](std::string_view name) {
    auto it = positions.find(std::string(name));
    return it == positions.end() ? -1 : it->second;
  };
  const int c_id = column("id"), c_rollout = column("rollout_path"), c_cwd = column("cwd"),
            c_thread_source = column("thread_source"), c_source = column("source"), c_name = column("name"),
            c_title = column("title"), c_first = column("first_user_message"), c_preview = column("preview"),
            c_archived = column("archived"), c_originator = column("originator"), c_project = column("project_id"),
            c_model = column("model"), c_effort = column("reasoning_effort"), c_created_ms = column("created_at_ms"),
            c_created = column("created_at"), c_updated_ms = column("updated_at_ms"), c_updated = column("updated_at");
  auto text = [&](int c) { return c < 0 ? std::nullopt : present_text(stmt->text(c)); };
  auto integer = [&](int c) { return c < 0 ? std::nullopt : stmt->integer(c); };

  // The rows that may be listed, in row order; their rollout files are looked
  // up afterwards, folder by folder.
  struct Row {
    std::string id, rollout, cwd;
    std::optional<std::string> source, title, originator, project, model, effort;
    std::optional<std::int64_t> created, updated, archived;
  };
  std::vector<Row> rows;
  while (true) {
    auto step = stmt->step();
    // A step error is recorded but ends only the reading; rows gathered before it are still
    // listed.
    if (!step) {
      out.error = std::move(step.error());
      break;
    }
    if (!*step) break;
    auto id = text(c_id);
    auto rollout = text(c_rollout);
    auto cwd = text(c_cwd);
    if (!id || !rollout || !cwd) continue;
    const auto thread_source = text(c_thread_source);
    // Subagent and guardian-review threads, and rows whose source is "exec" or a JSON object, are
    // never listed.
    if (thread_source && (*thread_source == "subagent" || *thread_source == "guardian_review")) continue;
    auto source = text(c_source);
    if (source && (*source == "exec" || source->starts_with('{'))) continue;
    Row row;
    row.id = std::move(*id);
    row.rollout = std::move(*rollout);
    row.cwd = std::move(*cwd);
    row.source = std::move(source);
    // Title: the first non-blank of name, title, first user message and preview.
    for (int c : {c_name, c_title, c_first, c_preview}) {
      if ((row.title = text(c))) break;
    }
    row.originator = text(c_originator);
    row.project = text(c_project);
    row.model = text(c_model);
    row.effort = text(c_effort);
    row.created = row_time(integer(c_created_ms), integer(c_created));
    row.updated = row_time(integer(c_updated_ms), integer(c_updated));
    row.archived = integer(c_archived);
    rows.push_back(std::move(row));
  }

  std::vector<std::string_view> rollouts;
  rollouts.reserve(rows.size());
  for (const auto& row : rows) rollouts.emplace_back(row.rollout);
  // One batched lookup; files[i] answers rows[i].
  auto files = platform::find_regular_files(rollouts, ".zst");

  const ForkSet forks = codex_fork_ids();
  std::unordered_map<std::string, std::string> canonical_cwds;
  out.chats.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    auto& file = files[i];
    if (!file) continue;  // the thread's history is gone
    model::ChatSummary chat;
    chat.id = std::move(row.id);
    chat.agent = "codex";
    // Each distinct cwd is canonicalised once per listing.
    auto [canonical, fresh] = canonical_cwds.try_emplace(row.cwd);
    if (fresh) canonical->second = agents::canonical_path_string(row.cwd);
    chat.project_path = canonical->second;
    chat.title = row.title ? model::first_line(*row.title).value_or("Untitled") : "Untitled";
    chat.model = std::move(row.model);
    chat.effort = std::move(row.effort);
    chat.created_at = row.created;
    const auto modified = file->time.to_ms();
    // Last activity is the later of the database's update time and the file's modification time,
    // e.g. 1000 and 1500 give 1500; either alone when the other is missing.
    if (row.updated && modified) {
      chat.last_activity_at = std::max(*row.updated, *modified);
    } else {
      chat.last_activity_at = row.updated ? row.updated : modified;
    }
    // Archived only when the column holds a non-zero value; a missing column or null means not
    // archived.
    chat.is_archived = chat.archived_on_mac = row.archived && *row.archived != 0;
    chat.source = origin(forks.contains(chat.id), row.originator, row.source);
    chat.store_path = std::move(file->path);
    chat.store_time = file->time;
    chat.project_group = project_group(projects, row.project, chat.project_path);
    out.chats.push_back(std::move(chat));
  }
  return out;
}

std::vector<model::ChatSummary> list_codex_chats() {
  auto threads = list_codex_threads();
  // Logged only when a database exists now, so a home without Codex state stays quiet.
  if (threads.error && find_codex_state_db()) {
    log::err("{}[codex] couldn't read the chat list: {}\n", log::log_timestamp(), *threads.error);
  }
  return std::move(threads.chats);
}

std::expected<std::optional<std::string>, std::string> codex_rollout_path(std::string_view thread_id) {
  auto row = lookup_row("SELECT rollout_path FROM threads WHERE id = ?1", thread_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Empty when no thread has the id or its path is blank; the error is the database's text.
  if (!*row) return std::optional<std::string>();
  return present_text((*row)->stmt.text(0));
}

std::optional<std::string> codex_git_branch(std::string_view thread_id) {
  auto row = lookup_row("SELECT git_branch FROM threads WHERE id = ?1", thread_id);
  // Any failure or missing row reads as no branch.
  if (!row || !*row) return std::nullopt;
  return present_text((*row)->stmt.text(0));
}

std::optional<std::pair<std::string, std::string>> codex_thread_policies(std::string_view thread_id) {
  auto row = lookup_row("SELECT approval_mode, sandbox_policy FROM threads WHERE id = ?1", thread_id);
  if (!row || !*row) return std::nullopt;
  auto approval = (*row)->stmt.text(0);
  auto sandbox = (*row)->stmt.text(1);
  // Both columns must be non-null, though blank text passes; the pair is (approval mode, sandbox
  // policy).
  if (!approval || !sandbox) return std::nullopt;
  return std::pair{std::move(*approval), std::move(*sandbox)};
}

}  // namespace tovix::codex
