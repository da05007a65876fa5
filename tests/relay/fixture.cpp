#include "fixture.h"

#include "relay/protocol.h"
#include "runtime/time.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tovix::relaytest {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace proto = endpoint::relay_proto;
using tcp = asio::ip::tcp;

const TlsFiles& tls_files() { return test::relay_tls_files(); }

// The same byte always gives the same key, since the 32-byte seed is filled with it; public_of is
// that key's public half.
core::SecretKey secret(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return core::SecretKey(seed);
}

Key public_of(std::uint8_t b) { return secret(b).public_key().bytes(); }

// Fetches the TLS files as soon as the fixture is built, before any server or link uses them.
RelayTest::RelayTest() { (void)tls_files(); }

RelayTest::~RelayTest() {
  // All links are told to close before any close is awaited, so they shut down together; links go
  // before servers, and each wait is bounded at 10 s.
  for (auto& l : links_) l.close();
  for (auto& l : links_) {
    auto done = runtime::with_timeout(l.closed(), std::chrono::seconds(10));
    EXPECT_TRUE(run(std::move(done)));
  }
  for (auto& s : servers_) s.stop();
  for (auto& s : servers_) {
    auto done = runtime::with_timeout(s.stopped(), std::chrono::seconds(10));
    EXPECT_TRUE(run(std::move(done)));
  }
}

namespace {

// Tests stop a relay and start it again at the same port, which must stay
// free meanwhile. Ports the system hands out (to outgoing connections, and
// to a listener asking for port 0) could be taken in between, so relays
// listen below that range, at a random port that is free now.
std::pair<unsigned short, unsigned short> listen_range() {
  unsigned first = 32768;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> first;
  // The lower bound of the ephemeral range, or 32768 when the file is missing or the value lies
  // outside 12000 to 65535; the range returned is the 10000 ports below it, e.g. 22768 up to 32768
  // by default.
  if (!in || first < 12000 || first > 65535) first = 32768;
  return {static_cast<unsigned short>(first - 10000), static_cast<unsigned short>(first)};
}

}  // namespace

relayd::Server RelayTest::start_server(relayd::Limits limits, std::vector<std::string> keys,
                                       unsigned short port, std::uint64_t drop_every) {
  relayd::ServerOptions o;
  o.cert_file = tls_files().cert;
  o.key_file = tls_files().key;
  o.access_keys = std::move(keys);
  o.limits = limits;
  o.drop_every = drop_every;
  // Log lines may come from several strands, so they are appended under log_mutex_.
  o.log = [this](const std::string& line) {
    std::lock_guard lk(log_mutex_);
    log_.push_back(line);
  };
  std::vector<asio::any_io_executor> lanes;
  for (std::size_t i = 0; i < lanes_; ++i) lanes.push_back(asio::make_strand(rt_.executor()));
  // The range is read once per process, and each thread keeps its own generator.
  static const auto range = listen_range();
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::expected<relayd::Server, std::string> s = std::unexpected(std::string("no port tried"));
  for (int tries = 0; tries < 100; ++tries) {
    // A random port in [range.first, range.second); with an explicit port there is a single try,
    // and after 100 failed random tries the last error is thrown.
    auto at = port ? port : static_cast<unsigned short>(range.first + rng() % (range.second - range.first));
    o.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), at);
    s = relayd::Server::start(lanes, o);
    if (s || port) break;
  }
  if (!s) throw std::runtime_error(s.error());
  // port_ is what url() reports, so it names the server started last.
  port_ = s->local_endpoint().port();
  servers_.push_back(*s);
  return *s;
}

std::vector<std::string> RelayTest::relay_log() const {
  std::lock_guard lk(log_mutex_);
  return log_;
}

std::string RelayTest::url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

RelayLink RelayTest::link(std::uint8_t seed, std::optional<std::string> access_key,
                          std::optional<std::string> ca_file, Backoff backoff) {
  endpoint::RelayLinkOptions o;
  o.ca_file = std::move(ca_file);
  // Without a backoff, reconnect attempts wait a fixed 20 ms.
  o.backoff = backoff ? std::move(backoff) : [](unsigned) { return std::chrono::milliseconds(20); };
  auto l = RelayLink::start(rt_.executor(), *endpoint::RelayUrl::parse(url()), std::move(access_key),
                            secret(seed), o);
  // Kept so the destructor closes it.
  links_.push_back(l);
  return l;
}

namespace {

// Takes the link by value so the coroutine holds its own handle while it waits; a closed watch
// ends the wait with the last status.
runtime::Task<RelayStatus> watch_for(RelayLink l, std::function<bool(const RelayStatus&)> pred) {
  auto rx = l.watch();
  auto cur = *rx.borrow_and_update();
  while (!pred(cur)) {
    if (!co_await rx.changed()) break;
    cur = *rx.borrow_and_update();
  }
  co_return cur;
}

}  // namespace

RelayStatus RelayTest::wait_status(const RelayLink& l, std::function<bool(const RelayStatus&)> pred) {
  auto r = run(runtime::with_timeout(watch_for(l, pred), std::chrono::seconds(20)));
  if (!r) {
    // The last state and error are printed so a timeout shows where the link stopped.
    ADD_FAILURE() << "status not reached; last: " << to_string(l.status().state) << " "
                  << l.status().error.value_or("");
    return l.status();
  }
  return *r;
}

std::optional<endpoint::RelayDatagram> RelayTest::recv(const RelayLink& l) {
  auto r = run(runtime::with_timeout(l.recv(), std::chrono::seconds(20)));
  // nullopt only when nothing arrives within 20 s.
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string http_exchange(unsigned short port, const std::string& request) {
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  ctx.load_verify_file(tls_files().ca);
  ssl::stream<tcp::socket> s(ioc, ctx);
  s.set_verify_mode(ssl::verify_peer);
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.handshake(ssl::stream_base::client);
  asio::write(s, asio::buffer(request));
  std::string answer;
  char buf[4096];
  // Reads until any error, including the server closing the connection, and returns every byte
  // read before it.
  for (;;) {
    beast::error_code ec;
    auto n = s.read_some(asio::buffer(buf), ec);
    answer.append(buf, n);
    if (ec) break;
  }
  return answer;
}

// --- RawClient ---------------------------------------------------------------

struct RawClient::Impl {
  // A private io_context makes every RawClient call blocking and independent of the fixture's
  // runtime.
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  websocket::stream<ssl::stream<tcp::socket>> ws{ioc, ctx};
  std::array<std::uint8_t, 32> nonce{};
  std::string host;

  // One message, waited for at most `limit`: its bytes, or the read's error
  // (timed_out when nothing came; the connection is then closed).
  std::pair<beast::error_code, std::string> read_within(std::chrono::steady_clock::duration limit) {
    beast::flat_buffer buf;
    beast::error_code result = asio::error::timed_out;
    bool done = false;
    ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    // restart() is needed because an earlier run left the context stopped.
    ioc.restart();
    ioc.run_for(limit);
    // On timeout the socket is closed and the context run until the read's handler has run, so the
    // handler never touches buf, result or done after they are gone.
    if (!done) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      ioc.restart();
      ioc.run();
      return {asio::error::timed_out, {}};
    }
    return {result, beast::buffers_to_string(buf.data())};
  }
};

namespace {
constexpr std::chrono::seconds kRawWait{20};
}  // namespace

RawClient::RawClient(unsigned short port, int receive_buffer) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.ctx.load_verify_file(tls_files().ca);
  i.ws.next_layer().set_verify_mode(ssl::verify_peer);
  auto& sock = beast::get_lowest_layer(i.ws);
  // The socket is opened before connecting so the receive buffer size can be set first.
  sock.open(tcp::v4());
  if (receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  i.ws.next_layer().handshake(ssl::stream_base::client);
  i.host = "127.0.0.1:" + std::to_string(port);
  // Binary mode is set before the handshake; the first message must be the CHALLENGE, whose nonce
  // is kept for hello.
  i.ws.binary(true);
  i.ws.handshake(i.host, "/");
  auto c = proto::decode_challenge(read());
  if (!c) throw std::runtime_error("no CHALLENGE");
  i.nonce = c->nonce;
}

RawClient::~RawClient() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).close(ec);
}

const std::array<std::uint8_t, 32>& RawClient::nonce() const { return impl_->nonce; }

void RawClient::hello(const core::SecretKey& signer, const Key& key, std::string access_key,
                      std::optional<std::string> host) {
  proto::Hello h;
  h.key = key;
  // The announced key and the signer are separate arguments, so a test can sign with one key and
  // claim another; host, when given, replaces the signed host.
  h.signature = signer.sign(
      proto::auth_text(host ? *host : proto::canonical_host(impl_->host), impl_->nonce));
  h.access_key = std::move(access_key);
  write(proto::encode_hello(h));
}

void RawClient::authenticate(std::uint8_t seed, std::string access_key) {
  hello(secret(seed), public_of(seed), std::move(access_key));
  if (proto::frame_type(read()) != proto::Type::welcome) throw std::runtime_error("no WELCOME");
}

void RawClient::write(const std::string& frame) { impl_->ws.write(asio::buffer(frame)); }

// Later messages are split into frames of at most `bytes` bytes.
void RawClient::fragment(std::size_t bytes) {
  impl_->ws.auto_fragment(true);
  impl_->ws.write_buffer_bytes(bytes);
}

void RawClient::write_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
  // Only this message goes as text; the stream returns to binary afterwards.
  impl_->ws.binary(true);
}

// Bypasses WebSocket framing: the bytes go straight onto the TLS stream.
void RawClient::write_raw(const std::string& bytes) { asio::write(impl_->ws.next_layer(), asio::buffer(bytes)); }

std::string RawClient::read() {
  auto [ec, data] = impl_->read_within(kRawWait);
  if (ec == asio::error::timed_out) throw std::runtime_error("no message from the relay within 20 s");
  if (ec) throw beast::system_error(ec);
  return data;
}

std::pair<std::uint16_t, std::string> RawClient::read_until_closed() {
  // Messages before the close are skipped; one 20 s deadline covers all reads, with the time left
  // clamped at zero.
  const auto deadline = std::chrono::steady_clock::now() + kRawWait;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    auto [ec, data] = impl_->read_within(std::max<std::chrono::steady_clock::duration>(left, {}));
    if (ec == websocket::error::closed) {
      auto r = impl_->ws.reason();
      // The close code and reason the relay sent; code 0 means no close frame was read.
      return {r.code, std::string(r.reason.data(), r.reason.size())};
    }
    if (ec == asio::error::timed_out) return {0, "the relay didn't close the connection within 20 s"};
    if (ec) return {0, ec.message()};
  }
}

std::pair<std::uint16_t, std::string> RawClient::read_refusal() {
  auto [ec, data] = impl_->read_within(kRawWait);
  if (ec == websocket::error::closed) {
    auto r = impl_->ws.reason();
    return {r.code, std::string(r.reason.data(), r.reason.size())};
  }
  if (ec == asio::error::timed_out) return {0, "the relay didn't close the connection within 20 s"};
  if (ec) return {0, ec.message()};
  // Any message instead of a close is a failure, named a WELCOME when it is one.
  const bool welcome = proto::frame_type(data) == proto::Type::welcome;
  return {0, std::string("the relay answered with ") + (welcome ? "a WELCOME" : "a message") + " instead of closing"};
}

}  // namespace tovix::relaytest
