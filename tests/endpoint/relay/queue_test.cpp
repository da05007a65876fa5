#include "relay/queue.h"

#include <gtest/gtest.h>

#include "keys.h"

namespace tovix::endpoint {
namespace {

namespace proto = relay_proto;

using test_keys::key;

// Every datagram of the taken messages, in order, and how many messages.
std::pair<std::vector<std::string>, std::size_t> unpack(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    EXPECT_LE(m.size(), proto::kMaxBatchFrame);
    EXPECT_TRUE(proto::for_each_datagram(m, [&](const proto::Key&, std::string_view p) { out.emplace_back(p); }));
  }
  return {out, messages.size()};
}

TEST(DatagramQueue, GathersDatagramsIntoMessagesInOrder) {
  struct Case {
    bool batches;
    std::size_t size, count;
    std::size_t messages;  // expected
  } cases[] = {
      {true, 100, 50, 1},                // small ones share one batch
      {true, proto::kMaxDatagram, 3, 3}, // one full-size datagram per batch
      {true, 8153, 4, 2},                // two packets of a relay route per batch
      {false, 100, 5, 5},                // a peer without batches: one message each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    DatagramQueue q(1000);
    q.reset(c.batches);
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < c.count; ++i) {
      sent.push_back(std::string(c.size, static_cast<char>('a' + i % 26)));
      ASSERT_TRUE(q.push(key(1), sent.back()));
    }
    EXPECT_EQ(q.size(), c.count);
    std::vector<std::string> taken;
    ASSERT_TRUE(q.take(taken));
    auto [got, messages] = unpack(taken);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(proto::frame_type(taken[0]), c.batches ? proto::Type::datagrams : proto::Type::datagram);
    EXPECT_FALSE(q.take(taken));
  }
}

TEST(DatagramQueue, BoundedForDatagramsWithControlMessagesFirst) {
  DatagramQueue q(2);
  q.reset(true);
  EXPECT_TRUE(q.push(key(1), "a"));
  EXPECT_TRUE(q.push(key(1), "b"));
  EXPECT_FALSE(q.push(key(1), "c"));  // full: dropped
  EXPECT_TRUE(q.push_control("ctl"));
  EXPECT_FALSE(q.push_control("more", 1));
  std::vector<std::string> taken;
  ASSERT_TRUE(q.take(taken));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], "ctl");
  EXPECT_EQ(unpack({taken[1]}).first, (std::vector<std::string>{"a", "b"}));
  // Room again once taken; a reset drops datagrams, not control messages.
  EXPECT_TRUE(q.push(key(1), "d"));
  EXPECT_TRUE(q.push_control("kept"));
  q.reset(false);
  ASSERT_TRUE(q.take(taken));
  EXPECT_EQ(taken, std::vector<std::string>{"kept"});
}

TEST(DatagramQueue, WakesTheWriterOnlyWhenItIsIdle) {
  DatagramQueue q(10);
  q.reset(true);
  int wakes = 0;
  q.set_waker([&] { ++wakes; });
  std::vector<std::string> taken;
  ASSERT_TRUE(q.push(key(1), "a"));
  EXPECT_EQ(wakes, 1);
  // Busy until a take finds nothing: pushes meanwhile are found by it.
  ASSERT_TRUE(q.push(key(1), "b"));
  ASSERT_TRUE(q.take(taken));
  ASSERT_TRUE(q.push_control("c"));
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(q.take(taken));
  EXPECT_FALSE(q.take(taken));
  ASSERT_TRUE(q.push_control("d"));
  EXPECT_EQ(wakes, 2);
  // A writer that ended with its connection is woken by the next push.
  q.writer_gone();
  ASSERT_TRUE(q.push(key(1), "e"));
  EXPECT_EQ(wakes, 3);
  // A full queue wakes nobody.
  DatagramQueue full(1);
  full.set_waker([&] { ++wakes; });
  ASSERT_TRUE(full.push(key(1), "f"));
  full.writer_gone();
  EXPECT_FALSE(full.push(key(1), "g"));
  EXPECT_EQ(wakes, 4);
}

}  // namespace
}  // namespace tovix::endpoint
