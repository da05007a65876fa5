// The relay protocol with one client, on its connection's lane:
// authentication, then datagrams, address publishing and lookups.
#include "relayd/state.h"

#include "lib/keys.h"
#include "util/encoding.h"

#include <boost/asio/post.hpp>

#include <sodium.h>

namespace tovix::relayd {

namespace {
// HELLO is small; the full cap applies once a client is in.
constexpr std::size_t kMaxHelloFrame = 512;
// What one lookup costs against the client's rate, beside its bytes.
constexpr std::uint64_t kLookupCost = 1024;
// Added to every datagram's cost, so even an empty payload costs 1 + 32 + 0 + 64 = 97 tokens.
constexpr std::uint64_t kMessageOverhead = 64;
// What a datagram costs: as much as a DATAGRAM message of its own, whether
// it came alone or in a batch.
std::uint64_t datagram_cost(std::size_t payload) { return 1 + 32 + payload + kMessageOverhead; }
constexpr std::uint8_t kBinary = 0x2;

// Every configured key is compared, without stopping at a match. sodium_memcmp takes the same time
// wherever the bytes differ, so timing depends only on the lengths, not on which key matched.
bool access_allowed(const std::vector<std::string>& keys, const std::string& given) {
  bool ok = false;
  for (const auto& k : keys)
    if (k.size() == given.size() && sodium_memcmp(k.data(), given.data(), k.size()) == 0) ok = true;
  return ok;
}

// A token bucket refilled at rate bytes per second and capped at burst. With the defaults, a
// client at 0 tokens that waits 0.1 s gains about 13.4 million tokens, and a 1,000-byte datagram
// then costs 1,097. The refill time moves forward even when the cost is refused. Rate 0 skips the
// bucket entirely.
bool take(Conn& c, std::uint64_t cost) {
  const auto& l = c.server->options.limits;
  if (l.rate == 0) return true;
  auto now = Clock::now();
  double secs = std::chrono::duration<double>(now - c.refilled).count();
  c.refilled = now;
  c.tokens = std::min(static_cast<double>(l.burst), c.tokens + secs * static_cast<double>(l.rate));
  if (c.tokens < static_cast<double>(cost)) return false;
  c.tokens -= static_cast<double>(cost);
  return true;
}

// Passes one datagram of this client on, as from this client.
void forward(Conn& c, const proto::Key& to, std::string_view payload) {
  // Over the rate, the datagram is dropped silently and the connection stays open.
  if (!take(c, datagram_cost(payload.size()))) return;
  auto every = c.server->options.drop_every;
  // The counter is shared by all clients and advances only after the rate is charged: with every =
  // 3, the server's 3rd, 6th and later datagrams vanish.
  if (every && ++c.server->forwarded % every == 0) return;
  route(c.lane, to, c.key, payload);
}

void hello(Conn& c, bool binary, std::string_view frame) {
  // Text frames never decode, so they close with "expected HELLO".
  auto h = binary ? proto::decode_hello(frame) : std::nullopt;
  if (!h) return c.close(proto::kCloseProtocol, "expected HELLO");
  core::PublicKey pk(h->key);
  if (!pk.verify(proto::auth_text(c.host, c.nonce), h->signature))
    return c.close(proto::kCloseBadSignature, "bad signature");
  const auto& keys = c.server->options.access_keys;
  if (!keys.empty()) {
    if (h->access_key.empty()) return c.close(proto::kCloseAccessDenied, "access key required");
    if (!access_allowed(keys, h->access_key)) return c.close(proto::kCloseAccessDenied, "wrong access key");
  }

  c.key = h->key;
  auto self = c.shared_from_this();
  std::shared_ptr<Conn> replaced;
  bool stale = false;
  {
    std::lock_guard lk(c.server->mutex);
    if (c.server->stopping) return c.close(1001, "relay shutting down");
    // The server-wide table is updated under its mutex; each lane's own table follows through
    // publish_key.
    auto& slot = c.server->by_key[c.key];
    // A connection that authenticates late (its client may have given it up
    // already) must not take the key from a newer one.
    if (slot && slot->order > c.order)
      stale = true;
    else
      replaced = std::exchange(slot, self);
  }
  if (stale) return c.close(proto::kCloseReplaced, "replaced by a newer connection");
  c.authed = true;
  publish_key(self, true);
  // The older connection is closed on its own lane, after this one already owns the key.
  if (replaced)
    asio::post(replaced->lane.ex, [replaced] { replaced->close(proto::kCloseReplaced, "replaced by a newer connection"); });
  // Up to here reads were capped at 512 bytes.
  c.read_limit = c.batches ? std::max(proto::kMaxFrame, proto::kMaxBatchFrame) : proto::kMaxFrame;
  c.send_frame(kBinary, proto::encode_welcome());
}

}  // namespace

void on_upgraded(Conn& c) {
  // A fresh nonce for each connection is what HELLO's signature must cover, so a signature from
  // one connection fails on another.
  util::random_bytes(c.nonce);
  c.read_limit = kMaxHelloFrame;
  c.send_frame(kBinary, proto::encode_challenge(c.nonce));
}

void on_message(Conn& c, bool binary, std::string_view frame) {
  // Before authentication, every message, of any type, is treated as HELLO.
  if (!c.authed) return hello(c, binary, frame);
  if (!binary) return c.close(proto::kCloseProtocol, "binary messages only");
  auto type = proto::frame_type(frame);
  // Batches are accepted only when c.batches is set; otherwise a batch falls through to
  // "unexpected message".
  if (type == proto::Type::datagram || (type == proto::Type::datagrams && c.batches)) {
    bool ok = proto::for_each_datagram(frame, [&](const proto::Key& to, std::string_view payload) {
      // Once the connection leaves the open phase, the rest of a batch is still parsed, so a
      // malformed tail closes, but nothing more is forwarded.
      if (c.phase == Conn::Phase::open) forward(c, to, payload);
    });
    if (!ok) c.close(proto::kCloseProtocol, "malformed datagram");
  } else if (type == proto::Type::publish) {
    auto a = proto::decode_publish(frame);
    if (!a) return c.close(proto::kCloseProtocol, "malformed address list");
    proto::Addresses keep;
    for (auto& ep : *a)
      if (proto::publishable(ep)) keep.push_back(ep);
    std::lock_guard lk(c.published_mutex);
    // Each PUBLISH replaces the whole list. The mutex guards it because lookups on other lanes
    // copy it.
    c.published = std::move(keep);
  } else if (type == proto::Type::lookup) {
    auto l = proto::decode_lookup(frame);
    if (!l) return c.close(proto::kCloseProtocol, "malformed lookup");
    // Lookups over the rate or beyond the queue bound go unanswered rather than closing the
    // connection.
    if (!take(c, kLookupCost)) return;
    if (c.queued >= c.server->options.limits.queue) return;
    proto::LookupReply reply;
    reply.id = l->id;
    // This is the lane's own table, which other lanes update by posting, so a peer that just
    // authenticated on another lane may briefly be reported not found.
    if (auto it = c.lane.by_key.find(l->peer); it != c.lane.by_key.end()) {
      reply.found = true;
      std::lock_guard lk(it->second->published_mutex);
      reply.addresses = it->second->published;
    }
    ++c.queued;
    c.send_frame(kBinary, proto::encode_lookup_reply(reply));
  } else {
    c.close(proto::kCloseProtocol, "unexpected message");
  }
}

// Runs once per connection as it ends. The key is dropped from the server's table only while this
// connection still owns it, so a replaced connection leaves its successor's entry alone.
void on_done(Conn& c) {
  auto self = c.shared_from_this();
  {
    std::lock_guard lk(c.server->mutex);
    if (c.authed) {
      auto it = c.server->by_key.find(c.key);
      if (it != c.server->by_key.end() && it->second == self) c.server->by_key.erase(it);
    }
    if (c.counted) --c.server->clients;
  }
  if (c.authed) publish_key(self, false);
  if (c.refuse) --c.server->refusing;
  auto& conns = c.lane.conns;
  if (c.slot < conns.size() && conns[c.slot] == self) {
    // Swap-and-pop keeps removal constant-time. The moved connection's slot is updated so its own
    // later removal finds it.
    if (c.slot + 1 != conns.size()) {
      conns[c.slot] = std::move(conns.back());
      conns[c.slot]->slot = c.slot;
    }
    conns.pop_back();
  }
  // Balances the add_live(1) made when the connection was accepted.
  c.server->add_live(-1);
}

}  // namespace tovix::relayd
