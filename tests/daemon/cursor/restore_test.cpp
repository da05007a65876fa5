// Putting a Cursor chat's settings and the default model back after phone
// turns: the meta row, cli-config.json, cursor-restore.json, held stores and
// the retry thread, and the start-up put-back.
#include "cursor/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/core.h>

#include "agents/json_entries.h"
#include "cursor/store.h"
#include "cursor_home.h"
#include "support/pipe_deadline.h"
#include "support/sqlite_db.h"
#include "support/cursor_holder.h"

namespace tovix::cursor::restore_test {
namespace {

using nlohmann::json;
using test::CursorHome;
namespace t = tovix::test;
using namespace std::chrono_literals;

// The meta row's JSON text as stored.
std::string meta_text(const fs::path& store) {
  // The value of meta key '0' is stored as hex of the JSON text and is decoded here. A missing row
  // leaves the result empty.
  sqlite3* db = nullptr;
  std::string text;
  if (sqlite3_open(store.c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = '0'", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      // hex_decode_any_case returns an optional that is dereferenced unchecked, so a value that
      // isn't hex is outside what these tests write.
      text = *util::hex_decode_any_case(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return text;
}
// A store whose meta row holds exactly this JSON text.
void set_meta(const fs::path& store, const std::string& text) {
  // A new store is created first when needed, because the UPDATE changes only an existing meta
  // row.
  if (!fs::exists(store)) t::write_cursor_store(store, json::object(), {});
  const auto error = t::run_sql(store, "UPDATE meta SET value = '" + util::hex_encode(text) + "';");
  ASSERT_FALSE(error) << *error;
}

class CursorRestore : public ::testing::Test {
 protected:
  // Retry interval and hook are process-wide, so tests that lower or set them have both reset
  // here.
  void TearDown() override {
    set_restore_retry_interval(30s);
    set_restore_written_hook({});
  }
  fs::path restore_file() const { return home_.tovix() / kRestoreFile; }
  fs::path store(const std::string& name) const { return home_.config() / "chats" / "w" / name / "store.db"; }
  // Waits for the retry thread's last pass.
  bool retry_done() const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (restore_thread_running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  CursorHome home_;
};

TEST_F(CursorRestore, PutsTheChatsSettingsBackAndLeavesTheRestInPlace) {
  const auto db = store("a");
  // remember_chat_settings saves only mode, approvalMode and isRunEverything. A key absent from
  // the meta is saved as null, which means "remove it" on the way back.
  set_meta(db, R"({"latestRootBlobId":"r", "mode":"ask","name": "x","approvalMode":"allowlist","z":[1, 2]})");
  const auto saved = remember_chat_settings(db);
  EXPECT_EQ(saved, (json{{"isRunEverything", nullptr}, {"approvalMode", "allowlist"}, {"mode", "ask"}}));
  EXPECT_TRUE(fs::exists(restore_file()));
  // What the phone turn's run leaves behind.
  set_meta(db, R"({"latestRootBlobId":"r2", "mode":"agent","name": "x","isRunEverything":true,"z":[1, 2]})");
  end_phone_turn(db);
  // The put-back changes only the saved keys. The mode returns, the approvalMode is appended at
  // the end, and isRunEverything is removed. Other keys keep their order and the value text as
  // written ("[1, 2]"), and the newer latestRootBlobId is kept.
  EXPECT_EQ(meta_text(db), R"({"latestRootBlobId":"r2","mode":"ask","name":"x","z":[1, 2],"approvalMode":"allowlist"})");
  // Once a chat is put back its entry is forgotten, and the restore file is removed when nothing
  // else is pending.
  EXPECT_FALSE(fs::exists(restore_file())) << "nothing left pending";
}

// For a chat the phone created there were no settings to remember. The put-back writes defaults
// instead: mode "default", isRunEverything false, and no approvalMode.
TEST_F(CursorRestore, AChatThePhoneCreatedEndsWithTheDefaults) {
  const auto db = store("new");
  remember_chat_settings(db);
  set_meta(db, R"({"mode":"agent","approvalMode":"x","isRunEverything":true})");
  end_phone_turn(db);
  EXPECT_EQ(meta_text(db), R"({"mode":"default","isRunEverything":false})");
}

// When the meta already holds the saved settings the store isn't written at all: bytes and mtime
// are unchanged. end_phone_turn still drops the entry.
TEST_F(CursorRestore, UnchangedSettingsAreNotWrittenButStillForgotten) {
  const auto db = store("same");
  set_meta(db, R"({"mode":"ask"})");
  remember_chat_settings(db);
  const auto before = fs::last_write_time(db);
  const auto bytes = t::read_file(db);
  EXPECT_EQ(restore_chat_settings(db), RestoreResult::done);
  end_phone_turn(db);
  EXPECT_EQ(t::read_file(db), bytes);
  EXPECT_EQ(fs::last_write_time(db), before);
  EXPECT_FALSE(fs::exists(restore_file()));
}

TEST_F(CursorRestore, APhoneTurnsHoldPutsBackAlsoWhenTheGuardCantBeTaken) {
  const auto db = store("turn");
  set_meta(db, R"({"mode":"ask"})");
  {
    // PhoneTurnSettings remembers on construction and puts back on destruction, so leaving the
    // scope restores "ask".
    PhoneTurnSettings turn(db);
    set_meta(db, R"({"mode":"agent","isRunEverything":true})");
  }
  EXPECT_EQ(meta_text(db), R"({"mode":"ask"})");
  EXPECT_FALSE(fs::exists(restore_file()));

  // A guard factory that throws makes the constructor throw before any entry is saved.
  const auto no_guard = []() -> DefaultModelGuard { throw std::runtime_error("no guard"); };
  EXPECT_THROW(PhoneTurnSettings(db, no_guard), std::runtime_error);
  EXPECT_FALSE(fs::exists(restore_file())) << "the turn that never ran left nothing pending";
  // Nor is the chat taken for a running phone turn: settings pending for it
  // are put back.
  Pending pending;
  // With no phone turn running for the chat, a pending entry is written back at once.
  pending.chats[db.string()] = json{{"mode", "ask"}};
  save_restore_state(home_.tovix(), pending);
  set_meta(db, R"({"mode":"agent"})");
  EXPECT_EQ(restore_chat_settings(db), RestoreResult::done);
  EXPECT_EQ(meta_text(db), R"({"mode":"ask"})");
}

// While a phone turn for the chat is running, restore_chat_settings reports done but leaves both
// store and entry alone. Only end_phone_turn writes.
TEST_F(CursorRestore, ARunningPhoneTurnKeepsItsEntryAndAGoneStoreDropsIt) {
  const auto db = store("busy");
  set_meta(db, R"({"mode":"ask"})");
  remember_chat_settings(db);
  set_meta(db, R"({"mode":"agent"})");
  EXPECT_EQ(restore_chat_settings(db), RestoreResult::done);
  EXPECT_EQ(meta_text(db), R"({"mode":"agent"})") << "not written behind the running turn's back";
  EXPECT_EQ(load_restore_state(home_.tovix()).chats.size(), 1u);
  end_phone_turn(db);
  EXPECT_EQ(meta_text(db), R"({"mode":"ask"})");

  const auto gone = store("gone");
  set_meta(gone, R"({"mode":"ask"})");
  remember_chat_settings(gone);
  // A store that is gone by the end of the turn can't be put back, so its entry is dropped instead
  // of kept for retries.
  fs::remove_all(gone.parent_path());
  end_phone_turn(gone);
  EXPECT_FALSE(fs::exists(restore_file()));
}

TEST_F(CursorRestore, APhoneTurnThatBeginsWhileAPutBackEndsKeepsItsEntry) {
  const auto db = store("between");
  set_meta(db, R"({"mode":"ask"})");
  remember_chat_settings(db);
  set_meta(db, R"({"mode":"agent"})");
  // The first turn's settings are back in the store and its entry not yet
  // forgotten when a second phone turn begins.
  set_restore_written_hook([&](const fs::path&) {
    set_restore_written_hook({});
    remember_chat_settings(db);
  });
  end_phone_turn(db);
  EXPECT_EQ(meta_text(db), R"({"mode":"ask"})");
  EXPECT_EQ(load_restore_state(home_.tovix()).chats.size(), 1u) << "the second turn's entry was forgotten";
  // The second turn remembered "ask", which was already back in the store, so its end restores
  // "ask" again.
  set_meta(db, R"({"mode":"plan"})");
  end_phone_turn(db);
  EXPECT_EQ(meta_text(db), R"({"mode":"ask"})");
  EXPECT_FALSE(fs::exists(restore_file()));
}

TEST_F(CursorRestore, AHeldStoreIsPutBackByTheRetryOnceFreeAndKeepsTheFirstTurnsSettings) {
  set_restore_retry_interval(50ms);
  const auto db = store("held");
  set_meta(db, R"({"mode":"ask"})");
  {
    // While the holder keeps the store, the put-back reports not_now and the entry waits for the
    // retry thread.
    t::CursorHolder holder({}, {db});
    ASSERT_TRUE(holder.ready());
    remember_chat_settings(db);
    set_meta(db, R"({"mode":"agent"})");
    end_phone_turn(db);
    EXPECT_EQ(restore_chat_settings(db), RestoreResult::not_now);
    EXPECT_EQ(meta_text(db), R"({"mode":"agent"})");
    // A second turn before the first one's settings went back.
    remember_chat_settings(db);
    set_meta(db, R"({"mode":"plan"})");
    end_phone_turn(db);
    EXPECT_EQ(meta_text(db), R"({"mode":"plan"})");
    EXPECT_EQ(load_restore_state(home_.tovix()).chats.begin()->second["mode"], "ask");
  }
  // The holder's scope has ended, so the retry pass at the 50 ms interval can write.
  ASSERT_TRUE(retry_done()) << "the retry thread didn't finish";
  EXPECT_EQ(meta_text(db), R"({"mode":"ask"})");
  EXPECT_FALSE(fs::exists(restore_file()));
}

TEST_F(CursorRestore, AnUnreadableMetaStaysPending) {
  set_restore_retry_interval(50ms);
  const auto db = store("bad");
  set_meta(db, R"({"mode":"ask"})");
  remember_chat_settings(db);
  set_meta(db, "not json");
  auto pending = load_restore_state(home_.tovix());
  // While the chat's phone turn runs nothing is read, so the unreadable meta still gives done.
  EXPECT_EQ(restore_chat_settings(db), RestoreResult::done) << "its phone turn still runs";
  end_phone_turn(db);
  // Once the turn is over, a meta that isn't JSON gives failed and the restore file is left byte
  // for byte as it was.
  EXPECT_EQ(restore_chat_settings(db), RestoreResult::failed);
  EXPECT_EQ(load_restore_state(home_.tovix()), pending);
  // Mended, the retry puts it back.
  set_meta(db, R"({"mode":"agent"})");
  ASSERT_TRUE(retry_done()) << "the retry thread didn't finish";
  EXPECT_EQ(meta_text(db), R"({"mode":"ask"})");
}

TEST_F(CursorRestore, AMetaPastTheCapIsNotLoadedAndStaysPending) {
  const auto db = store("huge");
  set_meta(db, R"({"mode":"ask"})");
  remember_chat_settings(db);
  // A meta longer than the cap (lowered here; 1 MiB in the daemon) isn't read, so
  // nothing is written back and the entry waits for the retry.
  set_store_limits(StoreLimits{.meta_bytes = 256, .blob_bytes = StoreLimits{}.blob_bytes});
  set_meta(db, R"({"mode":"agent","name":")" + std::string(400, 'x') + R"("})");
  const auto pending = load_restore_state(home_.tovix());
  end_phone_turn(db);
  const auto result = restore_chat_settings(db);
  // The default limits come back right after the call, before any expectation, so nothing later
  // sees the lowered cap.
  set_store_limits(StoreLimits{});
  EXPECT_EQ(result, RestoreResult::failed);
  EXPECT_EQ(load_restore_state(home_.tovix()), pending);
  EXPECT_NE(meta_text(db).find(R"("mode":"agent")"), std::string::npos);
}

TEST_F(CursorRestore, APipeInTheStoresPlaceFailsWithoutWaitingAndStaysPending) {
  const auto db = store("pipe");
  fs::create_directories(db.parent_path());
  ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
  Pending pending;
  pending.chats[db.string()] = json{{"mode", "ask"}};
  save_restore_state(home_.tovix(), pending);
  // A FIFO would block an ordinary open. open_with_deadline fails the test if the call waits, and
  // the entry stays pending.
  EXPECT_EQ(tovix::test::open_with_deadline(db, [&] { return restore_chat_settings(db); }), RestoreResult::failed);
  EXPECT_EQ(load_restore_state(home_.tovix()).chats.size(), 1u);
}

// An empty store fails every retry the same way: that is logged once, and again
// only once the store has changed.
TEST_F(CursorRestore, AStoreThatKeepsFailingIsLoggedOnceUntilItChanges) {
  // The empty file has no meta table, so every try fails the same way.
  const auto db = store("empty");
  fs::create_directories(db.parent_path());
  t::write_file(db, "");
  Pending pending;
  pending.chats[db.string()] = json{{"mode", "ask"}};
  save_restore_state(home_.tovix(), pending);
  const auto logged_by_a_try = [&] {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(restore_chat_settings(db), RestoreResult::failed);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string first = logged_by_a_try();
  EXPECT_NE(first.find("couldn't put back the settings of " + db.string() + ": no such table: meta\n"),
            std::string::npos)
      << first;
  // Repeated tries with the same failure on an unchanged store write nothing to stderr.
  EXPECT_EQ(logged_by_a_try(), "");
  EXPECT_EQ(logged_by_a_try(), "");
  // Adding a table changes the store, so the next try logs its failure again and the one after is
  // silent.
  ASSERT_FALSE(t::run_sql(db, "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB);"));
  EXPECT_NE(logged_by_a_try().find("no such table: meta"), std::string::npos) << "the store changed";
  EXPECT_EQ(logged_by_a_try(), "");
  EXPECT_EQ(load_restore_state(home_.tovix()), pending);
}

// The default model guard is counted. The cli-config is put back only when the last guard is
// released, so the inner guard's end leaves the turn's model in place.
TEST_F(CursorRestore, TheDefaultModelIsPutBackOnceTheLastTurnEnds) {
  const auto real = home_.root() / "real-config.json";
  const std::string original = "{\n\t\"editor\": {\"vimMode\": true},\n  \"model\": { \"id\" : \"a\" },\n"
                               "  \"selectedModel\": \"a\"\n}\n";
  t::write_file(real, original);
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, home_.config() / "cli-config.json");
  {
    auto first = take_default_model_guard();
    {
      auto second = take_default_model_guard();
      t::write_file(real, R"({"editor": {"vimMode": true}, "model": {"id":"b"}, "hasChangedDefaultModel": true})");
    }
    EXPECT_NE(t::read_file(real), original) << "not before the last turn ends";
    EXPECT_TRUE(load_restore_state(home_.tovix()).model);
  }
  // The restored file is the original with the tab indent turned into two spaces. The spacing
  // inside values is kept, and hasChangedDefaultModel is removed.
  EXPECT_EQ(t::read_file(real), "{\n  \"editor\": {\"vimMode\": true},\n  \"model\": { \"id\" : \"a\" },\n"
                                "  \"selectedModel\": \"a\"\n}\n");
  // The write goes to the link's target, so the link stays a link and the target keeps mode 0640.
  // No temporary file is left next to it.
  EXPECT_TRUE(fs::is_symlink(home_.config() / "cli-config.json"));
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(fs::exists(restore_file()));
  for (const auto& entry : fs::directory_iterator(home_.root())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

// write_cli_config takes keys mapped to raw JSON text, or null to remove a key. It fails on text
// that isn't JSON or on a missing file.
TEST_F(CursorRestore, CliConfigWritesOnlyWhatChanged) {
  const auto path = home_.config() / "cli-config.json";
  t::write_file(path, "{\"a\": 1, \"model\": {\"x\" :1}}");
  const json same{{"model", R"({"x": 1})"}};
  ASSERT_TRUE(write_cli_config(path, same));
  // A value equal as JSON to the one in the file doesn't cause a write, so the file's own
  // formatting survives.
  EXPECT_EQ(t::read_file(path), "{\"a\": 1, \"model\": {\"x\" :1}}") << "equal JSON is left as written";
  const auto bad = write_cli_config(path, json{{"model", "{broken"}});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  // "model" is removed and "selectedModel" added, while "other" doesn't appear in the result.
  ASSERT_TRUE(write_cli_config(path, json{{"model", nullptr}, {"selectedModel", "\"s\""}, {"other", "\"o\""}}));
  EXPECT_EQ(t::read_file(path), "{\n  \"a\": 1,\n  \"selectedModel\": \"s\"\n}\n");
  EXPECT_FALSE(write_cli_config(home_.root() / "missing.json", same));

  // A link planted at the temporary file's name is never written through.
  const auto victim = home_.root() / "victim";
  t::write_file(victim, "untouched");
  // The temporary name is "cli-config.json.tovix-<pid>.tmp" beside the file. The write must
  // replace the file without following a link found at that name.
  fs::create_symlink(victim, home_.config() / fmt::format("cli-config.json.tovix-{}.tmp", ::getpid()));
  ::chmod(path.c_str(), 0604);
  ASSERT_TRUE(write_cli_config(path, json{{"selectedModel", "\"t\""}}));
  EXPECT_EQ(t::read_file(victim), "untouched");
  EXPECT_EQ(t::read_file(path), "{\n  \"a\": 1,\n  \"selectedModel\": \"t\"\n}\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0604)) << "the file's own mode kept";
}

// The restore file is written with two-space indent, "chats" before "model" and no final newline,
// and it reads back equal to what was saved.
TEST_F(CursorRestore, WhatARestartFindsPendingIsPutBack) {
  const auto db = store("restart");
  set_meta(db, R"({"mode":"agent","isRunEverything":true})");
  t::write_file(home_.config() / "cli-config.json", R"({"selectedModel":"b","hasChangedDefaultModel":true})");
  Pending pending;
  pending.chats[db.string()] = json{{"approvalMode", nullptr}, {"isRunEverything", false}, {"mode", "ask"}};
  pending.model = json{{"hasChangedDefaultModel", nullptr}, {"model", nullptr}, {"modelParameters", nullptr},
                       {"modelSelectionHistory", nullptr}, {"selectedModel", "\"a\""}};
  save_restore_state(home_.tovix(), pending);
  EXPECT_EQ(load_restore_state(home_.tovix()), pending);
  const auto text = t::read_file(restore_file());
  EXPECT_TRUE(text.starts_with("{\n  \"chats\": {\n")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_LT(text.find("\"chats\""), text.find("\"model\""));

  // At start-up every pending chat and the model are put back, because no phone turn is running
  // yet. Null keys are removed, and the file is then deleted.
  restore_pending_at_start();
  EXPECT_EQ(meta_text(db), R"({"mode":"ask","isRunEverything":false})");
  EXPECT_EQ(t::read_file(home_.config() / "cli-config.json"), "{\n  \"selectedModel\": \"a\"\n}\n");
  EXPECT_FALSE(fs::exists(restore_file()));
}

TEST_F(CursorRestore, ABrokenRestoreFileMeansNothingPending) {
  // Duplicate keys, a non-object root, a chat value that isn't an object, a model that isn't an
  // object, or text that doesn't parse all count as nothing pending.
  for (const char* text : {"{\"chats\": {}, \"chats\": {}}", "[]", "{\"chats\": {\"a\": 1}}", "{\"model\": 5}",
                           "{bad"}) {
    t::write_file(restore_file(), text);
    EXPECT_EQ(load_restore_state(home_.tovix()), Pending{}) << text;
  }
  // Unknown top-level keys are ignored, and the chats still load.
  t::write_file(restore_file(), R"({"other": 1, "chats": {"a": {"mode": "ask"}}})");
  EXPECT_EQ(load_restore_state(home_.tovix()).chats.size(), 1u);
}

}  // namespace
}  // namespace tovix::cursor::restore_test
