/*
 * Builds and parses the relay's binary messages. Each encoder writes a type byte and then
 * big-endian fixed-size fields into a string. Each decoder walks one message with a Reader that
 * clears its ok flag instead of reading past the end, so one check after the reads covers every
 * field. Address lists take the same path through put_address and read_addresses for both PUBLISH
 * and LOOKUP_REPLY, capped at kMaxAddresses. DATAGRAMS batches are built here by append_to_batch
 * and read back by the header's for_each_datagram.
 */
#include "relay/protocol.h"

#include "util/encoding.h"

#include <cstring>

namespace tovix::endpoint::relay_proto {

namespace ip = boost::asio::ip;

namespace {

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_bytes(std::string& out, std::span<const std::uint8_t> b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}
// Most significant byte first: 0x01020304 is written as 01 02 03 04.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) put_u8(out, static_cast<std::uint8_t>(v >> shift));
}

// A bounds-checked reader over one message.
struct Reader {
  std::string_view data;
  std::size_t pos = 0;
  // Once a read runs short this stays false, and short reads return zeros, so callers can read
  // every field and test ok once.
  bool ok = true;

  std::size_t left() const { return data.size() - pos; }
  std::uint8_t u8() {
    if (left() < 1) {
      ok = false;
      return 0;
    }
    return static_cast<std::uint8_t>(data[pos++]);
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> bytes() {
    std::array<std::uint8_t, N> out{};
    if (left() < N) {
      ok = false;
      return out;
    }
    std::memcpy(out.data(), data.data() + pos, N);
    pos += N;
    return out;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    // A read past the end yields 0 bytes for the missing part, so the value is only meaningful
    // while ok holds.
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  // Takes everything left, for a trailing field without a length; it cannot fail, and it leaves
  // pos at the end so done() still holds.
  std::string_view rest() {
    auto r = data.substr(pos);
    pos = data.size();
    return r;
  }
  // Also rejects trailing bytes that no field consumed.
  bool done() const { return ok && pos == data.size(); }
};

void put_address(std::string& out, const ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) {
    put_u8(out, 4);
    put_bytes(out, a.to_v4().to_bytes());
  } else {
    put_u8(out, 6);
    put_bytes(out, a.to_v6().to_bytes());
  }
  put_u8(out, static_cast<std::uint8_t>(ep.port() >> 8));
  put_u8(out, static_cast<std::uint8_t>(ep.port() & 0xff));
}

std::optional<Addresses> read_addresses(Reader& r) {
  std::size_t count = r.u8();
  // The count is checked before the loop, so at most 16 entries are read; any family byte other
  // than 4 or 6 fails the whole list.
  if (!r.ok || count > kMaxAddresses) return std::nullopt;
  Addresses out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t family = r.u8();
    ip::address addr;
    if (family == 4) {
      addr = ip::address_v4(r.bytes<4>());
    } else if (family == 6) {
      addr = ip::address_v6(r.bytes<16>());
    } else {
      return std::nullopt;
    }
    std::uint16_t port = static_cast<std::uint16_t>(r.u8() << 8);
    port = static_cast<std::uint16_t>(port | r.u8());
    // One check after both port bytes catches a truncated address or port, since short reads only
    // clear ok.
    if (!r.ok) return std::nullopt;
    out.emplace_back(addr, port);
  }
  return out;
}

// u8 runs before ok is tested; an empty message returns 0, which fails the ok test even though no
// Type has that value.
bool expect_type(Reader& r, Type t) { return r.u8() == static_cast<std::uint8_t>(t) && r.ok; }

}  // namespace

std::string auth_text(std::string_view host, std::span<const std::uint8_t> nonce) {
  std::string out = "tovix relay authentication v1\nhost: ";
  out += host;
  out += "\nnonce: ";
  out += util::hex_encode(nonce);
  return out;
}

// For example, "Relay.Lan.:443" becomes "relay.lan", "[::1]:443" becomes "[::1]", and a bare "::1"
// is kept whole; trailing dots are only stripped outside brackets.
std::string canonical_host(std::string_view h) {
  std::string host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    // Without a closing ']' the whole string is kept.
    host = std::string(h.substr(0, close == std::string_view::npos ? h.size() : close + 1));
  } else {
    auto colon = h.rfind(':');
    // More than one colon without brackets is a bare IPv6 address, not host:port.
    if (colon != std::string_view::npos && h.find(':') == colon) h = h.substr(0, colon);
    host = std::string(h);
    while (!host.empty() && host.back() == '.') host.pop_back();
  }
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

std::string encode_challenge(const std::array<std::uint8_t, kNonceSize>& nonce) {
  std::string out;
  put_u8(out, static_cast<std::uint8_t>(Type::challenge));
  put_u8(out, kVersion);
  put_bytes(out, nonce);
  return out;
}

std::string encode_hello(const Hello& h) {
  std::string out;
  put_u8(out, static_cast<std::uint8_t>(Type::hello));
  put_bytes(out, h.key);
  put_bytes(out, h.signature);
  // The access key has no length prefix, so it must be the last field; decode_hello takes it with
  // rest().
  out += h.access_key;
  return out;
}

std::string encode_welcome() { return std::string(1, static_cast<char>(Type::welcome)); }

std::string encode_datagram(const Key& peer, std::string_view payload) {
  std::string out;
  out.reserve(1 + peer.size() + payload.size());
  put_u8(out, static_cast<std::uint8_t>(Type::datagram));
  put_bytes(out, peer);
  out += payload;
  return out;
}

std::string encode_publish(const Addresses& addresses) {
  std::string out;
  put_u8(out, static_cast<std::uint8_t>(Type::publish));
  // Entries past kMaxAddresses are dropped, so the count fits one byte and stays within the
  // decoder's limit; addresses are not filtered through publishable() here.
  std::size_t n = std::min(addresses.size(), kMaxAddresses);
  put_u8(out, static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) put_address(out, addresses[i]);
  return out;
}

std::string encode_lookup(const Lookup& l) {
  std::string out;
  put_u8(out, static_cast<std::uint8_t>(Type::lookup));
  put_u32(out, l.id);
  put_bytes(out, l.peer);
  return out;
}

std::string encode_lookup_reply(const LookupReply& r) {
  std::string out;
  put_u8(out, static_cast<std::uint8_t>(Type::lookup_reply));
  put_u32(out, r.id);
  // The found flag is separate from the count, so a connected peer with no addresses (1, 0)
  // differs from an absent one (0, 0).
  put_u8(out, r.found ? 1 : 0);
  std::size_t n = std::min(r.addresses.size(), kMaxAddresses);
  put_u8(out, static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) put_address(out, r.addresses[i]);
  return out;
}

std::optional<Type> frame_type(std::string_view frame) {
  if (frame.empty()) return std::nullopt;
  // Any byte is cast, including values the enum does not name, so callers must compare against
  // known types.
  return static_cast<Type>(static_cast<std::uint8_t>(frame[0]));
}

std::optional<Challenge> decode_challenge(std::string_view frame) {
  Reader r{frame};
  if (!expect_type(r, Type::challenge)) return std::nullopt;
  Challenge c;
  c.version = r.u8();
  c.nonce = r.bytes<kNonceSize>();
  if (!r.done()) return std::nullopt;
  return c;
}

std::optional<Hello> decode_hello(std::string_view frame) {
  Reader r{frame};
  if (!expect_type(r, Type::hello)) return std::nullopt;
  Hello h;
  h.key = r.bytes<32>();
  h.signature = r.bytes<64>();
  if (!r.ok) return std::nullopt;
  auto key = r.rest();
  // An access key longer than kMaxAccessKey rejects the whole HELLO.
  if (key.size() > kMaxAccessKey) return std::nullopt;
  h.access_key = std::string(key);
  return h;
}

std::optional<DatagramView> decode_datagram(std::string_view frame) {
  Reader r{frame};
  if (!expect_type(r, Type::datagram)) return std::nullopt;
  DatagramView d;
  d.peer = r.bytes<32>();
  if (!r.ok) return std::nullopt;
  d.payload = r.rest();
  // Only the 32-byte peer is mandatory; an empty payload is valid, but one longer than
  // kMaxDatagram is not.
  if (d.payload.size() > kMaxDatagram) return std::nullopt;
  return d;
}

std::optional<Addresses> decode_publish(std::string_view frame) {
  Reader r{frame};
  if (!expect_type(r, Type::publish)) return std::nullopt;
  auto a = read_addresses(r);
  if (!a || !r.done()) return std::nullopt;
  return a;
}

std::optional<Lookup> decode_lookup(std::string_view frame) {
  Reader r{frame};
  if (!expect_type(r, Type::lookup)) return std::nullopt;
  Lookup l;
  l.id = r.u32();
  l.peer = r.bytes<32>();
  if (!r.done()) return std::nullopt;
  return l;
}

std::optional<LookupReply> decode_lookup_reply(std::string_view frame) {
  Reader r{frame};
  if (!expect_type(r, Type::lookup_reply)) return std::nullopt;
  LookupReply l;
  l.id = r.u32();
  std::uint8_t found = r.u8();
  // Only 0 or 1 is accepted for found.
  if (!r.ok || found > 1) return std::nullopt;
  l.found = found == 1;
  auto a = read_addresses(r);
  if (!a || !r.done()) return std::nullopt;
  l.addresses = std::move(*a);
  return l;
}

void set_datagram_peer(std::string& frame, const Key& peer) {
  // Bytes 1 to 32 hold the peer; a frame too short for them is left unchanged.
  if (frame.size() >= 1 + peer.size()) std::memcpy(frame.data() + 1, peer.data(), peer.size());
}

void append_to_batch(std::string& batch, const Key& peer, std::string_view payload) {
  // Each entry is the key, a two-byte big-endian length, then the payload; a 300-byte payload adds
  // 32 + 2 + 300 = 334 bytes, with 01 2c as its length.
  if (batch.empty()) put_u8(batch, static_cast<std::uint8_t>(Type::datagrams));
  put_bytes(batch, peer);
  put_u8(batch, static_cast<std::uint8_t>(payload.size() >> 8));
  put_u8(batch, static_cast<std::uint8_t>(payload.size() & 0xff));
  batch += payload;
}

bool publishable(const ip::udp::endpoint& ep) {
  auto a = ep.address();
  // Port 0, the unspecified address and multicast addresses are excluded; loopback and private
  // addresses still pass.
  return ep.port() != 0 && !a.is_unspecified() && !a.is_multicast();
}

}  // namespace tovix::endpoint::relay_proto
