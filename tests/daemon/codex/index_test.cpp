// Codex's state database: which file, which threads are listed and how, the
// project groups, and the single-thread lookups.
#include "codex/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "codex/forks.h"
#include "codex_home.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using fixture::CodexHome;
using fixture::ThreadRow;

// The name must be exactly "state_" + digits + ".sqlite". One leading '+' and leading zeros are
// accepted. A '-', no digits, other characters, a suffix after ".sqlite" or a prefix before
// "state_" all give nullopt. The value must fit in 32 bits: 4294967295 passes and 4294967296 does
// not.
TEST(StateDbGeneration, NamesTable) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"state_5.sqlite", 5},        {"state_+7.sqlite", 7},      {"state_0012.sqlite", 12},
      {"state_.sqlite", std::nullopt}, {"state_+.sqlite", std::nullopt}, {"state_-1.sqlite", std::nullopt},
      {"state_1a.sqlite", std::nullopt}, {"state_5.sqlite-wal", std::nullopt}, {"state_4294967295.sqlite", 4294967295u},
      {"state_4294967296.sqlite", std::nullopt}, {"xstate_5.sqlite", std::nullopt},
  };
  for (const auto& [name, generation] : cases) EXPECT_EQ(state_db_generation(name), generation) << name;
}

// The files are empty, so the test exercises only name selection, not file contents.
TEST(FindCodexStateDb, HighestGenerationThenLastNameInByteOrder) {
  CodexHome home;
  // An empty Codex folder yields no database rather than an error.
  EXPECT_EQ(find_codex_state_db(), std::nullopt);
  // Of these four names only state_3.sqlite is valid: the "-wal" file, "x" and the empty
  // generation are all rejected.
  for (const char* name : {"state_3.sqlite", "state_12.sqlite-wal", "state_x.sqlite", "state_.sqlite"}) {
    tovix::test::write_file(home.codex() / name, "");
  }
  EXPECT_EQ(find_codex_state_db(), home.codex() / "state_3.sqlite");
  // 12 beats 3 as a number even though "3" sorts after "12" as text.
  tovix::test::write_file(home.codex() / "state_12.sqlite", "");
  EXPECT_EQ(find_codex_state_db(), home.codex() / "state_12.sqlite") << "numeric, not textual";
  // state_012 is also generation 12. The tie goes to the name last in byte order, and "state_12"
  // follows "state_012" because '1' > '0'.
  tovix::test::write_file(home.codex() / "state_012.sqlite", "");
  EXPECT_EQ(find_codex_state_db(), home.codex() / "state_12.sqlite") << "the same generation: the later name";
}

class CodexListing : public ::testing::Test {
 protected:
  // A thread of the "w" folder whose rollout exists.
  ThreadRow thread(const std::string& id) {
    ThreadRow row;
    row.id = id;
    row.cwd = work_.string();
    // Writes a rollout with one user item into the test home, so the row passes the check that its
    // rollout exists.
    row.rollout_path = home_.rollout(id, fixture::lines({fixture::user_item("u", "hi")})).string();
    row.title = "Chat " + id;
    return row;
  }
  // Keys the listing by id, so lookups by name work and the ids come out sorted. On a repeated id,
  // emplace keeps the first chat.
  std::map<std::string, model::ChatSummary> listed() {
    std::map<std::string, model::ChatSummary> by_id;
    for (auto& chat : list_codex_chats()) by_id.emplace(chat.id, std::move(chat));
    return by_id;
  }

  // home_ must stay declared before work_, because members are built in declaration order and
  // work_ calls home_.folder.
  CodexHome home_;
  fs::path work_ = home_.folder("w");
};

TEST_F(CodexListing, FiltersOriginsAndFields) {
  home_.make_db();
  auto add = [&](ThreadRow row) { home_.add(row); };
  {
    auto row = thread("terminal");
    // A blank name falls back to the title, and only its first line is used ("First line" below).
    row.name = "  ";
    row.title = "First line\nsecond";
    // Stored in seconds; the listing reports milliseconds, so 1'700'000'000 becomes
    // 1'700'000'000'000.
    row.created_at = 1'700'000'000;
    row.updated_at_ms = 4'102'444'800'000;  // after the file's time
    row.model = "gpt-5";
    row.reasoning_effort = "high";
    add(row);
  }
  {
    auto row = thread("desktop");
    row.source = "vscode";
    row.originator = "Codex Desktop";
    row.updated_at = 1;  // before the file's time
    add(row);
  }
  {
    auto row = thread("no-originator");
    row.source = "vscode";
    add(row);
  }
  {
    auto row = thread("ours");
    row.source = "vscode";
    row.originator = "tovix";
    add(row);
  }
  {
    auto row = thread("other-client");
    row.source = "vscode";
    row.originator = "someone";
    add(row);
  }
  {
    auto row = thread("forked");
    row.source = "vscode";
    row.originator = "Codex Desktop";
    add(row);
    // Registers the thread as a fork made here, which changes its listed origin from desktop to
    // phone.
    ASSERT_TRUE(add_codex_fork("forked"));
  }
  {
    auto row = thread("archived");
    row.archived = 1;
    row.title.reset();
    add(row);
  }
  // Each of these rows is left out of the listing: exec source, subagent or guardian_review thread
  // source, a JSON-object source, a deleted rollout, or a cwd that is only whitespace.
  for (const char* hidden : {"exec", "subagent", "guardian", "structured", "gone", "no-cwd"}) {
    auto row = thread(hidden);
    if (row.id == "exec") row.source = "exec";
    if (row.id == "subagent") row.thread_source = "subagent";
    if (row.id == "guardian") row.thread_source = "guardian_review";
    if (row.id == "structured") row.source = R"({"subagent":"review"})";
    if (row.id == "gone") fs::remove(*row.rollout_path);
    if (row.id == "no-cwd") row.cwd = " ";
    add(row);
  }
  {
    // The row still names the plain .jsonl path, but only a ".zst" sibling exists. The listing
    // picks up the compressed file instead of hiding the chat.
    auto row = thread("compressed");
    const fs::path plain = *row.rollout_path;
    fs::rename(plain, fs::path(plain.string() + ".zst"));
    add(row);
  }

  auto chats = listed();
  std::vector<std::string> ids;
  for (const auto& [id, chat] : chats) ids.push_back(id);
  // Sorted by id because listed() returns a std::map; the hidden threads are absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"archived", "compressed", "desktop", "forked", "no-originator", "other-client",
                                           "ours", "terminal"}));

  // A default source is terminal. "vscode" with the "Codex Desktop" originator, or with no
  // originator, is desktop. The "tovix" originator or a registered fork is phone. Any other
  // originator counts as terminal.
  const std::map<std::string, std::string> origins = {
      {"terminal", "terminal"}, {"desktop", "desktop"},      {"no-originator", "desktop"}, {"ours", "phone"},
      {"other-client", "terminal"}, {"forked", "phone"},  {"archived", "terminal"},     {"compressed", "terminal"}};
  for (const auto& [id, source] : origins) EXPECT_EQ(chats[id].source, source) << id;

  const auto& terminal = chats["terminal"];
  EXPECT_EQ(terminal.agent, "codex");
  EXPECT_EQ(terminal.title, "First line");
  EXPECT_EQ(terminal.project_path, fs::canonical(work_).string());
  EXPECT_EQ(terminal.created_at, 1'700'000'000'000);
  // The activity time is the later of updated_at_ms and the rollout's mtime; here the far-future
  // row value wins.
  EXPECT_EQ(terminal.last_activity_at, 4'102'444'800'000);
  EXPECT_EQ(terminal.model, "gpt-5");
  EXPECT_EQ(terminal.effort, "high");
  EXPECT_FALSE(terminal.is_archived);
  EXPECT_EQ(terminal.state, "idle");
  EXPECT_TRUE(std::holds_alternative<model::GroupChats>(terminal.project_group)) << "a project table, no project";

  const auto& desktop = chats["desktop"];
  // updated_at is 1 second, so the file's mtime is later and is used instead.
  EXPECT_EQ(desktop.last_activity_at, platform::file_mtime(desktop.store_path)->to_ms()) << "the file is later";
  EXPECT_EQ(desktop.store_time, platform::mtime_with_wal(desktop.store_path));
  // A NULL title is shown as "Untitled".
  EXPECT_EQ(chats["archived"].title, "Untitled");
  EXPECT_TRUE(chats["archived"].is_archived);
  EXPECT_TRUE(chats["archived"].archived_on_mac);
  EXPECT_TRUE(chats["compressed"].store_path.ends_with(".jsonl.zst"));
}

TEST_F(CodexListing, ProjectGroups) {
  home_.make_db();
  const fs::path root = home_.folder("app");
  const fs::path inner = home_.folder("app/packages/ui");
  home_.folder("app-more");
  home_.folder("lib");
  // p-lib has a NULL name, and its root is the "lib" folder made above. The name then comes from
  // the root's last path component, "lib".
  fixture::sql(home_.db(), "INSERT INTO projects VALUES ('p-app', 'App', 1), ('p-ui', 'UI', 2), ('p-lib', NULL, 0);"
                        "INSERT INTO project_roots VALUES ('p-app', 0, " + fixture::lit(root.string()) + "),"
                        "('p-ui', 0, " + fixture::lit(inner.string()) + "),"
                        "('p-lib', 0, " + fixture::lit((root.parent_path() / "lib").string()) + ");");
  auto in = [&](const std::string& id, const fs::path& cwd, std::optional<std::string> project = std::nullopt) {
    auto row = thread(id);
    row.cwd = cwd.string();
    row.project_id = std::move(project);
    home_.add(row);
  };
  // inner/src lies under both the app root and the ui root; the longer root, ui, is expected.
  in("deep", inner / "src");
  in("at-root", root);
  // "app-more" starts with the same text as "app" but is not inside it, so matching must go by
  // whole path components.
  in("sibling", home_.folder("app-more"));
  in("named", home_.folder("app-more"), "p-ui");
  // An id with no projects row gives no project at all; the cwd is not tried instead.
  in("unknown-project", home_.folder("app-more"), "p-none");
  in("no-name", home_.folder("lib"));
  // Created after the rows are added but before listing, so the cwd of "deep" exists when the
  // listing runs.
  home_.folder("app/packages/ui/src");

  auto chats = listed();
  // Flattens the group variant to text: "name@key" for a named project, otherwise "chats" or
  // "folder".
  auto group = [&](const std::string& id) -> std::string {
    const auto& g = chats[id].project_group;
    if (const auto* named = std::get_if<model::GroupNamed>(&g)) return named->name + "@" + named->key;
    return std::holds_alternative<model::GroupChats>(g) ? "chats" : "folder";
  };
  const std::string canonical_inner = fs::canonical(inner).string(), canonical_root = fs::canonical(root).string();
  EXPECT_EQ(group("deep"), "UI@" + canonical_inner) << "the longest root wins";
  EXPECT_EQ(group("at-root"), "App@" + canonical_root);
  EXPECT_EQ(group("sibling"), "chats") << "a name that merely starts like the root";
  EXPECT_EQ(group("named"), "UI@" + canonical_inner) << "project_id first";
  EXPECT_EQ(group("unknown-project"), "chats");
  EXPECT_EQ(group("no-name"), "lib@" + fs::canonical(home_.folder("lib")).string());
}

TEST_F(CodexListing, WithoutProjectTablesChatsGroupByFolder) {
  // Without the project tables, chats get GroupFolder rather than the GroupChats seen when the
  // tables exist but nothing matches.
  home_.make_db(/*projects=*/false);
  home_.add(thread("a"));
  auto chats = listed();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<model::GroupFolder>(chats["a"].project_group));
}

TEST_F(CodexListing, MissingOrDamagedDatabase) {
  ::testing::internal::CaptureStderr();
  // No database file means Codex isn't in use, so the result is empty and nothing is printed.
  EXPECT_TRUE(list_codex_chats().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no database: Codex isn't used here";

  // 4096 bytes of 'x' are not an SQLite database. The listing still returns empty, but logs
  // exactly one line with the reason.
  tovix::test::write_file(home_.db(), std::string(4096, 'x'));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(list_codex_chats().empty());
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[codex] couldn't read the chat list: "), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  fs::remove(home_.db());
  // A valid database lacking the threads table reports SQLite's own error text.
  fixture::sql(home_.db(), "CREATE TABLE other (x)");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(list_codex_chats().empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no such table: threads"), std::string::npos);
}

// While Codex runs, new rows sit in the write-ahead log until a checkpoint; the
// listing must see them.
TEST_F(CodexListing, SeesRowsStillInTheWriteAheadLog) {
  home_.make_db();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(home_.db().c_str(), &writer), SQLITE_OK);
  // Turning off automatic checkpoints keeps the inserted row in the "-wal" file, which the next
  // line checks.
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, thread("fresh").insert().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(fs::exists(home_.db().string() + "-wal"));
  EXPECT_EQ(listed().count("fresh"), 1u);
  // value_or(std::nullopt) turns a lookup failure into nullopt, so this passes only on a
  // successful lookup that finds a path.
  EXPECT_EQ(codex_rollout_path("fresh").value_or(std::nullopt),
            (home_.sessions() / "rollout-2026-01-02T03-04-05-fresh.jsonl").string());
  // The writer stays open until after the reads, so nothing checkpoints the log before they run.
  sqlite3_close(writer);
}

TEST_F(CodexListing, SingleThreadLookups) {
  using Lookup = std::expected<std::optional<std::string>, std::string>;
  // A missing database is a successful lookup with no result, not an error.
  EXPECT_EQ(codex_rollout_path("a"), Lookup(std::nullopt)) << "no database";
  home_.make_db();
  auto row = thread("a");
  // Padding is kept in the returned path; only a path that is entirely blank counts as none.
  row.rollout_path = " /x/rollout.jsonl ";
  row.git_branch = "main";
  row.approval_mode = "on-request";
  row.sandbox_policy = "";
  home_.add(row);
  auto blank = thread("blank");
  blank.rollout_path = "  ";
  blank.git_branch = " ";
  home_.add(blank);

  EXPECT_EQ(codex_rollout_path("a"), Lookup(" /x/rollout.jsonl ")) << "untrimmed";
  EXPECT_EQ(codex_rollout_path("blank"), Lookup(std::nullopt));
  EXPECT_EQ(codex_rollout_path("missing"), Lookup(std::nullopt));
  EXPECT_EQ(codex_git_branch("a"), "main");
  EXPECT_EQ(codex_git_branch("blank"), std::nullopt);
  EXPECT_EQ(codex_thread_policies("a"), (std::pair<std::string, std::string>("on-request", ""))) << "empty kept";
  EXPECT_EQ(codex_thread_policies("blank"), std::nullopt) << "NULL policies";

  // After damage, the rollout lookup reports an error, while the branch lookup only gives nullopt.
  tovix::test::write_file(home_.db(), std::string(4096, 'x'));
  EXPECT_FALSE(codex_rollout_path("a").has_value()) << "a damaged database is a failure, not none";
  EXPECT_EQ(codex_git_branch("a"), std::nullopt);
}

// The database's time is the later of its own mtime and its "-wal" file's mtime, in milliseconds.
TEST(DbMtimeMs, LaterOfFileAndLog) {
  tovix::test::TempDir dir("tovix-codex-mtime");
  const fs::path db = dir.path() / "store.db";
  // A file that doesn't exist has no time.
  EXPECT_EQ(db_mtime_ms(db), std::nullopt);
  tovix::test::write_file(db, "");
  fixture::set_mtime(db, 5'000);
  EXPECT_EQ(db_mtime_ms(db), 5'000);
  tovix::test::write_file(db.string() + "-wal", "");
  fixture::set_mtime(db.string() + "-wal", 9'000);
  EXPECT_EQ(db_mtime_ms(db), 9'000);
}

}  // namespace
}  // namespace tovix::codex
