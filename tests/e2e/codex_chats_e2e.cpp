// Codex chats on the phone through `tovix run`, a local relay and `tovix
// client`: the project list from Codex's state database, messages from
// rollouts (a fork's base, a compressed one, an old one of raw records),
// pages, the working-tree diff, a watched chat, and a chat whose lock another
// process holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/chats_e2e.h"
#include "support/client_stream.h"
#include "support/codex_files.h"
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

// Fixture folder holding a base rollout and a rollout forked from it; make_codex_home copies both
// into sessions_ and registers them as threads.
const fs::path kFixtures = fs::path(TOVIX_FIXTURES) / "codex";
// Thread ids of the fixture base and its fork; the fork's first messages come back with ids
// prefixed "b1.", taken from the base rollout.
constexpr const char* kBaseId = "01a27803-3356-7482-80cd-89acb33708d5";
constexpr const char* kForkId = "01a27803-34a6-7582-9f0c-ea509dec23b6";
// File names of the two fixtures, each ending in its thread id; they must match the files under
// kFixtures or copy_file throws.
constexpr const char* kBaseFile = "rollout-2026-12-15T04-43-25-01a27803-3356-7482-80cd-89acb33708d5.jsonl";
constexpr const char* kForkFile = "rollout-2026-12-15T04-43-25-01a27803-34a6-7582-9f0c-ea509dec23b6.jsonl";

// Every rollout line built here shares one fixed timestamp, so only the payloads differ between
// records.
json record(const std::string& type, json payload) {
  return {{"timestamp", "2026-01-02T03:04:05.000Z"}, {"type", type}, {"payload", std::move(payload)}};
}
// A completed-item event: a userMessage keeps its text in a content array of text parts, any other
// type in a flat "text" field, e.g. item("agentMessage", "a1", "hi") gives
// {"type":"agentMessage","id":"a1","text":"hi"} under an item_completed payload.
json item(const std::string& type, const std::string& id, const std::string& text) {
  json body{{"type", type}, {"id", id}};
  if (type == "userMessage") {
    body["content"] = json::array({{{"type", "text"}, {"text", text}}});
  } else {
    body["text"] = text;
  }
  return record("event_msg", {{"type", "item_completed"}, {"item", body}});
}
// An older record with no item id; the part type is input_text only for role "user" and
// output_text for every other role.
json raw(const std::string& role, const std::string& text) {
  return record("response_item", {{"type", "message"}, {"role", role},
                                  {"content", json::array({{{"type", role == "user" ? "input_text" : "output_text"},
                                                            {"text", text}}})}});
}
// One compact dump per record, each ending in a newline, so a result can be appended to an
// existing rollout and still leave one record per line; an empty vector gives "".
std::string lines(const std::vector<json>& records) {
  std::string text;
  for (const auto& r : records) text += r.dump() + "\n";
  return text;
}

// Forwards to test::sql_text; row() passes every value it places in an INSERT through here.
std::string q(const std::string& text) { return test::sql_text(text); }

// Each test gets its own temporary user folder with a Codex home, a changed git repository, a
// relay and `tovix run`, and checks the daemon only through `tovix client`.
class CodexChatsE2E : public ::testing::Test {
 protected:
  // The Codex home and repository are made before the daemon starts so its first look already
  // finds them; the relay must be up before its URL goes into the daemon's environment.
  void SetUp() override {
    fs::create_directories(dir_.path() / "tovix");
    fs::create_directories(sessions_);
    fs::create_directories(app_);
    fs::create_directories(other_);
    // get_diff on term-1, whose cwd is app_, expects notes.txt to show up in the changes made
    // here.
    test::make_changed_repository(app_, dir_.path() / "user");
    make_codex_home();
    ASSERT_TRUE(relay_.ok());
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{{"TOVIX_RELAYS", relay_.url()}});
    // Requests are sent only after the daemon prints its ready line; the hello then proves the
    // client reaches it through the relay.
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    auto hello = test::run_to_end(client({"hello"}));
    ASSERT_EQ(hello.status, 0) << hello.out << hello.err;
  }
  // A test that fails between hold_lock and release_lock still ends the lock holder here, so it
  // doesn't outlive the test.
  void TearDown() override {
    if (lock_holder_) release_lock();
  }


  // Named in the rollout pattern with the thread id last; the returned path is what row() stores
  // as rollout_path.
  fs::path rollout(const std::string& id, const std::string& text) {
    const fs::path path = sessions_ / ("rollout-2026-01-02T03-04-05-" + id + ".jsonl");
    test::write_file(path, text);
    return path;
  }
  // extra_columns and extra_values are appended as written, each starting with a comma, and must
  // list the same number of items, e.g. row("arch-1", p, other_, ", archived", ", 1") also sets
  // archived to 1.
  std::string row(const std::string& id, const fs::path& rollout_path, const fs::path& cwd,
                  const std::string& extra_columns = "", const std::string& extra_values = "") {
    return "INSERT INTO threads (id, rollout_path, cwd, title, updated_at_ms" + extra_columns + ") VALUES (" + q(id) +
           "," + q(rollout_path.string()) + "," + q(cwd.string()) + "," + q("Chat " + id) + ",1767322800000" +
           extra_values + ");";
  }

  void make_codex_home() {
    std::string rows;
    // A cli thread in the app root: listed under App with source "terminal".
    rows += row("term-1", rollout("term-1", lines({item("userMessage", "u1", "hello terminal"),
                                                   item("agentMessage", "a1", "hi from codex")})),
                app_, ", source", ", 'cli'");
    // vscode with this originator is listed as "desktop"; phone-1's vscode with originator 'tovix'
    // as "phone".
    rows += row("desk-1", rollout("desk-1", lines({item("userMessage", "u1", "from the app")})), app_,
                ", source, originator", ", 'vscode', 'Codex Desktop'");
    rows += row("phone-1", rollout("phone-1", lines({item("userMessage", "u1", "from the phone")})), other_,
                ", source, originator", ", 'vscode', 'tovix'");
    // Archived: listed only when includeArchived is true; sub-1 (subagent) and exec-1 (exec) below
    // are never listed.
    rows += row("arch-1", rollout("arch-1", lines({item("userMessage", "u1", "old")})), other_, ", archived", ", 1");
    rows += row("sub-1", rollout("sub-1", lines({item("userMessage", "u1", "sub")})), app_, ", thread_source",
                ", 'subagent'");
    rows += row("exec-1", rollout("exec-1", lines({item("userMessage", "u1", "exec")})), app_, ", source", ", 'exec'");
    // Byte length of the first raw line including its newline; the second raw message's id is "r"
    // plus this number, the first is "r0".
    raw_offset_ = lines({raw("user", "an old prompt")}).size();
    rows += row("raw-1", rollout("raw-1", lines({raw("user", "an old prompt"), raw("assistant", "an old answer")})),
                other_, ", source", ", 'cli'");
    {
      // rollout() is called only to get the path, and the plain file is removed so only the .zst
      // sibling exists; the row still names the plain path.
      const fs::path plain = rollout("zst-1", "");
      fs::remove(plain);
      const std::string text = lines({item("userMessage", "u1", "compressed question"),
                                      item("agentMessage", "a1", "compressed answer")});
      test::write_file(plain.string() + ".zst", test::zstd_compress(text));
      rows += row("zst-1", plain, other_, ", source", ", 'cli'");
    }
    // copy_file throws if the target exists, which a fresh temporary folder rules out.
    for (const char* name : {kBaseFile, kForkFile}) fs::copy_file(kFixtures / name, sessions_ / name);
    rows += row(kBaseId, sessions_ / kBaseFile, app_, ", source, originator", ", 'vscode', 'tovix'");
    rows += row(kForkId, sessions_ / kForkFile, app_, ", source, originator", ", 'vscode', 'tovix'");
    // The chat hold_lock("lock-1") locks in the in-use test; it sits in the app root like term-1.
    rows += row("lock-1", rollout("lock-1", lines({item("userMessage", "u1", "held")})), app_, ", source", ", 'cli'");

    // Creates the threads and project tables and one project "App" whose root is app_; chats with
    // that cwd are listed under it and the rest under the path "chats".
    const auto error = test::run_sql(codex_ / "state_5.sqlite",
                                     std::string(test::kCodexThreadsTable) + test::kCodexProjectTables +
                                         "INSERT INTO projects VALUES ('p1', 'App', 0);"
                                         "INSERT INTO project_roots VALUES ('p1', 0, " + q(app_.string()) + ");" + rows);
    // run_sql gives an error message only on failure, so the fixture stops before the daemon
    // starts on a broken database.
    ASSERT_FALSE(error) << *error;
  }

  platform::Command client(const std::vector<std::string>& args) const {
    return test::client_command(dir_.path(), args);
  }
  // One request, answered through the relay, as returned by test::client_call.
  json call(const std::string& method, const json& args) const { return test::client_call(dir_.path(), method, args); }
  // The listed chats by id, each with the path and name of its project.
  struct Listed {
    json chat;
    std::string project_path;
    // The project's name as dumped JSON, so a string keeps its quotes, e.g. "\"App\"".
    std::string project_name;
  };
  // Flattens every project's chats into one map keyed by chat id; a missing "projects" or "chats"
  // array gives no entries, and an id seen twice keeps the later project.
  std::map<std::string, Listed> listed(bool archived = false) const {
    std::map<std::string, Listed> chats;
    const auto answer = call("list_projects", json{{"includeArchived", archived}});
    for (const auto& project : answer.value("projects", json::array())) {
      for (const auto& chat : project.value("chats", json::array())) {
        chats[chat.value("id", "")] = Listed{chat, project.value("path", ""), project["name"].dump()};
      }
    }
    return chats;
  }

  // Another process takes a POSIX record lock on the chat's thread-writer lock file.
  void hold_lock(const std::string& id) {
    // The file is created empty first because the holder opens it with 'r+', which fails on a
    // missing file.
    const fs::path locks = codex_ / "thread-writer-locks";
    fs::create_directories(locks);
    const fs::path file = locks / (id + ".lock");
    test::write_file(file, "");
    platform::Command cmd(test::kPython3);
    // The holder takes an exclusive lockf lock, prints "locked" and then blocks reading stdin, so
    // the lock lasts exactly as long as lock_input_ stays open.
    cmd.args({"-c",
              "import fcntl, sys\n"
              "f = open(sys.argv[1], 'r+')\n"
              "fcntl.lockf(f, fcntl.LOCK_EX)\n"
              "print('locked', flush=True)\n"
              "sys.stdin.read()\n",
              file.string()});
    // stdin is a pipe so closing it ends the holder; stdout is a pipe so the test can wait for
    // "locked".
    cmd.stdin_mode(platform::Stdio::pipe).stdout_mode(platform::Stdio::pipe).stderr_mode(platform::Stdio::inherit);
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message;
    lock_holder_.emplace(std::move(*child));
    lock_input_ = lock_holder_->take_stdin();
    // Kept open while the holder lives: it may write the rest of its line later.
    lock_output_ = lock_holder_->take_stdout();
    std::string seen;
    // Waits up to 10 s for the lock before the test starts reading the list, otherwise the list
    // could be read before the lock exists.
    ASSERT_TRUE(test::read_until(lock_output_.get(), seen,
                                 [](const std::string& s) { return s.find("locked\n") != std::string::npos; },
                                 Clock::now() + 10s))
        << "the lock holder didn't take the lock";
  }
  // Closing stdin first lets the holder exit; the wait's result is ignored, and the child and its
  // output are dropped only afterwards.
  void release_lock() {
    lock_input_.reset();  // end of input: the holder exits and its lock goes
    (void)lock_holder_->wait_for(10s);
    lock_holder_.reset();
    lock_output_.reset();
  }

  // Fields are set up in declaration order, and the paths below are built from dir_, so dir_ has
  // to stay first.
  test::TempDir dir_{"tovix-e2e-codex", "/var/tmp"};
  fs::path codex_ = dir_.path() / "user/.codex";
  fs::path sessions_ = codex_ / "sessions/2026/01/02";
  fs::path app_ = dir_.path() / "user/code/app";
  fs::path other_ = dir_.path() / "user/code/other";
  std::size_t raw_offset_ = 0;
  // Destroyed in reverse order: the lock holder and daemon_ go before relay_, and everything goes
  // before dir_ removes the folder.
  test::RelayProcess relay_;
  // Empty until SetUp has built the Codex home, so the daemon never starts without it.
  std::optional<test::DaemonProcess> daemon_;
  // Holds a value only between hold_lock and release_lock.
  std::optional<platform::Child> lock_holder_;
  platform::UniqueFd lock_input_;
  platform::UniqueFd lock_output_;
};

TEST_F(CodexChatsE2E, ProjectsMessagesPagesAndDiff) {
  auto chats = listed();
  std::vector<std::string> ids;
  // std::map iterates in key order, so ids come sorted, the two hex ids first.
  for (const auto& [id, listed_chat] : chats) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{kBaseId, kForkId, "desk-1", "lock-1", "phone-1", "raw-1", "term-1", "zst-1"}))
      << "archived, subagent and exec threads are not listed";
  // The daemon reports the project's resolved path, so app_ is compared after canonicalizing it.
  const std::string app = fs::canonical(app_).string();
  for (const char* id : {"term-1", "desk-1", "lock-1", kBaseId, kForkId}) {
    EXPECT_EQ(chats[id].project_path, app) << id;
    EXPECT_EQ(chats[id].project_name, "\"App\"") << id;
  }
  // Chats whose cwd is outside every project root are grouped under the path "chats".
  for (const char* id : {"phone-1", "raw-1", "zst-1"}) EXPECT_EQ(chats[id].project_path, "chats") << id;
  EXPECT_EQ(chats["term-1"].chat["source"], "terminal");
  EXPECT_EQ(chats["desk-1"].chat["source"], "desktop");
  EXPECT_EQ(chats["phone-1"].chat["source"], "phone");
  EXPECT_EQ(chats["term-1"].chat["agent"], "codex");
  EXPECT_EQ(listed(/*archived=*/true).count("arch-1"), 1u);

  // A fork shows its base's messages first, with the base's level in their ids.
  auto fork = call("get_messages", json{{"chatId", kForkId}});
  // Seven ids in all: the first ones carry the base's "b1." prefix, and index 6 is the fork's own
  // msg_8.
  const auto fork_ids = test::message_ids(fork);
  ASSERT_EQ(fork_ids.size(), 7u) << fork.dump();
  EXPECT_EQ(fork_ids[0], "b1.01a27803-339d-76d1-9371-93a5230af81b");
  EXPECT_EQ(fork_ids[3], "b1.call_4");
  EXPECT_EQ(fork["messages"][3]["tool"]["output"], "tovix-real\n");
  EXPECT_EQ(fork_ids[6], "msg_8");
  // A phone that holds the whole chat: nothing new, then only what was appended.
  const json held{{"chatId", kForkId}, {"after", fork_ids[6]}, {"pageTag", fork["pageTag"]}};
  auto same = call("get_messages", held);
  EXPECT_EQ(same["unchanged"], true) << same.dump();
  EXPECT_TRUE(test::message_ids(same).empty());
  // The temporary stream is flushed and closed at the end of this statement, so the next call sees
  // the whole appended line.
  std::ofstream(sessions_ / kForkFile, std::ios::app) << lines({item("agentMessage", "msg_9", "appended")});
  auto after = call("get_messages", held);
  EXPECT_EQ(test::message_ids(after), std::vector<std::string>{"msg_9"}) << after.dump();
  // reset false: the phone keeps what it holds and adds msg_9.
  EXPECT_EQ(after["reset"], false);
  // The page before the fork's first own message: the base's.
  auto older = call("get_messages", json{{"chatId", kForkId}, {"before", fork_ids[5]}});
  EXPECT_EQ(test::message_ids(older), std::vector<std::string>(fork_ids.begin(), fork_ids.begin() + 5)) << older.dump();

  auto old_format = call("get_messages", json{{"chatId", "raw-1"}});
  // Raw records get ids from their line's byte offset: "r0" for the first line, "r" + raw_offset_
  // for the second.
  EXPECT_EQ(test::message_ids(old_format), (std::vector<std::string>{"r0", "r" + std::to_string(raw_offset_)}));
  EXPECT_EQ(old_format["messages"][1]["text"], "an old answer");
  // Read from rollout_path plus ".zst", as only that file exists.
  auto compressed = call("get_messages", json{{"chatId", "zst-1"}});
  ASSERT_EQ(test::message_ids(compressed).size(), 2u) << compressed.dump();
  EXPECT_EQ(compressed["messages"][1]["text"], "compressed answer");

  // term-1's cwd is app_, the repository changed in SetUp.
  auto diff = call("get_diff", json{{"chatId", "term-1"}});
  EXPECT_NE(diff.dump().find("notes.txt"), std::string::npos) << diff.dump();
}

TEST_F(CodexChatsE2E, AChatHeldByAnotherProcessIsInUseUntilReleased) {
  // The project list is rebuilt from the agents' files at most every 2 s;
  // nothing announces a lock, so the list is asked again until it shows it.
  const auto lock_chat_until = [&](const std::string& state, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    json chat;
    do {
      chat = listed()["lock-1"].chat;
      if (chat.value("state", "") == state) break;
    } while (Clock::now() < deadline);
    return chat;
  };
  // hold_lock's ASSERTs only leave the helper, so this stops the test when the lock wasn't taken.
  ASSERT_NO_FATAL_FAILURE(hold_lock("lock-1"));
  auto held = lock_chat_until("inUseOnMac", 20s);
  EXPECT_EQ(held["state"], "inUseOnMac") << held.dump();
  EXPECT_EQ(held["inUseOnMac"], true) << held.dump();
  // While the lock is held, the chat reports readOnly "terminal".
  EXPECT_EQ(held["readOnly"], "terminal") << held.dump();

  // Timed from just before the release, so the delay includes the holder's exit.
  const auto released_at = Clock::now();
  release_lock();
  auto idle = lock_chat_until("idle", 20s);
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released_at);
  EXPECT_EQ(idle["state"], "idle") << idle.dump();
  EXPECT_EQ(idle["inUseOnMac"], false) << idle.dump();
  EXPECT_TRUE(idle["readOnly"].is_null()) << idle.dump();
  // About 2 s (the list's age limit) plus a client run; recorded, not asserted.
  RecordProperty("release_to_idle_ms", static_cast<int>(delay.count()));
}

TEST_F(CodexChatsE2E, WatchedChatShowsItsHistoryThenAnAppendedItem) {
  // The stream stays open up to 60 s; its first event is the state, then a reset carrying the full
  // history.
  test::ClientStream watch(client({"watch_session", json{{"chatId", "term-1"}}.dump(), "--secs", "60"}));
  auto state = watch.next();
  ASSERT_TRUE(state) << watch.seen() << daemon_->out();
  ASSERT_EQ((*state)["type"], "state") << watch.seen();
  auto reset = watch.next();
  ASSERT_TRUE(reset) << watch.seen();
  ASSERT_EQ((*reset)["type"], "reset") << watch.seen();
  // term-1's rollout holds two items, the agent's reply second.
  ASSERT_EQ((*reset)["messages"].size(), 2u) << reset->dump();
  EXPECT_EQ((*reset)["messages"][1]["text"], "hi from codex");

  // Appending to the watched rollout must reach the open stream as a "message" event without a new
  // request.
  std::ofstream(sessions_ / "rollout-2026-01-02T03-04-05-term-1.jsonl", std::ios::app)
      << lines({item("userMessage", "u2", "and one more")});
  // until returns the events up to the first "message", so the last one is the appended item.
  auto events = watch.until("message");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["message"]["text"], "and one more") << watch.seen();
}

}  // namespace
