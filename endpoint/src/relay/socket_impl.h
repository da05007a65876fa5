// The relay connection's type itself, for the files that compile operations
// on it (Beast's WebSocket over Beast's TLS stream, which writes a frame's
// header and payload as one TLS record where Asio's own would make two).
#pragma once

#include "relay/socket.h"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>

namespace tovix::endpoint::relay_socket {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Socket {
  template <class... Args>
  explicit Socket(Args&&... args) : ws(std::forward<Args>(args)...) {}
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  // While connect() looks the relay's name up: shut() cancels it too.
  std::optional<asio::ip::tcp::resolver> resolver;
  // The HTTP status of an upgrade the relay declined; 0 when none was.
  unsigned declined = 0;
};

// Options both sides set once the WebSocket is up: binary messages, each
// written whole as one frame.
inline void set_message_options(Socket& s, Timeouts t) {
  websocket::stream_base::timeout to{};
  to.handshake_timeout = t.handshake;
  to.idle_timeout = t.idle;
  to.keep_alive_pings = true;
  s.ws.set_option(to);
  s.ws.binary(true);
  s.ws.auto_fragment(false);
}

}  // namespace tovix::endpoint::relay_socket
