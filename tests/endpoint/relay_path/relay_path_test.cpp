// Two endpoints that meet through a relay server on 127.0.0.1: connecting by
// id and relay, moving to a direct path, the home relay's status, changes of
// the relay map and refused access keys.
#include "fixture.h"

#include "client/client.h"
#include "endpoint/builder.h"
#include "endpoint/endpoint.h"
#include "runtime/time.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace tovix::relaytest {
namespace {

using namespace std::chrono_literals;
using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::EndpointAddr;
using endpoint::ErrorCode;
using endpoint::RelayUrl;

// The protocol name that served endpoints accept and connect() asks for.
constexpr const char* kAlpn = "tovix/2";

// The bytes of a large reply: a pattern that shows a lost or misplaced piece.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Each byte depends on its offset: i = 0, 1, 2 give 'a', 'h', 'o', and the i / 8191 term shifts
  // the sequence every 8191 bytes, so it does not simply repeat every 26 bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 8191) % 26);
  return s;
}

// Echoes every request back, prefixed with "re:"; "size:N" gets N pattern bytes.
asio::awaitable<void> answer(std::shared_ptr<endpoint::BiStream> bi) {
  // The request is read whole, up to 1 MiB; on a read error the stream is left without a reply.
  auto req = co_await bi->recv.read_to_end(1 << 20);
  if (!req) co_return;
  // For example "size:3" is answered with "aho" and "hi" with "re:hi".
  std::string reply = req->starts_with("size:") ? pattern(std::stoul(req->substr(5))) : "re:" + *req;
  // The stream is finished only after the whole reply was written, so the reader's read_to_end
  // sees its end.
  if (co_await bi->send.write_all(std::move(reply))) (void)bi->send.finish();
}

// Connections served by any server endpoint of a test, appended by serve_conn coroutines while the
// test may be reading them; all() copies the list under the lock.
struct Accepted {
  std::mutex mu;
  std::vector<Connection> conns;
  std::vector<Connection> all() {
    std::lock_guard lk(mu);
    return conns;
  }
};

asio::awaitable<void> serve_conn(std::shared_ptr<endpoint::Incoming> in, std::shared_ptr<Accepted> seen) {
  // The handshake can fail; such an incoming connection is neither recorded nor served.
  auto conn = co_await in->accept();
  if (!conn) co_return;
  {
    std::lock_guard lk(seen->mu);
    seen->conns.push_back(*conn);
  }
  auto ex = co_await asio::this_coro::executor;
  // Each stream gets its own coroutine, so a long reply does not hold back the next stream; the
  // loop ends when accept_bi fails.
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    asio::co_spawn(ex, answer(std::make_shared<endpoint::BiStream>(std::move(*bi))), asio::detached);
  }
}

asio::awaitable<void> serve_loop(std::shared_ptr<Endpoint> ep, std::shared_ptr<Accepted> seen) {
  auto ex = co_await asio::this_coro::executor;
  // Runs until accept() yields nothing; each incoming connection is handled on its own coroutine.
  while (auto in = co_await ep->accept())
    asio::co_spawn(ex, serve_conn(std::make_shared<endpoint::Incoming>(*in), seen), asio::detached);
}

// finish() ends the sending side so the server's read_to_end returns; the reply is then read
// whole, up to limit bytes.
asio::awaitable<std::expected<std::string, endpoint::Error>> request(Connection& c, const std::string& req,
                                                                    std::size_t limit = 1 << 20) {
  auto bi = co_await c.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  if (auto w = co_await bi->send.write_all(req); !w) co_return std::unexpected(w.error());
  if (auto f = bi->send.finish(); !f) co_return std::unexpected(f.error());
  co_return co_await bi->recv.read_to_end(limit);
}

asio::awaitable<std::vector<RelayStatus>> status_until(
    Endpoint& ep, std::function<bool(const std::vector<RelayStatus>&)> pred) {
  // borrow_and_update marks the current value as seen, so changed() waits for a newer one; if the
  // watch ends, the last value is returned even though pred still fails.
  auto rx = ep.watch_home_relay_status();
  auto cur = *rx.borrow_and_update();
  while (!pred(cur)) {
    if (!co_await rx.changed()) break;
    cur = *rx.borrow_and_update();
  }
  co_return cur;
}

asio::awaitable<std::expected<Connection, endpoint::Error>> connect(Endpoint& ep, const EndpointAddr& a) {
  co_return co_await ep.connect(a, kAlpn);
}

asio::awaitable<void> close_ep(Endpoint& ep) { co_await ep.close(); }

// An empty list counts as not connected, so a wait cannot pass before any relay is listed.
bool all_connected(const std::vector<RelayStatus>& l) {
  if (l.empty()) return false;
  for (auto& s : l)
    if (s.state != RelayState::connected) return false;
  return true;
}

class RelayPathTest : public RelayTest {
 protected:
  // Each endpoint is closed within 10 s; this runs before the base destructor, which closes links
  // and stops the relay servers.
  ~RelayPathTest() override {
    for (auto& e : endpoints_) EXPECT_TRUE(run(runtime::with_timeout(close_ep(e), 10s)));
  }

  endpoint::RelayLinkOptions relay_options() {
    endpoint::RelayLinkOptions o;
    o.ca_file = tls_files().ca;
    // A fixed 20 ms backoff lets links reconnect quickly after a test restarts its relay.
    o.backoff = [](unsigned) { return 20ms; };
    return o;
  }

  // A server ("daemon") when `serve` is set, else a client ("phone").
  Endpoint bind(std::uint8_t key, const char* ip, bool serve,
                std::vector<core::RelayEntry> relays) {
    // Every byte of the secret key is `key`, so the same key byte always gives the same identity;
    // port 0 lets the system pick the UDP port.
    endpoint::EndpointConfig c;
    c.secret_key.fill(key);
    if (serve) c.alpns = {kAlpn};
    c.bind_address = asio::ip::udp::endpoint(asio::ip::make_address(ip), 0);
    c.timeouts.handshake = 20s;
    c.relays = std::move(relays);
    c.relay_options = relay_options();
    auto ep = Endpoint::bind(rt_.executor(), c);
    EXPECT_TRUE(ep) << ep.error().text;
    // Kept so the destructor closes it; a server also gets a serve loop that records into the
    // shared accepted_.
    endpoints_.push_back(*ep);
    if (serve)
      asio::co_spawn(rt_.executor(), serve_loop(std::make_shared<Endpoint>(*ep), accepted_),
                     asio::detached);
    return *ep;
  }

  std::vector<RelayStatus> wait_status(Endpoint& ep,
                                       std::function<bool(const std::vector<RelayStatus>&)> pred) {
    // On the 20 s limit the failure is recorded and the current status returned, so the test goes
    // on and its own checks show what was wrong.
    auto r = run(runtime::with_timeout(status_until(ep, pred), 20s));
    if (!r) {
      ADD_FAILURE() << "relay status not reached";
      return ep.home_relay_status();
    }
    return *r;
  }

  std::expected<Connection, endpoint::Error> connect_to(Endpoint& from, const EndpointAddr& a) {
    auto r = run(runtime::with_timeout(connect(from, a), 30s));
    // The test's own time limit is reported as a timed_out error with the text "test limit".
    if (!r) return std::unexpected(endpoint::Error{ErrorCode::timed_out, "test limit"});
    return *r;
  }

  std::string ask(Connection& c, const std::string& what, std::size_t limit = 1 << 20,
                  std::chrono::seconds within = 20s) {
    // Failures come back as text, "(test limit)" or "(error: ...)", so an EXPECT_EQ on the reply
    // shows what went wrong.
    auto r = run(runtime::with_timeout(request(c, what, limit), within));
    if (!r) return "(test limit)";
    if (!*r) return "(error: " + r->error().text + ")";
    return **r;
  }

  EndpointAddr by_relay(const Endpoint& to) {
    // Only the id and the relay: with no direct addresses, the connection has to start on the
    // relay.
    EndpointAddr a;
    a.id = to.id();
    a.relay_url = url();
    return a;
  }

  // Shared with the detached serve coroutines, which hold their own reference to it.
  std::shared_ptr<Accepted> accepted_ = std::make_shared<Accepted>();
  std::vector<Endpoint> endpoints_;
};

TEST_F(RelayPathTest, MeetOnlyThroughTheRelay) {
  start_server();
  core::RelayEntry relay{url(), std::nullopt};
  // An IPv6 server and an IPv4-only client: no direct path can exist.
  auto mac = bind(1, "::1", true, {relay});
  auto phone = bind(2, "127.0.0.1", false, {relay});
  wait_status(mac, all_connected);
  EXPECT_EQ(mac.home_relay(), RelayUrl::parse(url()));
  auto published = mac.addr();
  EXPECT_EQ(published.relay_url, url());
  // The published address carries the relay and exactly one direct address, the endpoint's bound
  // one.
  ASSERT_EQ(published.direct.size(), 1u);
  EXPECT_EQ(published.direct[0], mac.local_address());

  auto conn = connect_to(phone, by_relay(mac));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(conn->remote_id(), mac.id());
  EXPECT_EQ(ask(*conn, "hello"), "re:hello");
  // Many streams and a reply larger than one relay message.
  EXPECT_EQ(ask(*conn, std::string(100'000, 'x')), "re:" + std::string(100'000, 'x'));
  EXPECT_EQ(client::describe_path(*conn).text, "relay " + url());
  EXPECT_EQ(client::connection_kind(*conn).kind, "relay");

  // The server saw exactly one connection, from the phone, and it too runs over the relay.
  auto seen = accepted_->all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].remote_id(), phone.id());
  EXPECT_EQ(client::describe_path(seen[0]).text, "relay " + url());
}

TEST_F(RelayPathTest, LargeReplyThroughALossyRelay) {
  // The relay loses every 20th datagram; an IPv6 server and an IPv4 client
  // have no direct path, so all of it goes through the relay, in its large
  // packets and batches, and loss recovery brings the reply whole.
  start_server({}, {}, 0, 20);
  core::RelayEntry relay{url(), std::nullopt};
  auto mac = bind(1, "::1", true, {relay});
  auto phone = bind(2, "127.0.0.1", false, {relay});
  wait_status(mac, all_connected);
  wait_status(phone, all_connected);
  auto conn = connect_to(phone, by_relay(mac));
  ASSERT_TRUE(conn) << conn.error().text;

  // 16 MiB, with the read limit set to exactly that size and a 90 s bound that leaves time for
  // loss recovery.
  constexpr std::size_t kSize = 16 << 20;
  auto reply = ask(*conn, "size:" + std::to_string(kSize), kSize, 90s);
  EXPECT_EQ(reply.size(), kSize) << reply.substr(0, 200);
  // EXPECT_TRUE on the comparison keeps a failure from printing both 16 MiB strings; the size
  // check above already shows the first 200 bytes.
  EXPECT_TRUE(reply == pattern(kSize));
  EXPECT_EQ(client::connection_kind(*conn).kind, "relay");
}

TEST_F(RelayPathTest, MovesFromTheRelayToADirectPath) {
  start_server();
  core::RelayEntry relay{url(), std::nullopt};
  auto mac = bind(1, "127.0.0.1", true, {relay});
  auto phone = bind(2, "127.0.0.1", false, {relay});
  wait_status(mac, all_connected);

  auto conn = connect_to(phone, by_relay(mac));
  ASSERT_TRUE(conn) << conn.error().text;
  // The connection starts on the relay: that is its first path.
  auto paths = conn->paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0].kind, endpoint::PathKind::relay);
  EXPECT_EQ(paths[0].relay_url, url());

  // The client-side text expected once the path moves: the server's IPv4 address and bound port.
  std::string want = "direct " + fmt::format("127.0.0.1:{}", mac.local_address().port());
  std::string seen_text;
  // Bounded by time, not by a count of requests: under load the probes take
  // longer while each request still takes about a millisecond.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen_text != want && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(ask(*conn, "ping"), "re:ping");
    seen_text = client::describe_path(*conn).text;
  }
  EXPECT_EQ(seen_text, want);
  EXPECT_EQ(client::connection_kind(*conn).kind, "direct");
  // The server follows the client to its new address.
  auto server_side = accepted_->all();
  ASSERT_EQ(server_side.size(), 1u);
  std::string server_text;
  // The same deadline bounds this loop, so both waits together take at most 20 s.
  while (!server_text.starts_with("direct") && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(ask(*conn, "ping"), "re:ping");
    server_text = client::describe_path(server_side[0]).text;
  }
  EXPECT_EQ(server_text, fmt::format("direct 127.0.0.1:{}", phone.local_address().port()));

  // Without the relay the direct path carries on.
  phone.remove_relay(*RelayUrl::parse(url()));
  EXPECT_EQ(ask(*conn, "after"), "re:after");
}

TEST_F(RelayPathTest, HomeRelayStatusFollowsTheRelay) {
  auto server = start_server();
  auto port = this->port();
  auto mac = bind(1, "127.0.0.1", true, {{url(), std::nullopt}});
  wait_status(mac, all_connected);

  // Stopping the server must turn the single status away from connected and clear the home relay.
  server.stop();
  auto down = wait_status(mac, [](auto& l) { return l.size() == 1 && l[0].state != RelayState::connected; });
  EXPECT_FALSE(mac.home_relay());
  EXPECT_EQ(down[0].url, RelayUrl::parse(url()));

  // Restarting at the same port gives the same URL, so the endpoint reconnects to the relay it
  // already had.
  start_server({}, {}, port);
  wait_status(mac, all_connected);
  EXPECT_EQ(mac.home_relay(), RelayUrl::parse(url()));
}

TEST_F(RelayPathTest, RelayMapChangesWhileAConnectionIsOpen) {
  start_server();
  // url() reflects the last server started, so each URL is read right after its start_server.
  auto first = url();
  start_server();
  auto second = url();
  auto mac = bind(1, "::1", true, {{first, std::nullopt}});
  auto phone = bind(2, "127.0.0.1", false, {{first, std::nullopt}});
  wait_status(mac, all_connected);
  EndpointAddr a{mac.id(), {}, first};
  auto conn = connect_to(phone, a);
  ASSERT_TRUE(conn) << conn.error().text;

  // Adding and later removing a relay must leave the open connection on the first relay working.
  ASSERT_TRUE(phone.insert_relay({second, std::string("k")}));
  ASSERT_TRUE(mac.insert_relay({second, std::nullopt}));
  EXPECT_EQ(phone.relay_map().size(), 2u);
  wait_status(mac, [](auto& l) { return l.size() == 2 && all_connected(l); });
  EXPECT_EQ(ask(*conn, "during"), "re:during");

  phone.remove_relay(*RelayUrl::parse(second));
  mac.remove_relay(*RelayUrl::parse(second));
  EXPECT_EQ(phone.relay_map().size(), 1u);
  wait_status(mac, [](auto& l) { return l.size() == 1; });
  EXPECT_EQ(ask(*conn, "after"), "re:after");
  EXPECT_EQ(client::describe_path(*conn).text, "relay " + first);

  // A second connection through the relay that was added.
  ASSERT_TRUE(phone.insert_relay({second, std::nullopt}));
  ASSERT_TRUE(mac.insert_relay({second, std::nullopt}));
  wait_status(mac, [](auto& l) { return l.size() == 2 && all_connected(l); });
  EndpointAddr b{mac.id(), {}, second};
  auto other = connect_to(phone, b);
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(ask(*other, "two"), "re:two");
  EXPECT_EQ(client::describe_path(*other).text, "relay " + second);
}

TEST_F(RelayPathTest, RefusedWhereNoRelayCarriesThePeer) {
  // The relay is given "right-key"; the server's "wrong-key" leaves its status failed with a
  // refusal and no home relay.
  start_server({}, {"right-key"});
  auto relay_url = url();
  auto mac = bind(1, "::1", true, {{relay_url, std::string("wrong-key")}});
  auto st = wait_status(mac, [](auto& l) { return l.size() == 1 && l[0].state == RelayState::failed; });
  ASSERT_TRUE(st[0].error);
  EXPECT_NE(st[0].error->find("refused by the relay"), std::string::npos) << *st[0].error;
  EXPECT_FALSE(mac.home_relay());

  struct Case {
    const char* name;
    std::optional<std::string> phone_key;  // the phone's entry for the relay; none: not in its map
    std::string relay;
    const char* error_part;
  };
  // Each case breaks one step of reaching the server: the phone's key, the server's presence at
  // the relay (it never connected), the relay's place in the phone's map, or the address itself;
  // every one must fail as unreachable with its own text.
  const Case cases[] = {
      {"phone's key refused", std::string("wrong"), relay_url, "refused by the relay"},
      {"mac not at the relay", std::string("right-key"), relay_url, "is not connected to relay"},
      {"relay not in the map", std::nullopt, relay_url, "not in the endpoint's relay map"},
      {"not a relay address", std::string("right-key"), "nonsense", "not a relay address"},
  };
  // Phones take key bytes 10, 11 and so on, so none shares the server's key byte 1.
  std::uint8_t key = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::RelayEntry> relays;
    if (c.phone_key) relays.push_back({relay_url, *c.phone_key});
    auto phone = bind(key++, "127.0.0.1", false, relays);
    EndpointAddr a{mac.id(), {}, c.relay};
    auto conn = connect_to(phone, a);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().code, ErrorCode::unreachable);
    EXPECT_NE(conn.error().text.find(c.error_part), std::string::npos) << conn.error().text;
  }
}

// The phone's client learns the Mac's relay and key from pairing: it adds the
// relay to its endpoint's map once and reaches the Mac through it.
TEST_F(RelayPathTest, ClientAddsTheMacsRelayAndUsesIt) {
  start_server({}, {"relay-key"});
  auto mac = bind(1, "::1", true, {{url(), std::string("relay-key")}});
  wait_status(mac, all_connected);

  client::ClientOptions o;
  o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  o.timeouts.handshake = 20s;
  o.relay_options = relay_options();
  auto c = client::RemoteClient::create(std::string(64, '2'), o);
  ASSERT_TRUE(c);
  // set_mac gives the client the server's id, relay URL and relay key, as pairing would.
  ASSERT_TRUE((*c)->set_mac(mac.id(), url(), "relay-key"));
  auto reply = (*c)->call("hello", "{}");
  ASSERT_TRUE(reply) << reply.error().display();
  // The client sends the call as a JSON object with a "cmd" field, which the echo server returns
  // after "re:".
  EXPECT_TRUE(reply->starts_with("re:{\"cmd\":\"hello\"")) << *reply;
  auto info = (*c)->connection_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, "relay");
  EXPECT_EQ(info->description, "relay " + url());

  auto ep = (*c)->inner()->bound_endpoint();
  ASSERT_TRUE(ep);
  auto entries = ep->relay_map().entries();
  ASSERT_EQ(entries.size(), 1u);
  // The client added the server's relay to its endpoint's map as a keyed entry.
  EXPECT_EQ(entries[0], core::keyed_relay(url(), "relay-key"));
  // A new connection to the same relay and key adds nothing.
  (*c)->disconnect();
  // After disconnect the next call connects again.
  ASSERT_TRUE((*c)->call("hello", "{}"));
  EXPECT_EQ(ep->relay_map().size(), 1u);
}

TEST(PresetRelaysTest, ReadFromTheSetting) {
  // The variable is saved and restored so other tests in the process see it unchanged.
  const char* old = std::getenv("TOVIX_PRESET_RELAYS");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("TOVIX_PRESET_RELAYS");
  EXPECT_TRUE(endpoint::preset_relays().empty());
  ::setenv("TOVIX_PRESET_RELAYS", " https://B.example ,http://plain.example,, https://b.example:443/,junk", 1);
  auto p = endpoint::preset_relays();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].url, "https://b.example/");
  EXPECT_FALSE(p[0].access_key);
  if (saved)
    ::setenv("TOVIX_PRESET_RELAYS", saved->c_str(), 1);
  else
    ::unsetenv("TOVIX_PRESET_RELAYS");
}

}  // namespace
}  // namespace tovix::relaytest
