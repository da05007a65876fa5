// watch_list: when a change of the list's tags is reported, the agent list's
// channel and its refresh, and the stream's lines.
#include <gtest/gtest.h>

#include "daemon/hub/watch_fixture.h"
#include "hub/events.h"

namespace tovix::hub {
namespace {

using Clock = std::chrono::steady_clock;

// ListTags' first value is reported on a change. A change of the second value (here a new chat) is
// reported at once, while a change of the first alone is held back until damping has passed since
// the last reported change. Traced: e2 at 6 s and e3 at 29 s are held, e3 goes out at 30 s, e4 at
// 31 s, and e5 at 33 s is held again since changed_at is now 31 s.
TEST(NoteListTags, ReportsChangesAndDampsActivityTimes) {
  const auto t0 = Clock::now();
  const auto damping = std::chrono::seconds(30);
  const ListTags a{"e1", "c1"}, activity{"e2", "c1"}, activity2{"e3", "c1"}, new_chat{"e4", "c2"}, activity3{"e5", "c2"};
  NotedList noted;

  struct Step {
    const char* name;
    ListTags tags;
    std::chrono::seconds at;
    std::optional<std::string> reported;
  };
  const std::vector<Step> steps = {
      {"first tags seen", a, 0s, "e1"},
      {"unchanged", a, 3s, std::nullopt},
      {"only activity moved, soon after", activity, 6s, std::nullopt},
      {"still damped", activity2, 29s, std::nullopt},
      {"damping over", activity2, 30s, "e3"},
      {"a new chat right after", new_chat, 31s, "e4"},
      {"activity right after that", activity3, 33s, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Copied before the call, to show that a step that reports nothing leaves both the tags and
    // changed_at as they were.
    const auto before = noted;
    EXPECT_EQ(note_list_tags(noted, step.tags, t0 + step.at, damping), step.reported);
    if (step.reported) {
      EXPECT_EQ(noted.tags, step.tags);
      EXPECT_EQ(noted.changed_at, t0 + step.at);
    } else {
      EXPECT_EQ(noted.tags, before.tags);
      EXPECT_EQ(noted.changed_at, before.changed_at);
    }
  }
}

using WatchList = WatchTest;

// Agent list entries carrying only an id, enough for comparing published lists.
json::Value entries(std::initializer_list<const char*> ids) {
  json::Value list = json::Value::array();
  for (const char* id : ids) list.push_back(json::Value{{"id", id}});
  return list;
}

// Pings every 60 s keep them out of the counts of written lines.
TEST_F(WatchList, AgentsGoOutWhenTheyChangeAndOnlyThen) {
  publish_agents(json::Value::array());
  change_limits([](TurnLimits& l) { l.ping_every = 60s; });
  auto s = watch_list();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.in.size(), 0u) << "an empty list writes nothing";

  publish_agents(entries({"claude"}));
  EXPECT_EQ(next(s), events::agents(entries({"claude"})));
  auto receiver = agents_receiver();
  publish_agents(entries({"claude"}));
  // A receiver taken from agents_receiver isn't woken by a publish equal to the current list, only
  // by one that differs.
  EXPECT_FALSE(receiver.has_changed()) << "an equal list wakes nobody";
  publish_agents(entries({"claude", "codex"}));
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(next(s), events::agents(entries({"claude", "codex"})));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.in.size(), 0u);
}

// With a source set, an open stream gets the built list first and then pings every 200 ms.
TEST_F(WatchList, OpenStreamsGetTheRefreshedListThenPings) {
  publish_agents(json::Value::array());
  auto builds = std::make_shared<std::atomic<int>>(0);
  set_agent_entries_source([builds] {
    ++*builds;
    return entries({"refreshed"});
  });
  change_limits([](TurnLimits& l) { l.ping_every = 200ms; });
  auto s = watch_list();
  EXPECT_EQ(next(s), events::agents(entries({"refreshed"})));
  EXPECT_EQ(next(s), events::ping());
  EXPECT_EQ(next(s), events::ping());
  s.in.close();
  // Without open streams the list is no longer built.
  std::this_thread::sleep_for(300ms);
  const int settled = builds->load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(builds->load(), settled);
  // Back to no source, so later tests publish their lists themselves.
  set_agent_entries_source(nullptr);
}

// The first check only notes the tags. Adding a second chat changes them, giving one list_changed
// line whose etag is 16 characters long.
TEST_F(WatchList, NewChatIsAnnouncedAtTheNextCheck) {
  publish_agents(json::Value::array());
  change_limits([](TurnLimits& l) { l.ping_every = 60s; });
  watched_chat(chat_id("-first"));
  auto s = watch_list();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.in.size(), 0u) << "the first check only notes the tags";

  watched_chat(chat_id("-second"));
  auto changed = next(s);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["type"], "list_changed");
  EXPECT_EQ((*changed)["etag"].get<std::string>().size(), 16u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.in.size(), 0u) << "one line per change";
}

}  // namespace
}  // namespace tovix::hub
