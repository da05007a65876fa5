// The endpoint: its UDP socket, connection-id routing, accept and connect.
#include "endpoint/endpoint.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "endpoint/internal.h"

namespace tovix::endpoint {

using detail::ConnImpl;
using detail::EndpointImpl;
using detail::Guard;
namespace made_up = detail::made_up;

// Builds one readable line from kind, code and reason. The local and peer_application kinds share
// the `with` form, which leaves out the colon part when the reason is empty. For example,
// peer_application with code 7 and reason "bye" gives "closed by peer: bye (code 7)". A peer
// transport error prints its code in hex, so code 10 reads "0xa".
std::string CloseReason::text() const {
  auto with = [&](std::string_view who) {
    if (reason.empty()) return fmt::format("{} (code {})", who, code);
    return fmt::format("{}: {} (code {})", who, reason, code);
  };
  switch (kind) {
    case Kind::local:
      return with("closed locally");
    case Kind::peer_application:
      return with("closed by peer");
    case Kind::peer_transport:
      return fmt::format("closed by peer with transport error 0x{:x}{}", code,
                         reason.empty() ? "" : ": " + reason);
    case Kind::transport:
      return fmt::format("connection error{}", reason.empty() ? "" : ": " + reason);
    case Kind::timed_out:
      return "timed out";
    case Kind::endpoint_closed:
      return "endpoint closed";
  }
  // Reached only for a kind value outside the enumerators listed in the switch.
  return "closed";
}

namespace detail {

// Copies a raw socket address of len bytes into an asio endpoint. A length larger than the
// endpoint's storage yields a default-constructed endpoint instead of an overrun.
asio::ip::udp::endpoint from_sockaddr(const sockaddr* sa, socklen_t len) {
  asio::ip::udp::endpoint e;
  if (len > e.capacity()) return e;
  std::memcpy(e.data(), sa, len);
  // resize records the real length, so address() and port() read the family that the copied bytes
  // hold.
  e.resize(len);
  // Show IPv4 peers of a dual-stack socket in their own form.
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
    e = asio::ip::udp::endpoint(
        asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port());
  return e;
}

// Datagrams read from the socket in one system call. With receive offload
// (UDP_GRO), one datagram may hold several packets of one size from one
// sender, as a sender's segmented send does: `segment` says their size.
// Packets on direct paths are at most a path's MTU; larger ones are cut
// short and dropped.
struct RecvBatch {
  // Each recvmmsg call takes at most 16 datagrams.
  static constexpr size_t kCount = 16;
  // Each slot gets 65536 bytes, which covers any UDP payload and so any coalesced GRO datagram.
  // The whole buffer is therefore 16 × 65536 = 1 MiB.
  static constexpr size_t kSize = 65536;
  // One contiguous buffer for all slots: datagram i starts at byte i * kSize.
  std::vector<uint8_t> buf = std::vector<uint8_t>(kCount * kSize);
  std::array<mmsghdr, kCount> msgs{};
  std::array<iovec, kCount> iov{};
  std::array<sockaddr_storage, kCount> from{};
  struct Control {
    // Room for exactly one control message carrying an int, the UDP_GRO segment size.
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kCount> control{};
  // Wires each header to its own buffer slice, iovec and sender-address slot once. The fields that
  // the kernel rewrites on every call are reset in read().
  RecvBatch() {
    for (size_t i = 0; i < kCount; ++i) {
      iov[i] = {buf.data() + i * kSize, kSize};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
    }
  }
  // Reads what is queued, up to kCount datagrams; their number (0 when none).
  int read(int fd) {
    // recvmmsg overwrites msg_namelen, msg_controllen and msg_flags with what it received, so they
    // are restored to full capacity before each call.
    for (size_t i = 0; i < kCount; ++i) {
      auto& h = msgs[i].msg_hdr;
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_control = control[i].bytes;
      h.msg_controllen = sizeof control[i].bytes;
      h.msg_flags = 0;
    }
    // MSG_DONTWAIT keeps the call from blocking. Any error, including an empty queue (EAGAIN), is
    // reported as 0 datagrams.
    int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(kCount), MSG_DONTWAIT, nullptr);
    return n < 0 ? 0 : n;
  }
  // The size of the packets in datagram i (its whole length when it holds one).
  size_t segment(size_t i) const {
    auto& h = msgs[i].msg_hdr;
    // Walks the control messages of datagram i, looking for the segment size that GRO attached.
    for (auto* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) return static_cast<size_t>(size);
      }
    }
    // Without a positive GRO size, the datagram is a single packet of its received length.
    return msgs[i].msg_len;
  }
};

// `ev` is built on `core`. The receive batch is heap-allocated because it holds about 1 MiB. txbuf
// starts at 65536 bytes.
EndpointImpl::EndpointImpl(asio::any_io_executor e, EndpointConfig c)
    : ex(std::move(e)),
      socket(ex),
      cfg(std::move(c)),
      ev(core),
      rx(std::make_unique<RecvBatch>()),
      txbuf(65536) {}

EndpointImpl::~EndpointImpl() = default;

// Shutdown is posted to the endpoint's executor instead of run inline. The lambda holds its own
// shared_ptr to the impl, so the impl outlives this owner until the posted task has run under the
// core lock.
EndpointOwner::~EndpointOwner() {
  asio::post(impl->ex, [i = impl] {
    Guard g(*i->core);
    i->shutdown_now();
  });
}

asio::ip::udp::endpoint EndpointImpl::to_socket_form(asio::ip::udp::endpoint e) const {
  if (v6 && e.address().is_v4())
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4()), e.port()};
  return e;
}

// The coroutine that bind() spawns. It waits for readability, drains the socket into
// handle_datagram under the core lock, then flushes the connections touched during the batch.
// `self` keeps the impl alive for as long as the loop runs.
asio::awaitable<void> EndpointImpl::recv_loop() {
  auto self = shared_from_this();
  for (;;) {
    // Armed under the lock: close() may close the socket on another thread.
    auto arm = [this](auto handler) {
      Guard g(*core);
      if (!socket.is_open()) {
        // The lock is released before the completion is posted.
        g.unlock();
        auto hex = asio::get_associated_executor(handler);
        asio::post(hex, asio::append(std::move(handler), boost::system::error_code(asio::error::bad_descriptor)));
        return;
      }
      socket.async_wait(asio::ip::udp::socket::wait_read, std::move(handler));
    };
    try {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
          arm, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      co_return;
    }
    Guard g(*core);
    // Checked again under the lock, since the socket may have closed between the wake-up and this
    // point.
    if (!socket.is_open()) co_return;
    // Drain what is queued, then let the connections write in one go.
    in_recv_batch = true;
    int fd = socket.native_handle();
    // At most 8 rounds of 16 datagrams, so one wake-up handles at most 128 datagrams before the
    // loop waits again.
    for (int round = 0; round < 8; ++round) {
      int n = rx->read(fd);
      for (int i = 0; i < n; ++i) {
        auto& h = rx->msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        // The local side is the socket's bound address. The remote side is the sender address that
        // recvmmsg filled in.
        ngtcp2_path path{local_addr(),
                         {reinterpret_cast<ngtcp2_sockaddr*>(&rx->from[i]), h.msg_namelen},
                         nullptr};
        const uint8_t* data = rx->buf.data() + i * RecvBatch::kSize;
        size_t len = rx->msgs[i].msg_len, seg = rx->segment(static_cast<size_t>(i));
        // Splits a GRO datagram into seg-sized packets; only the last one may be shorter. For
        // example, len 3000 with seg 1200 gives packets of 1200, 1200 and 600. The loop stops
        // early if handling a packet closed the socket.
        for (size_t off = 0; off < len && socket.is_open(); off += seg)
          handle_datagram(data + off, std::min(seg, len - off), path);
        if (!socket.is_open()) break;
      }
      // A round that returned fewer than kCount datagrams has emptied the queue, so no further
      // read is tried.
      if (n < static_cast<int>(RecvBatch::kCount) || !socket.is_open()) break;
    }
    in_recv_batch = false;
    // The set is moved out and cleared before flushing, so the loop iterates a set that the flush
    // calls cannot change.
    auto touched = std::move(batch_flush);
    batch_flush.clear();
    for (auto& c : touched) c->flush_after_receive();
  }
}

// Routes one QUIC packet by its destination connection id. A known id goes to its connection. An
// unknown id may start a new server connection, but only while the endpoint is open, has ALPNs
// configured, and the packet passes ngtcp2_accept.
void EndpointImpl::handle_datagram(const uint8_t* data, size_t len, const ngtcp2_path& path) {
  ngtcp2_version_cid vc;
  // Short-header packets carry no id length, so 16 tells the decoder how many bytes of destination
  // id to read from them.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, 16);
  // Packets that do not decode, including those asking for version negotiation, are dropped
  // without a reply.
  if (rv != 0) return;
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;  // keep it alive while it handles the packet
    c->on_packet(data, len, path);
    return;
  }
  // An endpoint that is closed, or that has no ALPN to offer, accepts no new connections.
  if (closed || cfg.alpns.empty()) return;
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept rejects any packet that cannot begin a connection, such as a short-header packet
  // for an unknown id.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<ConnImpl>(shared_from_this(), true);
  // init_server may have registered connection ids before failing. Those ids are erased here, so
  // by_cid keeps no entry for a connection that will never exist.
  auto ok = c->init_server(hd, path);
  if (!ok) {
    for (auto& id : c->cids) by_cid.erase(id);
    return;
  }
  conns.insert(c);
  // Queued for accept(), and waiters are woken before the packet that created the connection is
  // processed.
  accept_queue.push_back(c);
  ev.notify();
  c->on_packet(data, len, path);
}

// Entry point for relay messages, called from the relay link's thread through the callback set up
// in bind(). It takes the core lock itself and applies the same batch-then-flush pattern as
// recv_loop.
void EndpointImpl::on_relay(const RelayUrl& relay, std::string_view frame) {
  // Like the socket's batch: the packets of the message, then one flush.
  Guard g(*core);
  in_recv_batch = true;
  handle_relay(relay, frame);
  in_recv_batch = false;
  auto touched = std::move(batch_flush);
  batch_flush.clear();
  for (auto& c : touched) c->flush_after_receive();
}

// Gives each datagram in a relay frame a path made of two made-up IPv6 addresses that encode the
// route index of (relay, sender key). The connection code then sees one distinct, stable path per
// relay and peer, and can tell relay paths from direct ones.
void EndpointImpl::handle_relay(const RelayUrl& relay, std::string_view frame) {
  relay_proto::for_each_datagram(frame, [&](const relay_proto::Key& from, std::string_view data) {
    auto route = route_for(relay, from);
    // When no route can be assigned because the table is full, the datagram is dropped.
    if (!route) return;
    auto local = made_up::address(*route, made_up::Side::local);
    auto remote = made_up::address(*route, made_up::Side::remote);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
                     nullptr};
    handle_datagram(reinterpret_cast<const uint8_t*>(data.data()), data.size(), path);
  });
}

std::optional<uint32_t> EndpointImpl::route_for(const RelayUrl& relay, const relay_proto::Key& peer) {
  // Datagrams come in runs from one peer: the last route is asked first.
  if (last_route && routes[*last_route].peer == peer && routes[*last_route].relay == relay)
    return last_route;
  auto found = find_route(relay, peer);
  if (found) last_route = found;
  return found;
}

// Returns the existing id for a (relay text, peer) pair, or appends a new route. Ids are the
// route's index in `routes`, handed out from 0 upward: the first new pair gets 0, the next 1.
std::optional<uint32_t> EndpointImpl::find_route(const RelayUrl& relay, const relay_proto::Key& peer) {
  auto key = std::pair{relay.text(), peer};
  if (auto it = route_ids.find(key); it != route_ids.end()) return it->second;
  // Every relay and peer that ever sent us a packet keeps a small entry; a
  // flood of new keys must not grow it without end.
  constexpr size_t kMaxRoutes = 1 << 16;
  // Once 65536 routes exist, unknown pairs get no id and their datagrams are dropped. Pairs that
  // already have an id keep resolving through route_ids above.
  if (routes.size() >= kMaxRoutes) return std::nullopt;
  auto id = static_cast<uint32_t>(routes.size());
  routes.push_back(RelayRoute{relay, peer});
  route_ids.emplace(std::move(key), id);
  return id;
}

// Decodes a remote made-up address back into its route. The result is nullptr for real addresses,
// and for made-up ones whose index lies past the end of `routes`.
const RelayRoute* EndpointImpl::route_at(const ngtcp2_addr& remote) const {
  auto id = made_up::route_of(reinterpret_cast<const sockaddr*>(remote.addr), remote.addrlen,
                              made_up::Side::remote);
  if (!id || *id >= routes.size()) return nullptr;
  return &routes[*id];
}

// Reports a path as a relay path with the relay's URL, or as a direct one with the peer's socket
// address, whose v4-mapped form is shown as IPv4.
PathInfo EndpointImpl::describe(const ngtcp2_addr& remote) const {
  PathInfo p;
  if (auto* r = route_at(remote)) {
    p.kind = PathKind::relay;
    p.relay_url = r->relay.text();
  } else {
    p.kind = PathKind::direct;
    p.direct = from_sockaddr(reinterpret_cast<const sockaddr*>(remote.addr), remote.addrlen);
  }
  return p;
}

// Sends one packet. A made-up remote address is sent through its relay to the route's peer; if the
// route does not resolve, nothing is sent. Any other address is written straight to the UDP
// socket.
void EndpointImpl::send_to(const ngtcp2_addr& to, const uint8_t* data, size_t len) {
  if (made_up::route_of(reinterpret_cast<const sockaddr*>(to.addr), to.addrlen, made_up::Side::remote)) {
    if (auto* r = route_at(to))
      relays.send(r->relay, r->peer, std::string_view(reinterpret_cast<const char*>(data), len));
    return;
  }
  if (!socket.is_open()) return;
  // A full socket buffer drops the datagram; QUIC's loss recovery resends.
  ::sendto(socket.native_handle(), data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(to.addr),
           to.addrlen);
}

// Lists the addresses that peers may try directly, which bind() publishes through the relays. A
// socket bound to a specific address publishes only that address.
std::vector<asio::ip::udp::endpoint> direct_addresses(const asio::ip::udp::endpoint& bound) {
  std::vector<asio::ip::udp::endpoint> out;
  if (!bound.address().is_unspecified()) {
    out.push_back(bound);
    return out;
  }
  // Bound to every address: the port on each interface's address. Loopback
  // ones last: they help only a peer on this machine.
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the result is empty and no direct address is published.
  if (::getifaddrs(&list) != 0) return out;
  std::vector<asio::ip::udp::endpoint> loopback;
  for (auto* i = list; i; i = i->ifa_next) {
    // Interfaces that are down, or that have no address, are skipped.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    asio::ip::address a;
    // IPv4 addresses are always taken: an IPv6 socket here is dual-stack and reaches them too.
    // IPv6 addresses are taken only when the socket itself is IPv6.
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      a = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6 && bound.address().is_v6()) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
      auto v6 = asio::ip::address_v6(b);
      if (v6.is_link_local() || v6.is_v4_mapped()) continue;  // needs a scope; or a duplicate
      a = v6;
    } else {
      continue;
    }
    asio::ip::udp::endpoint e(a, bound.port());
    auto& to = a.is_loopback() ? loopback : out;
    // One address can show up in several interface entries; each is kept once.
    if (std::find(to.begin(), to.end(), e) == to.end()) to.push_back(e);
  }
  ::freeifaddrs(list);
  out.insert(out.end(), loopback.begin(), loopback.end());
  // Trimmed to the protocol's limit. Since loopback addresses were appended last, they are the
  // first to be dropped.
  if (out.size() > relay_proto::kMaxAddresses) out.resize(relay_proto::kMaxAddresses);
  return out;
}

namespace made_up {

namespace {
// fd74:6f76:6978::/48, then the side, then the route index in the last 32 bits.
constexpr uint8_t kPrefix[6] = {0xfd, 0x74, 0x6f, 0x76, 0x69, 0x78};
constexpr uint16_t kPort = 7842;
}  // namespace

// Builds a made-up IPv6 socket address. Bytes 0–5 hold kPrefix, bytes 6–7 the side (big-endian),
// bytes 8–11 zero, and bytes 12–15 the route index (big-endian), always on kPort. For example,
// route 0x00010203 gives bytes 12–15 of 00 01 02 03. The two sides of one route differ only in
// bytes 6–7.
sockaddr_in6 address(uint32_t route, Side side) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kPort);
  auto* b = a.sin6_addr.s6_addr;
  std::memcpy(b, kPrefix, sizeof kPrefix);
  b[6] = static_cast<uint8_t>(static_cast<uint16_t>(side) >> 8);
  b[7] = static_cast<uint8_t>(static_cast<uint16_t>(side));
  b[12] = static_cast<uint8_t>(route >> 24);
  b[13] = static_cast<uint8_t>(route >> 16);
  b[14] = static_cast<uint8_t>(route >> 8);
  b[15] = static_cast<uint8_t>(route);
  return a;
}

// The inverse of address(). It requires the IPv6 family, a full sockaddr_in6 length, the prefix
// and a matching side. Bytes 8–11 and the port are not checked.
std::optional<uint32_t> route_of(const sockaddr* sa, socklen_t len, Side side) {
  if (sa->sa_family != AF_INET6 || len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return std::nullopt;
  const auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
  if (std::memcmp(b, kPrefix, sizeof kPrefix) != 0) return std::nullopt;
  if (b[6] != static_cast<uint8_t>(static_cast<uint16_t>(side) >> 8) ||
      b[7] != static_cast<uint8_t>(static_cast<uint16_t>(side)))
    return std::nullopt;
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | uint32_t{b[15]};
}

// Matches the prefix alone, so made-up addresses of either side count.
bool is_made_up(const asio::ip::address& a) {
  if (!a.is_v6()) return false;
  auto bytes = a.to_v6().to_bytes();
  return std::memcmp(bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace made_up

void EndpointImpl::send(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  send_to(path.remote, data, len);
}

// `data` holds back-to-back packets of seg bytes each, the last possibly shorter. A direct path
// with segmentation offload sends them in one sendmsg with UDP_SEGMENT; relay paths, and the
// fallback, send them one by one.
void EndpointImpl::send_segments(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t seg) {
  bool direct = !made_up::route_of(reinterpret_cast<const sockaddr*>(path.remote.addr),
                                   path.remote.addrlen, made_up::Side::remote);
  if (direct && !socket.is_open()) return;
  // Offload is used only when there is more than one packet.
  if (direct && len > seg && gso) {
    msghdr msg{};
    iovec iov{const_cast<uint8_t*>(data), len};
    msg.msg_name = path.remote.addr;
    msg.msg_namelen = path.remote.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))]{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // UDP_SEGMENT takes its size as a 16-bit value.
    auto size = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    if (::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT) >= 0) return;
    // Without segmentation offload, send the packets one by one from now on.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) gso = false;
    if (gso) return;  // a full buffer: the packets count as lost
  }
  // For example, len 2500 with seg 1200 sends 1200, 1200, then 100 bytes.
  for (size_t off = 0; off < len; off += seg) send(path, data + off, std::min(seg, len - off));
}

void EndpointImpl::add_cid(const uint8_t* cid, size_t len, const std::shared_ptr<ConnImpl>& c) {
  // A connection id that is already present is pointed at the new connection.
  by_cid[std::string(reinterpret_cast<const char*>(cid), len)] = c;
}

void EndpointImpl::remove_cid(const uint8_t* cid, size_t len) {
  by_cid.erase(std::string(reinterpret_cast<const char*>(cid), len));
}

// Detaches a connection from the endpoint; the `removed` flag makes a second call do nothing. Only
// by_cid entries that still point at this connection are erased, so an id now owned by another
// connection is kept. If the endpoint is closing and this was the last connection, the socket
// closes, which ends recv_loop.
void EndpointImpl::remove(const std::shared_ptr<ConnImpl>& c) {
  if (c->removed) return;
  c->removed = true;
  for (auto& id : c->cids) {
    auto it = by_cid.find(id);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->timer.cancel();
  conns.erase(c);
  if (closed && conns.empty()) {
    boost::system::error_code ec;
    socket.close(ec);
  }
  ev.notify();
}

// Starts closing once. `closed` is read under the core lock; closed_flag is the atomic that
// is_closed() reads without it.
void EndpointImpl::begin_close() {
  if (closed) return;
  closed = true;
  closed_flag = true;
  // Close packets first: those to peers behind a relay leave through its
  // link before it closes.
  auto all = conns;
  // A copy is iterated, because closing a connection may remove it from `conns`.
  for (auto& c : all) c->close_app(0, "", CloseReason::Kind::endpoint_closed);
  relays.close();
  // With connections still open, the socket stays up so their close packets can go out. remove()
  // closes it when the last one leaves.
  if (conns.empty()) {
    boost::system::error_code ec;
    socket.close(ec);
  }
  ev.notify();
}

// Closes everything at once. It begins the close, force-removes every connection, drops
// connections not yet accepted, and closes the socket even if connections had remained.
void EndpointImpl::shutdown_now() {
  begin_close();
  auto all = conns;
  for (auto& c : all) remove(c);
  accept_queue.clear();
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace detail

namespace {

Error endpoint_closed_error() { return Error{ErrorCode::endpoint_closed, "the endpoint is closed"}; }
Error cancelled_error() { return Error{ErrorCode::cancelled, "cancelled"}; }

}  // namespace

// Initialises libsodium and derives the keys and TLS credentials. It then opens and tunes the UDP
// socket, records its local address, starts the relay group, publishes the direct addresses, adds
// the configured relays, and only then spawns recv_loop and hands out the handles.
std::expected<Endpoint, Error> Endpoint::bind(asio::any_io_executor ex, EndpointConfig config) {
  if (sodium_init() < 0) return std::unexpected(Error{ErrorCode::bind_failed, "no secure random source"});
  auto impl = std::make_shared<EndpointImpl>(ex, std::move(config));
  impl->pub = public_key_of(impl->cfg.secret_key);
  impl->id = key_to_id(impl->pub);
  auto creds = detail::make_credentials(impl->cfg.secret_key, impl->pub);
  if (!creds) return std::unexpected(Error{ErrorCode::bind_failed, creds.error()});
  impl->creds = *creds;

  boost::system::error_code ec;
  auto& sock = impl->socket;
  if (impl->cfg.bind_address) {
    auto at = *impl->cfg.bind_address;
    sock.open(at.protocol(), ec);
    // A failure to allow IPv4 on an IPv6 socket is not fatal; ec is cleared right after.
    if (!ec && at.address().is_v6()) sock.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
    // If open failed, bind is skipped, and the check below reports the socket as not open.
    if (sock.is_open()) sock.bind(at, ec);
  } else {
    // Dual-stack where the system has IPv6, plain IPv4 otherwise.
    sock.open(asio::ip::udp::v6(), ec);
    if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
    // Any failure on the IPv6 path, such as a system without IPv6, falls back to IPv4 on any port.
    if (ec) {
      boost::system::error_code ignored;
      sock.close(ignored);
      ec.clear();
      sock.open(asio::ip::udp::v4(), ec);
      if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
    }
  }
  if (!ec && !sock.is_open()) ec = asio::error::bad_descriptor;
  if (ec) return std::unexpected(Error{ErrorCode::bind_failed, "could not bind the UDP socket: " + ec.message()});
  sock.non_blocking(true, ec);
  // Bigger socket buffers keep bursts on fast links from being dropped.
  boost::system::error_code ignored;
  // 4 MiB each way. Failures are ignored, and the kernel may cap the size.
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  // Receive offload: a peer's segmented send arrives as one datagram.
  int on = 1;
  (void)::setsockopt(sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  auto local = sock.local_endpoint(ec);
  if (ec) return std::unexpected(Error{ErrorCode::bind_failed, "could not bind the UDP socket: " + ec.message()});
  // Records whether IPv4 destinations need the v4-mapped form (see to_socket_form).
  impl->v6 = local.address().is_v6();
  // The raw local address is stored so that ngtcp2 paths can point at it directly.
  std::memcpy(&impl->local, local.data(), local.size());
  impl->local_len = static_cast<socklen_t>(local.size());

  // Relay messages are handled on the thread of the link that read them. The
  // links may outlive the endpoint briefly while they close: they hold it
  // weakly.
  impl->relays = RelayGroup::start(
      ex, core::SecretKey(impl->cfg.secret_key), impl->cfg.relay_options,
      [w = std::weak_ptr<EndpointImpl>(impl)](const RelayUrl& relay, std::string_view frame) {
        if (auto i = w.lock()) i->on_relay(relay, frame);
      });
  impl->direct_addrs = detail::direct_addresses(local);
  impl->relays.publish_addresses(impl->direct_addrs);
  for (auto& entry : impl->cfg.relays) {
    auto ok = impl->relays.insert(entry);
    // One bad relay entry closes the relay group and fails bind. recv_loop has not been started
    // yet at this point.
    if (!ok) {
      impl->relays.close();
      return std::unexpected(Error{ErrorCode::invalid_argument, ok.error()});
    }
  }

  // Detached: the loop holds its own shared_ptr and ends when the socket closes.
  asio::co_spawn(impl->ex, impl->recv_loop(), asio::detached);
  Endpoint e;
  e.impl_ = impl;
  // Every connection handle shares owner_. When the last copy goes, EndpointOwner's destructor
  // shuts the endpoint down.
  e.owner_ = std::make_shared<detail::EndpointOwner>(impl);
  return e;
}

std::string Endpoint::id() const { return impl_->id; }
std::array<uint8_t, 32> Endpoint::public_key() const { return impl_->pub; }

asio::ip::udp::endpoint Endpoint::local_address() const {
  return detail::from_sockaddr(reinterpret_cast<const sockaddr*>(&impl_->local), impl_->local_len);
}

// An atomic read, so no lock is needed.
bool Endpoint::is_closed() const { return impl_->closed_flag.load(); }

namespace {

// Checks the accept queue under the lock and otherwise waits on the endpoint's event. It returns
// nullopt once the endpoint is closed or the wait reports false. Each returned handle pairs the
// connection with the owner, keeping the endpoint alive while it exists.
asio::awaitable<std::optional<Incoming>> accept_op(std::shared_ptr<EndpointImpl> impl,
                                                   std::shared_ptr<detail::EndpointOwner> owner) {
  auto ready = [&] { return impl->closed || !impl->accept_queue.empty(); };
  for (;;) {
    {
      Guard g(*impl->core);
      if (impl->closed) co_return std::nullopt;
      if (!impl->accept_queue.empty()) {
        auto c = impl->accept_queue.front();
        impl->accept_queue.pop_front();
        co_return detail::Access::incoming(std::make_shared<detail::ConnHandle>(c, owner));
      }
    }
    if (!co_await impl->ev.wait(ready)) co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<std::optional<Incoming>> Endpoint::accept() { return accept_op(impl_, owner_); }

namespace {

bool cancelled_now(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// Waits for the relay's link to connect: an error text when its attempt
// failed, it left the map or the endpoint closed.
asio::awaitable<std::expected<void, std::string>> relay_ready(std::shared_ptr<EndpointImpl> impl,
                                                              RelayUrl url) {
  // Waits on the watched relay statuses. borrow_and_update marks the current list as seen, so
  // changed() waits only for a newer one.
  auto rx = impl->relays.watch();
  for (;;) {
    auto list = rx.borrow_and_update();
    const RelayStatus* st = nullptr;
    // If several entries match the URL, the last one is used.
    for (auto& s : *list)
      if (s.url == url) st = &s;
    if (!st) co_return std::unexpected(fmt::format("relay {} is not in the relay map", url.text()));
    if (st->state == RelayState::connected) co_return std::expected<void, std::string>{};
    if (st->state == RelayState::failed)
      co_return std::unexpected(
          fmt::format("relay {}: {}", url.text(), st->error.value_or("not connected")));
    bool more = false;
    try {
      // An exception here, such as a cancelled wait, is reported as "cancelled". A false result
      // means the watch has ended.
      more = co_await rx.changed();
    } catch (const std::exception&) {
      co_return std::unexpected(std::string("cancelled"));
    }
    if (!more) co_return std::unexpected(std::string("the endpoint is closed"));
  }
}

using Lookup = std::expected<std::optional<relay_proto::Addresses>, std::string>;

// A value of nullopt means the relay answered but the peer is not connected to it. Exceptions
// become a "cancelled" error.
asio::awaitable<Lookup> lookup_peer(std::shared_ptr<EndpointImpl> impl, RelayUrl url,
                                    relay_proto::Key key) {
  try {
    co_return co_await impl->relays.lookup(url, key);
  } catch (const std::exception&) {
    co_return Lookup(std::unexpected(std::string("cancelled")));
  }
}

// Addresses worth a probe from this socket.
bool probe_worthy(const EndpointImpl& impl, const asio::ip::udp::endpoint& e) {
  auto a = e.address();
  if (a.is_unspecified() || a.is_multicast() || e.port() == 0 || made_up::is_made_up(a)) return false;
  // An IPv4-only socket cannot reach IPv6 addresses.
  if (a.is_v6() && !impl.v6) return false;
  if (a.is_v6() && a.to_v6().is_link_local()) return false;  // needs a scope we don't know
  return true;
}

// Probes one direct address: true once the connection has moved there.
asio::awaitable<bool> probe(std::shared_ptr<ConnImpl> c, asio::ip::udp::endpoint cand) {
  auto& ep = *c->ep;
  auto to = ep.to_socket_form(cand);
  ngtcp2_path path{ep.local_addr(),
                   {reinterpret_cast<ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size())},
                   nullptr};
  int rv = 0;
  // The peer hands out spare connection ids right after the handshake; a
  // probe needs one of them.
  for (int tries = 0; tries < 40; ++tries) {
    {
      Guard g(*c->core);
      if (c->dead) co_return false;
      rv = ngtcp2_conn_initiate_migration(c->conn, &path, detail::now_ts());
      // Any result other than "no id yet" ends the retries. A non-zero result then fails the
      // probe.
      if (rv != NGTCP2_ERR_CONN_ID_BLOCKED) break;
    }
    asio::steady_timer t(ep.ex, std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (rv != 0) co_return false;
  {
    Guard g(*c->core);
    // Marks the probe as running and clears any earlier result, then flushes so the packets that
    // begin the path check are written.
    c->probing = true;
    c->probe_result.reset();
    c->flush();
  }
  auto ready = [&] { return c->dead || c->probe_result.has_value(); };
  for (;;) {
    // A false wait means cancellation. The predicate is checked again under the lock, so a wake-up
    // that raced with a change is not trusted.
    if (!co_await c->ev.wait(ready)) break;
    Guard g(*c->core);
    if (ready()) break;
  }
  Guard g(*c->core);
  c->probing = false;
  // Fails when the wait ended without a result, or when the path check failed.
  if (!c->probe_result.value_or(false)) co_return false;
  c->flush();  // records the new path
  co_return true;
}

// After the handshake over a relay: tries the peer's direct addresses one at
// a time and moves the connection to the first that answers. The stack
// validates a path before it moves, so a wrong or dead address costs only
// time; when none answers the connection stays on the relay. A busy peer
// may miss a probe, so the list is tried a few times; before each retry the
// relay is asked again, as a peer that has just come to the relay may not
// have published its addresses when the connection was made.
asio::awaitable<void> move_to_direct(std::shared_ptr<ConnImpl> c, RelayUrl relay, relay_proto::Key key,
                                     std::vector<asio::ip::udp::endpoint> candidates) {
  // Round 0 probes at once. Round 1 waits 1 s and round 2 waits 2 s, each first merging any new
  // addresses the relay reports. That makes at most three passes over the list.
  auto& ep = *c->ep;
  auto gone = [&] {
    Guard g(*c->core);
    return c->dead || ep.closed;
  };
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      asio::steady_timer t(ep.ex, std::chrono::seconds(round));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (gone()) co_return;
      auto found = co_await lookup_peer(c->ep, relay, key);
      if (found && *found)
        for (auto& a : **found)
          if (std::find(candidates.begin(), candidates.end(), a) == candidates.end()) candidates.push_back(a);
    }
    // Filtered every round, since the lookup may have added addresses this socket cannot use.
    std::erase_if(candidates, [&](const auto& e) { return !probe_worthy(ep, e); });
    for (auto& cand : candidates) {
      if (gone()) co_return;
      if (co_await probe(c, cand)) co_return;
    }
  }
}

using Connected = std::expected<Connection, Error>;

// Connects over the relay when one was accepted, otherwise straight to the first direct address.
// It then waits for the handshake to be confirmed. Relay connections then start trying the peer's
// direct addresses in the background.
asio::awaitable<Connected> connect_op(std::shared_ptr<EndpointImpl> impl,
                                      std::shared_ptr<detail::EndpointOwner> owner,
                                      std::array<uint8_t, 32> key,
                                      std::vector<asio::ip::udp::endpoint> direct,
                                      std::optional<RelayUrl> relay, std::string alpn,
                                      std::optional<Error> bad) {
  if (bad) co_return std::unexpected(*bad);
  auto is_closed = [&] {
    Guard g(*impl->core);
    return impl->closed;
  };
  if (is_closed()) co_return std::unexpected(endpoint_closed_error());
  std::vector<asio::ip::udp::endpoint> candidates = direct;
  if (relay) {
    // When the relay cannot be used, direct addresses turn this into a direct connection; without
    // them, connecting fails as unreachable.
    auto unreachable = [&](std::string why) -> std::optional<Connected> {
      if (!direct.empty()) {
        relay.reset();  // go direct instead
        return std::nullopt;
      }
      return Connected(std::unexpected(Error{ErrorCode::unreachable, std::move(why)}));
    };
    auto ready = co_await relay_ready(impl, *relay);
    // Cancellation is checked after each wait on the relay, so a cancelled caller gets "cancelled"
    // instead of a relay error.
    if (cancelled_now(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(cancelled_error());
    std::optional<Connected> failed;
    if (!ready) {
      failed = unreachable(ready.error());
    } else {
      auto found = co_await lookup_peer(impl, *relay, key);
      if (cancelled_now(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(cancelled_error());
      if (!found)
        failed = unreachable(fmt::format("relay {}: {}", relay->text(), found.error()));
      else if (!*found)
        failed = unreachable(fmt::format("the peer is not connected to relay {}", relay->text()));
      else
        for (auto& a : **found)
          if (std::find(candidates.begin(), candidates.end(), a) == candidates.end())
            candidates.push_back(a);
    }
    if (failed) co_return std::move(*failed);
    if (is_closed()) co_return std::unexpected(endpoint_closed_error());
  }
  auto c = std::make_shared<ConnImpl>(impl, false);
  {
    Guard g(*impl->core);
    // Checked again under the lock, since the endpoint may have closed during the relay waits.
    if (impl->closed) co_return std::unexpected(endpoint_closed_error());
    std::expected<void, std::string> ok;
    if (relay) {
      auto route = impl->route_for(*relay, key);
      if (!route) co_return std::unexpected(Error{ErrorCode::unreachable, "too many relay routes"});
      auto local = detail::made_up::address(*route, detail::made_up::Side::local);
      auto remote = detail::made_up::address(*route, detail::made_up::Side::remote);
      ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
                       nullptr};
      ok = c->init_client(path, key, alpn);
    } else {
      // Only the first direct address is used for the handshake.
      auto to = impl->to_socket_form(direct.front());
      ngtcp2_path path{impl->local_addr(),
                       {reinterpret_cast<ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size())},
                       nullptr};
      ok = c->init_client(path, key, alpn);
    }
    if (!ok) {
      // Ids registered by a failed init_client are removed, so by_cid holds nothing for this
      // connection.
      for (auto& id : c->cids) impl->by_cid.erase(id);
      co_return std::unexpected(Error{ErrorCode::handshake_failed, ok.error()});
    }
    impl->conns.insert(c);
    // Flushing writes the first handshake packets.
    c->flush();
  }
  auto ready = [&] { return c->dead || c->confirmed; };
  for (;;) {
    {
      Guard g(*impl->core);
      if (c->dead) co_return std::unexpected(c->connect_error());
      if (c->confirmed) break;
    }
    // A cancelled or ended wait closes the half-open connection, so it does not keep running
    // without an owner.
    if (!co_await c->ev.wait(ready)) {
      Guard g(*impl->core);
      c->close_app(0, "", CloseReason::Kind::local);
      co_return std::unexpected(cancelled_error());
    }
  }
  // Only relay connections try to move; candidates are the given direct addresses plus those the
  // relay reported.
  if (relay) asio::co_spawn(impl->ex, move_to_direct(c, *relay, key, std::move(candidates)), asio::detached);
  co_return detail::Access::connection(std::make_shared<detail::ConnHandle>(c, owner));
}

}  // namespace

// Validates the address without waiting. Any problem is stored in `bad` and returned when
// connect_op is awaited. A relay URL is kept only if the endpoint's relay map has it; otherwise,
// with no direct addresses, that is an error.
asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(const EndpointAddr& addr,
                                                                   std::string_view alpn) {
  std::optional<Error> bad;
  std::optional<RelayUrl> relay;
  auto key = id_to_key(addr.id);
  if (addr.relay_url) {
    auto url = RelayUrl::parse(*addr.relay_url);
    // A relay the endpoint has no link to can't carry the connection; with
    // direct addresses the connection goes without it.
    if (url && impl_->relays.map().find(*url))
      relay = *url;
    else if (addr.direct.empty())
      bad = Error{ErrorCode::unreachable,
                  url ? fmt::format("relay {} is not in the endpoint's relay map", url->text())
                      : fmt::format("not a relay address: {:?} ({})", *addr.relay_url, url.error())};
  }
  // Later checks replace an earlier relay error. For example, an invalid id together with an
  // unknown relay reports the invalid id.
  if (!key)
    bad = Error{ErrorCode::invalid_argument, fmt::format("not an endpoint id: {:?}", addr.id)};
  else if (alpn.empty())
    bad = Error{ErrorCode::invalid_argument, "no application protocol given"};
  else if (addr.direct.empty() && !addr.relay_url)
    bad = Error{ErrorCode::invalid_argument, "no address to reach the peer"};
  // When the id does not parse, `bad` is set, so connect_op returns before the key is used.
  return connect_op(impl_, owner_, key.value_or(std::array<uint8_t, 32>{}), addr.direct, relay,
                    std::string(alpn), bad);
}

namespace {

// Shuts everything down under the lock, then waits until every relay link has finished closing.
asio::awaitable<void> close_endpoint(std::shared_ptr<EndpointImpl> impl) {
  {
    // Connections are told at once (their close packets are out, those to
    // peers behind a relay queued ahead of the link's close), then dropped:
    // a caller that closes the endpoint does not wait for the linger.
    Guard g(*impl->core);
    impl->shutdown_now();
  }
  auto links = impl->relays.closed();
  co_await std::move(links);
}

}  // namespace

asio::awaitable<void> Endpoint::close() { return close_endpoint(impl_); }

Connection::Connection(std::shared_ptr<detail::ConnHandle> h) : impl_(h->impl), handle_(std::move(h)) {}

namespace detail {
// Runs when the last handle to a connection goes. The close runs on the endpoint's executor, not
// in this destructor.
ConnHandle::~ConnHandle() {
  // Nobody can use the connection any more: tell the peer. Posted: the last
  // handle may go inside a step that holds the lock.
  asio::post(impl->ep->ex, [c = impl] {
    Guard g(*c->core);
    c->close_app(0, "", CloseReason::Kind::local);
  });
}
}  // namespace detail

std::string Connection::remote_id() const { return key_to_id(remote_key()); }
std::array<uint8_t, 32> Connection::remote_key() const {
  // Set once during the handshake, before any handle exists.
  return impl_->peer_key.value_or(std::array<uint8_t, 32>{});
}
std::string Connection::alpn() const { return impl_->alpn; }

void Connection::close(uint64_t code, std::string_view reason) {
  // The caller's code and text are stored as the reason before close_app runs under the core lock.
  impl_->set_reason(CloseReason{CloseReason::Kind::local, code, std::string(reason)});
  Guard g(*impl_->core);
  impl_->close_app(code, reason, CloseReason::Kind::local);
}

std::optional<CloseReason> Connection::close_reason() const { return impl_->get_reason(); }

void Connection::raise_limits() {
  Guard g(*impl_->core);
  impl_->raise_limits();
}

namespace {

// Waits until the connection is dead, or the wait ends. It returns the stored reason, or a default
// CloseReason if none was set.
asio::awaitable<CloseReason> closed_op(std::shared_ptr<ConnImpl> c) {
  auto ready = [&] { return c->dead; };
  for (;;) {
    {
      Guard g(*c->core);
      if (c->dead) break;
    }
    if (!co_await c->ev.wait(ready)) break;
  }
  co_return c->get_reason().value_or(CloseReason{});
}

using Opened = std::expected<BiStream, Error>;

// Opens a bidirectional stream, waiting while the peer's stream limit is used up. Any error other
// than hitting the limit is returned as connection_closed.
asio::awaitable<Opened> open_bi_op(std::shared_ptr<ConnImpl> c, std::shared_ptr<detail::ConnHandle> h) {
  bool blocked = false;
  // Re-tried under the lock: the peer may have allowed more streams meanwhile.
  auto ready = [&] { return c->dead || ngtcp2_conn_get_streams_bidi_left(c->conn) > 0; };
  for (;;) {
    {
      Guard g(*c->core);
      if (c->dead) co_return std::unexpected(c->closed_error());
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<detail::StreamState>(id, c->core);
        c->streams[id] = s;
        // The new stream is registered in `streams` before its handle is returned.
        c->widen_window(id);
        co_return detail::Access::bi(c, s, h);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return std::unexpected(Error{ErrorCode::connection_closed, ngtcp2_strerror(rv)});
      blocked = true;
    }
    // Wait for the peer to allow more streams.
    if (blocked && !co_await c->ev.wait(ready)) co_return std::unexpected(cancelled_error());
  }
}

// Hands out the streams that the peer opened, first in first out, waiting while none is queued.
asio::awaitable<Opened> accept_bi_op(std::shared_ptr<ConnImpl> c, std::shared_ptr<detail::ConnHandle> h) {
  auto ready = [&] { return c->dead || !c->incoming.empty(); };
  for (;;) {
    {
      Guard g(*c->core);
      if (c->dead) co_return std::unexpected(c->closed_error());
      if (!c->incoming.empty()) {
        auto s = c->incoming.front();
        c->incoming.pop_front();
        co_return detail::Access::bi(c, s, h);
      }
    }
    if (!co_await c->ev.wait(ready)) co_return std::unexpected(cancelled_error());
  }
}

// Waits for the handshake to finish. A connection that dies first is reported as handshake_failed,
// using its close reason's text when one exists.
asio::awaitable<std::expected<Connection, Error>> incoming_accept_op(std::shared_ptr<ConnImpl> c,
                                                                    std::shared_ptr<detail::ConnHandle> h) {
  auto ready = [&] { return c->dead || c->established(); };
  for (;;) {
    {
      Guard g(*c->core);
      if (c->dead) {
        auto r = c->get_reason();
        co_return std::unexpected(Error{ErrorCode::handshake_failed, r ? r->text() : "handshake failed"});
      }
      if (c->established()) co_return detail::Access::connection(h);
    }
    if (!co_await c->ev.wait(ready)) co_return std::unexpected(cancelled_error());
  }
}

}  // namespace

asio::awaitable<CloseReason> Connection::closed() { return closed_op(impl_); }

// Copies of the path list, selected path and rtt are taken under info_mu, not the core lock.
std::vector<PathInfo> Connection::paths() const {
  std::lock_guard lk(impl_->info_mu);
  return impl_->path_list;
}

std::optional<uint64_t> Connection::selected_path() const {
  std::lock_guard lk(impl_->info_mu);
  return impl_->selected;
}

std::optional<std::chrono::nanoseconds> Connection::rtt() const {
  std::lock_guard lk(impl_->info_mu);
  return impl_->rtt;
}

asio::awaitable<std::expected<BiStream, Error>> Connection::open_bi() { return open_bi_op(impl_, handle_); }

asio::awaitable<std::expected<BiStream, Error>> Connection::accept_bi() {
  return accept_bi_op(impl_, handle_);
}

// The Incoming keeps the connection impl and the handle that closes it when the last copy goes.
Incoming::Incoming(std::shared_ptr<detail::ConnHandle> h) : impl_(h->impl), handle_(std::move(h)) {}

asio::ip::udp::endpoint Incoming::remote_address() const {
  std::lock_guard lk(impl_->info_mu);
  return impl_->remote;
}

asio::awaitable<std::expected<Connection, Error>> Incoming::accept() {
  return incoming_accept_op(impl_, handle_);
}

}  // namespace tovix::endpoint
