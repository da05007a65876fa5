// The relay server: accepts WebSocket-over-TLS clients, authenticates each by
// the key it signs with (and an access key when the relay has any), and
// passes datagrams between authenticated clients. It faces the internet:
// nothing is forwarded before authentication, messages have a size cap, each
// client has a rate and a bounded queue, and a client that doesn't read only
// loses its own datagrams.
#pragma once

#include "runtime/watch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovix::relayd {

namespace asio = boost::asio;

// Clients at once by default: below the process's descriptor limit (each
// client holds one), and at most 10,000.
std::size_t default_max_clients();
// The most clients the process's descriptor limit allows (all of them when
// it has none), keeping some for the relay itself and for refusing clients.
std::size_t clients_allowed_by_descriptors();

struct Limits {
  // More are answered 503 (Retry-After) before the upgrade. Lowered at start
  // to what the descriptor limit allows, with a warning.
  std::size_t max_clients = default_max_clients();
  // Per client: bytes per second of datagrams and lookups, and the burst
  // allowed above it; 0 means no limit. Datagrams over the rate are dropped.
  // The default lets one client move about 130 MB/s.
  std::uint64_t rate = 128 * 1024 * 1024;
  std::uint64_t burst = 32 * 1024 * 1024;
  // Datagrams (and lookup answers) waiting to be written to one client;
  // more are dropped.
  std::size_t queue = 1024;
  // From the TCP connection to a successful HELLO.
  std::chrono::milliseconds auth_timeout{10'000};
  // Silence after which the relay pings a client, and drops it when the
  // ping isn't answered in the same time.
  std::chrono::milliseconds idle_timeout{60'000};
};

struct ServerOptions {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::any(), 443};
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  // When not empty, a client must present one of these.
  std::vector<std::string> access_keys;
  Limits limits;
  // Tests: every n-th datagram to forward is dropped instead (0: none), as a
  // lossy network would.
  std::uint64_t drop_every = 0;
  // Where the relay's warnings go, a line at a time (standard error when
  // empty). Called on any thread.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  // Loads the certificate, binds and starts accepting. Errors name the file
  // or address that failed.
  // Clients are served on a strand of `ex`.
  static std::expected<Server, std::string> start(asio::any_io_executor ex, ServerOptions options);
  // Clients are spread over `lanes`, each of which runs one handler at a time
  // (an io_context run by one thread, or a strand); the listener is on the
  // first.
  static std::expected<Server, std::string> start(std::vector<asio::any_io_executor> lanes,
                                                  ServerOptions options);
  // max_clients as it is after start.
  std::size_t max_clients() const;

  Server() = default;
  asio::ip::tcp::endpoint local_endpoint() const;

  // Stops accepting and closes every connection (close code 1001).
  void stop() const;
  // Completes once the listener and every connection have ended.
  asio::awaitable<void> stopped() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tovix::relayd
