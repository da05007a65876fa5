/*
 * Exercises the bus that `publish` feeds: each event goes to every receiver that exists at the
 * time, in order, and a receiver that falls more than kBusCapacity events behind learns how many
 * it lost. A receiver can be polled with `try_recv` or awaited on a runtime with `recv`, and
 * publishing from another thread wakes it. Subscriptions are counted per phone and topic, so each
 * guard releases once. Error events carry translatable text that stays unrendered until a language
 * is chosen.
 */
#include "bus/bus.h"

#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace tovix::bus {
namespace {

// Reads back the "n" field that `publish_numbers` and the tests put into each event.
int number_of(const BusEvent& e) { return e.event.at("n").get<int>(); }

void publish_numbers(std::string_view topic, int from, int to) {
  for (int i = from; i < to; ++i) publish(topic, json::Value{{"type", "t"}, {"n", i}});
}

TEST(Bus, EventsWithoutReceiversAreDropped) {
  // Published before any receiver exists, so the receiver made next never sees it.
  publish("chat", json::Value{{"type", "lost"}});
  BusReceiver late = bus_receiver();
  auto r = late.try_recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, runtime::RecvError::empty);
}

TEST(Bus, EveryReceiverSeesEveryEventInOrder) {
  BusReceiver a = bus_receiver();
  BusReceiver b = bus_receiver();
  publish_numbers("chat-1", 0, 10);
  for (BusReceiver* rx : {&a, &b}) {
    for (int i = 0; i < 10; ++i) {
      auto e = rx->try_recv();
      ASSERT_TRUE(e.has_value()) << i;
      EXPECT_EQ(e->topic, "chat-1");
      EXPECT_EQ(number_of(*e), i);
    }
    EXPECT_EQ(rx->try_recv().error().kind, runtime::RecvError::empty);
  }
}

TEST(Bus, LaggingReceiverLearnsHowManyItMissed) {
  BusReceiver slow = bus_receiver();
  BusReceiver fast = bus_receiver();
  // One more event than a receiver can hold, with `fast` draining each one as it arrives.
  for (int i = 0; i < static_cast<int>(kBusCapacity) + 1; ++i) {
    publish("c", json::Value{{"type", "t"}, {"n", i}});
    ASSERT_EQ(number_of(*fast.try_recv()), i);  // a reader that keeps up loses nothing
  }
  // `slow` held only kBusCapacity events, so the oldest (n = 0) was pushed out: the first call
  // reports one missed event, then n = 1 through kBusCapacity follow.
  auto first = slow.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, runtime::RecvError::lagged);
  EXPECT_EQ(first.error().missed, 1u);
  for (int i = 1; i <= static_cast<int>(kBusCapacity); ++i) {
    auto e = slow.try_recv();
    ASSERT_TRUE(e.has_value()) << i;
    ASSERT_EQ(number_of(*e), i);
  }
  EXPECT_EQ(slow.try_recv().error().kind, runtime::RecvError::empty);
}

TEST(Bus, AwaitingReceiverWakesOnPublishFromAnotherThread) {
  runtime::Runtime rt(runtime::Runtime::Options{.workers = 2, .blocking_threads = 1});
  // The receiver exists before the producer starts, so the event reaches it even if it is
  // published before `recv` is awaited.
  BusReceiver rx = bus_receiver();
  std::thread producer([] { publish("chat-9", json::Value{{"type", "message"}, {"n", 7}}); });
  auto e = rt.block_on([&]() -> runtime::Task<std::expected<BusEvent, runtime::RecvError>> {
    co_return co_await rx.recv();
  }());
  producer.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->topic, "chat-9");
  EXPECT_EQ(number_of(*e), 7);
}

TEST(Bus, SubscriptionsCountWatches) {
  EXPECT_FALSE(is_subscribed("never", "chat"));
  {
    Subscription first = subscribe("phone", "chat-a");
    std::optional<Subscription> second = subscribe("phone", "chat-a");
    Subscription other = subscribe("phone", "chat-b");
    // Two guards watched phone/chat-a; releasing one leaves a count of one.
    second.reset();
    EXPECT_TRUE(is_subscribed("phone", "chat-a"));  // one stream still watches
    // The moved-from guard must not release, so the count stays one until `moved` leaves the
    // scope.
    Subscription moved = std::move(first);           // a moved guard releases once
    EXPECT_TRUE(is_subscribed("phone", "chat-a"));
    EXPECT_FALSE(is_subscribed("other-phone", "chat-a"));
  }
  EXPECT_FALSE(is_subscribed("phone", "chat-a"));
  EXPECT_FALSE(is_subscribed("phone", "chat-b"));
  unsubscribe("phone", "chat-a");  // unknown: ignored, and no count goes below zero
  Subscription again = subscribe("phone", "chat-a");
  EXPECT_TRUE(is_subscribed("phone", "chat-a"));
}

TEST(Bus, ErrorEvent) {
  static constexpr i18n::TextEntry kUnknownChat{"No chat {id}.", "zh {id}", "ja {id}", "ko {id}"};
  // The message keeps every language ("$tr") and its arguments ("$args"); rendering in Japanese
  // then picks "ja {id}" and fills in x.
  const json::Value event = error_event(i18n::Text(kUnknownChat, {{"id", i18n::Text::from("x")}}), "unknown_chat");
  EXPECT_EQ(json::write(event),
            R"({"code":"unknown_chat","message":{"$args":{"id":"x"},"$tr":["No chat {id}.","zh {id}","ja {id}","ko {id}"]},"type":"error"})");
  json::Value rendered = event;
  i18n::render(rendered, i18n::Lang::Japanese);
  EXPECT_EQ(rendered["message"], "ja x");
  EXPECT_EQ(json::write(error_event(i18n::Text::from("plain"), "slow")),
            R"({"code":"slow","message":"plain","type":"error"})");
}

}  // namespace
}  // namespace tovix::bus
