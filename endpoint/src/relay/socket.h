// A relay link's connection to its relay: a WebSocket (binary messages) over
// TLS over TCP. (The relay server frames the same wire itself, to keep an
// idle client small: tools/relay.) Beast's operations on it are heavy to
// compile, so they are compiled once, behind these functions, instead of in
// every file that uses the connection.
//
// A Socket belongs to one strand: every function is called there, and the
// coroutines resume there. The awaitable operations throw
// boost::system::system_error on failure, as Beast's do.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace tovix::endpoint::relay_socket {

namespace asio = boost::asio;

struct Socket;  // defined in socket_impl.h, for the files that compile operations
using SocketPtr = std::shared_ptr<Socket>;

// A client's socket, not connected yet.
SocketPtr make_client(asio::any_io_executor strand, asio::ssl::context& tls);

// Time limits of the WebSocket: of its handshake, and the silence after
// which it pings the peer and gives up when the ping isn't answered in time.
struct Timeouts {
  std::chrono::milliseconds handshake;
  std::chrono::milliseconds idle;
};

// Client: resolves `host`, connects (no coalescing delay), checks the
// relay's certificate for `host` against `tls` and upgrades to a WebSocket
// at `target`, offering batches (relay_proto::kBatchProtocol). Whether the
// relay took them.
asio::awaitable<bool> connect(Socket& s, std::string host, std::string port, std::string host_header,
                              std::string target, Timeouts timeouts);


// The next message, into `message` (replaced); false for a text message.
asio::awaitable<bool> read(Socket& s, std::string& message);
asio::awaitable<void> write(Socket& s, std::string_view message);
// Starts writing `message`, which stays valid until `done` runs (on the
// socket's strand) with the outcome.
void start_write(const SocketPtr& s, std::string_view message,
                 std::function<void(const boost::system::error_code&)> done);
// The closing handshake with `code`; the peer's close follows by read().
asio::awaitable<void> close(Socket& s, std::uint16_t code, std::string reason = {});
// Starts the closing handshake without waiting (`done` runs at its end, on
// the socket's strand); false when the WebSocket isn't up.
bool start_close(const SocketPtr& s, std::uint16_t code, std::string reason, std::function<void()> done);
// Closes the TCP connection now (or stops connect()'s name lookup): pending
// operations end with an error.
void shut(Socket& s);

// The largest message read() accepts (larger ones close the connection).
void set_read_limit(Socket& s, std::size_t bytes);
// The close code and reason the peer sent, once its close came.
std::uint16_t close_code(const Socket& s);
std::string close_reason(const Socket& s);
// The HTTP status with which the relay declined connect()'s upgrade (503:
// it is full); 0 when it didn't.
unsigned declined_status(const Socket& s);
// Errors of the connection that mean the peer closed it.
bool is_closed_by_peer(const boost::system::error_code& ec);
bool is_websocket_closed(const boost::system::error_code& ec);

}  // namespace tovix::endpoint::relay_socket
