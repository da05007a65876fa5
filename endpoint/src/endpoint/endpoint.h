// Peer-to-peer QUIC endpoint: one UDP socket, TLS 1.3 with raw Ed25519 public
// keys both ways, so an endpoint's id is its public key and every connection
// knows the key its peer proved in the handshake.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "relay/group.h"

// The operations that wait return awaitables that hold copies of their
// arguments; none of them is itself a coroutine, so temporaries may be passed.
// They run in the caller's thread and resume on the caller's executor; any
// thread may call them. Cancelling one (a lost race, a timeout) makes it
// answer ErrorCode::cancelled, as the caller's executor delivers the
// cancellation: callers on several threads race on a strand.

namespace tovix::endpoint {

namespace asio = boost::asio;

enum class ErrorCode {
  invalid_argument,   // bad key text, no address, empty ALPN
  bind_failed,        // the UDP socket could not be bound
  endpoint_closed,    // the endpoint was closed
  timed_out,          // no answer within the handshake or idle limit
  wrong_key,          // the peer's key is not the one asked for
  alpn_refused,       // the peer does not speak the asked application protocol
  handshake_failed,   // any other handshake failure
  connection_closed,  // the connection is closed (the text says by whom and why)
  stream_reset,       // the peer reset its sending side of the stream
  stream_stopped,     // the peer stopped reading the stream
  stream_closed,      // the stream was already finished or reset here
  too_long,           // read_to_end: more data than the limit
  cancelled,          // the waiting operation was cancelled
  unreachable,        // no way to the peer: its relay is unknown, down or without it
};

struct Error {
  ErrorCode code{ErrorCode::connection_closed};
  std::string text;
  const std::string& message() const { return text; }
};

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    local,              // this side called close()
    peer_application,   // the peer closed it with an application code
    peer_transport,     // the peer closed it with a transport error
    transport,          // this side hit a protocol or TLS error
    timed_out,          // idle or handshake timeout
    endpoint_closed,    // the local endpoint was closed
  };
  Kind kind{Kind::local};
  uint64_t code{0};
  std::string reason;
  // Human-readable form, used in log lines and error texts.
  std::string text() const;
};

// The address of a peer: its id and the ways to reach it: direct socket
// addresses and a relay the peer is connected to.
struct EndpointAddr {
  std::string id;  // 64 lowercase hex characters of the peer's public key
  std::vector<asio::ip::udp::endpoint> direct;
  std::optional<std::string> relay_url;
};

enum class PathKind { direct, relay };

struct PathInfo {
  uint64_t id{0};
  PathKind kind{PathKind::direct};
  asio::ip::udp::endpoint direct;  // for direct paths
  std::string relay_url;           // for relay paths
};

// Limits that depend on time; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds idle{30'000};
  // 0 turns keep-alive off.
  std::chrono::milliseconds keep_alive{10'000};
};

// What a peer may have in flight on one connection before the application
// reads it: open bidirectional streams, and unread bytes per stream and in
// all.
struct ConnectionLimits {
  uint64_t max_streams = 128;
  uint64_t stream_window = 1 << 20;
  uint64_t connection_window = 4 << 20;
};

struct EndpointConfig {
  std::array<uint8_t, 32> secret_key{};  // Ed25519 seed: the identity
  // Protocols accepted from incoming connections; empty means the endpoint
  // accepts none (a client-only endpoint).
  std::vector<std::string> alpns;
  // Local address to bind; unset means every address, any port.
  std::optional<asio::ip::udp::endpoint> bind_address;
  Timeouts timeouts;
  // The relay map the endpoint starts with; relays can be added and removed
  // while it runs.
  std::vector<core::RelayEntry> relays;
  RelayLinkOptions relay_options;
  // What every connection allows its peer.
  ConnectionLimits limits;
  // What incoming connections allow instead until the server raises them
  // with Connection::raise_limits() (once it trusts the peer); unset means
  // `limits` from the start. Each value is at most the one in `limits`.
  std::optional<ConnectionLimits> incoming_limits;
};

namespace detail {
struct EndpointImpl;
struct EndpointOwner;
struct ConnImpl;
struct StreamState;
struct ConnHandle;
struct Access;
}  // namespace detail

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  ~SendStream();

  explicit operator bool() const { return state_ != nullptr; }
  int64_t id() const;

  // Queues all bytes (a copy of them); returns once they are buffered
  // within the stream's send window (not necessarily delivered).
  asio::awaitable<std::expected<void, Error>> write_all(std::string_view data);
  // The same for a string the caller gives up: it is kept, not copied.
  template <class S>
    requires std::same_as<S, std::string>
  asio::awaitable<std::expected<void, Error>> write_all(S&& data) {
    return write_owned(std::move(data));
  }
  // Marks the end of the stream, after the data written so far (they leave
  // together when the data is still queued). The handle is empty
  // afterwards; a second finish() fails.
  std::expected<void, Error> finish();
  // Abandons the stream's unsent data with an application code.
  void reset(uint64_t code);
  // Completes when the peer asks us to stop sending, with its code (0 while
  // the code is not known yet), or with nothing when the stream or the
  // connection ended otherwise.
  asio::awaitable<std::optional<uint64_t>> stopped();

 private:
  friend class Connection;
  friend struct detail::ConnImpl;
  friend struct detail::Access;
  SendStream(std::shared_ptr<detail::ConnImpl> c, std::shared_ptr<detail::StreamState> s,
             std::shared_ptr<detail::ConnHandle> h);
  asio::awaitable<std::expected<void, Error>> write_owned(std::string data);
  void release();
  std::shared_ptr<detail::ConnImpl> conn_;
  std::shared_ptr<detail::StreamState> state_;
  std::shared_ptr<detail::ConnHandle> handle_;  // a stream keeps its connection open
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  ~RecvStream();

  explicit operator bool() const { return state_ != nullptr; }
  int64_t id() const;

  // The next chunk of at most max_bytes bytes; none at the end of the stream.
  asio::awaitable<std::expected<std::optional<std::string>, Error>> read_chunk(
      size_t max_bytes = 64 * 1024);
  // Everything up to the end of the stream. More than limit bytes gives
  // ErrorCode::too_long (and the peer is asked to stop sending).
  asio::awaitable<std::expected<std::string, Error>> read_to_end(size_t limit);
  // Tells the peer to stop sending with an application code.
  void stop(uint64_t code);

 private:
  friend class Connection;
  friend struct detail::ConnImpl;
  friend struct detail::Access;
  RecvStream(std::shared_ptr<detail::ConnImpl> c, std::shared_ptr<detail::StreamState> s,
             std::shared_ptr<detail::ConnHandle> h);
  void release();
  std::shared_ptr<detail::ConnImpl> conn_;
  std::shared_ptr<detail::StreamState> state_;
  std::shared_ptr<detail::ConnHandle> handle_;  // a stream keeps its connection open
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A handle on one QUIC connection; copies refer to the same connection. When
// the last handle (and the last stream) is gone, the connection is closed.
class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // The peer's endpoint id, proved by the handshake.
  std::string remote_id() const;
  std::array<uint8_t, 32> remote_key() const;
  std::string alpn() const;

  asio::awaitable<std::expected<BiStream, Error>> open_bi();
  asio::awaitable<std::expected<BiStream, Error>> accept_bi();

  // Application close, seen by the peer with this code and reason.
  void close(uint64_t code, std::string_view reason);
  // None while the connection is open.
  std::optional<CloseReason> close_reason() const;
  // Completes once the connection has ended.
  asio::awaitable<CloseReason> closed();

  // Every network path the connection has used, in order of first use
  // (their ids), and the one in use. A connection made through a relay
  // starts on the relay path and moves to a direct one that answers.
  std::vector<PathInfo> paths() const;
  std::optional<uint64_t> selected_path() const;
  // Smoothed round-trip time, once measured.
  std::optional<std::chrono::nanoseconds> rtt() const;

  // Gives an incoming connection that started on the endpoint's
  // incoming_limits the full limits; nothing for any other, or a second time.
  void raise_limits();

  bool operator==(const Connection& o) const { return impl_ == o.impl_; }

 private:
  friend class Endpoint;
  friend class Incoming;
  friend struct detail::Access;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h);
  std::shared_ptr<detail::ConnImpl> impl_;
  // Shared by every handle of the connection and its streams: when the last
  // one goes, the connection closes (code 0). It also keeps the endpoint open.
  std::shared_ptr<detail::ConnHandle> handle_;
};

// A connection a peer started; its handshake may still be under way. Dropped
// without accept(), the connection is closed.
class Incoming {
 public:
  Incoming() = default;
  asio::ip::udp::endpoint remote_address() const;
  // Waits for the handshake; the connection's peer key is then proved.
  asio::awaitable<std::expected<Connection, Error>> accept();

 private:
  friend class Endpoint;
  friend struct detail::Access;
  explicit Incoming(std::shared_ptr<detail::ConnHandle> h);
  std::shared_ptr<detail::ConnImpl> impl_;
  std::shared_ptr<detail::ConnHandle> handle_;
};

// A bound endpoint; copies refer to the same endpoint, which closes when the
// last copy and the last connection handle are gone.
class Endpoint {
 public:
  Endpoint() = default;
  static std::expected<Endpoint, Error> bind(asio::any_io_executor ex, EndpointConfig config);

  explicit operator bool() const { return impl_ != nullptr; }
  // Public key as 64 lowercase hex characters.
  std::string id() const;
  std::array<uint8_t, 32> public_key() const;
  asio::ip::udp::endpoint local_address() const;

  // The next incoming connection; none once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();
  // Connects and completes once the handshake is confirmed. With a relay
  // (which must be in the relay map), the peer is looked up there and the
  // connection starts on the relay, then moves to a direct address of the
  // peer's that answers; without one, the first direct address is used.
  asio::awaitable<std::expected<Connection, Error>> connect(const EndpointAddr& addr, std::string_view alpn);
  // Closes every connection (code 0) and then the socket. Waits until the
  // peers were told; a caller that can't wait bounds it with a timer.
  asio::awaitable<void> close();
  bool is_closed() const;

  // The relay map. Inserting an address already present replaces its entry;
  // the change is taken when the call returns. Fails only for an address
  // that doesn't parse.
  std::expected<void, std::string> insert_relay(core::RelayEntry entry) const;
  void remove_relay(const RelayUrl& url) const;
  RelayMap relay_map() const;
  // One entry per relay of the map, in map order, and its changes.
  std::vector<RelayStatus> home_relay_status() const;
  runtime::WatchReceiver<std::vector<RelayStatus>> watch_home_relay_status() const;
  // The first relay of the map that is connected.
  std::optional<RelayUrl> home_relay() const;
  // How peers reach this endpoint: its id, the direct addresses it publishes
  // to its relays (the bound address, or the port on every interface's
  // address when bound to all) and its home relay.
  EndpointAddr addr() const;

 private:
  std::shared_ptr<detail::EndpointOwner> owner_;
  std::shared_ptr<detail::EndpointImpl> impl_;
};

// Lowercase hex helpers for ids.
std::string key_to_id(const std::array<uint8_t, 32>& key);
std::optional<std::array<uint8_t, 32>> id_to_key(std::string_view id);
// Public key of an Ed25519 seed.
std::array<uint8_t, 32> public_key_of(const std::array<uint8_t, 32>& seed);

}  // namespace tovix::endpoint
