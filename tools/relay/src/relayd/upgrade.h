// The server side of a relay connection's set-up after TLS: the HTTP request
// that upgrades to a WebSocket, and the answers to it. Anything but a sound
// upgrade is answered with an HTTP error, and the connection closes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovix::relayd {

// The longest request head read (request line and headers).
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;

struct RequestAnswer {
  std::string response;   // to write, whole
  bool upgraded = false;  // 101: the WebSocket is up after it
  std::string host;       // the Host header, as the client signs it
  bool batches = false;   // the client offered batches, and is answered yes
};

// Answers a request head (through its blank line): 101 for a WebSocket
// upgrade, 426 for another request, 400 for a malformed one.
RequestAnswer answer_request(std::string_view head);

// The answer to a client over the relay's limit of clients: 503, with the
// seconds after which to try again.
std::string full_response(unsigned retry_after_seconds);

// Whether a Sec-WebSocket-Protocol list offers the batch subprotocol.
bool offers_batches(std::string_view offered);

}  // namespace tovix::relayd
