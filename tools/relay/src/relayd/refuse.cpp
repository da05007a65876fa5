/*
 * Writes one HTTP 426 Upgrade Required reply, in the request's HTTP version, directly to the
 * stream beneath the WebSocket layer. The reply carries Connection: close, Upgrade: websocket and
 * a short text body whose length prepare_payload sets. It does not close the socket itself.
 */
#include "relayd/upgrade_steps.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tovix::relayd {

namespace http = boost::beast::http;

boost::asio::awaitable<void> refuse(endpoint::relay_socket::Socket& s, unsigned version) {
  http::response<http::string_body> res{http::status::upgrade_required, version};
  res.set(http::field::connection, "close");
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::content_type, "text/plain");
  res.body() = "This is a relay server; it speaks WebSocket.\n";
  res.prepare_payload();
  co_await http::async_write(s.ws.next_layer(), res, boost::asio::use_awaitable);
}

}  // namespace tovix::relayd
