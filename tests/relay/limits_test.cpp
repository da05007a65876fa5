// What the relay does at its limits: more clients than it takes, fewer
// descriptors than its limit asks for, and clients spread over threads.
#include "fixture.h"

#include "relay/protocol.h"

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <thread>

namespace tovix::relaytest {
namespace {

namespace proto = endpoint::relay_proto;

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

TEST_F(RelayTest, ClientsOverTheLimitAreToldToComeBackLater) {
  relayd::Limits limits;
  limits.max_clients = 2;
  start_server(limits);
  auto a = std::make_unique<RawClient>(port());
  a->authenticate(1);
  RawClient b(port());
  b.authenticate(2);

  // Each one over the limit reads why, before any upgrade; the log says it
  // once, however many come.
  for (int i = 0; i < 3; ++i) {
    auto answer = http_exchange(port(), kUpgrade);
    SCOPED_TRACE(answer);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << "attempt " << i;
    EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos);
  }
  EXPECT_EQ(count_containing(relay_log(), "full"), 1u) << ::testing::PrintToString(relay_log());

  // A link over the limit says so in its status.
  auto over = link(3, std::nullopt, tls_files().ca, slow_first_retry());
  auto s = wait_failed(over);
  EXPECT_EQ(s.error, "the relay is full; it asks to be tried again later");

  // A place that frees is taken again.
  a.reset();
  auto c = link(4);
  wait_connected(c);
  ASSERT_TRUE(c.send(public_of(2), "in"));
  auto frame = b.read();
  auto d = proto::decode_datagram(frame);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "in");
}

TEST_F(RelayTest, ALimitBeyondTheDescriptorsIsLoweredWithAWarning) {
  auto allowed = relayd::clients_allowed_by_descriptors();
  ASSERT_LT(allowed, 1'000'000u) << "this test needs a descriptor limit";
  relayd::Limits limits;
  limits.max_clients = 1'000'000;
  auto server = start_server(limits);
  EXPECT_EQ(server.max_clients(), allowed);
  auto log = relay_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("warning: the open-file limit")) << log[0];
  EXPECT_NE(log[0].find(std::to_string(allowed)), std::string::npos) << log[0];

  // The default stays below the limit: nothing to warn about.
  EXPECT_LE(relayd::default_max_clients(), allowed);
  start_server();
  EXPECT_EQ(relay_log().size(), 1u);
}

TEST_F(RelayTest, ClientsOnDifferentLanesExchangeDatagrams) {
  lanes_ = 3;
  start_server();
  // Spread over the lanes in the order they come: a, b and c each on its own.
  auto a = link(1);
  wait_connected(a);
  auto b = link(2);
  wait_connected(b);
  auto c = link(3);
  wait_connected(c);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(a.send(public_of(2), "ab" + std::to_string(i)));
    ASSERT_TRUE(c.send(public_of(2), "cb" + std::to_string(i)));
  }
  std::map<std::string, int> from;
  for (int i = 0; i < 40; ++i) {
    auto d = recv(b);
    ASSERT_TRUE(d) << "datagram " << i;
    from[d->data.substr(0, 2)]++;
  }
  EXPECT_EQ(from["ab"], 20);
  EXPECT_EQ(from["cb"], 20);
  ASSERT_TRUE(b.send(public_of(1), "back"));
  auto back = recv(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, "back");
  EXPECT_EQ(back->from, public_of(2));
}

TEST_F(RelayTest, SilentClientsAreDroppedAndAnsweringOnesStay) {
  // Limits that a link on a loaded machine meets: it has half the idle time
  // to answer a ping.
  relayd::Limits limits;
  limits.idle_timeout = std::chrono::seconds(4);
  limits.auth_timeout = std::chrono::seconds(4);
  start_server(limits);
  // The link answers the relay's pings; its own come only after 30 s.
  auto watcher = link(1);
  wait_connected(watcher);
  RawClient silent(port());  // in, and then reads nothing, so answers no ping
  silent.authenticate(2);
  RawClient mute(port());  // never says HELLO

  auto gone = [&](std::uint8_t seed) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = run(watcher.lookup(public_of(seed)));
      if (r && !*r) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(gone(2)) << "the silent client is still in after 60 s";
  auto [code, reason] = mute.read_until_closed();
  EXPECT_EQ(code, proto::kCloseAuthTimeout) << reason;

  // Two idle times later (pings answered on the way) the link is still in.
  std::this_thread::sleep_for(2 * limits.idle_timeout);
  EXPECT_EQ(watcher.status().state, RelayState::connected);
  auto self = run(watcher.lookup(public_of(1)));
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(*self);
}

}  // namespace
}  // namespace tovix::relaytest
