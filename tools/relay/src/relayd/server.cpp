#include "relayd/server.h"

#include "lib/keys.h"
#include "relay/protocol.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "util/encoding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sodium.h>

#include <map>
#include <mutex>
#include <set>


namespace tovix::relayd {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace proto = endpoint::relay_proto;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// HELLO is small; the full cap applies once a client is in.
constexpr std::size_t kMaxHelloFrame = 512;
// What one lookup costs against the client's rate, beside its bytes.
constexpr std::uint64_t kLookupCost = 1024;
constexpr std::uint64_t kMessageOverhead = 64;

struct Session;

struct Server::State {
  State(asio::any_io_executor ex, ServerOptions o)
      : options(std::move(o)), strand(asio::make_strand(ex)), acceptor(strand), active(0) {}

  ServerOptions options;
  ssl::context tls{ssl::context::tls_server};
  asio::strand<asio::any_io_executor> strand;  // the acceptor's
  tcp::acceptor acceptor;
  tcp::endpoint local;

  std::mutex mutex;  // guards the fields below
  std::map<proto::Key, std::shared_ptr<Session>> by_key;
  std::set<std::shared_ptr<Session>> sessions;
  bool stopping = false;
  std::size_t live = 0;  // sessions plus the listener

  runtime::WatchSender<std::size_t> active;

  void add_live(int delta) {
    std::size_t now;
    {
      std::lock_guard lk(mutex);
      live = static_cast<std::size_t>(static_cast<long long>(live) + delta);
      now = live;
    }
    active.send(now);
  }

  std::shared_ptr<Session> find(const proto::Key& key) {
    std::lock_guard lk(mutex);
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
  }
};

struct Session : std::enable_shared_from_this<Session> {
  // `sock` was accepted on the session's own strand.
  Session(std::shared_ptr<Server::State> s, tcp::socket sock)
      : server(std::move(s)), strand(sock.get_executor()) {
    ws = std::make_shared<WsStream>(beast::tcp_stream(std::move(sock)), server->tls);
    auto [tx, rx] = runtime::mpsc_channel<std::string>(server->options.limits.queue);
    out_tx = std::move(tx);
    out_rx = std::move(rx);
    tokens = static_cast<double>(server->options.limits.burst);
  }

  std::shared_ptr<Server::State> server;
  asio::any_io_executor strand;
  std::shared_ptr<WsStream> ws;
  runtime::Sender<std::string> out_tx;
  runtime::Receiver<std::string> out_rx;

  // On the strand only.
  proto::Key key{};
  bool authed = false;
  bool closing = false;
  double tokens = 0;
  Clock::time_point refilled = Clock::now();

  std::mutex mutex;
  proto::Addresses published;

  // Queues a message for this client; dropped when its queue is full.
  void enqueue(std::string frame) { (void)out_tx.try_send(std::move(frame)); }

  // Closes from any thread: a close frame once the WebSocket is up, else the
  // bare connection.
  void close(std::uint16_t code, std::string reason) {
    asio::dispatch(strand, [self = shared_from_this(), code, reason = std::move(reason)] {
      self->close_here(code, reason);
    });
  }

  void close_here(std::uint16_t code, const std::string& reason) {
    if (closing) return;
    closing = true;
    if (!ws->is_open()) {
      beast::get_lowest_layer(*ws).close();
      return;
    }
    websocket::close_reason why;
    why.code = code;
    why.reason = reason;
    ws->async_close(why, asio::bind_executor(strand, [w = ws](beast::error_code) {
                      beast::get_lowest_layer(*w).close();
                    }));
  }

  bool take(std::uint64_t cost) {
    const auto& l = server->options.limits;
    if (l.rate == 0) return true;
    auto now = Clock::now();
    double secs = std::chrono::duration<double>(now - refilled).count();
    refilled = now;
    tokens = std::min(static_cast<double>(l.burst), tokens + secs * static_cast<double>(l.rate));
    if (tokens < static_cast<double>(cost)) return false;
    tokens -= static_cast<double>(cost);
    return true;
  }
};

namespace {

std::string_view frame_of(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

bool access_allowed(const std::vector<std::string>& keys, const std::string& given) {
  bool ok = false;
  for (const auto& k : keys)
    if (k.size() == given.size() && sodium_memcmp(k.data(), given.data(), k.size()) == 0) ok = true;
  return ok;
}

runtime::Task<void> write_loop(std::shared_ptr<Session> s) {
  try {
    for (;;) {
      while (auto m = s->out_rx.try_recv()) co_await s->ws->async_write(asio::buffer(*m), use_awaitable);
      co_await s->out_rx.ready();
    }
  } catch (const boost::system::system_error&) {
    beast::get_lowest_layer(*s->ws).close();
  }
}

runtime::Task<void> read_loop(std::shared_ptr<Session> s) {
  auto& ws = *s->ws;
  beast::flat_buffer buf;
  try {
    for (;;) {
      buf.clear();
      co_await ws.async_read(buf, use_awaitable);
      if (!ws.got_binary()) {
        s->close_here(proto::kCloseProtocol, "binary messages only");
        break;
      }
      std::string_view frame = frame_of(buf);
      auto type = proto::frame_type(frame);
      if (type == proto::Type::datagram) {
        auto d = proto::decode_datagram(frame);
        if (!d) {
          s->close_here(proto::kCloseProtocol, "malformed datagram");
          break;
        }
        if (!s->take(frame.size() + kMessageOverhead)) continue;
        auto dest = s->server->find(d->peer);
        if (!dest) continue;
        std::string out(frame);
        proto::set_datagram_peer(out, s->key);
        dest->enqueue(std::move(out));
      } else if (type == proto::Type::publish) {
        auto a = proto::decode_publish(frame);
        if (!a) {
          s->close_here(proto::kCloseProtocol, "malformed address list");
          break;
        }
        proto::Addresses keep;
        for (auto& ep : *a)
          if (proto::publishable(ep)) keep.push_back(ep);
        std::lock_guard lk(s->mutex);
        s->published = std::move(keep);
      } else if (type == proto::Type::lookup) {
        auto l = proto::decode_lookup(frame);
        if (!l) {
          s->close_here(proto::kCloseProtocol, "malformed lookup");
          break;
        }
        if (!s->take(kLookupCost)) continue;
        proto::LookupReply reply;
        reply.id = l->id;
        if (auto peer = s->server->find(l->peer)) {
          reply.found = true;
          std::lock_guard lk(peer->mutex);
          reply.addresses = peer->published;
        }
        s->enqueue(proto::encode_lookup_reply(reply));
      } else {
        s->close_here(proto::kCloseProtocol, "unexpected message");
        break;
      }
    }
  } catch (const boost::system::system_error&) {
  }
  // Wait for a close handshake started above only as long as the writer runs.
  if (!s->closing) beast::get_lowest_layer(ws).close();
}

// Handshake and authentication; true when the client is in.
runtime::Task<bool> admit(std::shared_ptr<Session> s) {
  auto& ws = *s->ws;
  const auto& limits = s->server->options.limits;
  co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_awaitable);

  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  co_await http::async_read(ws.next_layer(), buf, parser, use_awaitable);
  auto req = parser.release();
  if (!websocket::is_upgrade(req)) {
    http::response<http::string_body> res{http::status::upgrade_required, req.version()};
    res.set(http::field::connection, "close");
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::content_type, "text/plain");
    res.body() = "This is a relay server; it speaks WebSocket.\n";
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, use_awaitable);
    co_return false;
  }
  std::string host = proto::canonical_host(std::string(req[http::field::host]));

  websocket::stream_base::timeout to{};
  to.handshake_timeout = limits.auth_timeout;
  to.idle_timeout = limits.idle_timeout;
  to.keep_alive_pings = true;
  ws.set_option(to);
  ws.read_message_max(kMaxHelloFrame);
  ws.binary(true);
  co_await ws.async_accept(req, use_awaitable);

  std::array<std::uint8_t, proto::kNonceSize> nonce{};
  util::random_bytes(nonce);
  auto challenge = proto::encode_challenge(nonce);
  co_await ws.async_write(asio::buffer(challenge), use_awaitable);

  buf.clear();
  co_await ws.async_read(buf, use_awaitable);
  auto hello = proto::decode_hello(frame_of(buf));
  if (!ws.got_binary() || !hello) {
    s->close_here(proto::kCloseProtocol, "expected HELLO");
    co_return false;
  }
  core::PublicKey pk(hello->key);
  if (!pk.verify(proto::auth_text(host, nonce), hello->signature)) {
    s->close_here(proto::kCloseBadSignature, "bad signature");
    co_return false;
  }
  const auto& keys = s->server->options.access_keys;
  if (!keys.empty()) {
    if (hello->access_key.empty()) {
      s->close_here(proto::kCloseAccessDenied, "access key required");
      co_return false;
    }
    if (!access_allowed(keys, hello->access_key)) {
      s->close_here(proto::kCloseAccessDenied, "wrong access key");
      co_return false;
    }
  }

  s->key = hello->key;
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lk(s->server->mutex);
    if (s->server->stopping) co_return false;
    auto& slot = s->server->by_key[s->key];
    replaced = std::exchange(slot, s);
  }
  s->authed = true;
  if (replaced) replaced->close(proto::kCloseReplaced, "replaced by a newer connection");
  ws.read_message_max(proto::kMaxFrame);
  auto welcome = proto::encode_welcome();
  co_await ws.async_write(asio::buffer(welcome), use_awaitable);
  co_return true;
}

runtime::Task<void> run_session(std::shared_ptr<Session> s) {
  using namespace asio::experimental::awaitable_operators;
  auto disarmed = std::make_shared<bool>(false);
  asio::steady_timer watchdog(s->strand, s->server->options.limits.auth_timeout);
  watchdog.async_wait([w = std::weak_ptr<Session>(s), disarmed](beast::error_code ec) {
    if (ec || *disarmed) return;
    if (auto s = w.lock()) s->close_here(proto::kCloseAuthTimeout, "authentication took too long");
  });

  bool in = false;
  try {
    in = co_await admit(s);
  } catch (const boost::system::system_error&) {
  }
  *disarmed = true;
  watchdog.cancel();

  if (in && !s->closing) co_await (read_loop(s) || write_loop(s));
  if (!s->closing) beast::get_lowest_layer(*s->ws).close();

  {
    std::lock_guard lk(s->server->mutex);
    if (s->authed) {
      auto it = s->server->by_key.find(s->key);
      if (it != s->server->by_key.end() && it->second == s) s->server->by_key.erase(it);
    }
    s->server->sessions.erase(s);
  }
  s->server->add_live(-1);
}

runtime::Task<void> accept_loop(std::shared_ptr<Server::State> st) {
  for (;;) {
    boost::system::error_code ec;
    auto strand = asio::make_strand(st->strand.get_inner_executor());
    tcp::socket sock =
        co_await st->acceptor.async_accept(strand, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) break;
      continue;  // e.g. out of file descriptors for a moment
    }
    // Datagrams are small and latency-bound: no coalescing delay.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(st->mutex);
      if (st->stopping) break;
      if (st->sessions.size() >= st->options.limits.max_clients) continue;  // socket closes
      s = std::make_shared<Session>(st, std::move(sock));
      st->sessions.insert(s);
    }
    st->add_live(1);
    asio::co_spawn(s->strand, run_session(s), asio::detached);
  }
  st->add_live(-1);
}

runtime::Task<void> wait_stopped(std::shared_ptr<Server::State> st) {
  auto rx = st->active.subscribe();
  while (*rx.borrow_and_update() != 0)
    if (!co_await rx.changed()) break;
}

}  // namespace

std::expected<Server, std::string> Server::start(asio::any_io_executor ex, ServerOptions options) {
  auto st = std::make_shared<State>(ex, std::move(options));
  boost::system::error_code ec;
  st->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  st->tls.use_certificate_chain_file(st->options.cert_file, ec);
  if (ec) return std::unexpected("can't load the certificate " + st->options.cert_file + ": " + ec.message());
  st->tls.use_private_key_file(st->options.key_file, ssl::context::pem, ec);
  if (ec) return std::unexpected("can't load the key " + st->options.key_file + ": " + ec.message());

  auto& a = st->acceptor;
  auto where = [&] {
    std::string addr = st->options.listen.address().to_string();
    if (st->options.listen.address().is_v6()) addr = "[" + addr + "]";
    return addr + ":" + std::to_string(st->options.listen.port());
  };
  a.open(st->options.listen.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(st->options.listen, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) st->local = a.local_endpoint(ec);
  if (ec) return std::unexpected("can't listen on " + where() + ": " + ec.message());

  st->add_live(1);
  asio::co_spawn(st->strand, accept_loop(st), asio::detached);
  Server s;
  s.st_ = std::move(st);
  return s;
}

asio::ip::tcp::endpoint Server::local_endpoint() const { return st_->local; }

void Server::stop() const {
  asio::dispatch(st_->strand, [st = st_] {
    std::set<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(st->mutex);
      st->stopping = true;
      all = st->sessions;
    }
    boost::system::error_code ec;
    st->acceptor.close(ec);
    for (auto& s : all) s->close(1001, "relay shutting down");
  });
}

asio::awaitable<void> Server::stopped() const { return wait_stopped(st_); }

}  // namespace tovix::relayd
