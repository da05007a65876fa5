/*
 * Covers archiving chats and projects. The archive files are id-to-time maps, read leniently.
 * is_archived decides whether later activity ends an archive, with a 5,000 ms grace. Pruning
 * removes only entries that weren't archived again after the scan. Through the hub calls,
 * archiving hides a chat from list_projects, and a newer message brings it back after a rescan.
 * Archiving a chat with an idle live session closes that session. The archive then settles: while
 * it does, activity can't undo it, and afterwards it is stamped again. A close that never finishes
 * stops settling after close_wait.
 */
#include "hub/archive.h"

#include <thread>

#include "index_fixture.h"
#include "hub/live.h"
#include "hub/turn_limits.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/fake_turn_driver.h"

namespace tovix::hub {
namespace {

using namespace std::chrono_literals;

// Flattens the chat ids across projects, in listing order.
std::vector<std::string> listed_ids(const json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& project : answer["projects"]) {
    for (const auto& chat : project["chats"]) out.push_back(chat["id"]);
  }
  return out;
}

// A duplicate key keeps its last value, and trailing whitespace is allowed. A non-object, a
// non-integer value, an integer that is too big, trailing text or an empty file each give an empty
// map; the valid entries are not kept.
TEST(ArchiveFiles, ReadLeniently) {
  test::TempDir home("tovix-archive");
  test::EnvGuard tovix_home("TOVIX_HOME", home.path().string());
  struct Case {
    const char* text;
    model::ArchiveMap map;
  } cases[] = {
      {R"({"a":1,"b":2})", {{"a", 1}, {"b", 2}}},
      {"{\"a\":1,\"a\":3}\r\n\t ", {{"a", 3}}},
      {R"(["a"])", {}},
      {R"({"a":1.5})", {}},
      {R"({"a":"1"})", {}},
      {R"({"a":18446744073709551615})", {}},
      {R"({"a":1} x)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    test::write_file(home.path() / "archived.json", c.text);
    EXPECT_EQ(model::load_id_set(model::kArchivedChatsFile), c.map) << c.text;
  }
}

TEST(ArchiveFiles, ActivityEndsAnArchiveUnlessItSettles) {
  // With the flag false, activity never ends the archive. With it true, activity up to 5,000 ms
  // after the archive time keeps the archive: 14,000 and 15,000 do, 15,001 doesn't. The last line
  // checks that adding that grace to the largest time doesn't overflow.
  EXPECT_TRUE(model::is_archived("k", 10'000, false, 0));
  EXPECT_TRUE(model::is_archived("k", 10'000, true, 14'000));
  EXPECT_TRUE(model::is_archived("k", 10'000, true, 15'000));
  EXPECT_FALSE(model::is_archived("k", 10'000, true, 15'001));
  EXPECT_TRUE(model::is_archived("k", std::numeric_limits<std::int64_t>::max(), true, 1)) << "no overflow";
}

TEST(ArchiveFiles, DroppingStaleEntriesKeepsThoseArchivedAgain) {
  test::TempDir home("tovix-archive");
  test::EnvGuard tovix_home("TOVIX_HOME", home.path().string());
  test::write_file(home.path() / "archived.json", R"({"old":1,"again":5,"kept":3})");
  test::write_file(home.path() / "archived-projects.json", R"({"/p":1,"/q":9})");
  // "again" was archived anew (time 5) after the scan saw time 2.
  unarchive_chats({{"old", 1}, {"again", 2}});
  prune_archived_projects({{"/p", 1}, {"/q", 8}});
  EXPECT_EQ(model::load_id_set(model::kArchivedChatsFile), (model::ArchiveMap{{"again", 5}, {"kept", 3}}));
  EXPECT_EQ(model::load_id_set(model::kArchivedProjectsFile), (model::ArchiveMap{{"/q", 9}}));
}

TEST_F(HubIndexTest, ArchiveThenANewMessageUnarchives) {
  const std::int64_t before = core::now_ms() - 60'000;
  a->set_chats({chat("kept", *a, "/p", before), chat("put-away", *a, "/p", before)});
  auto archived = call("archive", chat_args("put-away"));
  ASSERT_TRUE(archived) << archived.error().english();
  EXPECT_TRUE(model::load_id_set(model::kArchivedChatsFile).contains("put-away"));

  auto listed = call("list_projects");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed_ids(*listed), std::vector<std::string>{"kept"});
  core::Args all;
  all.include_archived = true;
  // include_archived lists the archived chat as well.
  listed = call("list_projects", all);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed_ids(*listed), (std::vector<std::string>{"kept", "put-away"}));

  // A message arrives in the archived chat well after its archive time.
  a->set_chats({chat("kept", *a, "/p", before), chat("put-away", *a, "/p", core::now_ms() + 10'000)});
  request_rescan();
  listed = call("list_projects");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed_ids(*listed), (std::vector<std::string>{"put-away", "kept"}));
  EXPECT_FALSE(model::load_id_set(model::kArchivedChatsFile).contains("put-away"));
}

TEST_F(HubIndexTest, ArchivingASessionBeingClosedSettlesFirst) {
  // The settle poll is shortened for speed and set back to 300 ms at the end.
  set_settle_poll_interval(20ms);
  auto entry = chat("settling", *a, "/p", core::now_ms());
  entry.store_path = store("settling", 0s);
  a->set_chats({entry});
  auto session = std::make_shared<test::FakeTurnDriver>("settling");
  ASSERT_EQ(register_live_chat(LiveChat::create(a, session)), nullptr);

  auto archived = call("archive", chat_args("settling"));
  ASSERT_TRUE(archived) << archived.error().english();
  EXPECT_EQ(live_chat("settling"), nullptr) << "the idle session was taken out and closed";
  const auto first = model::load_id_set(model::kArchivedChatsFile).at("settling");
  // While it settles, later writes of the chat don't undo the archive.
  EXPECT_TRUE(model::is_archived("settling", first, true, first + 60'000));
  // The loop polls for at most 500 × 10 ms = 5 s for the settle to finish.
  for (int i = 0; i < 500 && model::settling_count("settling") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(model::settling_count("settling"), 0);
  EXPECT_GE(model::load_id_set(model::kArchivedChatsFile).at("settling"), first) << "restamped at the settle";
  // Once settled, the archive is restamped. Activity 60 s after the first stamp now ends it, which
  // it didn't while settling.
  EXPECT_FALSE(model::is_archived("settling", first, true, first + 60'000));
  set_settle_poll_interval(300ms);
}

// The task sleeps for an hour, standing in for a close that never completes within the test.
runtime::Task<void> never_ends() { co_await runtime::sleep_for(std::chrono::hours(1)); }

TEST_F(HubIndexTest, AStuckCloseDoesNotKeepAnArchiveSettling) {
  set_settle_poll_interval(20ms);
  TurnLimits limits;
  limits.close_wait = 50ms;
  // With close_wait at 50 ms, the settle gives up on the stuck close instead of waiting for it.
  set_turn_limits(limits);
  std::vector<ArchiveSettle> settles;
  settles.push_back(ArchiveSettle{"stuck", runtime::spawn(rt.executor(), never_ends()), ""});
  // archive_id returns at once while the settle is still running in the background.
  auto archived = rt.block_on(archive_id(std::string(model::kArchivedChatsFile), "stuck", std::move(settles)));
  ASSERT_TRUE(archived);
  EXPECT_EQ(model::settling_count("stuck"), 1);
  // The loop polls for at most 1,000 × 10 ms = 10 s.
  for (int i = 0; i < 1'000 && model::settling_count("stuck") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(model::settling_count("stuck"), 0) << "still settling after 10 s, waiting for a close that never ends";
  // The limits and the poll interval are restored for the tests that follow.
  set_turn_limits(TurnLimits{});
  set_settle_poll_interval(300ms);
}

TEST_F(HubIndexTest, ArchiveAndProjectRefusals) {
  auto desktop = chat("desk", *a, "/p");
  desktop.source = "desktop";
  a->set_chats({desktop, chat("busy", *a, "/q"), chat("quiet", *a, "/r")});
  a->set_open(agents::OpenChats{});

  // A chat whose source is "desktop" is refused as read-only, and the message names the agent.
  auto refused = call("archive", chat_args("desk"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "read_only");
  EXPECT_EQ(refused.error().english(), "Archive this chat in Fake.");

  // A chat a turn runs in stays listed.
  auto live = LiveChat::create(a, std::make_shared<test::FakeTurnDriver>("busy"));
  ASSERT_EQ(register_live_chat(live), nullptr);
  ASSERT_EQ(claim_turn(*live), TurnClaim::claimed);
  refused = call("archive", chat_args("busy"));
  // The turn is released and the live chat removed before the assertions. A failed ASSERT returns
  // early, and this order keeps it from leaving the chat running for later tests.
  live->turn_running = false;
  chat_state(*live);
  take_live_chat("busy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "busy");
  EXPECT_EQ(refused.error().english(), "Fake A is working in this chat. Archive it when it's done.");
  EXPECT_FALSE(model::load_id_set(model::kArchivedChatsFile).contains("busy"));

  refused = call("archive", chat_args("missing"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unknown_chat");

  core::Args path;
  path.path = "/nowhere";
  // An unknown path that was never archived is refused.
  refused = call("unarchive_project", path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().english(), "This project isn't on the Mac's list anymore.");

  // An archived path that is no longer listed still leaves the file.
  test::write_file(home.path() / "state" / "archived-projects.json", R"({"/gone":1})");
  path.path = "/gone";
  EXPECT_TRUE(call("unarchive_project", path));
  EXPECT_TRUE(model::load_id_set(model::kArchivedProjectsFile).empty());

  path.path = "/r";
  EXPECT_TRUE(call("archive_project", path));
  EXPECT_TRUE(model::load_id_set(model::kArchivedProjectsFile).contains("/r"));
}

}  // namespace
}  // namespace tovix::hub
