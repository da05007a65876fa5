// Internals of the relay server shared by its units.
//
// Clients are spread over lanes. A lane is a serial executor (a thread of its
// own, or a strand): each connection lives on one lane, and everything about
// it happens there, without locks. A datagram for a client of the same lane
// goes straight into that client's output; one for another lane is gathered
// with the others read in the same round and handed over in one post. Every
// lane keeps its own copy of the table of clients by key, so forwarding
// takes no lock; the server's own table (under its mutex) decides who holds
// a key when clients come and go.
//
// A connection costs little while idle: OpenSSL drives the socket directly
// and releases its buffers between records, the WebSocket framing is our own
// (frames are read from and written to a buffer of the lane), and no
// coroutine, timer or buffer of its own waits with it: the lane's sweep does
// the time limits of all its connections.
//
// server.cpp accepts, spreads, sweeps and stops; conn.cpp is one connection's
// TLS and WebSocket; session.cpp is the relay protocol with one client.
#pragma once

#include "relayd/server.h"
#include "relay/protocol.h"
#include "runtime/watch.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct ssl_st SSL;

namespace tovix::relayd {

namespace proto = endpoint::relay_proto;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Conn;
struct Lane;

struct KeyHash {
  std::size_t operator()(const proto::Key& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);  // keys are uniformly random
    return h;
  }
};

// Datagrams read on one lane for clients of another, handed over together.
struct Handover {
  struct Entry {
    proto::Key to, from;
    std::uint32_t offset, size;  // of the payload in `payloads`
  };
  std::vector<Entry> entries;
  std::string payloads;
};

struct Lane {
  Lane(std::size_t index, asio::any_io_executor ex) : index(index), ex(std::move(ex)), sweep(this->ex) {}

  const std::size_t index;
  const asio::any_io_executor ex;  // serial

  // Everything below: on the lane only.
  std::vector<std::shared_ptr<Conn>> conns;  // Conn::slot is the index here
  // Who holds each key, as this lane last heard: a connection whose
  // `order` is higher replaces one whose is lower.
  std::unordered_map<proto::Key, std::shared_ptr<Conn>, KeyHash> by_key;
  // Connections with output to write, written once this round's reads are
  // done, so that what came for one client in a round goes out in one write.
  std::vector<std::shared_ptr<Conn>> dirty;
  bool flush_pending = false;
  // Datagrams for each other lane, handed over at the same time.
  std::vector<Handover> outbox;
  bool handover_pending = false;
  asio::steady_timer sweep;
  bool sweeping = false;
  // What one read gives (a TLS record at most), handled before the next.
  std::vector<char> scratch = std::vector<char>(16 * 1024 + 64);
};

struct Server::State {
  State(asio::any_io_executor ex, ServerOptions o);
  // One lane per executor (each must be serial, or is made so with a strand).
  State(std::vector<asio::any_io_executor> lanes, ServerOptions o);
  ~State();

  ServerOptions options;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::strand<asio::any_io_executor> strand;  // the acceptor's
  tcp::acceptor acceptor;
  tcp::endpoint local;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::size_t next_lane = 0;  // on the acceptor's strand
  // Kept open to be given up when the process is out of descriptors, so that
  // a connection can still be taken and closed at once instead of waiting.
  int spare_fd = -1;
  // Datagrams forwarded so far, for ServerOptions::drop_every.
  std::atomic<std::uint64_t> forwarded{0};
  // Connections over max_clients being answered 503, and how many may be
  // at once (set at start from the descriptors left).
  std::atomic<std::size_t> refusing{0};
  std::size_t max_refusing = 256;

  std::mutex mutex;  // guards the fields below
  std::map<proto::Key, std::shared_ptr<Conn>> by_key;
  std::size_t clients = 0;  // connections counted against max_clients
  bool stopping = false;
  std::size_t live = 0;  // connections plus the listener
  std::uint64_t accepted = 0;  // connections accepted so far: the order of their coming
  Clock::time_point full_logged{};  // the last "full" line, and refusals since
  std::size_t refused_since_log = 0;

  runtime::WatchSender<std::size_t> active;

  // Sent under the lock: two sessions ending on two threads at once would
  // otherwise publish their counts in either order, and stopped() could be
  // left watching a stale 1 after the count reached 0. (Receivers resume by
  // a post, never inside send().)
  void add_live(int delta) {
    std::lock_guard lk(mutex);
    live = static_cast<std::size_t>(static_cast<long long>(live) + delta);
    active.send(live);
  }

  void log(const std::string& line) const;
  // A client refused (over max_clients, or out of descriptors): `why` is
  // logged at most once a minute, with the count of refusals since.
  void note_refused(const std::string& why);
};

// The relay's per-connection state and operations; in conn.cpp, with the
// protocol in session.cpp.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Server::State> st, Lane& lane, tcp::socket sock, std::uint64_t order, bool refuse);
  ~Conn();

  std::shared_ptr<Server::State> server;
  Lane& lane;
  tcp::socket sock;
  SSL* ssl = nullptr;
  const std::uint64_t order;
  std::size_t slot = 0;  // in lane.conns

  // tls: its handshake; request: reading the HTTP request; open: the
  // WebSocket is up; draining: our last bytes (an HTTP answer, or a close
  // frame) are out or going, then close_notify and FIN, and what comes is
  // dropped until the peer's end or the deadline; done: closed.
  enum class Phase : std::uint8_t { tls, request, open, draining, done };
  Phase phase = Phase::tls;
  const bool refuse;         // over max_clients: answered 503 and closed
  bool counted = false;      // counted in Server::State::clients
  bool reading = false;      // a wait for readable is pending
  bool write_blocked = false;  // a wait for writable is pending
  bool in_dirty = false;     // listed in lane.dirty
  bool pinged = false;       // the sweep pinged this silent client
  bool close_sent = false;   // nothing is written after a close frame
  bool shut_after_write = false;  // the close handshake ended (or a refusal was answered)
  bool drained = false;      // the last read from the socket found it empty
  const Clock::time_point started = Clock::now();
  Clock::time_point last_read = started;
  Clock::time_point closing_since{};

  std::string in;   // bytes read and not handled: part of a request or a frame
  std::string msg;  // a fragmented message so far
  std::uint8_t msg_opcode = 0;
  std::size_t read_limit;  // of a message
  std::string out;  // frames to write; out[0, out_pos) are written
  std::size_t out_pos = 0;
  std::size_t writing = 0;  // bytes of an SSL_write to repeat (it wanted to wait)
  std::size_t batch_at = std::string::npos;  // the open DATAGRAMS frame in `out`
  std::size_t queued = 0;  // datagrams and answers in `out`, against Limits::queue

  // The protocol (session.cpp).
  proto::Key key{};
  bool authed = false;
  bool batches = false;
  std::string host;
  std::array<std::uint8_t, proto::kNonceSize> nonce{};
  double tokens = 0;
  Clock::time_point refilled = Clock::now();
  std::mutex published_mutex;  // lookups read it from other lanes
  proto::Addresses published;

  // conn.cpp
  void start();
  void on_readable();
  void on_writable();
  void flush();
  void mark_dirty();
  // Closes with a close frame once the WebSocket is up (before, the TCP
  // connection just closes); on the lane.
  void close(std::uint16_t code, std::string_view reason);
  // Ends the connection now; on the lane.
  void shut();
  void send_frame(std::uint8_t opcode, std::string_view payload);
  void send_http(std::string_view response, bool then_close);
  bool push_datagram(const proto::Key& from, std::string_view payload);
  void sweep(Clock::time_point now);

 private:
  void handshake();
  void read_records();
  void handle_input(char* data, std::size_t size);
  std::size_t handle_frames(char* data, std::size_t size);
  void handle_request();
  void write_out();
  void wait_readable();
  void wait_writable();
  void wait_for(tcp::socket::wait_type what);
  void seal_batch();
  void finish();
};

// session.cpp: the relay protocol.
// After the upgrade: sends CHALLENGE.
void on_upgraded(Conn& c);
// A whole binary (or text) message; false when the connection closed over it.
void on_message(Conn& c, bool binary, std::string_view message);
// The connection is done: takes it off the server's and lanes' tables.
void on_done(Conn& c);

// server.cpp
// Applies `c` holding (or no longer holding) its key to every lane's table.
void publish_key(const std::shared_ptr<Conn>& c, bool holds);
// Passes a datagram from `from` to the client holding `to`, wherever it is;
// called on `lane`.
void route(Lane& lane, const proto::Key& to, const proto::Key& from, std::string_view payload);

}  // namespace tovix::relayd
