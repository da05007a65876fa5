/*
 * Checks finished_on_mac, which decides whether a chat counts as finished on the Mac. A chat in
 * the running set finishes only when its agent reports false. Any other chat also needs four
 * things: its store modified strictly after the last scan, a newest message in the same second as
 * the scan or later, no phone turn listed as recent, and a previous scan time. The fixture's
 * turn_agent fields, running and history, stand in for the agent's answers. scan_finished_on_mac
 * hands back the live chat ids so that the next run can use them as its running set.
 */
#include "push/activity_scan.h"

#include <sys/stat.h>

#include "daemon/hub/stream_fixture.h"

namespace tovix::hub {
namespace {

using push::finished_on_mac;

class ActivityScanTest : public StreamTest {
 protected:
  static void set_mtime_ms(const std::string& path, std::int64_t ms) {
    // Atime and mtime are both set from milliseconds. For example, 1,700,000,000,500 ms becomes
    // 1,700,000,000 s plus 500,000,000 ns.
    struct timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Every message has the same id and kind; only its time differs.
  static model::Message said_at(std::string at) {
    model::Message message;
    message.id = "m1";
    message.kind = "assistant";
    message.at = std::move(at);
    return message;
  }
};

TEST_F(ActivityScanTest, AChatSeenRunningFinishesWhenItsAgentSaysSo) {
  auto chat = add_chat(chat_id());
  const std::set<std::string> running{chat.id};
  // A false answer finishes the chat. Both true and "can't tell" leave it unfinished.
  for (auto [answer, finished] : std::vector<std::pair<std::optional<bool>, bool>>{
           {false, true}, {true, false}, {std::nullopt, false}}) {
    turn_agent->running = answer;
    EXPECT_EQ(finished_on_mac(chat, running, {}, std::nullopt), finished);
  }
}

TEST_F(ActivityScanTest, AChatNotSeenRunningFinishesWhenItsStoreAndNewestMessageAreNew) {
  const std::int64_t last_scan = 1'700'000'000'500;  // ms; its second is 1,700,000,000
  auto chat = add_chat(chat_id());
  test::write_file(chat.store_path, "{}\n");
  turn_agent->running = false;

  struct Case {
    std::string name;
    std::int64_t store_ms;
    std::optional<std::string> newest;  // none: the chat can't be read
    bool recent = false;
    std::optional<bool> running = false;
    std::optional<std::int64_t> last = last_scan;
    bool finished;
  };
  // A store at last_scan + 1 passes, but one exactly at last_scan does not. The ":20" stamp passes
  // and the ":19" stamp fails, so the message is compared in whole seconds against the last scan.
  for (const auto& c : std::vector<Case>{
           {"store a ms later", last_scan + 1, "2023-11-14T22:13:20Z", false, false, last_scan, true},
           {"store at the last scan", last_scan, "2023-11-14T22:13:20Z", false, false, last_scan, false},
           {"message a second earlier", last_scan + 1, "2023-11-14T22:13:19Z", false, false, last_scan, false},
           {"a phone turn ran in it", last_scan + 1, "2023-11-14T22:13:20Z", true, false, last_scan, false},
           {"still running", last_scan + 1, "2023-11-14T22:13:20Z", false, true, last_scan, false},
           {"the agent can't tell", last_scan + 1, "2023-11-14T22:13:20Z", false, std::nullopt, last_scan, false},
           {"unreadable", last_scan + 1, std::nullopt, false, false, last_scan, false},
           {"no time", last_scan + 1, "yesterday", false, false, last_scan, false},
           {"first run", last_scan + 1, "2023-11-14T22:13:20Z", false, false, std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    set_mtime_ms(chat.store_path, c.store_ms);
    turn_agent->running = c.running;
    if (c.newest) {
      // The first message has an unreadable time but doesn't matter. The last message's time
      // decides, as the "no time" row shows.
      turn_agent->history = std::vector<model::Message>{said_at("not a time"), said_at(*c.newest)};
    } else {
      // With no history, the chat can't be read and never counts as finished.
      turn_agent->history.reset();
    }
    std::set<std::string> recent;
    if (c.recent) recent.insert(chat.id);
    EXPECT_EQ(finished_on_mac(chat, {}, recent, c.last), c.finished);
  }
}

// register_live_chat returns nullptr when no other chat was registered under that id.
TEST_F(ActivityScanTest, TheScanHandsBackTheLiveChatsForTheNextRun) {
  auto live = LiveChat::create(turn_agent, std::make_shared<test::FakeTurnDriver>(chat_id()));
  ASSERT_EQ(register_live_chat(live), nullptr);
  push::ScanState previous;
  previous.last_scan = 1;
  auto result = push::scan_finished_on_mac(previous);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->finished.empty());
  // The registered live chat comes back in live_ids for the next scan.
  EXPECT_TRUE(result->live_ids.contains(live->chat_id));
}

}  // namespace
}  // namespace tovix::hub
