// Antigravity CLI chats on the phone through `tovix run`, a local relay and
// `tovix client`: the project list from the CLI's summaries database (the
// hidden conversations left out), messages from transcripts with pages after
// the phone's newest, the working-tree diff, a watched chat, a conversation
// whose presence lock another process holds, and the agent's status entry with
// the Gemini key taken from the login shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/agent_programs.h"
#include "support/antigravity_daemon.h"
#include "support/antigravity_files.h"
#include "support/chats_e2e.h"
#include "support/client_stream.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/http.h"
#include "support/lock_holder.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::agy_call;
using test::agy_id;
using test::agy_planner;
using test::agy_result;
using test::agy_user;
using test::sql_text;

// Fixture built on AntigravityDaemonTest. SetUp keeps an order: prepare, then the folders and the
// changed repository, then the conversations, and only then the daemon, so its first scan already
// sees everything.
class AntigravityChatsE2E : public test::AntigravityDaemonTest {
 protected:
  AntigravityChatsE2E() : AntigravityDaemonTest("tovix-e2e-agy") {}
  void SetUp() override {
    prepare();
    fs::create_directories(other_);
    test::make_changed_repository(app_, dir_.path() / "user");
    make_conversations();
    start_daemon();
  }


  // Builds one summaries-table row for conversation n; text goes through sql_text, and an empty
  // title is stored as SQL NULL.
  test::AgyRow row(int n, const fs::path& folder, const std::string& title, const std::string& modified) {
    test::AgyRow r;
    r.id = sql_text(agy_id(n));
    r.title = title.empty() ? "NULL" : sql_text(title);
    r.modified = sql_text(modified);
    r.workspace = sql_text(test::agy_workspace(folder));
    return r;
  }

  void make_conversations() {
    std::vector<test::AgyRow> rows;
    rows.push_back(row(1, app_, "Fix the build", "2026-01-02T03:04:05.250Z"));
    // Row 2 has no title, so the first line of its preview becomes the title ("Tidy the notes").
    rows.push_back(row(2, app_, "", "2026-01-01T00:00:00Z"));
    rows.back().preview = sql_text("Tidy the notes\nand more");
    rows.push_back(row(3, other_, "Other work", "2026-01-03T00:00:00Z"));
    // Rows 4 to 7 each carry one reason to be left out of the list: zero steps, a parent, depth 2,
    // and a folder that doesn't exist.
    rows.push_back(row(4, app_, "No steps yet", "2026-01-04T00:00:00Z"));
    rows.back().step_count = "0";
    rows.push_back(row(5, app_, "A child", "2026-01-04T00:00:00Z"));
    rows.back().parent = sql_text(agy_id(1));
    rows.push_back(row(6, app_, "Nested", "2026-01-04T00:00:00Z"));
    rows.back().depth = "2";
    rows.push_back(row(7, dir_.path() / "user/code/gone", "Gone", "2026-01-04T00:00:00Z"));
    // The table definition comes first, then one insert per row; run_sql returns error text only
    // on failure.
    std::string sql = test::kAgySummariesTable;
    for (const auto& r : rows) sql += r.insert();
    const auto error = test::run_sql(data_ / "conversation_summaries.db", sql);
    ASSERT_FALSE(error) << *error;

    // Five steps: the user's message, a planner step with two tool calls, a completed result, a
    // result with ERROR status, and a final planner message.
    test::write_agy_transcript(
        transcript(1),
        {agy_user(1, "Please fix the build"),
         agy_planner(2, "Looking at the failure.",
                     {agy_call("run_command", {{"CommandLine", "make test"}}),
                      agy_call("replace_file_content", {{"TargetFile", (app_ / "notes.txt").string()}})}),
         agy_result(3, "Created At: 2026-01-02T03:04:07Z\n1 test failed"), agy_result(4, "", "ERROR"),
         agy_planner(5, "Fixed it.")});
    test::write_agy_transcript(transcript(3), {agy_user(1, "Other things"), agy_planner(2, "Done.")});
    // Listing conversation 3 in the phone-chats file makes the daemon report it as started from
    // the phone.
    test::write_file(dir_.path() / "tovix/antigravity-phone-chats.json", R"({"ids":[")" + agy_id(3) + R"("]})");
  }

  fs::path transcript(int n) const { return test::agy_transcript(data_, agy_id(n)); }

  // The listed chats by id, each with the path of its project.
  std::map<std::string, std::pair<json, std::string>> listed() const {
    // Flattens list_projects into chat id → (chat, project path); missing fields become empty
    // strings.
    std::map<std::string, std::pair<json, std::string>> chats;
    const auto answer = call("list_projects", json{{"includeArchived", false}});
    for (const auto& project : answer.value("projects", json::array())) {
      for (const auto& chat : project.value("chats", json::array())) {
        chats[chat.value("id", "")] = {chat, project.value("path", "")};
      }
    }
    return chats;
  }
  // The antigravity entry of `tovix client hello`'s agents, or null.
  json hello_entry() const {
    // Asks `tovix client hello` and yields null if the answer isn't an object or has no
    // antigravity entry.
    const auto answer = test::client_call(dir_.path(), "hello", std::nullopt);
    if (!answer.is_object()) return nullptr;
    for (const auto& agent : answer.value("agents", json::array())) {
      if (agent.value("id", "") == "antigravity") return agent;
    }
    return nullptr;
  }

  fs::path other_ = dir_.path() / "user/code/other";
};

TEST_F(AntigravityChatsE2E, ProjectsMessagesPagesAndDiff) {
  auto chats = listed();
  std::vector<std::string> ids;
  for (const auto& [id, chat] : chats) ids.push_back(id);
  // std::map keeps ids sorted, so the expected list is in id order.
  EXPECT_EQ(ids, (std::vector<std::string>{agy_id(1), agy_id(2), agy_id(3)}))
      << "no steps, a child, a nested one and a missing folder are left out";
  const std::string app = fs::canonical(app_).string();
  EXPECT_EQ(chats[agy_id(1)].second, app);
  EXPECT_EQ(chats[agy_id(2)].second, app);
  EXPECT_EQ(chats[agy_id(3)].second, fs::canonical(other_).string());
  const json& first = chats[agy_id(1)].first;
  EXPECT_EQ(first["agent"], "antigravity");
  EXPECT_EQ(first["title"], "Fix the build");
  // The summary's modified time in milliseconds since the epoch, with its .250 fraction kept.
  EXPECT_EQ(first["lastActivityAt"], 1767323045250);
  EXPECT_EQ(first["source"], "terminal");
  EXPECT_EQ(first["state"], "idle");
  EXPECT_EQ(chats[agy_id(2)].first["title"], "Tidy the notes");
  EXPECT_EQ(chats[agy_id(3)].first["source"], "phone");

  auto messages = call("get_messages", json{{"chatId", agy_id(1)}});
  // The two results in steps 3 and 4 take the descriptions of the tool calls made in step 2, in
  // order. The first is completed, with its output minus the "Created At" line; the second failed
  // because of its ERROR status.
  EXPECT_EQ(test::message_ids(messages), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"})) << messages.dump();
  const auto& list = messages["messages"];
  EXPECT_EQ(list[0]["kind"], "user");
  EXPECT_EQ(list[0]["text"], "Please fix the build");
  EXPECT_EQ(list[2]["text"], "run_command: make test");
  EXPECT_EQ(list[2]["tool"]["status"], "completed");
  EXPECT_EQ(list[2]["tool"]["output"], "1 test failed");
  EXPECT_EQ(list[3]["tool"]["kind"], "edit");
  EXPECT_EQ(list[3]["tool"]["status"], "failed");
  EXPECT_EQ(list[4]["text"], "Fixed it.");

  // A phone that holds the whole chat: nothing new, then only what was appended.
  const json held{{"chatId", agy_id(1)}, {"after", "s5"}, {"pageTag", messages["pageTag"]}};
  auto same = call("get_messages", held);
  EXPECT_EQ(same["unchanged"], true) << same.dump();
  // Once step 6 is appended, the same request returns only s6, without a reset.
  test::write_agy_transcript(transcript(1), {agy_user(6, "And the docs?")}, /*append=*/true);
  auto after = call("get_messages", held);
  EXPECT_EQ(test::message_ids(after), std::vector<std::string>{"s6"}) << after.dump();
  EXPECT_EQ(after["reset"], false);
  // "before" pages backwards: the steps older than s3.
  auto older = call("get_messages", json{{"chatId", agy_id(1)}, {"before", "s3"}});
  EXPECT_EQ(test::message_ids(older), (std::vector<std::string>{"s1", "s2"})) << older.dump();

  auto diff = call("get_diff", json{{"chatId", agy_id(1)}});
  // The diff comes from the working tree of the repository changed in SetUp.
  EXPECT_NE(diff.dump().find("notes.txt"), std::string::npos) << diff.dump();
}

TEST_F(AntigravityChatsE2E, WatchedChatShowsItsHistoryThenAnAppendedStep) {
  // The watch runs for up to 60 s. It first sends a state event, then a reset with the whole
  // history (two steps for conversation 3), and after that one message per appended step.
  test::ClientStream watch(client({"watch_session", json{{"chatId", agy_id(3)}}.dump(), "--secs", "60"}));
  auto state = watch.next();
  ASSERT_TRUE(state) << watch.seen() << daemon_->out();
  ASSERT_EQ((*state)["type"], "state") << watch.seen();
  auto reset = watch.next();
  ASSERT_TRUE(reset) << watch.seen();
  ASSERT_EQ((*reset)["type"], "reset") << watch.seen();
  ASSERT_EQ((*reset)["messages"].size(), 2u) << reset->dump();

  test::write_agy_transcript(transcript(3), {agy_user(3, "One more thing")}, /*append=*/true);
  auto events = watch.until("message");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["message"]["text"], "One more thing") << watch.seen();
}

TEST_F(AntigravityChatsE2E, AConversationOpenInTheCliIsInUseUntilReleased) {
  // The project list is rebuilt from the agents' files at most every 2 s;
  // nothing announces a lock, so the list is asked again until it shows it.
  const auto chat_until = [&](const std::string& state, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    json chat;
    do {
      chat = listed()[agy_id(1)].first;
      if (chat.value("state", "") == state) break;
    } while (Clock::now() < deadline);
    return chat;
  };
  // A presence lock file named after conversation 1. LockHolder holds a record lock on it, and the
  // daemon reports the chat as in use while that lock is held.
  const fs::path lock = data_ / "presence" / (agy_id(1) + ".lock");
  fs::create_directories(lock.parent_path());
  test::write_file(lock, "");
  std::optional<test::LockHolder> holder;
  holder.emplace(lock, test::LockHolder::Kind::record);
  ASSERT_TRUE(holder->locked());
  auto held = chat_until("inUseOnMac", 20s);
  EXPECT_EQ(held["state"], "inUseOnMac") << held.dump();
  EXPECT_EQ(held["inUseOnMac"], true) << held.dump();
  // While the lock is held, the chat is read-only, marked "terminal".
  EXPECT_EQ(held["readOnly"], "terminal") << held.dump();

  // Dropping the holder releases the lock, and the chat returns to idle once the list is rebuilt.
  holder.reset();
  auto idle = chat_until("idle", 20s);
  EXPECT_EQ(idle["state"], "idle") << idle.dump();
  EXPECT_EQ(idle["inUseOnMac"], false) << idle.dump();
}

TEST_F(AntigravityChatsE2E, StatusEntryWithTheGeminiKeyFromTheLoginShell) {
  auto entry = hello_entry();
  ASSERT_TRUE(entry.is_object()) << "antigravity isn't listed";
  EXPECT_EQ(entry["installed"], true);

  // Antigravity is set up for the Gemini provider; no shell exports the key yet.
  test::write_file(data_ / "settings.json", R"({"modelProvider": "gemini"})");
  entry = hello_entry();
  EXPECT_EQ(entry["status"], "problem") << entry.dump();
  EXPECT_NE(entry["problem"].dump().find("GEMINI_API_KEY"), std::string::npos) << entry.dump();
  auto control = json::parse(test::read_file(dir_.path() / "tovix/control.json"));
  const auto port = control["port"].get<std::uint16_t>();
  const std::string auth = "Authorization: Bearer " + control["token"].get<std::string>();
  auto checks = json::parse(test::http(port, "GET", "/status", {auth}).body)["checks"];
  EXPECT_EQ(checks["antigravity"], "1.12.0");
  // The missing key appears as a problem on the agent's status entry, not as the agent-wide
  // problem field.
  EXPECT_EQ(checks["antigravityProblem"], nullptr) << "the key problem isn't a refusal";
  json status_entry;
  for (const auto& agent : checks["agents"]) {
    if (agent["id"] == "antigravity") status_entry = agent;
  }
  EXPECT_EQ(status_entry["problem"], "apiKeyMissing") << checks.dump();
  EXPECT_TRUE(status_entry["setupPage"].is_string()) << checks.dump();

  // The user exports the key in the shell's startup files and asks for a recheck.
  test::write_file(shell_.string() + ".key", "");
  // After the recheck, hello is asked again for up to 20 s until the entry turns ready.
  EXPECT_EQ(test::http(port, "POST", "/agents/recheck?user=1", {auth}).status, 200);
  const auto deadline = Clock::now() + 20s;
  do {
    entry = hello_entry();
    if (entry.value("status", "") == "ready") break;
  } while (Clock::now() < deadline);
  EXPECT_EQ(entry["status"], "ready") << "the key from the login shell wasn't picked up: " << entry.dump();
}

}  // namespace
