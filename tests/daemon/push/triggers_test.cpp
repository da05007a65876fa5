#include "push/triggers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "daemon/push/fixture.h"
#include "hub/events.h"
#include "roster/roster.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace tovix::push {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// permission maps to needs_you. done and error both map to finished. Any other type, a non-string
// type, an object without a type, or an array gives no push.
TEST(PushTriggers, BusEventsThatCallForAPush) {
  const std::vector<std::pair<Json, std::optional<PushKind>>> cases = {
      {{{"type", "permission"}}, PushKind::needs_you},
      {{{"type", "done"}}, PushKind::finished},
      {{{"type", "error"}, {"message", "x"}}, PushKind::finished},
      {{{"type", "state"}}, std::nullopt},
      {{{"type", "permission_resolved"}}, std::nullopt},
      {{{"type", 3}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& [event, kind] : cases) EXPECT_EQ(bus_push_kind(event), kind) << event.dump();
}

// recently_pushed both asks and reserves: a miss reserves the pair, and a hit before delivery
// means a push is still being sent. delivered starts a 60-second window from its own time; a hit
// doesn't extend it and a release doesn't end it. Once the window has passed, the next call misses
// and reserves again.
TEST(PushHoldBack, OneHeldBackPushPerPhoneAndChatIn60Seconds) {
  RecentPushes recent;
  const auto t = RecentPushes::Clock::now();
  EXPECT_FALSE(recent.recently_pushed("p", "c", t));       // reserved
  EXPECT_TRUE(recent.recently_pushed("p", "c", t + 1s));   // still being sent
  EXPECT_FALSE(recent.recently_pushed("p", "other", t));   // pairs are apart
  EXPECT_FALSE(recent.recently_pushed("q", "c", t));
  recent.delivered("p", "c", t + 2s);
  EXPECT_TRUE(recent.recently_pushed("p", "c", t + 61s));  // 59 s after delivery; a hit doesn't renew it
  recent.release("p", "c");                                // a delivered entry outlives a release
  EXPECT_TRUE(recent.recently_pushed("p", "c", t + 61900ms));
  EXPECT_FALSE(recent.recently_pushed("p", "c", t + 62s));  // 60 whole seconds: free, and reserved again
  recent.release("p", "c");
  // Releasing a plain reservation frees the pair at once, so the same instant misses again.
  EXPECT_FALSE(recent.recently_pushed("p", "c", t + 62s));
}

class RecipientsTest : public PushTest {};

// Cy's registration has no key, so Cy never appears. Dee is left out while a subscription under
// Dee's key watches the chat.
TEST_F(RecipientsTest, PhonesThatAskForTheKindAndDontWatchTheChat) {
  const auto ann = pair('a', "Ann", relay_registration({"needsYou", "finished", "finishedOnMac"}, 1));
  const auto bob = pair('b', "Bob", relay_registration({"needsYou"}, 2));
  auto no_key_registration = relay_registration({"finished"}, 3);
  no_key_registration.key.reset();
  pair('c', "Cy", no_key_registration);
  const auto dee = pair('d', "Dee", relay_registration({"finished", "needsYou"}, 4));
  // The recipients below keep the order the devices come in.
  const auto devices = state::load_devices_or_empty();
  ASSERT_EQ(devices.size(), 4u);
  auto names = [](const std::vector<state::Device>& chosen) {
    std::vector<std::string> out;
    for (const auto& d : chosen) out.push_back(d.name);
    return out;
  };

  RecentPushes recent;
  const std::string chat = "chat-r1";
  {
    // The subscription lasts only for this block; leaving the block ends the watching.
    auto watching = bus::subscribe(dee.key, chat);
    EXPECT_EQ(names(push_recipients(devices, PushKind::needs_you, chat, recent)),
              (std::vector<std::string>{"Ann", "Bob"}));
  }
  // Dee stopped watching: the next request reaches it.
  EXPECT_EQ(names(push_recipients(devices, PushKind::needs_you, chat, recent)),
            (std::vector<std::string>{"Ann", "Bob", "Dee"}));
  // "finished" and "finishedOnMac" share one hold-back per phone and chat; urgent kinds have none.
  EXPECT_EQ(names(push_recipients(devices, PushKind::finished, chat, recent)), (std::vector<std::string>{"Ann", "Dee"}));
  // Both finished kinds are now held back for Ann and Dee on this chat, while needs_you still
  // reaches all three.
  EXPECT_TRUE(push_recipients(devices, PushKind::finished, chat, recent).empty());
  EXPECT_TRUE(push_recipients(devices, PushKind::finished_on_mac, chat, recent).empty());
  EXPECT_EQ(names(push_recipients(devices, PushKind::needs_you, chat, recent)).size(), 3u);
  // Another chat has its own hold-back, so Ann and Dee are free there.
  EXPECT_EQ(names(push_recipients(devices, PushKind::finished, "chat-r2", recent)),
            (std::vector<std::string>{"Ann", "Dee"}));
  // No device asked for needs_you_on_mac, so the list is empty.
  EXPECT_TRUE(push_recipients(devices, PushKind::needs_you_on_mac, chat, recent).empty());
}

// An agent whose sessions on the Mac wait for the user as the test says.
class WaitingAgent : public test::FakeAgent {
 public:
  // The test writes the set while the push task may read it from runtime threads, hence the lock
  // in both methods.
  void set(agents::ChatIdSet ids) {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(ids);
  }
  agents::ChatIdSet live_sessions() const override {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  agents::ChatIdSet waiting_;
};

// waiting_look returns the chats that newly appear across all agents, leaving out those in the
// phone set. The first look only records. One empty read from an agent is not believed, but two in
// a row clear what was recorded for it. A chat that left while its agent kept answering counts as
// new when it returns.
TEST(PushWaitingLook, NewlyWaitingChatsOnceEachAndNotAfterOneEmptyRead) {
  auto one = std::make_shared<WaitingAgent>();
  one->agent_id = "one";
  auto two = std::make_shared<WaitingAgent>();
  two->agent_id = "two";
  const std::vector<agents::AgentHandle> agents = {one, two};
  WaitingState state;
  // Each call sets both agents' sessions and takes one look, and state carries from call to call.
  auto look = [&](agents::ChatIdSet a, agents::ChatIdSet b, std::set<std::string> phone = {}) {
    one->set(std::move(a));
    two->set(std::move(b));
    return waiting_look(state, agents, phone);
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(look({"x"}, {}), Ids{}) << "the first look only records";
  // x was recorded by the first look; a, b and c are new and come back in the order shown.
  EXPECT_EQ(look({"x", "b", "a"}, {"c"}), (Ids{"a", "b", "c"}));
  EXPECT_EQ(look({"x", "b", "a"}, {"c"}), Ids{});
  // The new chat p is in the phone set, so it is not reported.
  EXPECT_EQ(look({"x", "b", "a"}, {"c", "p"}, {"p"}), Ids{}) << "a chat a phone drives is left out";
  // One empty answer is not believed; the chats are not new when they show again.
  EXPECT_EQ(look({}, {"c"}), Ids{});
  EXPECT_EQ(look({"x", "b", "a"}, {"c"}), Ids{});
  // Two in a row are: a chat that waits again afterwards is new.
  EXPECT_EQ(look({}, {"c"}), Ids{});
  EXPECT_EQ(look({}, {"c"}), Ids{});
  // After two empty reads for agent one, a counts as new; c never left agent two's list.
  EXPECT_EQ(look({"a"}, {"c"}), Ids{"a"});
  // A chat that left (its agent still answering) and came back is new again.
  EXPECT_EQ(look({"b"}, {"c"}), Ids{"b"});
  // Trace: {a} then {b} reports b, because b was cleared by the empty reads. Then {a,b} reports a,
  // because a left at the previous look while agent one still answered.
  EXPECT_EQ(look({"a", "b"}, {"c"}), Ids{"a"});
}

// The tasks on a runtime of the test's own, sending through the real sender
// to the stand-in.
class PushTasksTest : public PushTest {
 protected:
  // Shutting the runtime down first stops the spawned tasks before the base fixture tears down the
  // state they use.
  void TearDown() override {
    rt.shutdown();
    PushTest::TearDown();
  }
  template <class T>
  T run(runtime::Task<T> task) {
    // block_on runs the task to its end on the test's runtime and returns its value.
    return rt.block_on(std::move(task));
  }

  runtime::Runtime rt{runtime::Runtime::Options{2, 4}};
  test::PushRelayStandIn relay;
  test::EnvGuard relay_env{kPushRelayVariable, relay.url()};
};

// Opens each post's sealed content with one key. A post sealed for another phone gives null
// instead, which lets tests tell whose a post was.
std::vector<Json> opened(const std::vector<Json>& posts, const std::string& key) {
  std::vector<Json> out;
  for (const auto& post : posts) {
    auto body = Json::parse(post["body"].get<std::string>());
    out.push_back(test::open_sealed(key, body["sealed"]).value_or(Json()));
  }
  return out;
}

TEST_F(PushTasksTest, ChatEventsOnTheBusBecomePushes) {
  const auto ann = pair('a', "Ann", relay_registration({"needsYou", "finished"}, 1));
  const auto bob = pair('b', "Bob", relay_registration({"needsYou"}, 2));
  const std::string chat = kChat;
  CapturedOutput output;
  // One listener task reads the bus and sends pushes as events arrive, until it is aborted.
  auto listener = runtime::spawn(rt.executor(), push_bus_listener(bus::bus_receiver()));
  {
    // Bob watches the chat during the first permission, so only Ann gets a post.
    auto watching = bus::subscribe(bob.key, chat);
    bus::publish(chat, hub::events::permission(chat, "p1", i18n::Text::from("Run ls"), "", {}));
    auto posts = relay.wait_for_posts(1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(opened(posts, *ann.push_key)[0]["text"], "Needs approval: Run ls");
  }
  // The state event calls for no push. The done event gives Ann a finished push, which becomes the
  // second post.
  bus::publish(chat, hub::events::state(chat, "running"));
  bus::publish(chat, hub::events::done(chat, 5, Json("end_turn")));
  auto posts = relay.wait_for_posts(2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(opened(posts, *ann.push_key)[1]["kind"], "finished");
  // Within 60 s the chat's next end gives no "finished" push; a question still does.
  bus::publish(chat, hub::events::turn_error(chat, i18n::Text::from("boom"), "unknown"));
  bus::publish(chat, hub::events::permission(chat, "p2", i18n::Text::from("Edit"), "", {}));
  posts = relay.wait_for_posts(4);
  ASSERT_EQ(posts.size(), 4u);
  // The two questions: one for each phone, each opening only with its own key.
  const std::vector<Json> questions = {posts[2], posts[3]};
  for (const auto* key : {&*ann.push_key, &*bob.push_key}) {
    const auto seen = opened(questions, *key);
    // Exactly one of the two questions opens with each key.
    EXPECT_EQ(seen[0].is_null() + seen[1].is_null(), 1);
    const auto& mine = seen[0].is_null() ? seen[1] : seen[0];
    EXPECT_EQ(mine.value("kind", ""), "needsYou");
    EXPECT_EQ(mine.value("text", ""), "Needs approval: Edit");
  }
  // The listener is aborted before the output is taken, so no send can still be printing.
  listener.abort();
  const std::string out = output.take().first;
  EXPECT_NE(out.find("[push] needsYou for chat-012 \u2192 Ann\n"), std::string::npos) << out;
}

// push_on_mac_states looks at the agents repeatedly with the given timings, calling counted each
// round. A chat already waiting at the first look is only recorded. A chat that starts waiting
// later gets one urgent needsYouOnMac push, whose text uses the agent's short word.
TEST_F(PushTasksTest, AChatThatStartsWaitingOnTheMacIsPushedOnce) {
  auto waiting = std::make_shared<WaitingAgent>();
  waiting->agent_id = "scripted";
  waiting->short_word = "Scripty";
  // Registering the agent makes it one of the agents the task looks at.
  roster::set_extra_agents({waiting});
  waiting->set({"already-waiting"});
  const auto ann = pair('a', "Ann", relay_registration({"needsYouOnMac"}, 1));
  std::atomic<int> looks{0};
  auto counted = [&looks] {
    ++looks;
    return false;  // no phone connected
  };
  CapturedOutput output;
  auto task = runtime::spawn(rt.executor(), push_on_mac_states(counted, OnMacTimings{1000ms, 5ms}));
  // Waits until the task has looked three times, so already-waiting is recorded before kChat
  // appears.
  run([](std::atomic<int>& n) -> runtime::Task<void> {
    while (n < 3) co_await runtime::sleep_for(1ms);
  }(looks));
  waiting->set({"already-waiting", kChat});
  auto posts = relay.wait_for_posts(1);
  ASSERT_EQ(posts.size(), 1u);
  const auto body = Json::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(body["urgent"], true);
  EXPECT_EQ(test::open_sealed(*ann.push_key, body["sealed"]),
            Json({{"chat", kChat}, {"kind", "needsYouOnMac"}, {"text", "Scripty is waiting for you on your Mac"},
                  {"title", "Fix the parser"}}));
  // Later looks see nothing new.
  const int seen = looks;
  // Three more looks with the same set must bring no second post.
  run([](std::atomic<int>& n, int from) -> runtime::Task<void> {
    while (n < from + 3) co_await runtime::sleep_for(1ms);
  }(looks, seen));
  task.abort();
  EXPECT_EQ(relay.posts().size(), 1u);
}

}  // namespace
}  // namespace tovix::push
