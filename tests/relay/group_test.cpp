/*
 * Tests the relay map and a group of relay links. The map keys entries by address and keeps them
 * in text order. The group reports one status per relay in that order, takes as home a connected
 * relay that comes first, marks incoming datagrams with the relay they came through, and sends or
 * looks up through a named relay. RelayGroupTest starts groups whose sinks all feed one unbounded
 * channel that the test reads. It waits on a group's watched status for up to 20 s, and on
 * teardown closes every group and waits up to 10 s for each to finish.
 */
#include "fixture.h"

#include "relay/group.h"
#include "runtime/time.h"


namespace tovix::relaytest {
namespace {

using endpoint::RelayGroup;
using endpoint::RelayMap;
using endpoint::RelayUrl;

std::string url_of(const relayd::Server& s) {
  return "https://127.0.0.1:" + std::to_string(s.local_endpoint().port()) + "/";
}

// Checks the current value first, then re-checks after each change; if the watch ends, it returns
// the last value seen even though `pred` never held.
runtime::Task<std::vector<RelayStatus>> group_status(
    RelayGroup g, std::function<bool(const std::vector<RelayStatus>&)> pred) {
  auto rx = g.watch();
  auto cur = *rx.borrow_and_update();
  while (!pred(cur)) {
    if (!co_await rx.changed()) break;
    cur = *rx.borrow_and_update();
  }
  co_return cur;
}

class RelayGroupTest : public RelayTest {
 protected:
  RelayGroup group(std::uint8_t seed) {
    endpoint::RelayLinkOptions o;
    o.ca_file = tls_files().ca;
    o.backoff = [](unsigned) { return std::chrono::milliseconds(20); };
    groups_.push_back(RelayGroup::start(
        rt_.executor(), secret(seed), o,
        [tx = received_.first](const RelayUrl& relay, std::string_view frame) mutable {
          (void)tx.try_send(endpoint::RelayDatagrams{relay, std::string(frame)});
        }));
    return groups_.back();
  }
  std::vector<RelayStatus> wait(const RelayGroup& g,
                                std::function<bool(const std::vector<RelayStatus>&)> pred) {
    auto r = run(runtime::with_timeout(group_status(g, pred), std::chrono::seconds(20)));
    // On timeout the test is marked failed but carries on with the group's present status.
    if (!r) {
      ADD_FAILURE() << "group status not reached";
      return g.status();
    }
    return *r;
  }
  ~RelayGroupTest() override {
    for (auto& g : groups_) g.close();
    for (auto& g : groups_)
      EXPECT_TRUE(run(runtime::with_timeout(g.closed(), std::chrono::seconds(10))));
  }
  std::vector<RelayGroup> groups_;
  // What the groups' sinks were given.
  std::pair<runtime::Sender<endpoint::RelayDatagrams>, runtime::Receiver<endpoint::RelayDatagrams>> received_ =
      runtime::unbounded_channel<endpoint::RelayDatagrams>();
};

TEST(RelayMapTest, KeyedByAddressInTextOrder) {
  RelayMap m;
  ASSERT_TRUE(m.insert({"https://b.example", std::nullopt}));
  ASSERT_TRUE(m.insert(core::keyed_relay("https://A.example:443", "k1")));
  ASSERT_TRUE(m.insert(core::keyed_relay("https://a.example/", "k2")));  // same address
  EXPECT_FALSE(m.insert({"not a url", std::nullopt}));
  auto e = m.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].url, "https://a.example/");
  EXPECT_EQ(e[0].access_key, "k2");
  EXPECT_EQ(e[0].quic_port, core::kRelayQuicPort);
  EXPECT_EQ(e[1].url, "https://b.example/");
  EXPECT_TRUE(m.remove(*RelayUrl::parse("https://b.example")));
  // The entry is already gone, so the second removal reports false.
  EXPECT_FALSE(m.remove(*RelayUrl::parse("https://b.example")));
}

TEST_F(RelayGroupTest, StatusInMapOrderAndHomeIsFirstConnected) {
  auto s1 = start_server();
  auto s2 = start_server({}, {"key2"});
  auto u1 = *RelayUrl::parse(url_of(s1));
  auto u2 = *RelayUrl::parse(url_of(s2));
  // Both servers take a random port, so which URL sorts first is only known at run time.
  auto first = std::min(u1, u2), second = std::max(u1, u2);

  auto g = group(1);
  g.publish_addresses({{boost::asio::ip::make_address("192.0.2.9"), 9}});
  // s2 requires "key2", so this entry fails while u1, which needs no key, connects.
  ASSERT_TRUE(g.insert({u2.text(), std::string("wrong")}));
  ASSERT_TRUE(g.insert({u1.text(), std::nullopt}));
  auto st = wait(g, [&](auto& l) {
    return l.size() == 2 && l[u1 == first ? 0 : 1].state == RelayState::connected &&
           l[u2 == first ? 0 : 1].state == RelayState::failed;
  });
  EXPECT_EQ(st[0].url, first);
  EXPECT_EQ(st[1].url, second);
  // Here u1 is home because it is the only connected relay, wherever it sorts.
  EXPECT_EQ(g.home(), u1);

  // Replacing the entry with the right key reconnects that relay.
  ASSERT_TRUE(g.insert({u2.text(), std::string("key2")}));
  wait(g, [](auto& l) {
    return l.size() == 2 && l[0].state == RelayState::connected &&
           l[1].state == RelayState::connected;
  });
  EXPECT_EQ(g.home(), first);

  // Datagrams come in through either relay, marked with it; lookups go to one.
  RawClient peer(s2.local_endpoint().port());
  peer.authenticate(7, "key2");
  // The datagram is addressed to seed 1, the group's own key, so the relay delivers it to the
  // group's link.
  peer.write(endpoint::relay_proto::encode_datagram(public_of(1), "via 2"));
  auto d = run(runtime::with_timeout(received_.second.recv(), std::chrono::seconds(20)));
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->relay, u2);
  std::vector<std::pair<Key, std::string>> got;
  EXPECT_TRUE(endpoint::relay_proto::for_each_datagram(
      (*d)->frame, [&](const Key& from, std::string_view data) { got.emplace_back(from, data); }));
  EXPECT_EQ(got, (std::vector<std::pair<Key, std::string>>{{public_of(7), "via 2"}}));
  ASSERT_TRUE(g.send(u2, public_of(7), "back"));
  EXPECT_EQ(endpoint::relay_proto::decode_datagram(peer.read())->payload, "back");
  // A relay that is not in the group's map can't be sent through.
  EXPECT_FALSE(g.send(*RelayUrl::parse("https://elsewhere.example"), public_of(7), "x"));
  auto self = run(g.lookup(u1, public_of(1)));
  ASSERT_TRUE(self && *self);
  // Looking up its own key returns the single address published earlier.
  EXPECT_EQ(self->value().size(), 1u);

  g.remove(first);
  auto left = wait(g, [](auto& l) { return l.size() == 1; });
  EXPECT_EQ(left[0].url, second);
  EXPECT_EQ(g.map().size(), 1u);
}

}  // namespace
}  // namespace tovix::relaytest
