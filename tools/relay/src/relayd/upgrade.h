// The server side of a relay connection's set-up: TLS, then the HTTP request
// that upgrades to a WebSocket (anything else is answered 426 and closed).
#pragma once

#include "relay/socket.h"

#include <optional>
#include <string>

namespace tovix::relayd {

struct Upgraded {
  std::string host;      // the Host header, as the client signs it
  bool batches = false;  // the client offered batches, and was answered yes
};

// Hands the socket over as a WebSocket that reads at most `first_read_limit`
// bytes a message; none when the request was not an upgrade.
boost::asio::awaitable<std::optional<Upgraded>> accept_upgrade(endpoint::relay_socket::Socket& s,
                                                               endpoint::relay_socket::Timeouts timeouts,
                                                               std::size_t first_read_limit);

// Whether a Sec-WebSocket-Protocol list offers the batch subprotocol.
bool offers_batches(std::string_view offered);

}  // namespace tovix::relayd
