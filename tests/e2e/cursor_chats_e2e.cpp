// Cursor CLI chats on the phone through `tovix run`, a local relay and `tovix
// client`: the project list from a Cursor configuration folder (two
// workspaces; chats hidden by the listing's rules and the per-folder limit),
// messages and tool entries from the chats' stores, pages after a message, the
// working-tree diff, a watched chat, and a chat that a terminal holds open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/chats_e2e.h"
#include "support/client_stream.h"
#include "support/cursor_files.h"
#include "support/cursor_holder.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The three chats in the app workspace; kMain is the newest, kHeld is one day older.
constexpr const char* kMain = "11111111-1111-4111-8111-111111111111";
constexpr const char* kHeld = "22222222-2222-4222-8222-222222222222";
constexpr const char* kNamed = "33333333-3333-4333-8333-333333333333";
// Milliseconds in a day.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kFuture = 4'102'444'800'000;  // 2100: later than any store's time

// Pads n to twelve digits, so other_id(7) ends in "000000000007" and the ids sort in the same
// order as n.
std::string other_id(int n) { return fmt::format("44444444-4444-4444-8444-{:012}", n); }

// Seven store entries, where each tool call and its result are listed as one message, so a page
// shows five; `more` adds an eighth, a new user message.
std::vector<json> main_messages(bool more = false) {
  std::vector<json> messages{
      test::cursor_user("Fix the failing test", "Tuesday, Jan 6, 2026, 3:04 PM (UTC+1)"),
      test::cursor_assistant("Let me look."),
      test::cursor_tool_call("call-1", "Shell", {{"command", "make test"}}),
      test::cursor_tool_result("call-1", "1 failed"),
      test::cursor_tool_call("call-2", "Edit", {{"file_path", "/w/notes.txt"}}),
      test::cursor_tool_result("call-2", "Rejected: not allowed"),
      test::cursor_assistant("Done."),
  };
  if (more) messages.push_back(test::cursor_user("And one more", "Tuesday, Jan 6, 2026, 3:20 PM (UTC+1)"));
  return messages;
}

// Each test gets a fresh folder, relay and daemon, so the files one test changes don't reach
// another.
class CursorChatsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tovix");
    fs::create_directories(app_);
    fs::create_directories(other_);
    ASSERT_NO_FATAL_FAILURE(test::make_changed_repository(app_, dir_.path() / "user"));
    make_cursor_config();
    // The daemon is started only after the Cursor folder and the pending restore file are written,
    // so its first scan and its restore see them.
    ASSERT_TRUE(relay_.ok());
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{{"TOVIX_RELAYS", relay_.url()},
                                                          {"CURSOR_CONFIG_DIR", config_.string()},
                                                          {"TOVIX_CURSOR", test_agent("cursor-agent")}});
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    // A successful `hello` shows that the client reaches the daemon through the relay before any
    // test starts.
    auto hello = test::run_to_end(client({"hello"}));
    ASSERT_EQ(hello.status, 0) << hello.out << hello.err;
  }

  static std::string test_agent(const std::string& name) { return std::string(TOVIX_TEST_AGENTS) + "/" + name; }

  // A nullopt message list writes a chat with no store; the returned folder is used to name the
  // store in the restore file.
  fs::path chat(const fs::path& cwd, const std::string& id, json meta, std::optional<std::vector<json>> messages,
                json store_meta = json::object()) {
    return test::write_cursor_chat(config_, cwd.string(), id, std::move(meta), std::move(messages),
                                   std::move(store_meta));
  }

  void make_cursor_config() {
    const std::vector<json> one{test::cursor_user("hello")};
    // The store's "default" model is listed as "auto".
    chat(app_, kMain, {{"title", "Fix the tests"}, {"createdAtMs", 1'767'700'000'000}, {"updatedAtMs", kFuture}},
         main_messages(), {{"lastUsedModel", "default"}});
    // With no title in the listing meta, the store's name becomes the title.
    chat(app_, kHeld, {{"updatedAtMs", kFuture - kDay}},
         std::vector<json>{test::cursor_user("hello"), test::cursor_assistant("hi")}, {{"name", "Held in a terminal"}});
    // The placeholder title "New Agent" is replaced by the first message's first line without the
    // leading spaces: "What does this do?".
    const auto named = chat(app_, kNamed, {{"title", "New Agent"}},
                            std::vector<json>{test::cursor_user("  What does this do?\nmore")},
                            {{"lastUsedModel", "gpt-5"}, {"mode", "agent"}, {"isRunEverything", true}});
    // What a daemon stopped during a phone turn left to put back.
    test::write_file(config_ / "cli-config.json", R"({"version": 1, "selectedModel": "phone-model"})");
    // The pending restore is keyed by store path; selectedModel holds a JSON-encoded string, and
    // null entries leave no key behind after the restore.
    test::write_file(dir_.path() / "tovix" / "cursor-restore.json",
                     json{{"chats", {{(named / "store.db").string(),
                                      {{"approvalMode", nullptr}, {"isRunEverything", false}, {"mode", "ask"}}}}},
                          {"model", {{"hasChangedDefaultModel", nullptr}, {"model", nullptr},
                                     {"modelParameters", nullptr}, {"modelSelectionHistory", nullptr},
                                     {"selectedModel", "\"user-model\""}}}}
                         .dump());
    // Hidden: a sub-agent's, one without a conversation, one without a store,
    // one in the program's home folder, one in the temporary folder.
    chat(app_, "55555555-0000-4000-8000-000000000001", {{"isSubagent", true}}, one);
    chat(app_, "55555555-0000-4000-8000-000000000002", {{"hasConversation", false}}, one);
    chat(app_, "55555555-0000-4000-8000-000000000003", json::object(), std::nullopt);
    // The self-test folder in the program's own home is created so that a chat can be placed there
    // to be hidden.
    fs::create_directories(dir_.path() / "tovix" / "cursor-self-test");
    chat(dir_.path() / "tovix" / "cursor-self-test", "55555555-0000-4000-8000-000000000004", json::object(), one);
    fs::create_directories(tmp_.path());
    chat(tmp_.path(), "55555555-0000-4000-8000-000000000005", json::object(), one);
    // 31 chats in the other workspace: the oldest is left out.
    for (int i = 0; i < 31; ++i) {
      // i = 0 is two days older than kFuture and i = 30 is 32 days older, so the 31st chat, i =
      // 30, is the oldest and is dropped by the per-folder limit of 30.
      chat(other_, other_id(i), {{"title", fmt::format("Other {}", i)}, {"updatedAtMs", kFuture - (i + 2) * kDay}},
           one);
    }
  }

  platform::Command client(const std::vector<std::string>& args) const {
    return test::client_command(dir_.path(), args);
  }
  json call(const std::string& method, const json& args) const { return test::client_call(dir_.path(), method, args); }
  struct Listed {
    json chat;
    std::string project_path;
  };
  // The chats are flattened into a map keyed by id, so iterating them gives the ids in sorted
  // order; a chat without an id would be stored under the empty key.
  std::map<std::string, Listed> listed() const {
    std::map<std::string, Listed> chats;
    const auto answer = call("list_projects", json::object());
    for (const auto& project : answer.value("projects", json::array())) {
      for (const auto& chat : project.value("chats", json::array())) {
        chats[chat.value("id", "")] = Listed{chat, project.value("path", "")};
      }
    }
    return chats;
  }
  static std::vector<std::string> message_ids(const json& answer) {
    std::vector<std::string> ids;
    for (const auto& m : answer.value("messages", json::array())) ids.push_back(m.value("id", ""));
    return ids;
  }

  test::TempDir dir_{"tovix-e2e-cursor", "/var/tmp"};
  test::TempDir tmp_{"tovix-e2e-cursor-tmp"};
  // Set as CURSOR_CONFIG_DIR in SetUp; app_ holds the changed repository, while other_ holds only
  // the 31 chats.
  fs::path config_ = dir_.path() / "user/.cursor";
  fs::path app_ = dir_.path() / "user/code/app";
  fs::path other_ = dir_.path() / "user/code/other";
  test::RelayProcess relay_;
  // Kept optional so the daemon is built only once the files and the relay are ready.
  std::optional<test::DaemonProcess> daemon_;
};

TEST_F(CursorChatsE2E, ProjectsMessagesPagesAndDiff) {
  auto chats = listed();
  std::vector<std::string> ids;
  for (const auto& [id, listed_chat] : chats) {
    if (listed_chat.chat.value("agent", "") == "cursor") ids.push_back(id);
  }
  // 3 app chats plus other_id(0) to other_id(29): 33 ids, sorted to match the map's order.
  std::vector<std::string> expected{kMain, kHeld, kNamed};
  for (int i = 0; i < 30; ++i) expected.push_back(other_id(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected) << "hidden chats and the 31st of a folder are left out";

  // Project paths are reported resolved, so the expected paths are resolved too.
  const std::string app = fs::canonical(app_).string();
  const auto& main = chats[kMain].chat;
  EXPECT_EQ(chats[kMain].project_path, app);
  EXPECT_EQ(chats[other_id(0)].project_path, fs::canonical(other_).string());
  EXPECT_EQ(main["title"], "Fix the tests");
  EXPECT_EQ(main["model"], "auto");
  EXPECT_EQ(main["createdAt"], 1'767'700'000'000);
  EXPECT_EQ(main["lastActivityAt"], kFuture);
  EXPECT_EQ(main["source"], "terminal");
  EXPECT_EQ(chats[kHeld].chat["title"], "Held in a terminal");
  EXPECT_EQ(chats[kNamed].chat["title"], "What does this do?");
  EXPECT_EQ(chats[kNamed].chat["model"], "gpt-5");
  EXPECT_EQ(chats[other_id(29)].chat["title"], "Other 29");

  auto page = call("get_messages", json{{"chatId", kMain}});
  const auto& messages = page["messages"];
  ASSERT_EQ(messages.size(), 5u) << page.dump();
  EXPECT_EQ(messages[0]["kind"], "user");
  EXPECT_EQ(messages[0]["text"], "Fix the failing test");
  // The human-readable stamp with its UTC offset becomes an ISO 8601 time that keeps the same
  // offset.
  EXPECT_EQ(messages[0]["at"], "2026-01-06T15:04:00+01:00");
  EXPECT_EQ(messages[1]["text"], "Let me look.");
  EXPECT_EQ(messages[2]["id"], "call-1");
  EXPECT_EQ(messages[2]["text"], "Shell: make test");
  EXPECT_EQ(messages[2]["tool"]["kind"], "bash");
  EXPECT_EQ(messages[2]["tool"]["status"], "completed");
  EXPECT_EQ(messages[2]["tool"]["output"], "1 failed");
  // A result starting "Rejected:" marks the tool as failed and adds "  (failed)" to the entry's
  // text.
  EXPECT_EQ(messages[3]["text"], "Edit: /w/notes.txt  (failed)");
  EXPECT_EQ(messages[3]["tool"]["status"], "failed");
  EXPECT_EQ(messages[4]["text"], "Done.");

  // A phone that holds the chat up to its last message: nothing new.
  const auto ids_now = message_ids(page);
  // With the last id and the page's tag, an unchanged store answers only `unchanged`.
  auto same = call("get_messages", json{{"chatId", kMain}, {"after", ids_now.back()}, {"pageTag", page["pageTag"]}});
  EXPECT_EQ(same["unchanged"], true) << same.dump();
  // Cursor adds a message (a new root over the same blobs): only that one follows.
  const auto folder = config_ / "chats" / agents::md5_hex(app_.string()) / kMain;
  // The new store is written aside and renamed over store.db, so the daemon never reads a
  // half-written file.
  const auto next_ids =
      test::write_cursor_store(folder / "next.db", {{"lastUsedModel", "default"}}, main_messages(true));
  fs::rename(folder / "next.db", folder / "store.db");
  auto after = call("get_messages", json{{"chatId", kMain}, {"after", ids_now.back()}, {"pageTag", page["pageTag"]}});
  // Message ids are the first 16 characters of the store's ids, and only the added message
  // follows; `reset` false means the phone keeps what it has.
  EXPECT_EQ(message_ids(after), std::vector<std::string>{next_ids.back().substr(0, 16)}) << after.dump();
  EXPECT_EQ(after["reset"], false);
  // Paging before the third id returns the first two.
  auto older = call("get_messages", json{{"chatId", kMain}, {"before", ids_now[2]}});
  EXPECT_EQ(message_ids(older), std::vector<std::string>(ids_now.begin(), ids_now.begin() + 2)) << older.dump();

  auto diff = call("get_diff", json{{"chatId", kMain}});
  EXPECT_NE(diff.dump().find("notes.txt"), std::string::npos) << diff.dump();
}

TEST_F(CursorChatsE2E, WhatAnEarlierRunLeftPendingIsPutBackAtTheStart) {
  EXPECT_FALSE(fs::exists(dir_.path() / "tovix" / "cursor-restore.json")) << daemon_->out();
  // The restore ran at start: the file is gone, and Cursor's config is rewritten with the decoded
  // user model.
  EXPECT_EQ(test::read_file(config_ / "cli-config.json"), "{\n  \"version\": 1,\n  \"selectedModel\": \"user-model\"\n}\n");
  // The chat's settings as the mode the phone sees.
  auto page = call("get_messages", json{{"chatId", kNamed}});
  EXPECT_EQ(page["chat"]["title"], "What does this do?") << page.dump();
  sqlite3* db = nullptr;
  const auto store = config_ / "chats" / agents::md5_hex(app_.string()) / kNamed / "store.db";
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = '0'", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The meta row holds hex-encoded JSON.
  const auto meta = json::parse(*util::hex_decode_any_case(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // The restore put back mode and isRunEverything; lastUsedModel was not in the restore entry, so
  // it keeps the chat's own value.
  EXPECT_EQ(meta["mode"], "ask") << meta.dump();
  EXPECT_EQ(meta["isRunEverything"], false) << meta.dump();
  EXPECT_EQ(meta["lastUsedModel"], "gpt-5") << meta.dump();
}

TEST_F(CursorChatsE2E, AChatATerminalHoldsIsInUseUntilReleased) {
  const auto store = config_ / "chats" / agents::md5_hex(app_.string()) / kHeld / "store.db";
  // The project list is rebuilt from the agents' files at most every 2 s;
  // nothing announces a holder, so the list is asked again until it shows it.
  const auto held_chat_until = [&](const std::string& state, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    json chat;
    do {
      chat = listed()[kHeld].chat;
      if (chat.value("state", "") == state) break;
    } while (Clock::now() < deadline);
    return chat;
  };
  {
    // The holder keeps kHeld's store open until the end of this block.
    test::CursorHolder holder({}, {store});
    ASSERT_TRUE(holder.ready());
    auto held = held_chat_until("inUseOnMac", 20s);
    EXPECT_EQ(held["state"], "inUseOnMac") << held.dump();
    EXPECT_EQ(held["inUseOnMac"], true) << held.dump();
    EXPECT_EQ(held["readOnly"], "terminal") << held.dump();
  }
  // With the holder destroyed, the chat goes back to idle within the limit.
  auto idle = held_chat_until("idle", 20s);
  EXPECT_EQ(idle["state"], "idle") << idle.dump();
  EXPECT_EQ(idle["inUseOnMac"], false) << idle.dump();
}

TEST_F(CursorChatsE2E, WatchedChatShowsItsHistoryThenANewMessage) {
  // The watch lasts 60 s; the events expected are first a state, then a reset with the whole
  // history, then each new message.
  test::ClientStream watch(client({"watch_session", json{{"chatId", kMain}}.dump(), "--secs", "60"}));
  auto state = watch.next();
  ASSERT_TRUE(state) << watch.seen() << daemon_->out();
  ASSERT_EQ((*state)["type"], "state") << watch.seen();
  auto reset = watch.next();
  ASSERT_TRUE(reset) << watch.seen();
  ASSERT_EQ((*reset)["type"], "reset") << watch.seen();
  ASSERT_EQ((*reset)["messages"].size(), 5u) << reset->dump();

  // Cursor writes the new message and a new root; the store is replaced whole here.
  const auto folder = config_ / "chats" / agents::md5_hex(app_.string()) / kMain;
  test::write_cursor_store(folder / "next.db", {{"lastUsedModel", "default"}}, main_messages(true));
  fs::rename(folder / "next.db", folder / "store.db");
  // The replaced store adds one message, so the last event collected carries its text.
  auto events = watch.until("message");
  ASSERT_FALSE(events.empty()) << watch.seen();
  EXPECT_EQ(events.back()["message"]["text"], "And one more") << watch.seen();
}

}  // namespace
