/*
 * Tests build_hub_snapshot against the HubIndexTest fixture, whose agent a is given chats through
 * set_chats and open states through set_open. The paths and chat_ids helpers flatten a snapshot to
 * project paths and chat ids so whole orders can be compared at once. The tests cover the two
 * 16-character tags, how chats are grouped and ordered into projects, which store time decides
 * whether a chat counts as running, and how the archived-projects file hides projects and is
 * rewritten. In the first test, each build that must see changed chats or open states is preceded
 * by request_rescan.
 */
#include "hub/snapshot.h"

#include "index_fixture.h"
#include "hub/archive.h"
#include "hub/live.h"
#include "support/fake_turn_driver.h"
#include "support/files.h"

namespace tovix::hub {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> paths(const HubSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& p : snapshot.projects) out.push_back(p.path);
  return out;
}

std::vector<std::string> chat_ids(const model::Project& project) {
  std::vector<std::string> out;
  for (const auto& c : project.chats) out.push_back(c.id);
  return out;
}

TEST_F(HubIndexTest, SnapshotTagsFollowContentAndActivity) {
  a->set_chats({chat("c1", *a, "/p", 1'000), chat("c2", *a, "/p", 2'000)});
  auto first = build_hub_snapshot(false);
  ASSERT_TRUE(first);
  // With nothing changed, a second build must compare equal to the first one.
  EXPECT_EQ(build_hub_snapshot(false), first) << "nothing changed: the cached snapshot";
  EXPECT_EQ(first->etag.size(), 16u);
  EXPECT_EQ(first->shape_tag.size(), 16u);

  // Only an activity time moves: the etag follows, the shape doesn't.
  a->set_chats({chat("c1", *a, "/p", 3'000), chat("c2", *a, "/p", 2'000)});
  request_rescan();
  auto moved = build_hub_snapshot(false);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->etag, first->etag);
  EXPECT_EQ(moved->shape_tag, first->shape_tag);
  // c1 moved from 1000 to 3000, which is now above c2's 2000, so c1 comes first. The etag changed
  // but the shape tag did not, so the order of chats alone does not feed the shape tag.
  EXPECT_EQ(chat_ids(moved->projects[0]), (std::vector<std::string>{"c1", "c2"}));

  // A chat's state changes (a terminal now holds it): both move.
  a->set_open(agents::OpenChats{{"c2", agents::holder::kTerminal}});
  request_rescan();
  auto held = build_hub_snapshot(false);
  ASSERT_TRUE(held);
  EXPECT_NE(held->etag, moved->etag);
  EXPECT_NE(held->shape_tag, moved->shape_tag);
  // chats[1] is c2, which stays older than c1. Being held by a terminal shows as state
  // "inUseOnMac".
  EXPECT_EQ(held->projects[0].chats[1].state, "inUseOnMac");
}

TEST_F(HubIndexTest, SnapshotGroupsChatsIntoProjectsNewestFirst) {
  auto worktree = chat("w1", *a, "/src/app-feature", 5'000);
  worktree.project_group = model::GroupNamed{"/src/app", "app"};
  auto folderless = chat("f1", *a, "/home/somewhere", 1'000);
  folderless.project_group = model::GroupChats{};
  a->set_chats({chat("m1", *a, "/src/app", 4'000), worktree, folderless, chat("quiet", *a, "/zz"),
                chat("old", *a, "/aa", 100)});
  auto snapshot = build_hub_snapshot(false);
  ASSERT_TRUE(snapshot);
  // Projects sort by their newest activity: /src/app takes 5000 from the worktree chat grouped
  // under it, the folderless group has 1000, /aa has 100, and /zz, whose only chat has no time,
  // sorts last.
  EXPECT_EQ(paths(*snapshot), (std::vector<std::string>{"/src/app", "chats", "/aa", "/zz"}));
  const auto& app = snapshot->projects[0];
  EXPECT_EQ(app.name.to_string(), "app");
  // The worktree chat w1 at 5000 sorts before m1 at 4000 within their shared group.
  EXPECT_EQ(chat_ids(app), (std::vector<std::string>{"w1", "m1"}));
  EXPECT_EQ(app.last_activity_at, 5'000);
  const auto& chats = snapshot->projects[1];
  EXPECT_EQ(chats.name.to_string(), "Chats");
  EXPECT_EQ(chats.kind, "chats");
  EXPECT_FALSE(chats.git_remote);
  EXPECT_EQ(snapshot->projects[3].name.to_string(), "zz");
  EXPECT_FALSE(snapshot->projects[3].last_activity_at);
}

// A chat's store time is the one its listing read; the store is read again
// where the listing read none and where an idle session here recorded a time,
// which is compared exactly.
TEST_F(HubIndexTest, SnapshotTakesTheListedStoreTimeUnlessASessionRecordedOne) {
  a->running = true;  // every last turn looks unfinished: a recent store means "running"
  const auto five_s_ago = std::chrono::system_clock::now() - 5s;
  const platform::FileTime recent{
      std::chrono::duration_cast<std::chrono::seconds>(five_s_ago.time_since_epoch()).count(), 0};
  auto listed = chat("listed", *a, "/p", 3'000);
  listed.store_path = store("listed", 40s);  // old on disk, recent when listed
  listed.store_time = recent;
  auto unlisted = chat("unlisted", *a, "/p", 2'000);
  unlisted.store_path = store("unlisted", 20s);
  auto recorded = chat("recorded", *a, "/p", 1'000);
  recorded.store_path = store("recorded", 20s);
  recorded.store_time = recent;
  // The time read from disk is the exact time handed to the live session below, so for recorded
  // the store counts as unchanged.
  const auto time = platform::mtime_with_wal(recorded.store_path);
  ASSERT_TRUE(time);
  auto live = LiveChat::create(a, std::make_shared<test::FakeTurnDriver>("recorded"));
  live->set_store_time(StoreTime{time->seconds, static_cast<std::uint32_t>(time->nanoseconds)});
  ASSERT_EQ(register_live_chat(live), nullptr);
  a->set_chats({listed, unlisted, recorded});

  auto snapshot = build_hub_snapshot(false);
  // The live chat is taken out of the registry before any assertion can end the test early.
  take_all_live_chats();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->projects.size(), 1u);
  std::map<std::string, std::string> states;
  for (const auto& c : snapshot->projects[0].chats) states[c.id] = c.state;
  // listed keeps its recent listed time and runs. unlisted had no listed time, so its store on
  // disk is read and it is also expected to run. recorded matches its session's recorded time
  // exactly and is idle, despite its recent listed time.
  EXPECT_EQ(states, (std::map<std::string, std::string>{
                        {"listed", "running"}, {"unlisted", "running"}, {"recorded", "idle"}}));
}

// Both projects were archived at t, a minute ago. /busy's chat at t+6000 brings it back and
// removes it from the file, while /quiet's chat at t+4000 does not.
TEST_F(HubIndexTest, AnArchivedProjectStaysArchivedUntilWorkedOnAgain) {
  const std::int64_t t = core::now_ms() - 60'000;
  test::write_file(home.path() / "state" / "archived-projects.json",
                   "{\"/quiet\":" + std::to_string(t) + ",\"/busy\":" + std::to_string(t) + "}");
  a->set_chats({chat("q", *a, "/quiet", t + 4'000), chat("b", *a, "/busy", t + 6'000), chat("o", *a, "/other", t)});

  auto listed = build_hub_snapshot(false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(paths(*listed), (std::vector<std::string>{"/busy", "/other"}));
  EXPECT_FALSE(listed->projects[0].is_archived);
  // The project that came back left the file; the quiet one stays.
  EXPECT_EQ(model::load_id_set(model::kArchivedProjectsFile), (model::ArchiveMap{{"/quiet", t}}));

  // With true, archived projects are included and flagged, in activity order: /busy at t+6000,
  // /quiet at t+4000, /other at t.
  auto all = build_hub_snapshot(true);
  ASSERT_TRUE(all);
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"/busy", "/quiet", "/other"}));
  EXPECT_TRUE(all->projects[1].is_archived);
  // An archived path still counts as known, while the "chats" group and a path with no chats do
  // not.
  EXPECT_TRUE(is_known_project_path("/quiet"));
  EXPECT_FALSE(is_known_project_path("chats"));
  EXPECT_FALSE(is_known_project_path("/nowhere"));
}

}  // namespace
}  // namespace tovix::hub
