// The Cursor chat list from a configuration folder: which chats are listed,
// their titles, models and times, the per-folder limit, the phone's chats, the
// store facts cache, and the path rules shared with the other Cursor parts.
#include "cursor/index.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/md5.h"
#include "cursor/agent.h"
#include "cursor_home.h"
#include "support/sqlite_db.h"

namespace tovix::cursor::index_test {
namespace {

using nlohmann::json;
using test::CursorHome;
namespace t = tovix::test;

constexpr const char* kIdA = "aaaaaaaa-0000-4000-8000-000000000001";

std::string chat_id(int n) { return fmt::format("cccccccc-0000-4000-8000-{:012}", n); }

std::map<std::string, model::ChatSummary> by_id(const std::vector<model::ChatSummary>& chats) {
  std::map<std::string, model::ChatSummary> out;
  for (const auto& chat : chats) out[chat.id] = chat;
  return out;
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

TEST(CursorIndex, ListsTheRightChatsWithTheirTitlesModelsAndTimes) {
  CursorHome home;
  const std::string app = home.folder("app").string();
  const std::string other = home.folder("other").string();
  const auto query = std::vector<json>{t::cursor_user("  first question\nsecond line")};
  const auto add = [&](const std::string& id, json meta, std::optional<std::vector<json>> messages,
                       json store_meta = json::object(), std::string cwd = "") {
    t::write_cursor_chat(home.config(), cwd.empty() ? app : cwd, id, std::move(meta), std::move(messages),
                         std::move(store_meta));
  };
  add("titled", {{"title", "  Fix the build  "}, {"createdAtMs", 1000}}, query, {{"lastUsedModel", "default"}});
  add("store-name", {{"title", "New Agent"}}, query, {{"name", "Named in the store"}, {"lastUsedModel", "gpt-5"}});
  add("query", {{"title", "   "}}, query, {{"name", "New Agent"}});
  add("blank-store-name", json::object(), query, {{"name", " "}});
  add("nothing", json::object(), std::vector<json>{});
  add("leading-blank", {{"title", " New Agent"}}, query);
  add("later-update", {{"updatedAtMs", 4'102'444'800'000}}, query);
  add("float-update", {{"updatedAtMs", 4'102'444'800'000.0}}, query);
  add("subagent-string", {{"isSubagent", "true"}}, query);
  add("no-conversation", {{"hasConversation", false}}, query);
  add("conversation-string", {{"hasConversation", "true"}}, query);
  add("subagent", {{"isSubagent", true}}, query);
  add("no-store", json::object(), std::nullopt);
  add("gone", json::object(), query, json::object(), app + "/deleted");
  add("temporary", json::object(), query, json::object(), "/tmp");
  add("in-tovix", json::object(), query, json::object(), home.tovix().string());
  add("other-folder", json::object(), query, json::object(), other);
  t::write_file(home.tovix() / "cursor-phone-chats.json", R"({"ids":["query",5]})");

  const auto listed = by_id(cursor_agent()->list_chats());
  std::set<std::string> ids;
  for (const auto& [id, chat] : listed) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"titled", "store-name", "query", "blank-store-name", "nothing",
                                         "leading-blank", "later-update", "float-update", "subagent-string",
                                         "other-folder"}));
  const auto& titled = listed.at("titled");
  EXPECT_EQ(titled.title, "Fix the build");
  EXPECT_EQ(titled.model, "auto");
  EXPECT_EQ(titled.created_at, 1000);
  EXPECT_EQ(titled.agent, "cursor");
  EXPECT_EQ(titled.project_path, fs::canonical(app).string());
  EXPECT_EQ(titled.source, "terminal");
  EXPECT_EQ(titled.state, "idle");
  EXPECT_TRUE(titled.store_path.ends_with("/titled/store.db"));
  EXPECT_EQ(listed.at("store-name").title, "Named in the store");
  EXPECT_EQ(listed.at("store-name").model, "gpt-5");
  EXPECT_EQ(listed.at("query").title, "first question");
  EXPECT_EQ(listed.at("query").source, "phone");
  // A name of blanks is a name: no first query is read for it.
  EXPECT_EQ(listed.at("blank-store-name").title, "New Agent");
  EXPECT_EQ(listed.at("nothing").title, "New Agent");
  EXPECT_EQ(listed.at("leading-blank").title, "New Agent");
  EXPECT_EQ(listed.at("later-update").last_activity_at, 4'102'444'800'000);
  const auto& floated = listed.at("float-update");
  EXPECT_EQ(floated.last_activity_at, platform::mtime_with_wal(floated.store_path)->to_ms());
}

TEST(CursorIndex, AWorkspaceFolderGivesItsThirtyLatestChats) {
  CursorHome home;
  const std::string app = home.folder("app").string();
  const std::string other = home.folder("other").string();
  for (int i = 0; i < 31; ++i) {
    t::write_cursor_chat(home.config(), app, chat_id(i), {{"updatedAtMs", 4'000'000'000'000 + i}},
                         std::vector<json>{t::cursor_user("q")});
  }
  t::write_cursor_chat(home.config(), other, kIdA, json::object(), std::vector<json>{t::cursor_user("q")});
  const auto listed = list_cursor_chats();
  ASSERT_EQ(listed.size(), 31u);
  const auto ids = by_id(listed);
  EXPECT_FALSE(ids.contains(chat_id(0)));
  EXPECT_TRUE(ids.contains(kIdA));
  // Newest first within the app's group.
  for (std::size_t i = 1; i < listed.size(); ++i) {
    if (listed[i].project_path == listed[i - 1].project_path) {
      EXPECT_GE(*listed[i - 1].last_activity_at, *listed[i].last_activity_at);
    }
  }
}

TEST(CursorIndex, AStoreIsReadAgainOnlyWhenItOrItsLogChanged) {
  CursorHome home;
  const std::string app = home.folder("app").string();
  const auto folder = t::write_cursor_chat(home.config(), app, kIdA, json::object(),
                                           std::vector<json>{t::cursor_user("q")}, {{"name", "Before"}});
  const auto store = folder / "store.db";
  set_mtime(store, 1'700'000'000);
  EXPECT_EQ(cursor_store_facts(store)->name, "Before");
  const auto error = t::run_sql(store, "UPDATE meta SET value = '" +
                                           util::hex_encode(std::string(R"({"name":"After"})")) + "';");
  ASSERT_FALSE(error) << *error;
  set_mtime(store, 1'700'000'000);
  EXPECT_EQ(cursor_store_facts(store)->name, "Before");
  t::write_file(store.string() + "-wal", "");
  set_mtime(store.string() + "-wal", 1'700'000'100);
  EXPECT_EQ(cursor_store_facts(store)->name, "After");
}

TEST(CursorIndex, ChatMetaMustMatchItsFolder) {
  CursorHome home;
  const std::string app = home.folder("app").string();
  const auto folder = t::write_cursor_chat(home.config(), app, kIdA, json::object(), std::vector<json>{});
  const auto store = folder / "store.db";
  EXPECT_EQ(cursor_store_path(app, kIdA), store);
  EXPECT_EQ(read_cursor_chat_meta(store, kIdA), app);
  EXPECT_EQ(read_cursor_chat_meta(store, "other-id"), std::nullopt);
  // The same chat folder under another workspace folder (moved or copied).
  const auto moved = home.config() / "chats" / "0123" / kIdA;
  fs::create_directories(moved.parent_path());
  fs::copy(folder, moved, fs::copy_options::recursive);
  EXPECT_EQ(read_cursor_chat_meta(moved / "store.db", kIdA), std::nullopt);
  fs::remove_all(app);
  EXPECT_EQ(read_cursor_chat_meta(store, kIdA), std::nullopt);
}

TEST(CursorIndex, PhoneChatsAreAddedOnceAndKeptSorted) {
  CursorHome home;
  const auto file = home.tovix() / kCursorPhoneChatsFile;
  t::write_file(file, R"({"ids":["b",7]})");
  remember_cursor_phone_chat("a");
  EXPECT_EQ(t::read_file(file), R"({"ids":["a","b"]})");
  set_mtime(file, 1'600'000'000);
  remember_cursor_phone_chat("b");
  EXPECT_EQ(fs::last_write_time(file).time_since_epoch(),
            fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000)))
                .time_since_epoch());
  EXPECT_EQ(load_cursor_phone_chats(home.tovix()), (agents::ChatIdSet{"a", "b"}));
  t::write_file(file, "[]");
  EXPECT_TRUE(load_cursor_phone_chats(home.tovix()).empty());
}

TEST(CursorIndex, TheConfigurationFolderComesFromTheEnvironment) {
  t::EnvGuard xdg("XDG_CONFIG_HOME", "/x");
  t::EnvGuard user("HOME", "/h");
  {
    t::EnvGuard config("CURSOR_CONFIG_DIR", "");
    EXPECT_EQ(cursor_config_dir(), fs::path(""));
    EXPECT_EQ(cursor_store_path("/w", "id"), fs::path("chats") / agents::md5_hex("/w") / "id/store.db");
  }
  t::EnvGuard config("CURSOR_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(cursor_config_dir(), fs::path("/x/cursor"));
  t::EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(cursor_config_dir(), fs::path("/h/.cursor"));
  t::EnvGuard no_home("HOME", std::nullopt);
  EXPECT_EQ(cursor_config_dir(), fs::path(".cursor"));
}

TEST(CursorIndex, UsableTitles) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"New Agent", std::nullopt}, {"  ", std::nullopt}, {"", std::nullopt},
      {" New Agent", "New Agent"}, {" a b ", "a b"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(usable_cursor_title(text), expected) << text;
}

}  // namespace
}  // namespace tovix::cursor::index_test
