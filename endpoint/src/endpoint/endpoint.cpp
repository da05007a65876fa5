// The endpoint: its UDP socket, connection-id routing, accept and connect.
#include "endpoint/endpoint.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "endpoint/internal.h"

namespace tovix::endpoint {

using detail::ConnImpl;
using detail::EndpointImpl;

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
  return "closed";
}

namespace detail {

asio::ip::udp::endpoint from_sockaddr(const sockaddr* sa, socklen_t len) {
  asio::ip::udp::endpoint e;
  if (len > e.capacity()) return e;
  std::memcpy(e.data(), sa, len);
  e.resize(len);
  // Show IPv4 peers of a dual-stack socket in their own form.
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
    e = asio::ip::udp::endpoint(
        asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port());
  return e;
}

EndpointImpl::EndpointImpl(asio::any_io_executor ex, EndpointConfig c)
    : strand(asio::make_strand(ex)),
      socket(strand),
      cfg(std::move(c)),
      ev(strand),
      rxbuf(65536),
      txbuf(65536) {}

EndpointOwner::~EndpointOwner() {
  asio::post(impl->strand, [i = impl] { i->shutdown_now(); });
}

asio::ip::udp::endpoint EndpointImpl::to_socket_form(asio::ip::udp::endpoint e) const {
  if (v6 && e.address().is_v4())
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4()), e.port()};
  return e;
}

asio::awaitable<void> EndpointImpl::recv_loop() {
  auto self = shared_from_this();
  int fd = socket.native_handle();
  for (;;) {
    boost::system::error_code ec;
    co_await socket.async_wait(asio::ip::udp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !socket.is_open()) co_return;
    // Drain what is queued, then let the connections write in one go.
    in_recv_batch = true;
    for (int i = 0; i < 256 && socket.is_open(); ++i) {
      sockaddr_storage from{};
      socklen_t fromlen = sizeof from;
      auto n = ::recvfrom(fd, rxbuf.data(), rxbuf.size(), MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (n < 0) break;
      handle_datagram(rxbuf.data(), static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from),
                      fromlen);
    }
    in_recv_batch = false;
    auto touched = std::move(batch_flush);
    batch_flush.clear();
    for (auto& c : touched) c->flush();
  }
}

void EndpointImpl::handle_datagram(const uint8_t* data, size_t len, const sockaddr* from,
                                   socklen_t fromlen) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, 16);
  if (rv != 0) return;
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;  // keep it alive while it handles the packet
    c->on_packet(data, len, from, fromlen);
    return;
  }
  if (closed || cfg.alpns.empty()) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<ConnImpl>(shared_from_this(), true);
  auto ok = c->init_server(hd, from, fromlen);
  if (!ok) {
    for (auto& id : c->cids) by_cid.erase(id);
    return;
  }
  conns.insert(c);
  accept_queue.push_back(c);
  ev.notify();
  c->on_packet(data, len, from, fromlen);
}

void EndpointImpl::send(const ngtcp2_path& path, const uint8_t* data, size_t len) {
  if (!socket.is_open()) return;
  // A full socket buffer drops the datagram; QUIC's loss recovery resends.
  ::sendto(socket.native_handle(), data, len, MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(path.remote.addr), path.remote.addrlen);
}

void EndpointImpl::send_segments(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t seg) {
  if (!socket.is_open()) return;
  if (len > seg && gso) {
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
    auto size = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    if (::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT) >= 0) return;
    // Without segmentation offload, send the packets one by one from now on.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) gso = false;
    if (gso) return;  // a full buffer: the packets count as lost
  }
  for (size_t off = 0; off < len; off += seg) send(path, data + off, std::min(seg, len - off));
}

void EndpointImpl::add_cid(const uint8_t* cid, size_t len, const std::shared_ptr<ConnImpl>& c) {
  by_cid[std::string(reinterpret_cast<const char*>(cid), len)] = c;
}

void EndpointImpl::remove_cid(const uint8_t* cid, size_t len) {
  by_cid.erase(std::string(reinterpret_cast<const char*>(cid), len));
}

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

void EndpointImpl::begin_close() {
  if (closed) return;
  closed = true;
  closed_flag = true;
  relays.close();
  auto all = conns;
  for (auto& c : all) c->close_app(0, "", CloseReason::Kind::endpoint_closed);
  if (conns.empty()) {
    boost::system::error_code ec;
    socket.close(ec);
  }
  ev.notify();
}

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
    if (!ec && at.address().is_v6()) sock.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
    if (sock.is_open()) sock.bind(at, ec);
  } else {
    // Dual-stack where the system has IPv6, plain IPv4 otherwise.
    sock.open(asio::ip::udp::v6(), ec);
    if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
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
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  auto local = sock.local_endpoint(ec);
  if (ec) return std::unexpected(Error{ErrorCode::bind_failed, "could not bind the UDP socket: " + ec.message()});
  impl->v6 = local.address().is_v6();
  std::memcpy(&impl->local, local.data(), local.size());
  impl->local_len = static_cast<socklen_t>(local.size());

  impl->relays = RelayGroup::start(ex, core::SecretKey(impl->cfg.secret_key), impl->cfg.relay_options);
  for (auto& entry : impl->cfg.relays) {
    auto ok = impl->relays.insert(entry);
    if (!ok) {
      impl->relays.close();
      return std::unexpected(Error{ErrorCode::invalid_argument, ok.error()});
    }
  }

  asio::co_spawn(impl->strand, impl->recv_loop(), asio::detached);
  Endpoint e;
  e.impl_ = impl;
  e.owner_ = std::make_shared<detail::EndpointOwner>(impl);
  return e;
}

std::string Endpoint::id() const { return impl_->id; }
std::array<uint8_t, 32> Endpoint::public_key() const { return impl_->pub; }

asio::ip::udp::endpoint Endpoint::local_address() const {
  return detail::from_sockaddr(reinterpret_cast<const sockaddr*>(&impl_->local), impl_->local_len);
}

bool Endpoint::is_closed() const { return impl_->closed_flag.load(); }

// Each waiting operation runs as its own coroutine on the endpoint's strand;
// the caller's coroutine resumes on its own executor. Its body returns
// errors as values, also when cancelled.
asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto op = [impl = impl_, owner = owner_]() -> asio::awaitable<std::optional<Incoming>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (impl->closed) co_return std::nullopt;
      if (!impl->accept_queue.empty()) {
        auto c = impl->accept_queue.front();
        impl->accept_queue.pop_front();
        co_return Incoming(std::make_shared<detail::ConnHandle>(c, owner));
      }
      if (!co_await impl->ev.wait()) co_return std::nullopt;
    }
  };
  return detail::run_on_strand(impl_->strand, std::move(op));
}

asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(const EndpointAddr& addr,
                                                                   std::string_view alpn) {
  using R = std::expected<Connection, Error>;
  std::optional<Error> bad;
  auto key = id_to_key(addr.id);
  if (!key)
    bad = Error{ErrorCode::invalid_argument, fmt::format("not an endpoint id: {:?}", addr.id)};
  else if (alpn.empty())
    bad = Error{ErrorCode::invalid_argument, "no application protocol given"};
  else if (addr.direct.empty())
    bad = Error{ErrorCode::invalid_argument, "no address to reach the peer"};
  auto op = [impl = impl_, owner = owner_, key = key.value_or(std::array<uint8_t, 32>{}),
             to = addr.direct.empty() ? asio::ip::udp::endpoint() : addr.direct.front(),
             alpn = std::make_shared<std::string>(alpn), bad]() -> asio::awaitable<R> {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (bad) co_return std::unexpected(*bad);
    if (impl->closed) co_return std::unexpected(endpoint_closed_error());
    auto c = std::make_shared<ConnImpl>(impl, false);
    auto ok = c->init_client(to, key, *alpn);
    if (!ok) {
      for (auto& id : c->cids) impl->by_cid.erase(id);
      co_return std::unexpected(Error{ErrorCode::handshake_failed, ok.error()});
    }
    impl->conns.insert(c);
    c->flush();
    for (;;) {
      if (c->dead) co_return std::unexpected(c->connect_error());
      if (c->confirmed) co_return Connection(std::make_shared<detail::ConnHandle>(c, owner));
      if (!co_await c->ev.wait()) {
        c->close_app(0, "", CloseReason::Kind::local);
        co_return std::unexpected(cancelled_error());
      }
    }
  };
  return detail::run_on_strand(impl_->strand, std::move(op));
}

asio::awaitable<void> Endpoint::close() {
  auto op = [impl = impl_]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    impl->begin_close();
    while (!impl->conns.empty())
      if (!co_await impl->ev.wait()) break;
  };
  return detail::run_on_strand(impl_->strand, std::move(op));
}

Connection::Connection(std::shared_ptr<detail::ConnHandle> h) : impl_(h->impl), handle_(std::move(h)) {}

namespace detail {
ConnHandle::~ConnHandle() {
  // Nobody can use the connection any more: tell the peer.
  asio::post(impl->strand, [c = impl] { c->close_app(0, "", CloseReason::Kind::local); });
}
}  // namespace detail

std::string Connection::remote_id() const { return key_to_id(remote_key()); }
std::array<uint8_t, 32> Connection::remote_key() const {
  // Set once during the handshake, before any handle exists.
  return impl_->peer_key.value_or(std::array<uint8_t, 32>{});
}
std::string Connection::alpn() const { return impl_->alpn; }

void Connection::close(uint64_t code, std::string_view reason) {
  impl_->set_reason(CloseReason{CloseReason::Kind::local, code, std::string(reason)});
  asio::post(impl_->strand, [c = impl_, code, r = std::string(reason)] {
    c->close_app(code, r, CloseReason::Kind::local);
  });
}

std::optional<CloseReason> Connection::close_reason() const { return impl_->get_reason(); }

asio::awaitable<CloseReason> Connection::closed() {
  auto op = [c = impl_]() -> asio::awaitable<CloseReason> {
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!c->dead)
      if (!co_await c->ev.wait()) break;
    co_return c->get_reason().value_or(CloseReason{});
  };
  return detail::run_on_strand(impl_->strand, std::move(op));
}

std::vector<PathInfo> Connection::paths() const {
  std::lock_guard lk(impl_->info_mu);
  PathInfo p;
  p.id = 0;
  p.kind = PathKind::direct;
  p.direct = impl_->remote;
  return {p};
}

std::optional<uint64_t> Connection::selected_path() const { return 0; }

std::optional<std::chrono::nanoseconds> Connection::rtt() const {
  std::lock_guard lk(impl_->info_mu);
  return impl_->rtt;
}

asio::awaitable<std::expected<BiStream, Error>> Connection::open_bi() {
  auto op = [c = impl_, h = handle_]() -> asio::awaitable<std::expected<BiStream, Error>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (c->dead) co_return std::unexpected(c->closed_error());
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<detail::StreamState>(id, c->strand);
        c->streams[id] = s;
        co_return BiStream{SendStream(c, s, h), RecvStream(c, s, h)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return std::unexpected(Error{ErrorCode::connection_closed, ngtcp2_strerror(rv)});
      // Wait for the peer to allow more streams.
      if (!co_await c->ev.wait()) co_return std::unexpected(cancelled_error());
    }
  };
  return detail::run_on_strand(impl_->strand, std::move(op));
}

asio::awaitable<std::expected<BiStream, Error>> Connection::accept_bi() {
  auto op = [c = impl_, h = handle_]() -> asio::awaitable<std::expected<BiStream, Error>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (c->dead) co_return std::unexpected(c->closed_error());
      if (!c->incoming.empty()) {
        auto s = c->incoming.front();
        c->incoming.pop_front();
        co_return BiStream{SendStream(c, s, h), RecvStream(c, s, h)};
      }
      if (!co_await c->ev.wait()) co_return std::unexpected(cancelled_error());
    }
  };
  return detail::run_on_strand(impl_->strand, std::move(op));
}

Incoming::Incoming(std::shared_ptr<detail::ConnHandle> h) : impl_(h->impl), handle_(std::move(h)) {}

asio::ip::udp::endpoint Incoming::remote_address() const {
  std::lock_guard lk(impl_->info_mu);
  return impl_->remote;
}

asio::awaitable<std::expected<Connection, Error>> Incoming::accept() {
  auto op = [c = impl_, h = handle_]() -> asio::awaitable<std::expected<Connection, Error>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (c->dead) {
        auto r = c->get_reason();
        co_return std::unexpected(Error{ErrorCode::handshake_failed, r ? r->text() : "handshake failed"});
      }
      if (c->established()) co_return Connection(h);
      if (!co_await c->ev.wait()) co_return std::unexpected(cancelled_error());
    }
  };
  return detail::run_on_strand(impl_->strand, std::move(op));
}

}  // namespace tovix::endpoint
