// One connection of the relay: TLS with OpenSSL on the socket itself, then
// the HTTP upgrade, then WebSocket frames, all as handlers on the
// connection's lane. Nothing waits while the connection is idle but a wait
// for readable on its socket: OpenSSL gives its record buffers back between
// records (SSL_MODE_RELEASE_BUFFERS), and what is read is handled in the
// lane's buffer; only a frame split between reads, or output the socket
// can't take yet, is kept with the connection.
#include "relayd/state.h"
#include "relayd/upgrade.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

namespace tovix::relayd {

namespace {

// Seconds a client over the limit is told to wait.
constexpr unsigned kRetryAfter = 30;
// Output written at once (several TLS records).
constexpr std::size_t kWriteChunk = 64 * 1024;
// Quiet for this long, a connection gives back the room its buffers grew to.
constexpr std::chrono::seconds kIdleBuffers{1};
// Records read in a row from one connection before the others get a turn.
constexpr int kReadsPerTurn = 32;

constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;
constexpr std::uint16_t kCloseProtocolError = 1002, kCloseTooBig = 1009;

// The longest frame header: 2 bytes, 8 of length, 4 of mask.
constexpr std::size_t kMaxFrameHead = 14;

// The size of the frame that `in` starts with, header included; 0 while its
// header is incomplete.
std::size_t frame_size(std::string_view in) {
  if (in.size() < 2) return 0;
  std::size_t len = static_cast<std::uint8_t>(in[1]) & 0x7f, head = 2 + 4;
  if (len == 126) {
    if (in.size() < 4) return 0;
    len = (static_cast<std::size_t>(static_cast<std::uint8_t>(in[2])) << 8) | static_cast<std::uint8_t>(in[3]);
    head += 2;
  } else if (len == 127) {
    if (in.size() < 10) return 0;
    len = 0;
    for (std::size_t i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[2 + i]);
    head += 8;
  }
  if (in.size() < head) return 0;
  // A length past any limit: handle_frames() refuses it from the header.
  return len > (std::size_t{1} << 32) ? head : head + len;
}

void unmask(char* p, std::size_t n, const char* key) {
  std::uint8_t k[4];
  std::memcpy(k, key, 4);
  std::uint64_t k8;
  std::uint8_t kk[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
  std::memcpy(&k8, kk, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k8;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ k[i % 4]);
}

void flush_lane(const std::shared_ptr<Server::State>& st, Lane& lane);

// The socket under OpenSSL: recv and send without SIGPIPE (a process that
// embeds the relay may not ignore it), and a note of whether the last read
// emptied the socket, which saves the read that would only say so.
int bio_read(BIO* b, char* buf, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto n = ::recv(c->sock.native_handle(), buf, static_cast<std::size_t>(len), 0);
  c->drained = n < len;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int bio_write(BIO* b, const char* buf, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto n = ::send(c->sock.native_handle(), buf, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_bio() {
  static BIO_METHOD* m = [] {
    auto* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return m;
}

}  // namespace

Conn::Conn(std::shared_ptr<Server::State> st, Lane& l, tcp::socket s, std::uint64_t order, bool refuse)
    : server(std::move(st)), lane(l), sock(std::move(s)), order(order), refuse(refuse), read_limit(kMaxRequestHead) {
  ssl = SSL_new(server->tls.native_handle());
  if (BIO* bio = ssl ? BIO_new(socket_bio()) : nullptr) {
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
  } else if (ssl) {
    SSL_free(ssl);
    ssl = nullptr;
  }
  tokens = static_cast<double>(server->options.limits.burst);
}

Conn::~Conn() {
  if (ssl) SSL_free(ssl);
}

void Conn::start() {
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  // Datagrams are small and latency-bound: no coalescing delay.
  sock.set_option(tcp::no_delay(true), ec);
  if (ec || !ssl) return shut();
  handshake();
}

void Conn::handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl);
  if (r == 1) {
    phase = Phase::request;
    return read_records();
  }
  int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_WANT_READ) return wait_readable();
  if (e == SSL_ERROR_WANT_WRITE) return wait_writable();
  shut();
}

void Conn::wait_readable() { wait_for(tcp::socket::wait_read); }

void Conn::wait_writable() { wait_for(tcp::socket::wait_write); }

void Conn::wait_for(tcp::socket::wait_type what) {
  bool read = what == tcp::socket::wait_read;
  bool& pending = read ? reading : write_blocked;
  if (pending || phase == Phase::done) return;
  pending = true;
  sock.async_wait(what, [self = shared_from_this(), read](boost::system::error_code ec) {
    (read ? self->reading : self->write_blocked) = false;
    if (ec) return self->shut();
    if (read)
      self->on_readable();
    else
      self->on_writable();
  });
}

void Conn::on_readable() {
  if (phase == Phase::tls) return handshake();
  read_records();
}

void Conn::on_writable() {
  if (phase == Phase::tls) return handshake();
  write_out();
  // A read that had to write first (TLS may answer a key update).
  if (phase != Phase::done && !reading) read_records();
}

void Conn::read_records() {
  auto& buf = lane.scratch;
  for (int turn = 0;; ++turn) {
    if (phase == Phase::done || reading) return;
    if (turn == kReadsPerTurn) {
      // More may wait; the lane's other connections go first.
      reading = true;
      asio::post(lane.ex, [self = shared_from_this()] {
        self->reading = false;
        self->read_records();
      });
      return;
    }
    ERR_clear_error();
    drained = false;
    int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (r > 0) {
      last_read = Clock::now();
      pinged = false;
      handle_input(buf.data(), static_cast<std::size_t>(r));
      // The socket was found empty and OpenSSL holds nothing more: the next
      // bytes will wake the wait.
      if (drained && !SSL_has_pending(ssl) && phase != Phase::done) return wait_readable();
      continue;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) return wait_readable();
    if (e == SSL_ERROR_WANT_WRITE) return wait_writable();
    // The peer closed (with or without close_notify), or the TLS failed:
    // what is still to write goes first (a close frame and close_notify),
    // as far as the socket takes it now.
    write_out();
    return shut();
  }
}

void Conn::handle_input(char* data, std::size_t size) {
  switch (phase) {
    case Phase::request: {
      in.append(data, size);
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (in.size() > kMaxRequestHead) shut();
        return;
      }
      if (end + 4 > kMaxRequestHead) return shut();
      return handle_request();
    }
    case Phase::open: {
      // A frame begun in an earlier read is completed in `in` with just the
      // bytes it lacks; the frames after it are handled where they were read.
      std::size_t pos = 0;
      while (!in.empty() && phase == Phase::open) {
        if (pos == size) return;
        std::size_t total = frame_size(in);
        std::size_t want = total ? total - in.size() : kMaxFrameHead - in.size();
        std::size_t take = std::min(want, size - pos);
        in.append(data + pos, take);
        pos += take;
        std::size_t used = handle_frames(in.data(), in.size());
        if (used == 0 && take == 0 && phase == Phase::open) return close(kCloseProtocolError, "bad frame");
        in.erase(0, std::min(used, in.size()));
      }
      if (phase != Phase::open) return;
      // What is left after the whole frames (part of one) waits for more.
      std::size_t used = handle_frames(data + pos, size - pos);
      if (pos + used < size && phase == Phase::open) in.assign(data + pos + used, size - pos - used);
      return;
    }
    default:
      return;  // draining: what comes is dropped
  }
}

void Conn::handle_request() {
  auto end = in.find("\r\n\r\n") + 4;
  if (refuse) {
    in.clear();
    return send_http(full_response(kRetryAfter), true);
  }
  auto a = answer_request(std::string_view(in).substr(0, end));
  if (!a.upgraded) {
    in.clear();
    return send_http(a.response, true);
  }
  std::string rest = in.substr(end);
  std::string().swap(in);
  host = std::move(a.host);
  batches = a.batches;
  phase = Phase::open;
  send_http(a.response, false);
  on_upgraded(*this);
  if (!rest.empty()) handle_input(rest.data(), rest.size());
}

std::size_t Conn::handle_frames(char* data, std::size_t size) {
  std::size_t pos = 0;
  while (phase == Phase::open) {
    std::size_t avail = size - pos;
    if (avail < 2) break;
    auto b0 = static_cast<std::uint8_t>(data[pos]), b1 = static_cast<std::uint8_t>(data[pos + 1]);
    bool fin = b0 & 0x80;
    std::uint8_t op = b0 & 0x0f;
    // No extension is agreed, and a client masks every frame.
    if ((b0 & 0x70) || !(b1 & 0x80)) {
      close(kCloseProtocolError, "bad frame");
      break;
    }
    std::uint64_t len = b1 & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(data[pos + 2])) << 8) |
            static_cast<std::uint8_t>(data[pos + 3]);
      head = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(data[pos + 2 + static_cast<std::size_t>(i)]);
      head = 10;
    }
    head += 4;
    bool control = op & 0x8;
    if (control) {
      if (!fin || len > 125 || (op != kClose && op != kPing && op != kPong)) {
        close(kCloseProtocolError, "bad control frame");
        break;
      }
    } else {
      if (op > kBinary || (op == kContinuation) != (msg_opcode != 0)) {
        close(kCloseProtocolError, "bad frame");
        break;
      }
      if (len > read_limit || msg.size() + len > read_limit) {
        close(kCloseTooBig, "message too big");
        break;
      }
    }
    if (avail < head + len) break;
    char* p = data + pos + head;
    auto n = static_cast<std::size_t>(len);
    unmask(p, n, p - 4);
    pos += head + n;
    std::string_view payload(p, n);
    if (control) {
      if (op == kPing) {
        if (phase == Phase::open) send_frame(kPong, payload);
      } else if (op == kClose) {
        // Answered with the same code; the connection ends once it is written.
        if (!close_sent) send_frame(kClose, payload.size() >= 2 ? payload.substr(0, 2) : std::string_view());
        close_sent = true;
        finish();
        break;
      }
      continue;
    }
    if (op != kContinuation) msg_opcode = op;
    if (fin && msg.empty()) {
      bool binary = msg_opcode == kBinary;
      msg_opcode = 0;
      on_message(*this, binary, payload);
    } else {
      msg.append(payload);
      if (fin) {
        std::string whole;
        whole.swap(msg);
        bool binary = msg_opcode == kBinary;
        msg_opcode = 0;
        on_message(*this, binary, whole);
      }
    }
  }
  return pos;
}

void Conn::seal_batch() {
  if (batch_at == std::string::npos) return;
  std::size_t len = out.size() - batch_at - 4;
  if (len < 126) {
    // The shortest form of the length, as the protocol requires.
    out[batch_at + 1] = static_cast<char>(len);
    out.erase(batch_at + 2, 2);
  } else {
    out[batch_at + 2] = static_cast<char>(len >> 8);
    out[batch_at + 3] = static_cast<char>(len & 0xff);
  }
  batch_at = std::string::npos;
}

void Conn::send_frame(std::uint8_t opcode, std::string_view payload) {
  if (phase == Phase::done || close_sent) return;
  seal_batch();
  out.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  out.append(payload);
  mark_dirty();
}

void Conn::send_http(std::string_view response, bool then_close) {
  out.append(response);
  if (then_close) finish();
  mark_dirty();
}

bool Conn::push_datagram(const proto::Key& from, std::string_view payload) {
  if (phase != Phase::open || !authed || close_sent) return false;
  if (queued >= server->options.limits.queue) return false;
  auto put_key = [&] { out.append(reinterpret_cast<const char*>(from.data()), from.size()); };
  if (batches) {
    std::size_t entry = proto::kBatchEntryOverhead + payload.size();
    if (batch_at != std::string::npos && out.size() - batch_at - 4 + entry > proto::kMaxBatchFrame) seal_batch();
    if (batch_at == std::string::npos) {
      // The length is written when the batch is sealed.
      batch_at = out.size();
      out += {static_cast<char>(0x80 | kBinary), static_cast<char>(126), 0, 0,
              static_cast<char>(proto::Type::datagrams)};
    }
    put_key();
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
    out.append(payload);
  } else {
    std::size_t n = 1 + from.size() + payload.size();
    seal_batch();
    out.push_back(static_cast<char>(0x80 | kBinary));
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else {
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
    }
    out.push_back(static_cast<char>(proto::Type::datagram));
    put_key();
    out.append(payload);
  }
  ++queued;
  mark_dirty();
  return true;
}

void Conn::mark_dirty() {
  if (!in_dirty) {
    in_dirty = true;
    lane.dirty.push_back(shared_from_this());
  }
  if (!lane.flush_pending) {
    lane.flush_pending = true;
    asio::defer(lane.ex, [st = server, &l = lane] { flush_lane(st, l); });
  }
}

void Conn::flush() { write_out(); }

void Conn::write_out() {
  if (phase == Phase::done || phase == Phase::tls || write_blocked) return;
  seal_batch();
  while (out_pos < out.size()) {
    std::size_t len = writing ? writing : std::min(out.size() - out_pos, kWriteChunk);
    ERR_clear_error();
    int r = SSL_write(ssl, out.data() + out_pos, static_cast<int>(len));
    if (r > 0) {
      out_pos += static_cast<std::size_t>(r);
      writing = 0;
      continue;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_WRITE) {
      writing = len;
      return wait_writable();
    }
    return shut();
  }
  // The buffer's room stays for the next round; the sweep gives it back once
  // the connection is idle.
  out.clear();
  out_pos = 0;
  queued = 0;
  if (shut_after_write) {
    shut_after_write = false;
    // Our side is done: close_notify and FIN, then the peer's end is read
    // (and dropped) so that nothing it still sends turns the close into a
    // reset that could cost it our last words.
    ERR_clear_error();
    (void)SSL_shutdown(ssl);
    ERR_clear_error();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (!reading) read_records();
  }
}

void Conn::finish() {
  if (phase == Phase::draining || phase == Phase::done) return;
  phase = Phase::draining;
  closing_since = Clock::now();
  shut_after_write = true;
  mark_dirty();
}

void Conn::close(std::uint16_t code, std::string_view reason) {
  if (phase == Phase::done || phase == Phase::draining) return;
  if (phase != Phase::open) return shut();
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason.substr(0, 123));
  send_frame(kClose, payload);
  close_sent = true;
  // Nothing more is read: close_notify and FIN follow the close frame, and
  // the client's answer ends the connection.
  finish();
}

void Conn::shut() {
  if (phase == Phase::done) return;
  phase = Phase::done;
  boost::system::error_code ec;
  sock.close(ec);
  // (The input buffers may be in use further up the stack: they go with the
  // connection.)
  std::string().swap(out);
  on_done(*this);
}

void Conn::sweep(Clock::time_point now) {
  const auto& l = server->options.limits;
  // A quiet connection keeps no buffer: what a burst (or the handshake) grew
  // is given back.
  if (now - last_read >= kIdleBuffers) {
    if (in.empty()) std::string().swap(in);
    if (out.empty()) std::string().swap(out);
    if (msg.empty()) std::string().swap(msg);
  }
  switch (phase) {
    case Phase::tls:
    case Phase::request:
      if (now - started >= l.auth_timeout) shut();
      return;
    case Phase::open:
      if (!authed) {
        if (now - started >= l.auth_timeout) close(proto::kCloseAuthTimeout, "authentication took too long");
        return;
      }
      // Silent for half the idle time: pinged; for all of it: dropped.
      if (now - last_read >= l.idle_timeout) return shut();
      if (!pinged && now - last_read >= l.idle_timeout / 2) {
        pinged = true;
        send_frame(kPing, "");
      }
      return;
    case Phase::draining:
      if (now - closing_since >= l.auth_timeout) shut();
      return;
    case Phase::done:
      return;
  }
}

namespace {

void hand_over(const std::shared_ptr<Server::State>& st, Lane& from) {
  from.handover_pending = false;
  for (std::size_t i = 0; i < from.outbox.size(); ++i) {
    auto& box = from.outbox[i];
    if (box.entries.empty()) continue;
    Lane& to = *st->lanes[i];
    // Routed again there: the key may have moved to a client of yet another
    // lane meanwhile.
    asio::post(to.ex, [st, &to, box = std::move(box)] {
      for (const auto& e : box.entries) route(to, e.to, e.from, std::string_view(box.payloads).substr(e.offset, e.size));
    });
    box = Handover{};
  }
}

void flush_lane(const std::shared_ptr<Server::State>& st, Lane& lane) {
  lane.flush_pending = false;
  if (lane.handover_pending) hand_over(st, lane);
  auto dirty = std::move(lane.dirty);
  lane.dirty.clear();
  for (auto& c : dirty) {
    c->in_dirty = false;
    c->flush();
  }
  // Keep the list's room for the next round.
  if (lane.dirty.empty()) {
    dirty.clear();
    lane.dirty.swap(dirty);
  }
}

}  // namespace

void route(Lane& lane, const proto::Key& to, const proto::Key& from, std::string_view payload) {
  auto it = lane.by_key.find(to);
  if (it == lane.by_key.end()) return;
  Conn& dest = *it->second;
  if (&dest.lane == &lane) {
    (void)dest.push_datagram(from, payload);
    return;
  }
  auto& box = lane.outbox[dest.lane.index];
  box.entries.push_back({to, from, static_cast<std::uint32_t>(box.payloads.size()),
                         static_cast<std::uint32_t>(payload.size())});
  box.payloads.append(payload);
  if (!lane.handover_pending) {
    lane.handover_pending = true;
    if (!lane.flush_pending) {
      lane.flush_pending = true;
      asio::defer(lane.ex, [st = dest.server, &lane] { flush_lane(st, lane); });
    }
  }
}

}  // namespace tovix::relayd
