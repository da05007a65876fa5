// list_projects through the phone's dispatcher: one scan for a burst, the
// unchanged answer, and the changes answers.
#include <thread>

#include "index_fixture.h"
#include "hub/list.h"
#include "hub/snapshot.h"
#include "runtime/task.h"

namespace tovix::hub {
namespace {

using namespace std::chrono_literals;

core::Args list_args(std::optional<std::string> etag, bool diff) {
  core::Args args;
  args.etag = std::move(etag);
  args.diff = diff;
  return args;
}

std::vector<std::string> strings(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.value("id", v.value("path", "")));
  return out;
}

TEST_F(HubIndexTest, TwentyListRequestsAtOnceCauseOneScan) {
  a->set_chats({chat("c1", *a, "/p", 1'000)});
  a->on_list = [] { std::this_thread::sleep_for(200ms); };
  auto burst = []() -> runtime::Task<std::vector<p2p::Outcome>> {
    auto executor = co_await runtime::asio::this_coro::executor;
    std::vector<runtime::JoinHandle<p2p::Outcome>> requests;
    for (int i = 0; i < 20; ++i) {
      requests.push_back(runtime::spawn(executor, p2p::dispatch_phone_request("phone", "list_projects", core::Args{})));
    }
    std::vector<p2p::Outcome> answers;
    for (auto& request : requests) {
      auto answer = co_await request.join();
      if (answer) answers.push_back(std::move(*answer));
    }
    co_return answers;
  };
  auto answers = rt.block_on(burst());
  ASSERT_EQ(answers.size(), 20u);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().english();
    EXPECT_EQ((*answer)["projects"].size(), 1u);
  }
  EXPECT_EQ(a->list_calls, 1);
  EXPECT_EQ(b->list_calls, 1);
}

TEST_F(HubIndexTest, ACurrentEtagIsAnsweredUnchanged) {
  a->set_chats({chat("c1", *a, "/p", 1'000)});
  auto full = call("list_projects");
  ASSERT_TRUE(full);
  const std::string etag = (*full)["etag"];
  for (bool diff : {false, true}) {
    auto again = call("list_projects", list_args(etag, diff));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (json::Value{{"etag", etag}, {"unchanged", true}}));
  }
}

TEST_F(HubIndexTest, APhoneBehindGetsOnlyTheChanges) {
  // Two projects of three chats each; a chat's activity moves, a chat goes, a
  // project goes; each answer is compared with the phone's previous list.
  std::vector<model::ChatSummary> chats{chat("c1", *a, "/p1", 600), chat("c2", *a, "/p1", 500), chat("c3", *a, "/p1", 400),
                                 chat("d1", *a, "/p2", 300), chat("d2", *a, "/p2", 200), chat("d3", *a, "/p2", 100)};
  a->set_chats(chats);
  auto base = call("list_projects");
  ASSERT_TRUE(base);
  std::string etag = (*base)["etag"];
  const auto step = [&](std::vector<model::ChatSummary> next) {
    a->set_chats(std::move(next));
    request_rescan();
    auto answer = call("list_projects", list_args(etag, true));
    EXPECT_TRUE(answer);
    if (answer) etag = (*answer)["etag"];
    return answer ? *answer : json::Value();
  };

  // c3 becomes the newest chat: its project moves first and its chats reorder.
  chats[2].last_activity_at = 700;
  auto moved = step(chats);
  ASSERT_TRUE(moved.contains("changes")) << moved.dump();
  const auto& changes = moved["changes"];
  ASSERT_EQ(changes["projects"].size(), 1u);
  const auto& p1 = changes["projects"][0];
  EXPECT_EQ(p1["path"], "/p1");
  EXPECT_EQ(strings(p1["chats"]), std::vector<std::string>{"c3"});
  EXPECT_EQ(strings(p1["chatIds"]), (std::vector<std::string>{"c3", "c1", "c2"}));
  EXPECT_FALSE(p1.contains("removed"));
  EXPECT_EQ(changes["removedProjects"], json::Value::array());
  EXPECT_FALSE(changes.contains("order")) << "/p1 was first already";

  // d3 goes.
  chats.pop_back();
  auto removed = step(chats);
  ASSERT_TRUE(removed.contains("changes")) << removed.dump();
  const auto& p2 = removed["changes"]["projects"][0];
  EXPECT_EQ(p2["path"], "/p2");
  EXPECT_EQ(p2["chats"], json::Value::array());
  EXPECT_EQ(strings(p2["removed"]), std::vector<std::string>{"d3"});
  EXPECT_FALSE(p2.contains("chatIds"));

  // /p1 goes: only its path travels, the rest keeps its order.
  chats = {chats[3], chats[4]};
  auto gone = step(chats);
  ASSERT_TRUE(gone.contains("changes")) << gone.dump();
  EXPECT_EQ(gone["changes"]["projects"], json::Value::array());
  EXPECT_EQ(strings(gone["changes"]["removedProjects"]), std::vector<std::string>{"/p1"});
  EXPECT_FALSE(gone["changes"].contains("order"));

  // Both remaining chats change: more than half would travel, so the full list.
  chats[0].title = "renamed";
  chats[1].title = "renamed too";
  auto full = step(chats);
  EXPECT_TRUE(full.contains("projects"));
  EXPECT_FALSE(full.contains("changes"));

  // An etag the ring never held, or no diff: the full list.
  for (auto args : {list_args("0123456789abcdef", true), list_args(std::string((*base)["etag"]), false)}) {
    auto answer = call("list_projects", args);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->contains("projects"));
  }
}

TEST_F(HubIndexTest, ListProjectsBeforeTheFirstIndexAsksToWait) {
  IndexLimits limits;
  limits.wait_at_most = 50ms;
  set_index_limits(limits);
  std::atomic<bool> release{false};
  a->on_list = [&] {
    while (!release) std::this_thread::sleep_for(5ms);
  };
  auto answer = call("list_projects");
  release = true;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "unknown");
  EXPECT_EQ(answer.error().english(), "The Mac is still reading your chats. Try again in a moment.");
  // Let the scan end before the agent goes away.
  while (!load_fresh_chats()) std::this_thread::sleep_for(5ms);
}

}  // namespace
}  // namespace tovix::hub
