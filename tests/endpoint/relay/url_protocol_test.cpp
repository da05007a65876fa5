/*
 * Unit tests for RelayUrl parsing and the relay wire messages. The URL cases check the canonical
 * text, host, effective port and target, the exact error for each refused input, and the flags
 * left for callers to act on. The protocol cases round-trip every message, require malformed
 * frames to be refused, read batch frames entry by entry, and check what the signed text depends
 * on.
 */
#include "relay/protocol.h"
#include "relay/url.h"

#include <gtest/gtest.h>

#include "keys.h"

namespace tovix::endpoint {
namespace {

namespace ip = boost::asio::ip;
namespace proto = relay_proto;

// Each case traces one rule: scheme and host are lowercased, a default port (443 for https, 80 for
// http) leaves the text but is still reported by effective_port, an empty path becomes "/", a
// query stays in the target, and a trailing dot on the host is kept.
TEST(RelayUrl, CanonicalTextForm) {
  struct Case {
    const char* in;
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* target;
  } cases[] = {
      {"https://Relay.Example.COM", "https://relay.example.com/", "relay.example.com", 443, "/"},
      {"https://relay.example.com:443/", "https://relay.example.com/", "relay.example.com", 443, "/"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/", "127.0.0.1", 8443, "/"},
      {"HTTPS://[::1]:7000/relay?x=1", "https://[::1]:7000/relay?x=1", "::1", 7000, "/relay?x=1"},
      {"https://relay.example.com./", "https://relay.example.com./", "relay.example.com.", 443, "/"},
      {"http://relay.example.com", "http://relay.example.com/", "relay.example.com", 80, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = RelayUrl::parse(c.in);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->text(), c.text);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->effective_port(), c.port);
    EXPECT_EQ(u->target(), c.target);
  }
  EXPECT_EQ(*RelayUrl::parse("https://x"), *RelayUrl::parse("https://X:443/"));
  EXPECT_NE(*RelayUrl::parse("https://x"), *RelayUrl::parse("https://x:444"));
}

// The port 99999 is refused because it does not fit in 16 bits.
TEST(RelayUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "empty address"},
      {"relay.example.com", "no scheme"},
      {"/relay", "no scheme"},
      {"https://relay example.com", "invalid URL syntax"},
      {"https://relay.example.com:99999", "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = RelayUrl::parse(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), c.error);
  }
}

// These parts are parsed, not refused: a caller that must refuse user info, a query, a fragment or
// an empty host has to check the flags.
TEST(RelayUrl, ReportsWhatTheCallerMayRefuse) {
  auto u = RelayUrl::parse("https://user:pw@relay.example.com/?q#f");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->has_user());
  EXPECT_TRUE(u->has_query());
  EXPECT_TRUE(u->has_fragment());
  auto no_host = RelayUrl::parse("https:///path");
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(no_host->has_host());
}

using test_keys::key;

TEST(RelayProtocol, MessagesRoundTrip) {
  std::array<std::uint8_t, proto::kNonceSize> nonce;
  nonce.fill(7);
  auto c = proto::decode_challenge(proto::encode_challenge(nonce));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->version, proto::kVersion);
  EXPECT_EQ(c->nonce, nonce);

  proto::Hello h;
  h.key = key(1);
  h.signature.fill(2);
  h.access_key = "secret";
  auto h2 = proto::decode_hello(proto::encode_hello(h));
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->key, h.key);
  EXPECT_EQ(h2->signature, h.signature);
  EXPECT_EQ(h2->access_key, "secret");

  // A payload of exactly kMaxDatagram bytes fills a frame of exactly kMaxFrame bytes.
  std::string payload(proto::kMaxDatagram, 'x');
  auto frame = proto::encode_datagram(key(3), payload);
  EXPECT_EQ(frame.size(), proto::kMaxFrame);
  // set_datagram_peer rewrites the peer inside an encoded frame, so the decoded peer is key(4)
  // although the frame was built for key(3), and the payload is unchanged.
  proto::set_datagram_peer(frame, key(4));
  auto d = proto::decode_datagram(frame);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->peer, key(4));
  EXPECT_EQ(d->payload, payload);

  proto::Addresses addrs{{ip::make_address("192.0.2.1"), 5000}, {ip::make_address("2001:db8::1"), 6000}};
  EXPECT_EQ(proto::decode_publish(proto::encode_publish(addrs)), addrs);

  auto l = proto::decode_lookup(proto::encode_lookup({42, key(5)}));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->id, 42u);
  EXPECT_EQ(l->peer, key(5));

  auto r = proto::decode_lookup_reply(proto::encode_lookup_reply({0xdeadbeef, true, addrs}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0xdeadbeefu);
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->addresses, addrs);
}

TEST(RelayProtocol, RefusesMalformedMessages) {
  auto hello = proto::encode_hello({key(1), {}, ""});
  auto publish = proto::encode_publish({{ip::make_address("192.0.2.1"), 5000}});
  // The second byte holds kMaxAddresses + 1 and exactly that many seven-byte entries follow, so
  // the frame breaks only the address limit.
  std::string too_many = "\x20";
  too_many.push_back(static_cast<char>(proto::kMaxAddresses + 1));
  for (std::size_t i = 0; i <= proto::kMaxAddresses; ++i) too_many += std::string("\x04\x01\x02\x03\x04\x00\x01", 7);
  std::string bad_family = publish;
  bad_family[2] = 5;

  // A hello cut by one byte, or carrying an access key one byte over kMaxAccessKey, is refused.
  EXPECT_FALSE(proto::decode_hello(hello.substr(0, hello.size() - 1)));
  EXPECT_FALSE(proto::decode_hello(hello + std::string(proto::kMaxAccessKey + 1, 'k')));
  EXPECT_FALSE(proto::decode_datagram(std::string("\x10") + std::string(31, 'k')));
  // The decoder refuses a payload one byte over kMaxDatagram even when encode_datagram built the
  // frame.
  EXPECT_FALSE(proto::decode_datagram(proto::encode_datagram(key(1), std::string(proto::kMaxDatagram + 1, 'x'))));
  EXPECT_FALSE(proto::decode_publish(too_many));
  EXPECT_FALSE(proto::decode_publish(bad_family));
  EXPECT_FALSE(proto::decode_publish(publish + "x"));
  EXPECT_FALSE(proto::decode_lookup(proto::encode_lookup({1, key(1)}) + "x"));
  EXPECT_FALSE(proto::decode_challenge(hello));  // wrong type
  EXPECT_FALSE(proto::frame_type(""));
}

using Seen = std::vector<std::pair<proto::Key, std::string>>;

// Collects each key and payload that for_each_datagram passes to the callback, in order and copied
// out of the frame; the bool it returns goes to *ok when ok is given.
Seen datagrams_of(std::string_view frame, bool* ok = nullptr) {
  Seen seen;
  bool good = proto::for_each_datagram(
      frame, [&](const proto::Key& k, std::string_view p) { seen.emplace_back(k, std::string(p)); });
  if (ok) *ok = good;
  return seen;
}

// Batch entries come back in the order appended, including an empty payload and one of exactly
// kMaxDatagram bytes; a single datagram frame reads as one entry.
TEST(RelayProtocol, BatchesCarrySeveralDatagramsAndSinglesStillRead) {
  std::string batch;
  proto::append_to_batch(batch, key(1), "one");
  proto::append_to_batch(batch, key(2), "");
  proto::append_to_batch(batch, key(1), std::string(proto::kMaxDatagram, 'z'));
  EXPECT_EQ(proto::frame_type(batch), proto::Type::datagrams);
  bool ok = false;
  EXPECT_EQ(datagrams_of(batch, &ok),
            (Seen{{key(1), "one"}, {key(2), ""}, {key(1), std::string(proto::kMaxDatagram, 'z')}}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(datagrams_of(proto::encode_datagram(key(3), "single")), (Seen{{key(3), "single"}}));

  // A cut or inflated entry ends the reading with what came before it.
  std::string big;
  proto::append_to_batch(big, key(1), std::string(proto::kMaxDatagram + 1, 'x'));
  // Dropping the batch's last byte cuts the third entry, leaving two; its first 34 bytes cut the
  // first entry, leaving none; the oversized entry, a lookup frame and an empty frame give none.
  // In every case ok is false.
  struct Case {
    std::string frame;
    std::size_t read;
  } cases[] = {
      {batch.substr(0, batch.size() - 1), 2},
      {batch.substr(0, 1 + 33), 0},
      {big, 0},
      {proto::encode_lookup({1, key(1)}), 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.size());
    EXPECT_EQ(datagrams_of(c.frame, &ok).size(), c.read);
    EXPECT_FALSE(ok);
  }
}

// canonical_host lowercases, drops a trailing dot and the port, and keeps IPv6 brackets, so
// "Relay.Example.com.:443" gives "relay.example.com"; auth_text must change with the host and with
// a single nonce byte.
TEST(RelayProtocol, SignedTextBindsHostAndNonce) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {
      {"Relay.Example.com.:443", "relay.example.com"},
      {"relay.example.com", "relay.example.com"},
      {"[::1]:8443", "[::1]"},
      {"127.0.0.1:1", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::canonical_host(c.in), c.host) << c.in;

  std::array<std::uint8_t, 32> n1{}, n2{};
  n2[0] = 1;
  EXPECT_NE(proto::auth_text("a.example", n1), proto::auth_text("b.example", n1));
  EXPECT_NE(proto::auth_text("a.example", n1), proto::auth_text("a.example", n2));
}

}  // namespace
}  // namespace tovix::endpoint
