// One client of the relay: the TLS and WebSocket handshakes, authentication,
// then datagrams, address publishing and lookups.
#include "relayd/state.h"

#include "lib/keys.h"
#include "relay/queue.h"
#include "runtime/runtime.h"
#include "util/encoding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <sodium.h>

namespace tovix::relayd {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
// Beast's TLS stream writes a frame's header and payload as one TLS record.
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {
// HELLO is small; the full cap applies once a client is in.
constexpr std::size_t kMaxHelloFrame = 512;
// What one lookup costs against the client's rate, beside its bytes.
constexpr std::uint64_t kLookupCost = 1024;
constexpr std::uint64_t kMessageOverhead = 64;
// What a datagram costs: as much as a DATAGRAM message of its own, whether
// it came alone or in a batch.
std::uint64_t datagram_cost(std::size_t payload) { return 1 + 32 + payload + kMessageOverhead; }
}  // namespace

struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<Server::State> s, tcp::socket sock)
      : server(std::move(s)), strand(sock.get_executor()), out(server->options.limits.queue) {
    ws = std::make_shared<WsStream>(beast::tcp_stream(std::move(sock)), server->tls);
    tokens = static_cast<double>(server->options.limits.burst);
  }

  std::shared_ptr<Server::State> server;
  asio::any_io_executor strand;
  std::shared_ptr<WsStream> ws;
  // To this client: lookup answers, and datagrams from other clients.
  endpoint::DatagramQueue out;

  // On the strand only.
  proto::Key key{};
  bool authed = false;
  bool closing = false;
  bool batches = false;  // the client reads DATAGRAMS
  double tokens = 0;
  Clock::time_point refilled = Clock::now();

  std::mutex mutex;
  proto::Addresses published;

  // Queues a message for this client; dropped when its queue is full.
  void enqueue(std::string frame) { (void)out.push_control(std::move(frame), server->options.limits.queue); }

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

  // Passes one datagram of this client on, as from this client.
  void forward(const proto::Key& to, std::string_view payload) {
    if (!take(datagram_cost(payload.size()))) return;
    auto every = server->options.drop_every;
    if (every && ++server->forwarded % every == 0) return;
    if (auto dest = server->find(to)) (void)dest->out.push(key, payload);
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

// Whether the upgrade request offers the batch subprotocol (a list of tokens).
bool offers_batches(std::string_view offered) {
  while (!offered.empty()) {
    auto comma = offered.find(',');
    auto token = offered.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token == proto::kBatchProtocol) return true;
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return false;
}

runtime::Task<void> write_loop(std::shared_ptr<Session> s) {
  std::vector<std::string> messages;
  try {
    for (;;) {
      if (!s->out.take(messages)) {
        co_await s->out.ready();
        continue;
      }
      for (auto& m : messages) co_await s->ws->async_write(asio::buffer(m), use_awaitable);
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
      if (type == proto::Type::datagram || (type == proto::Type::datagrams && s->batches)) {
        bool ok = proto::for_each_datagram(
            frame, [&](const proto::Key& to, std::string_view payload) { s->forward(to, payload); });
        if (!ok) {
          s->close_here(proto::kCloseProtocol, "malformed datagram");
          break;
        }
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
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);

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
  s->batches = offers_batches(req[http::field::sec_websocket_protocol]);
  s->out.reset(s->batches);

  websocket::stream_base::timeout to{};
  to.handshake_timeout = limits.auth_timeout;
  to.idle_timeout = limits.idle_timeout;
  to.keep_alive_pings = true;
  ws.set_option(to);
  if (s->batches)
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, proto::kBatchProtocol);
    }));
  ws.read_message_max(kMaxHelloFrame);
  ws.binary(true);
  ws.auto_fragment(false);  // a message leaves as one frame and one write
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
  ws.read_message_max(s->batches ? std::max(proto::kMaxFrame, proto::kMaxBatchFrame) : proto::kMaxFrame);
  auto welcome = proto::encode_welcome();
  co_await ws.async_write(asio::buffer(welcome), use_awaitable);
  co_return true;
}

runtime::Task<void> serve(std::shared_ptr<Session> s) {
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

}  // namespace

std::shared_ptr<Session> make_session(std::shared_ptr<Server::State> st, tcp::socket sock) {
  return std::make_shared<Session>(std::move(st), std::move(sock));
}

void run_session(std::shared_ptr<Session> s) {
  auto strand = s->strand;
  asio::co_spawn(strand, serve(std::move(s)), asio::detached);
}

void close_session(const std::shared_ptr<Session>& s, std::uint16_t code, std::string reason) {
  s->close(code, std::move(reason));
}

}  // namespace tovix::relayd
