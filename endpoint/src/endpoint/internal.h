// Internals of the endpoint. An endpoint's state (its connections, their
// streams and the QUIC stack's objects) is guarded by one mutex, `Core`:
// every operation takes it, does its work in the calling thread and lets it
// go before it waits, so that a stream operation costs no trip through a
// scheduler. Fields marked "info" have their own mutex instead.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "endpoint/endpoint.h"
#include "runtime/waiter.h"

namespace tovix::endpoint::detail {

using runtime::detail::Waiter;

// The endpoint's lock. Coroutines woken while it is held are resumed once
// the holder lets go: posting their completions happens outside it.
struct Core {
  std::mutex mutex;
  std::vector<std::shared_ptr<Waiter>> woken;  // under mutex
};

// Holds the endpoint's lock, like std::unique_lock, and fires the waiters
// woken meanwhile when it lets go. Never held across a co_await.
class Guard {
 public:
  explicit Guard(Core& core) : core_(&core) { core.mutex.lock(); }
  ~Guard() { unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  void unlock() {
    if (!core_) return;
    auto woken = std::move(core_->woken);
    core_->woken.clear();
    core_->mutex.unlock();
    core_ = nullptr;
    for (auto& w : woken) w->fire();
  }

 private:
  Core* core_;
};

// A wake-up for coroutines waiting on the endpoint's state: waiters re-check
// their condition after every notify. Parking costs no timer.
class Event {
 public:
  explicit Event(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // With the lock held: wakes every waiter.
  void notify() {
    for (auto& w : waiters_) core_->woken.push_back(std::move(w));
    waiters_.clear();
  }

  // Without the lock: waits for the next notify(), unless `ready()` (called
  // under the lock) already holds. False when the waiting coroutine was
  // cancelled. The coroutine resumes on its own executor.
  template <class Ready>
  asio::awaitable<bool> wait(Ready ready) {
    auto node = std::make_shared<Waiter>();
    auto init = [&](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      Guard g(*core_);
      if (ready()) {
        g.unlock();
        asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}));
        return;
      }
      auto work = asio::make_work_guard(ex);
      node->arm(
          [h = std::move(handler), work = std::move(work)](boost::system::error_code ec) mutable {
            auto wex = work.get_executor();
            asio::post(wex, asio::append(std::move(h), ec));
            work.reset();
          },
          &runtime::detail::WaiterRegistry::of(ex));
      // A cancelled waiter stays listed until the next notify (firing twice
      // does nothing): the cancellation needs no lock.
      waiters_.push_back(node);
      if (slot.is_connected())
        slot.assign([node](asio::cancellation_type type) {
          if (type != asio::cancellation_type::none) node->fire(asio::error::operation_aborted);
        });
    };
    try {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
          init, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      co_return false;
    }
    co_return true;
  }

 private:
  std::shared_ptr<Core> core_;
  std::vector<std::shared_ptr<Waiter>> waiters_;  // under the lock
};

ngtcp2_tstamp now_ts();

struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;  // parsed once, shared by all sessions
  ~Credentials();
};
std::expected<std::shared_ptr<Credentials>, std::string> make_credentials(
    const std::array<uint8_t, 32>& seed, const std::array<uint8_t, 32>& pub);
std::optional<std::array<uint8_t, 32>> peer_ed25519_key(gnutls_session_t s);
extern const char* const kTlsPriority;

struct StreamState {
  StreamState(int64_t id, std::shared_ptr<Core> core) : id(id), ev(std::move(core)) {}
  int64_t id;
  // Send side. Chunks stay until the peer acknowledged them: the QUIC stack
  // keeps pointers into them for retransmission.
  std::deque<std::string> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()
  uint64_t queued_end = 0;   // offset after the last queued byte
  uint64_t sent = 0;         // offset handed to the QUIC stack
  uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_done = false;  // reset here, stopped by the peer or gone
  std::optional<uint64_t> stop_code;  // the peer stopped reading, with its code
  bool peer_stopped = false;          // the peer stopped reading, code not known yet
  bool local_reset = false;
  bool queued = false;
  // Receive side: rbuf[rpos..] is unread. Bytes before `credited` had their
  // flow-control credit given back (read_to_end credits as data comes and
  // leaves it in place until the end).
  std::string rbuf;
  size_t rpos = 0;
  size_t credited = 0;
  // While read_to_end runs: its limit (0 otherwise).
  size_t read_limit = 0;
  bool fin_received = false;
  std::optional<uint64_t> reset_code;
  bool read_stopped = false;
  bool closed = false;  // the QUIC stack has forgotten the stream
  Event ev;

  bool has_pending() const {
    return !send_done && (sent < queued_end || (fin_requested && !fin_sent));
  }
  size_t available() const { return rbuf.size() - rpos; }
  // Before `more` bytes are appended: a large stream read to its end gets
  // room up to the reader's limit at once, instead of growing by doubling
  // (a copy and fresh pages each time). Only address space is taken; up to
  // 16 MiB, the largest message of the phone link.
  void reserve_for(size_t more) {
    constexpr size_t kSmall = 64 * 1024, kMaxReserve = 16 << 20;
    size_t want = rbuf.size() + more;
    if (want <= rbuf.capacity() || want <= kSmall || read_limit <= want) return;
    rbuf.reserve(std::min(read_limit, kMaxReserve));
  }
};

struct EndpointImpl;

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server);
  ~ConnImpl();

  std::shared_ptr<EndpointImpl> ep;
  std::shared_ptr<Core> core;  // the endpoint's
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};

  std::optional<std::array<uint8_t, 32>> expected_key;  // client: pinned
  std::optional<std::array<uint8_t, 32>> peer_key;
  bool key_mismatch = false;
  std::string handshake_note;
  std::string alpn_wanted;  // client
  std::string alpn;

  bool completed = false;
  bool confirmed = false;
  bool dead = false;  // closing, draining or gone
  bool removed = false;

  // What the peer may have in flight: the limits the connection started on
  // (its transport parameters) and those now in force.
  ConnectionLimits first_limits;
  ConnectionLimits limits;
  uint64_t streams_to_grant = 0;  // peer streams ended since the last grant

  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::deque<std::shared_ptr<StreamState>> send_queue;
  std::vector<std::string> cids;

  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  uint64_t timer_gen = 0;
  bool flush_scheduled = false;
  std::vector<uint8_t> close_pkt;  // resent to a peer that missed our close
  int close_repeats = 0;
  Event ev;

  // info: read from any thread.
  mutable std::mutex info_mu;
  std::optional<CloseReason> reason;
  asio::ip::udp::endpoint remote;
  std::optional<std::chrono::nanoseconds> rtt;
  std::vector<PathInfo> path_list;  // every path used so far, ids in order
  std::optional<uint64_t> selected;

  // Started on a relay route: its packets are sized by packet_size().
  bool relay_started = false;
  // A packet of the peer came on a direct path (a relay-started connection
  // is moving, or was offered a move).
  bool direct_seen = false;
  void size_for_path(ngtcp2_settings& settings, const ngtcp2_path& first);
  size_t packet_size() const;

  // Client: the outcome of the last path validation; none while one runs.
  std::optional<bool> probe_result;
  bool probing = false;

  // `path` is the first path: the socket's address and the peer's, or the
  // made-up pair of a relay route.
  std::expected<void, std::string> init_client(const ngtcp2_path& path,
                                               const std::array<uint8_t, 32>& key,
                                               std::string alpn);
  std::expected<void, std::string> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path);
  bool established() const { return server ? completed && peer_key : confirmed; }

  void on_packet(const uint8_t* data, size_t len, const ngtcp2_path& path);
  // Flushes soon, once: after the caller's current step (its writes,
  // finish and read credit then leave in one go).
  void schedule_flush();
  void flush();
  // The flush after the packets of a receive batch.
  void flush_after_receive();
  void queue_send(const std::shared_ptr<StreamState>& s);
  void credit(StreamState& s, size_t n);
  void close_app(uint64_t code, std::string_view reason, CloseReason::Kind kind);
  void fail(int liberr);
  void die(CloseReason r, bool linger);
  void set_reason(CloseReason r);
  std::optional<CloseReason> get_reason() const;
  Error closed_error() const;
  Error connect_error() const;
  std::shared_ptr<StreamState> find(int64_t id);
  void raise_limits();
  // Gives a new stream the window of the limits now in force.
  void widen_window(int64_t id);

 private:
  // `exact`: the next send waits for pacing.
  void arm_timer(bool exact = false);
  void on_expiry();
  bool pacing_ready() const;
  void update_info();
  void update_path_info(const ngtcp2_addr& remote);
  sockaddr_storage last_remote{};
  socklen_t last_remote_len = 0;
};

// A relay route: packets to its made-up remote address go to `peer` through
// `relay`; packets from that peer through that relay come from it.
struct RelayRoute {
  RelayUrl relay;
  relay_proto::Key peer{};
};

// Made-up addresses stand for relay routes inside the QUIC stack, which
// knows only socket addresses. They come from a unique-local IPv6 prefix of
// our own and never reach the network: each route has a remote address (the
// peer behind the relay) and a local one (ours on that route), so that a
// connection that leaves the relay moves to a new local address, as the
// stack requires of a client.
namespace made_up {
enum class Side : uint16_t { remote = 1, local = 2 };
sockaddr_in6 address(uint32_t route, Side side);
// The route of a made-up address of that side; none for any other address.
std::optional<uint32_t> route_of(const sockaddr* sa, socklen_t len, Side side);
bool is_made_up(const asio::ip::address& a);
}  // namespace made_up

// Datagrams read from the socket in one system call.
struct RecvBatch;

struct EndpointImpl : std::enable_shared_from_this<EndpointImpl> {
  EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg);
  ~EndpointImpl();

  asio::any_io_executor ex;
  std::shared_ptr<Core> core = std::make_shared<Core>();
  asio::ip::udp::socket socket;
  EndpointConfig cfg;
  std::array<uint8_t, 32> pub{};
  std::string id;
  std::shared_ptr<Credentials> creds;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  bool v6 = false;

  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid;
  std::set<std::shared_ptr<ConnImpl>> conns;
  std::deque<std::shared_ptr<ConnImpl>> accept_queue;
  bool closed = false;
  std::atomic<bool> closed_flag{false};
  Event ev;  // accept waiters and close waiters
  bool in_recv_batch = false;
  std::vector<std::shared_ptr<ConnImpl>> batch_flush;
  std::unique_ptr<RecvBatch> rx;
  std::vector<uint8_t> txbuf;
  RelayGroup relays;  // started by bind, closed with the endpoint

  asio::awaitable<void> recv_loop();
  // A message of datagrams from a relay, on the thread of its link.
  void on_relay(const RelayUrl& relay, std::string_view frame);
  void handle_relay(const RelayUrl& relay, std::string_view frame);
  void handle_datagram(const uint8_t* data, size_t len, const ngtcp2_path& path);
  void send(const ngtcp2_path& path, const uint8_t* data, size_t len);
  void send_to(const ngtcp2_addr& to, const uint8_t* data, size_t len);

  // Relay routes by index; the index is part of their made-up addresses.
  std::vector<RelayRoute> routes;
  std::map<std::pair<std::string, relay_proto::Key>, uint32_t> route_ids;
  std::optional<uint32_t> route_for(const RelayUrl& relay, const relay_proto::Key& peer);
  std::optional<uint32_t> find_route(const RelayUrl& relay, const relay_proto::Key& peer);
  std::optional<uint32_t> last_route;  // the route route_for() found last
  const RelayRoute* route_at(const ngtcp2_addr& remote) const;
  // How a path of the QUIC stack looks to the user.
  PathInfo describe(const ngtcp2_addr& remote) const;
  // The socket's own address as the QUIC stack sees it.
  ngtcp2_addr local_addr() { return {reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len}; }

  // The direct addresses published to the relays (fixed once bound).
  std::vector<asio::ip::udp::endpoint> direct_addrs;
  // `len` bytes of packets of `seg` bytes each (the last may be shorter).
  void send_segments(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t seg);
  bool gso = true;
  void add_cid(const uint8_t* cid, size_t len, const std::shared_ptr<ConnImpl>& c);
  void remove_cid(const uint8_t* cid, size_t len);
  void remove(const std::shared_ptr<ConnImpl>& c);
  void begin_close();
  void shutdown_now();
  asio::ip::udp::endpoint to_socket_form(asio::ip::udp::endpoint e) const;
};

struct ConnHandle {
  ConnHandle(std::shared_ptr<ConnImpl> c, std::shared_ptr<EndpointOwner> o)
      : impl(std::move(c)), owner(std::move(o)) {}
  ~ConnHandle();
  std::shared_ptr<ConnImpl> impl;
  std::shared_ptr<EndpointOwner> owner;
};

struct EndpointOwner {
  explicit EndpointOwner(std::shared_ptr<EndpointImpl> i) : impl(std::move(i)) {}
  ~EndpointOwner();
  std::shared_ptr<EndpointImpl> impl;
};

// Builds the public handles, whose constructors are private.
struct Access {
  static Connection connection(std::shared_ptr<ConnHandle> h) { return Connection(std::move(h)); }
  static Incoming incoming(std::shared_ptr<ConnHandle> h) { return Incoming(std::move(h)); }
  static BiStream bi(const std::shared_ptr<ConnImpl>& c, const std::shared_ptr<StreamState>& s,
                     const std::shared_ptr<ConnHandle>& h) {
    return BiStream{SendStream(c, s, h), RecvStream(c, s, h)};
  }
};

asio::ip::udp::endpoint from_sockaddr(const sockaddr* sa, socklen_t len);
// The addresses at which a socket bound to `bound` can be reached.
std::vector<asio::ip::udp::endpoint> direct_addresses(const asio::ip::udp::endpoint& bound);

}  // namespace tovix::endpoint::detail
