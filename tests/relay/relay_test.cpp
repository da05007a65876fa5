#include "fixture.h"

#include "relay/protocol.h"
#include "runtime/time.h"

#include <cstdlib>
#include <future>
#include <thread>


namespace tovix::relaytest {
namespace {

namespace proto = endpoint::relay_proto;
namespace ip = boost::asio::ip;

TEST_F(RelayTest, TwoLinksExchangeDatagramsBothWays) {
  start_server();
  auto a = link(1);
  auto b = link(2);
  wait_connected(a);
  wait_connected(b);

  ASSERT_TRUE(a.send(public_of(2), "ping"));
  auto got = recv(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, public_of(1));
  EXPECT_EQ(got->data, "ping");
  EXPECT_EQ(got->relay.text(), url());

  // Sizes up to the cap arrive whole and in order; one byte more isn't sent.
  std::vector<std::string> sent;
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(1200), proto::kMaxDatagram}) {
    sent.push_back(std::string(n, static_cast<char>('a' + sent.size())));
    ASSERT_TRUE(b.send(public_of(1), sent.back()));
  }
  EXPECT_FALSE(b.send(public_of(1), std::string(proto::kMaxDatagram + 1, 'x')));
  for (const auto& s : sent) {
    auto d = recv(a);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from, public_of(2));
    EXPECT_EQ(d->data, s);
  }
}

TEST_F(RelayTest, AccessKeysDecideWhoGetsIn) {
  struct Case {
    std::vector<std::string> relay_keys;
    std::optional<std::string> client_key;
    std::optional<std::string> refusal;  // none: connects
  } cases[] = {
      {{"k1", "k2"}, std::nullopt, "refused by the relay: access key required"},
      {{"k1", "k2"}, "k3", "refused by the relay: wrong access key"},
      {{"k1", "k2"}, "k1x", "refused by the relay: wrong access key"},
      {{"k1", "k2"}, "k2", std::nullopt},
      {{}, "anything", std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  std::uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_key.value_or("(none)"));
    start_server({}, c.relay_keys);
    auto l = link(seed++, c.client_key);
    auto s = wait_status(l, [](auto& s) { return s.state != RelayState::connecting; });
    if (c.refusal) {
      EXPECT_EQ(s.state, RelayState::failed);
      EXPECT_EQ(s.error, c.refusal);
    } else {
      EXPECT_EQ(s.state, RelayState::connected);
    }
  }
}

TEST_F(RelayTest, ClientMustSignForItsKeyAndThisRelay) {
  start_server();
  struct Case {
    const char* what;
    std::uint8_t signer;
    std::uint8_t claimed;
    std::optional<std::string> host;
  } cases[] = {
      {"someone else's key", 1, 2, std::nullopt},
      {"signed for another relay", 1, 1, "relay.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(port());
    raw.hello(secret(c.signer), public_of(c.claimed), "", c.host);
    auto [code, reason] = raw.read_refusal();
    EXPECT_EQ(code, proto::kCloseBadSignature);
    EXPECT_EQ(reason, "bad signature");
  }
}

TEST_F(RelayTest, NothingIsForwardedBeforeAuthentication) {
  start_server();
  auto b = link(2);
  wait_connected(b);
  {
    RawClient raw(port());
    raw.write(proto::encode_datagram(public_of(2), "sneaked"));
    auto [code, reason] = raw.read_refusal();
    EXPECT_EQ(code, proto::kCloseProtocol);
  }
  RawClient a(port());
  a.authenticate(1);
  a.write(proto::encode_datagram(public_of(2), "first"));
  auto d = recv(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "first");
}

TEST_F(RelayTest, OversizeMessageClosesTheConnection) {
  start_server();
  auto b = link(2);
  wait_connected(b);
  RawClient a(port());
  a.authenticate(1);
  a.write(proto::encode_datagram(public_of(2), std::string(proto::kMaxDatagram, 'x')));
  auto d = recv(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data.size(), proto::kMaxDatagram);

  a.write(proto::encode_datagram(public_of(2), std::string(proto::kMaxDatagram + 1, 'x')));
  auto [code, reason] = a.read_until_closed();
  EXPECT_EQ(code, 1009);  // message too big
}

TEST_F(RelayTest, FramesAreReadAsTheProtocolAllows) {
  start_server();
  auto b = link(2);
  wait_connected(b);
  // A message in several frames is one message.
  {
    RawClient a(port());
    a.fragment(64);
    a.authenticate(1);
    a.write(proto::encode_datagram(public_of(2), std::string(1000, 'f')));
    auto d = recv(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->data, std::string(1000, 'f'));
  }
  // A frame may come in pieces, each in a record of its own, with the next
  // frame in the same record as the last piece.
  {
    RawClient a(port());
    a.authenticate(1);
    auto frame = [](const std::string& message) {
      std::string f = {'\x82', static_cast<char>(0x80 | 126), static_cast<char>(message.size() >> 8),
                       static_cast<char>(message.size() & 0xff), 0, 0, 0, 0};  // masked with zeros
      return f + message;
    };
    auto first = frame(proto::encode_datagram(public_of(2), std::string(300, '1')));
    auto second = frame(proto::encode_datagram(public_of(2), std::string(200, '2')));
    a.write_raw(first.substr(0, 1));
    a.write_raw(first.substr(1, 5));
    a.write_raw(first.substr(6, 100));
    a.write_raw(first.substr(106) + second);
    for (auto want : {std::string(300, '1'), std::string(200, '2')}) {
      auto d = recv(b);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->data, want);
    }
  }
  // What the relay doesn't take closes the connection, with its reason.
  struct Case {
    const char* name;
    std::function<void(RawClient&)> send;
    std::uint16_t code;
  } cases[] = {
      {"text", [](RawClient& c) { c.write_text("hello"); }, proto::kCloseProtocol},
      {"unmasked frame", [](RawClient& c) { c.write_raw(std::string("\x82\x01\x10", 3)); }, 1002},
      {"reserved bits", [](RawClient& c) { c.write_raw(std::string("\xc2\x80\0\0\0\0", 6)); }, 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient a(port());
    a.authenticate(1);
    c.send(a);
    EXPECT_EQ(a.read_until_closed().first, c.code);
  }
}

TEST_F(RelayTest, SlowReceiverDoesNotStallOthers) {
  relayd::Limits limits;
  limits.queue = 8;
  limits.rate = 0;  // the sender here is fast on purpose
  start_server(limits);
  auto b = link(2);
  wait_connected(b);
  RawClient slow(port(), 4096);
  slow.authenticate(3);  // and never reads again
  RawClient a(port());
  a.authenticate(1);

  // Far more than the slow client's buffers and queue hold: the relay must
  // drop for it rather than stop reading from the sender.
  const std::string big(proto::kMaxDatagram, 's');
  for (int i = 0; i < 1000; ++i) a.write(proto::encode_datagram(public_of(3), big));
  // One at a time: b's own queue is as small as the slow client's.
  for (int i = 0; i < 20; ++i) {
    a.write(proto::encode_datagram(public_of(2), std::to_string(i)));
    auto d = recv(b);
    ASSERT_TRUE(d) << "datagram " << i;
    EXPECT_EQ(d->data, std::to_string(i));
  }
}

TEST_F(RelayTest, SenderOverItsRateLosesDatagrams) {
  const std::size_t cost = 1 + 32 + 1000 + 64;  // a datagram's bytes and overhead
  relayd::Limits limits;
  limits.rate = 1;  // practically nothing after the burst
  limits.burst = 3 * cost + 1024;  // three datagrams, then one lookup
  start_server(limits);
  auto b = link(2);
  wait_connected(b);
  RawClient a(port());
  a.authenticate(1);
  for (int i = 0; i < 10; ++i)
    a.write(proto::encode_datagram(public_of(2), std::string(1000, static_cast<char>('a' + i))));
  // The relay handles a's messages in order: once the lookup is answered,
  // all ten datagrams were dealt with.
  a.write(proto::encode_lookup({1, public_of(2)}));
  ASSERT_EQ(proto::frame_type(a.read()), proto::Type::lookup_reply);
  RawClient c(port());
  c.authenticate(3);
  c.write(proto::encode_datagram(public_of(2), "end"));
  std::vector<char> got;
  for (;;) {
    auto d = recv(b);
    ASSERT_TRUE(d);
    if (d->from == public_of(3)) break;
    got.push_back(d->data[0]);
  }
  EXPECT_EQ(got, std::vector<char>({'a', 'b', 'c'}));
}

TEST_F(RelayTest, StatusFollowsTheRelayGoingAndComingBack) {
  auto server = start_server();
  auto a = link(1, std::nullopt, tls_files().ca, slow_first_retry());
  EXPECT_EQ(a.status().state, RelayState::connecting);
  wait_connected(a);
  a.publish_addresses({{ip::make_address("192.0.2.7"), 4000}});

  server.stop();
  auto s = wait_failed(a);
  EXPECT_EQ(s.error, "the relay closed the connection: relay shutting down");
  EXPECT_FALSE(a.send(public_of(2), "lost"));
  ASSERT_TRUE(run(runtime::with_timeout(server.stopped(), std::chrono::seconds(10))));

  // While the relay is away every attempt fails; the link keeps trying.
  s = wait_status(a, [](auto& s) { return s.error && s.error->find("refused") != std::string::npos; });
  EXPECT_EQ(s.state, RelayState::failed);

  start_server({}, {}, port());
  wait_connected(a);
  // The addresses are published again after the reconnect.
  auto b = link(2);
  wait_connected(b);
  auto self = run(a.lookup(public_of(1)));  // orders the publish before b's lookup
  ASSERT_TRUE(self);
  auto found = run(b.lookup(public_of(1)));
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, proto::Addresses({{ip::make_address("192.0.2.7"), 4000}}));
}

TEST_F(RelayTest, PublishAndLookup) {
  start_server();
  auto a = link(1);
  auto b = link(2);
  wait_connected(a);
  wait_connected(b);

  auto none = run(b.lookup(public_of(1)));
  ASSERT_TRUE(none) << none.error();
  ASSERT_TRUE(*none);
  EXPECT_TRUE((*none)->empty());  // connected, nothing published

  proto::Addresses addrs{{ip::make_address("192.0.2.1"), 5000}, {ip::make_address("::1"), 6000}};
  auto with_unusable = addrs;
  with_unusable.push_back({ip::make_address("0.0.0.0"), 7000});
  with_unusable.push_back({ip::make_address("192.0.2.2"), 0});
  a.publish_addresses(with_unusable);
  ASSERT_TRUE(run(a.lookup(public_of(1))));  // a's own messages arrive in order
  auto found = run(b.lookup(public_of(1)));
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, addrs);

  auto unknown = run(b.lookup(public_of(9)));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  a.close();
  ASSERT_TRUE(run(runtime::with_timeout(a.closed(), std::chrono::seconds(10))));
  auto lookup_closed = run(a.lookup(public_of(2)));
  ASSERT_FALSE(lookup_closed);
  EXPECT_EQ(lookup_closed.error(), "not connected to the relay");
}

TEST_F(RelayTest, NewerConnectionWithTheSameKeyReplacesTheOlder) {
  start_server();
  auto b = link(2);
  wait_connected(b);
  RawClient old(port());
  old.authenticate(1);
  RawClient fresh(port());
  fresh.authenticate(1);
  auto [code, reason] = old.read_until_closed();
  EXPECT_EQ(code, proto::kCloseReplaced);
  ASSERT_TRUE(b.send(public_of(1), "to the newer one"));
  EXPECT_EQ(proto::decode_datagram(fresh.read())->payload, "to the newer one");
}

// A connection that authenticates after a newer one with the same key (its
// client may have given it up meanwhile) doesn't take the key from it.
TEST_F(RelayTest, AnOlderConnectionAuthenticatingLateLeavesTheKeyToTheNewer) {
  start_server();
  auto b = link(2);
  wait_connected(b);
  RawClient older(port());
  RawClient newer(port());
  newer.authenticate(1);
  older.hello(secret(1), public_of(1));
  auto [code, reason] = older.read_until_closed();
  EXPECT_EQ(code, proto::kCloseReplaced);
  EXPECT_EQ(reason, "replaced by a newer connection");
  ASSERT_TRUE(b.send(public_of(1), "to the newer one"));
  EXPECT_EQ(proto::decode_datagram(newer.read())->payload, "to the newer one");
}

// Two holders of one key (two command-line clients of one phone identity):
// the older one stays away instead of taking the key straight back.
TEST_F(RelayTest, AReplacedLinkLeavesTheKeyToTheNewerConnection) {
  start_server();
  auto b = link(2);
  auto old = link(1);  // reconnects after 20 ms from other failures
  wait_connected(b);
  wait_connected(old);
  RawClient fresh(port());
  fresh.authenticate(1);
  auto s = wait_failed(old);
  EXPECT_NE(s.error.value_or("").find("replaced by a newer connection"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(old.status().state, RelayState::failed);
  ASSERT_TRUE(b.send(public_of(1), "still the newer one's"));
  EXPECT_EQ(proto::decode_datagram(fresh.read())->payload, "still the newer one's");
}

TEST_F(RelayTest, CertificateMustBeTrusted) {
  start_server();
  auto untrusted = link(1, std::nullopt, tls_files().other_ca);
  auto s = wait_failed(untrusted);
  EXPECT_NE(s.error->find("certificate verify failed"), std::string::npos) << *s.error;
  untrusted.close();
  ASSERT_TRUE(run(runtime::with_timeout(untrusted.closed(), std::chrono::seconds(10))));

  // The system's trust store can be pointed at the test authority.
  ::setenv("SSL_CERT_FILE", tls_files().ca.c_str(), 1);
  auto trusted = link(2, std::nullopt, std::nullopt);
  wait_connected(trusted);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tovix::relaytest
