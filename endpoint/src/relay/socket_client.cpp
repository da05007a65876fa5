// The relay connection's set-up, compiled once: the client's name lookup,
// TCP, TLS with the relay's certificate checked and WebSocket upgrade; the
// server's TLS handshake (the same operation).
#include "relay/socket_impl.h"

#include "relay/protocol.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovix::endpoint::relay_socket {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

SocketPtr make_client(asio::any_io_executor strand, asio::ssl::context& tls) {
  return std::make_shared<Socket>(strand, tls);
}

namespace {
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}
}  // namespace

asio::awaitable<bool> connect(Socket& s, std::string host, std::string port, std::string host_header,
                              std::string target, Timeouts timeouts) {
  auto& ws = s.ws;
  auto& lowest = beast::get_lowest_layer(ws);
  s.resolver.emplace(ws.get_executor());
  tcp::resolver::results_type addrs;
  try {
    addrs = co_await s.resolver->async_resolve(host, port, use_awaitable);
  } catch (...) {
    s.resolver.reset();
    throw;
  }
  s.resolver.reset();
  co_await lowest.async_connect(addrs, use_awaitable);
  // Datagrams are small and latency-bound: no coalescing delay.
  lowest.socket().set_option(tcp::no_delay(true));

  auto& tls = ws.next_layer();
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  co_await tls.async_handshake(asio::ssl::stream_base::client, use_awaitable);

  set_message_options(s, timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::sec_websocket_protocol, relay_proto::kBatchProtocol);
  }));
  ws.read_message_max(std::max(relay_proto::kMaxFrame, relay_proto::kMaxBatchFrame));
  // A client masks what it sends: in one go, so that a message stays one
  // write.
  ws.write_buffer_bytes(relay_proto::kMaxBatchFrame + 64);
  websocket::response_type res;
  try {
    co_await ws.async_handshake(res, host_header, target, use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == websocket::error::upgrade_declined) s.declined = res.result_int();
    throw;
  }
  // A relay that doesn't select batches reads one datagram per message.
  co_return res[beast::http::field::sec_websocket_protocol] == relay_proto::kBatchProtocol;
}


}  // namespace tovix::endpoint::relay_socket
