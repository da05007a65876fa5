/*
 * Builds the Mac side and the phone-side helpers used by the connection tests. SetUp points
 * TOVIX_HOME at the test's folder, sets the daemon identity, pairs the phone key, binds the Mac
 * endpoint on a loopback port, and spawns an accept loop that hands each incoming connection to
 * serve_phone_connection. Each phone gets its own endpoint that dials the Mac's direct address;
 * TearDown closes all phone endpoints and then the Mac's. exchange and parse turn one request into
 * a Reply of newline-separated JSON lines.
 */
#include "harness.h"

#include <boost/asio/this_coro.hpp>

#include "runtime/task.h"
#include "state/devices.h"
#include "state/registries.h"

namespace tovix::p2p::test {
namespace {

// Port 0 lets the system pick a free loopback port. The 20 s handshake and 30 s idle timeouts
// leave room on a loaded machine.
endpoint::EndpointConfig config(const core::SecretKey& key, std::vector<std::string> alpns) {
  endpoint::EndpointConfig c;
  c.secret_key = key.seed();
  c.alpns = std::move(alpns);
  c.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.timeouts.handshake = std::chrono::seconds(20);
  c.timeouts.idle = std::chrono::seconds(30);
  // As the daemon's endpoint: small limits until a peer is known as paired.
  c.incoming_limits = kUnpairedLimits;
  return c;
}

// Each accepted connection runs as its own task, so a slow one never delays the next accept. The
// loop ends when accept yields nothing.
asio::awaitable<void> accept_loop(endpoint::Endpoint mac, ConnectionTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  while (auto incoming = co_await mac.accept()) {
    runtime::spawn(executor, serve_phone_connection(std::move(*incoming), timings));
  }
}

}  // namespace

// A seed of 32 equal bytes gives the same key on every run for a given fill: 1 for the Mac, 2 for
// the phone, 3 for the stranger.
core::SecretKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return core::SecretKey(seed);
}

const core::SecretKey& mac_key() {
  // A function-local static is built once per process, in line with the identity that is set once.
  static const core::SecretKey key = key_from(1);
  return key;
}

std::string mac_id() { return mac_key().public_key().to_hex(); }

void ConnectionTest::SetUp() {
  ASSERT_FALSE(home.path().empty());
  // home_guard is emplaced here rather than built with the fixture, after `home` has a path.
  home_guard.emplace("TOVIX_HOME", home.path().string());
  state::set_daemon_identity({mac_id(), "Test Mac"});
  // Only the phone's id is added; the stranger stays unpaired.
  ASSERT_TRUE(state::add_device(phone_id, "Anna", std::nullopt).has_value());
  // The Mac accepts only "tovix/2", which try_connect requests when dialling.
  auto bound = endpoint::Endpoint::bind(runtime.executor(), config(mac_key(), {"tovix/2"}));
  ASSERT_TRUE(bound.has_value()) << bound.error().text;
  mac = *bound;
  runtime::spawn(runtime.executor(), accept_loop(mac, timings));
}

void ConnectionTest::TearDown() {
  auto close_all = [](endpoint::Endpoint& mac,
                      std::vector<endpoint::Endpoint>& phones) -> asio::awaitable<void> {
    // Phones close first and the Mac last. `if (mac)` skips the Mac when SetUp failed before
    // binding it.
    for (auto& p : phones) co_await p.close();
    if (mac) co_await mac.close();
  };
  runtime.block_on(close_all(mac, phones));
}

asio::awaitable<std::expected<endpoint::Connection, endpoint::Error>> ConnectionTest::try_connect(
    const core::SecretKey& key) {
  auto bound = endpoint::Endpoint::bind(runtime.executor(), config(key, {}));
  EXPECT_TRUE(bound.has_value());
  // The endpoint is kept in `phones` so it outlives the connection and is closed in TearDown.
  phones.push_back(*bound);
  endpoint::EndpointAddr addr;
  // The Mac is reached by its id plus its direct local address, so no discovery is involved.
  addr.id = mac.id();
  addr.direct.push_back(mac.local_address());
  co_return co_await phones.back().connect(addr, "tovix/2");
}

asio::awaitable<endpoint::Connection> ConnectionTest::connect(const core::SecretKey& key) {
  auto connection = co_await try_connect(key);
  EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().text);
  // On failure the test is marked failed and a default Connection is returned, so the body can
  // still finish.
  co_return connection ? *connection : endpoint::Connection();
}

asio::awaitable<Reply> ConnectionTest::exchange(endpoint::Connection& connection,
                                                const std::string& bytes) {
  auto stream = co_await connection.open_bi();
  // A stream that cannot be opened yields an empty Reply, which code_of reports as no single line.
  if (!stream) co_return Reply{};
  // finish is skipped when the write fails, but the answer is still read. The server may stop
  // reading an oversized request yet still reply, up to 16 MiB.
  if (auto written = co_await stream->send.write_all(bytes); written) {
    (void)stream->send.finish();
  }
  auto answer = co_await stream->recv.read_to_end(16 << 20);
  co_return parse(answer ? *answer : std::string());
}

std::string ConnectionTest::envelope(const core::SecretKey& key, std::string_view cmd,
                                     std::string_view args) {
  return core::Envelope::sign(key, mac_id(), cmd, args).to_json_text();
}

Reply ConnectionTest::parse(std::string text) {
  Reply reply{std::move(text), {}};
  std::size_t start = 0;
  // Splits on '\n'. A final newline adds no empty line because the loop stops once start reaches
  // the end: "a\nb\n" gives two lines.
  while (start < reply.text.size()) {
    auto end = reply.text.find('\n', start);
    if (end == std::string::npos) end = reply.text.size();
    reply.lines.push_back(json::Value::parse(reply.text.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return reply;
}

}  // namespace tovix::p2p::test
