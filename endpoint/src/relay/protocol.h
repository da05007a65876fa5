// The relay protocol, spoken over one WebSocket (over TLS) per client.
//
// Every message is one binary WebSocket message: a type byte, then fields of
// fixed size, integers big-endian. Keys are 32-byte Ed25519 public keys.
//
//   relay -> client  CHALLENGE    0x01 version(1) nonce(32)
//   client -> relay  HELLO        0x02 key(32) signature(64) access_key(0..200)
//   relay -> client  WELCOME      0x03
//   both ways        DATAGRAM     0x10 peer(32) payload(0..kMaxDatagram)
//   both ways        DATAGRAMS    0x11 (peer(32) length(2) payload)*
//   client -> relay  PUBLISH      0x20 count(1) address*
//   client -> relay  LOOKUP       0x21 id(4) peer(32)
//   relay -> client  LOOKUP_REPLY 0x22 id(4) found(1) count(1) address*
//   address:         family(1: 4 or 6) ip(4 or 16) port(2)
//
// Handshake: right after the WebSocket upgrade the relay sends CHALLENGE with
// a fresh random nonce. The client answers HELLO, signing auth_text() of the
// relay's host (as the client addressed it, which the relay reads from the
// upgrade request's Host header) and the nonce, so a signature made for one
// relay can't be replayed at another. The relay answers WELCOME, or closes
// the WebSocket with one of the close codes below and a short reason that the
// client shows as its error. Before WELCOME nothing but HELLO is accepted.
//
// After WELCOME, a DATAGRAM from a client names its destination; the relay
// passes it on with the field rewritten to the sender's key, and drops it when
// the destination isn't connected, is too far behind, or the sender is over
// its rate. PUBLISH replaces the sender's direct addresses (an empty list
// clears them); LOOKUP asks for a connected peer's published addresses.
// A message larger than kMaxFrame closes the connection (code 1009).
//
// Batches: a client that offers the WebSocket subprotocol kBatchProtocol in
// its upgrade request, to a relay that selects it in its answer, may send
// DATAGRAMS (several datagrams, to any peers, in one message of at most
// kMaxBatchFrame bytes) and receives them; either side still reads DATAGRAM.
// Without it (an older client or relay), only DATAGRAM goes either way. A
// batch fits one TLS record, so it costs one write of the connection.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstring>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::endpoint::relay_proto {

using Key = std::array<std::uint8_t, 32>;
using Addresses = std::vector<boost::asio::ip::udp::endpoint>;

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kMaxDatagram = 8192;
inline constexpr std::size_t kMaxAddresses = 16;
inline constexpr std::size_t kMaxAccessKey = 200;
// The largest message either side accepts.
inline constexpr std::size_t kMaxFrame = 1 + 32 + kMaxDatagram;
// The subprotocol that allows batches, and the largest batch: what one TLS
// record holds after the WebSocket frame's header (8 bytes with a mask).
inline constexpr std::string_view kBatchProtocol = "tovix-relay-batch";
inline constexpr std::size_t kMaxBatchFrame = 16384 - 8;
// One datagram in a batch: its peer, length and payload.
inline constexpr std::size_t kBatchEntryOverhead = 32 + 2;

enum class Type : std::uint8_t {
  challenge = 0x01,
  hello = 0x02,
  welcome = 0x03,
  datagram = 0x10,
  datagrams = 0x11,
  publish = 0x20,
  lookup = 0x21,
  lookup_reply = 0x22,
};

// WebSocket close codes of the relay (private range 4000-4999).
inline constexpr std::uint16_t kCloseProtocol = 4000;      // malformed or unexpected message
inline constexpr std::uint16_t kCloseBadSignature = 4001;  // the key's signature didn't verify
inline constexpr std::uint16_t kCloseAccessDenied = 4003;  // access key missing or wrong
inline constexpr std::uint16_t kCloseAuthTimeout = 4008;   // no HELLO in time
inline constexpr std::uint16_t kCloseReplaced = 4009;      // same key connected again

// The text a client signs: domain-separated, bound to the relay and the nonce.
std::string auth_text(std::string_view host, std::span<const std::uint8_t> nonce);

// A host as both sides sign it: a Host header value or URL host without its
// port, lowercased, without trailing dots; IPv6 literals keep their brackets.
std::string canonical_host(std::string_view host_or_hostport);

struct Challenge {
  std::uint8_t version = 0;
  std::array<std::uint8_t, kNonceSize> nonce{};
};
struct Hello {
  Key key{};
  std::array<std::uint8_t, 64> signature{};
  std::string access_key;
};
struct DatagramView {
  Key peer{};
  std::string_view payload;
};
struct Lookup {
  std::uint32_t id = 0;
  Key peer{};
};
struct LookupReply {
  std::uint32_t id = 0;
  bool found = false;
  Addresses addresses;
};

std::string encode_challenge(const std::array<std::uint8_t, kNonceSize>& nonce);
std::string encode_hello(const Hello& hello);
std::string encode_welcome();
std::string encode_datagram(const Key& peer, std::string_view payload);
// At most kMaxAddresses are written.
std::string encode_publish(const Addresses& addresses);
std::string encode_lookup(const Lookup& lookup);
std::string encode_lookup_reply(const LookupReply& reply);

// The type byte of a message; none for an empty one.
std::optional<Type> frame_type(std::string_view frame);

// Each decoder checks the type byte and every length; none for a malformed
// message.
std::optional<Challenge> decode_challenge(std::string_view frame);
std::optional<Hello> decode_hello(std::string_view frame);
std::optional<DatagramView> decode_datagram(std::string_view frame);
std::optional<Addresses> decode_publish(std::string_view frame);
std::optional<Lookup> decode_lookup(std::string_view frame);
std::optional<LookupReply> decode_lookup_reply(std::string_view frame);

// Rewrites the peer field of a DATAGRAM message in place (the relay turns the
// destination into the source).
void set_datagram_peer(std::string& frame, const Key& peer);

// Appends one datagram to a DATAGRAMS message (started with its type byte
// when `batch` is empty).
void append_to_batch(std::string& batch, const Key& peer, std::string_view payload);

// Calls f(peer, payload) for every datagram of a DATAGRAM or DATAGRAMS
// message, in order; false (after the datagrams before the fault) for a
// malformed one, or a message of another type.
template <class F>
bool for_each_datagram(std::string_view frame, F&& f) {
  if (frame.empty()) return false;
  auto type = static_cast<std::uint8_t>(frame[0]);
  if (type == static_cast<std::uint8_t>(Type::datagram)) {
    auto d = decode_datagram(frame);
    if (!d) return false;
    f(d->peer, d->payload);
    return true;
  }
  if (type != static_cast<std::uint8_t>(Type::datagrams)) return false;
  std::size_t pos = 1;
  while (pos < frame.size()) {
    if (frame.size() - pos < kBatchEntryOverhead) return false;
    Key peer;
    std::memcpy(peer.data(), frame.data() + pos, peer.size());
    std::size_t len = (static_cast<std::size_t>(static_cast<std::uint8_t>(frame[pos + 32])) << 8) |
                      static_cast<std::uint8_t>(frame[pos + 33]);
    pos += kBatchEntryOverhead;
    if (len > kMaxDatagram || frame.size() - pos < len) return false;
    f(peer, frame.substr(pos, len));
    pos += len;
  }
  return true;
}

// Addresses a client may publish: a port, and an address that is neither
// unspecified nor multicast.
bool publishable(const boost::asio::ip::udp::endpoint& address);

}  // namespace tovix::endpoint::relay_proto
