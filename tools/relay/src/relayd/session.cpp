// One client of the relay: the TLS and WebSocket handshakes, authentication,
// then datagrams, address publishing and lookups.
#include "relayd/state.h"

#include "lib/keys.h"
#include "relay/queue.h"
#include "relay/socket.h"
#include "relay/writer.h"
#include "relayd/upgrade.h"
#include "runtime/runtime.h"
#include "util/encoding.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sodium.h>

namespace tovix::relayd {

namespace sock = endpoint::relay_socket;
using Clock = std::chrono::steady_clock;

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
  Session(std::shared_ptr<Server::State> s, tcp::socket accepted, std::uint64_t order)
      : server(std::move(s)), order(order), strand(accepted.get_executor()), out(server->options.limits.queue) {
    ws = sock::make_server(std::move(accepted), server->tls);
    tokens = static_cast<double>(server->options.limits.burst);
  }

  std::shared_ptr<Server::State> server;
  // When the connection came, among all clients: of two with one key, the
  // later one is the newer.
  const std::uint64_t order;
  asio::any_io_executor strand;
  sock::SocketPtr ws;
  // To this client: lookup answers, and datagrams from other clients.
  endpoint::DatagramQueue out;

  // On the strand only.
  proto::Key key{};
  bool authed = false;
  bool closing = false;
  bool batches = false;  // the client reads DATAGRAMS
  double tokens = 0;
  Clock::time_point refilled = Clock::now();
  // On the strand: the writer, from the client's coming in until the end.
  std::shared_ptr<endpoint::QueueWriter> writer;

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
    if (!sock::start_close(ws, code, reason, [w = ws] { sock::shut(*w); })) sock::shut(*ws);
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

bool access_allowed(const std::vector<std::string>& keys, const std::string& given) {
  bool ok = false;
  for (const auto& k : keys)
    if (k.size() == given.size() && sodium_memcmp(k.data(), given.data(), k.size()) == 0) ok = true;
  return ok;
}

// Starts the writer unless it is busy (or the client isn't in yet: the
// handshake writes alone). On the strand; a push that finds the writer idle
// gets here through defer(), which on a thread of the session's own executor
// runs it on that thread once the pushing handler is done: a datagram read on
// one thread is written by it, without waking another.
void wake_writer(const std::shared_ptr<Session>& s) {
  if (s->writer) s->writer->wake();
}

runtime::Task<void> read_loop(std::shared_ptr<Session> s) {
  std::string frame;
  try {
    for (;;) {
      if (!co_await sock::read(*s->ws, frame)) {
        s->close_here(proto::kCloseProtocol, "binary messages only");
        break;
      }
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
  if (!s->closing) sock::shut(*s->ws);
}

// Handshake and authentication; true when the client is in.
runtime::Task<bool> admit(std::shared_ptr<Session> s) {
  const auto& limits = s->server->options.limits;
  auto up = co_await accept_upgrade(*s->ws, {limits.auth_timeout, limits.idle_timeout}, kMaxHelloFrame);
  if (!up) co_return false;
  std::string host = up->host;
  s->batches = up->batches;
  s->out.reset(s->batches);

  std::array<std::uint8_t, proto::kNonceSize> nonce{};
  util::random_bytes(nonce);
  co_await sock::write(*s->ws, proto::encode_challenge(nonce));

  std::string frame;
  bool binary = co_await sock::read(*s->ws, frame);
  auto hello = proto::decode_hello(frame);
  if (!binary || !hello) {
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
  bool stale = false;
  {
    std::lock_guard lk(s->server->mutex);
    if (s->server->stopping) co_return false;
    auto& slot = s->server->by_key[s->key];
    // A connection that authenticates late (its client may have given it up
    // already) must not take the key from a newer one.
    if (slot && slot->order > s->order)
      stale = true;
    else
      replaced = std::exchange(slot, s);
  }
  if (stale) {
    s->close_here(proto::kCloseReplaced, "replaced by a newer connection");
    co_return false;
  }
  s->authed = true;
  if (replaced) replaced->close(proto::kCloseReplaced, "replaced by a newer connection");
  sock::set_read_limit(*s->ws, s->batches ? std::max(proto::kMaxFrame, proto::kMaxBatchFrame) : proto::kMaxFrame);
  co_await sock::write(*s->ws, proto::encode_welcome());
  co_return true;
}

runtime::Task<void> serve(std::shared_ptr<Session> s) {
  auto disarmed = std::make_shared<bool>(false);
  asio::steady_timer watchdog(s->strand, s->server->options.limits.auth_timeout);
  watchdog.async_wait([w = std::weak_ptr<Session>(s), disarmed](boost::system::error_code ec) {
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

  if (in && !s->closing) {
    // The writer runs on its own; it shuts the connection on a failure,
    // which ends the reader too.
    s->writer = endpoint::QueueWriter::make(s->out, s->ws, s);
    wake_writer(s);  // what was queued while the client came in
    co_await read_loop(s);
    s->writer->stop();
    s->writer.reset();
  }
  if (!s->closing) sock::shut(*s->ws);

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

std::shared_ptr<Session> make_session(std::shared_ptr<Server::State> st, tcp::socket accepted,
                                      std::uint64_t order) {
  auto s = std::make_shared<Session>(std::move(st), std::move(accepted), order);
  s->out.set_waker([w = std::weak_ptr<Session>(s)] {
    if (auto s = w.lock()) asio::defer(s->strand, [s] { wake_writer(s); });
  });
  return s;
}

void run_session(std::shared_ptr<Session> s) {
  auto strand = s->strand;
  asio::co_spawn(strand, serve(std::move(s)), asio::detached);
}

void close_session(const std::shared_ptr<Session>& s, std::uint16_t code, std::string reason) {
  s->close(code, std::move(reason));
}

}  // namespace tovix::relayd
