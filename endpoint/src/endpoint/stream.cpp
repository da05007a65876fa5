// Stream halves: writes are kept until acknowledged, reads give flow-control
// credit back as the reader takes the data. Each operation runs in the
// caller's thread under the endpoint's lock and parks only to wait.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "endpoint/internal.h"

namespace tovix::endpoint {

using detail::ConnImpl;
using detail::Guard;
using detail::StreamState;

namespace {

// write_all returns once no more than this is waiting for acknowledgement.
constexpr uint64_t kSendHighWater = 1 << 20;

// Implements the two halves of a stream over a shared StreamState. SendStream queues byte chunks
// and waits while more than kSendHighWater bytes are unacknowledged. RecvStream reads from the
// state's receive buffer either chunk by chunk or whole through read_to_end. Checks and changes of
// the state happen under Guard on the connection's core, and each waiting coroutine parks on the
// state's ev with a predicate, then rechecks under the lock. A handle gives up its state through
// finish, reset, stop or release, and afterwards its operations see a null state and fail.
Error cancelled() { return Error{ErrorCode::cancelled, "cancelled"}; }
Error no_stream() { return Error{ErrorCode::stream_closed, "no stream"}; }
Error already_finished() { return Error{ErrorCode::stream_closed, "the stream is already finished"}; }

// Checks run in order: a stop with its code, a stop without one, a dead connection, then a send
// side already ended. The first that holds is the error, so a peer's stop is reported before the
// connection's close.
std::optional<Error> send_error(const ConnImpl& c, const StreamState& s) {
  if (s.stop_code)
    return Error{ErrorCode::stream_stopped, fmt::format("the peer stopped reading the stream (code {})", *s.stop_code)};
  if (s.peer_stopped) return Error{ErrorCode::stream_stopped, "the peer stopped reading the stream"};
  if (c.dead) return c.closed_error();
  if (s.send_done) return Error{ErrorCode::stream_closed, "the stream is closed"};
  return std::nullopt;
}

// Checks run in order: peer reset, local stop, dead connection. nullopt means the receive side can
// still deliver data or wait for it.
std::optional<Error> recv_error(const ConnImpl& c, const StreamState& s) {
  if (s.reset_code)
    return Error{ErrorCode::stream_reset, fmt::format("the peer reset the stream (code {})", *s.reset_code)};
  if (s.read_stopped) return Error{ErrorCode::stream_closed, "the stream is no longer read"};
  if (c.dead) return c.closed_error();
  return std::nullopt;
}

// Gives the credit of unread bytes the reader has not been credited for.
void credit_arrived(ConnImpl& c, StreamState& s) {
  // credited is the offset in rbuf up to which credit was given. For example, rbuf holding 300
  // bytes with credited at 100 gives 200 bytes of credit and moves credited to 300.
  if (s.rbuf.size() > s.credited) {
    c.credit(s, s.rbuf.size() - s.credited);
    s.credited = s.rbuf.size();
  }
}

// Takes up to n buffered bytes, giving their credit back where read_to_end
// has not yet.
std::string take(ConnImpl& c, StreamState& s, size_t n) {
  // end is capped by the buffer. For example, rbuf of 1000, rpos 200 and n 500 give end 700, and
  // with credited at 300 the 400 bytes from 300 to 700 are credited now.
  size_t end = std::min(s.rbuf.size(), s.rpos + n);
  if (end > s.credited) {
    c.credit(s, end - s.credited);
    s.credited = end;
  }
  std::string out;
  // Taking the whole buffer from its start moves it out instead of copying it, and the clear
  // leaves rbuf empty and usable after the move.
  if (s.rpos == 0 && end == s.rbuf.size()) {
    out = std::move(s.rbuf);
    s.rbuf.clear();
  } else {
    out = s.rbuf.substr(s.rpos, end - s.rpos);
  }
  s.rpos = end;
  if (s.rpos >= s.rbuf.size()) {
    s.rbuf.clear();
    s.rpos = 0;
    s.credited = 0;
  } else if (s.rpos > (1u << 20) && s.rpos * 2 > s.rbuf.size()) {
    s.rbuf.erase(0, s.rpos);
    s.credited -= s.rpos;
    s.rpos = 0;
  }
  return out;
}

void stop_reading(ConnImpl& c, StreamState& s, uint64_t code) {
  if (s.read_stopped) return;
  s.read_stopped = true;
  // The peer is asked to stop sending only while the receive side is still open: not after the
  // connection died, the stream closed, the FIN arrived or the peer reset it.
  if (!c.dead && !s.closed && !s.fin_received && !s.reset_code)
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
  // Unread data still counts against the connection's window: give it back.
  size_t uncredited = s.rbuf.size() > s.credited ? s.rbuf.size() - s.credited : 0;
  s.rbuf.clear();
  s.rbuf.shrink_to_fit();
  s.rpos = 0;
  s.credited = 0;
  // This is skipped on a dead connection, or when every buffered byte had already been credited.
  if (!c.dead && uncredited) ngtcp2_conn_extend_max_offset(c.conn, uncredited);
  c.schedule_flush();
}

void request_fin(ConnImpl& c, const std::shared_ptr<StreamState>& s) {
  // A FIN is requested at most once, and never on a dead connection or on a send side that already
  // ended. queue_send and schedule_flush hand it to the sending path.
  if (c.dead || s->send_done || s->fin_requested) return;
  s->fin_requested = true;
  c.queue_send(s);
  c.schedule_flush();
}

asio::awaitable<std::expected<void, Error>> write_op(std::shared_ptr<ConnImpl> c,
                                                     std::shared_ptr<StreamState> s, std::string bytes) {
  using R = std::expected<void, Error>;
  if (!s) co_return std::unexpected(already_finished());
  {
    Guard g(*c->core);
    // Writes after a FIN request are refused with this error before the other send errors are
    // looked at.
    if (s->fin_requested) co_return std::unexpected(already_finished());
    if (auto e = send_error(*c, *s)) co_return std::unexpected(*e);
    // An empty write queues nothing but still waits below until the backlog is at most
    // kSendHighWater.
    if (!bytes.empty()) {
      s->queued_end += bytes.size();
      s->chunks.push_back(std::move(bytes));
      c->queue_send(s);
      c->schedule_flush();
    }
    // Returns at once while the unacknowledged bytes are at most 1 MiB. For example, queued_end at
    // 3 MiB and acked at 1.5 MiB leave 1.5 MiB outstanding, so the call waits until
    // acknowledgements bring that down to 1 MiB.
    if (s->queued_end - s->acked <= kSendHighWater) co_return R{};
  }
  for (;;) {
    std::optional<Error> failed;
    bool done = false;
    auto ready = [&] {
      failed = send_error(*c, *s);
      done = s->queued_end - s->acked <= kSendHighWater;
      return failed || done;
    };
    if (!co_await s->ev.wait(ready)) co_return std::unexpected(cancelled());
    Guard g(*c->core);
    // The condition is checked again under the lock, and a false result goes back to waiting.
    // failed is tested first, so an error wins over a drained backlog.
    if (ready()) {
      if (failed) co_return std::unexpected(*failed);
      co_return R{};
    }
  }
}

asio::awaitable<std::optional<uint64_t>> stopped_op(std::shared_ptr<ConnImpl> c,
                                                    std::shared_ptr<StreamState> s) {
  if (!s) co_return std::nullopt;
  std::optional<std::optional<uint64_t>> out;
  auto ready = [&] {
    if (s->stop_code) {
      out = s->stop_code;
      return true;
    }
    // The code arrives with the stream's end, once our reset is
    // acknowledged; that end comes only when the receiving side is done.
    bool recv_done = s->fin_received || s->reset_code || s->read_stopped;
    // A stop that still has no code answers 0 at once when the code cannot come: the receive side
    // is still running, or the connection or stream is gone. Otherwise it waits for the code.
    if (s->peer_stopped) {
      if (!recv_done || c->dead || s->closed) out = uint64_t{0};
    } else if (c->dead || s->closed || s->send_done || (s->fin_sent && s->acked >= s->queued_end)) {
      out = std::optional<uint64_t>{};
    }
    return out.has_value();
  };
  for (;;) {
    {
      Guard g(*c->core);
      if (ready()) co_return *out;
    }
    // A true predicate always fills out, so a result found during the wait is returned without
    // taking the lock again.
    if (!co_await s->ev.wait(ready)) co_return std::nullopt;
    if (out) co_return *out;
  }
}

using Chunk = std::expected<std::optional<std::string>, Error>;

asio::awaitable<Chunk> read_chunk_op(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s,
                                     size_t max_bytes) {
  if (!s) co_return std::unexpected(no_stream());
  auto ready = [&] {
    return s->reset_code || s->read_stopped || s->available() || s->fin_received || recv_error(*c, *s);
  };
  for (;;) {
    {
      Guard g(*c->core);
      // A reset or local stop is reported even while data is still buffered. recv_error is sure to
      // return an error here because one of its first two checks holds.
      if (s->reset_code || s->read_stopped) co_return std::unexpected(*recv_error(*c, *s));
      // Buffered data comes before the end: the empty optional for the FIN is returned only once
      // available() is zero.
      if (s->available()) co_return std::optional<std::string>(take(*c, *s, max_bytes));
      if (s->fin_received) co_return std::optional<std::string>{};
      if (auto e = recv_error(*c, *s)) co_return std::unexpected(*e);
    }
    if (!co_await s->ev.wait(ready)) co_return std::unexpected(cancelled());
  }
}

// Leaves what arrives in the stream's buffer, crediting it as it comes, and
// hands the buffer over at the end: the bytes are copied once, from the
// packets.
asio::awaitable<std::expected<std::string, Error>> read_to_end_op(std::shared_ptr<ConnImpl> c,
                                                                  std::shared_ptr<StreamState> s,
                                                                  size_t limit) {
  if (!s) co_return std::unexpected(no_stream());
  auto ready = [&] {
    // Unlike read_chunk, this also wakes for bytes that arrived but are not yet credited. Credit
    // is therefore given as data comes, and the peer can keep sending up to the limit.
    return s->reset_code || s->read_stopped || s->rbuf.size() > s->credited || s->fin_received ||
           recv_error(*c, *s);
  };
  {
    Guard g(*c->core);
    // These are set once, under the lock, before waiting. read_limit goes back to 0 when the end
    // is handed over.
    s->read_limit = limit;
    s->reserve_for(0);
  }
  for (;;) {
    {
      Guard g(*c->core);
      if (s->reset_code || s->read_stopped) co_return std::unexpected(*recv_error(*c, *s));
      // Overrunning the limit stops reading with code 0, which drops the buffer and returns its
      // credit, and the read fails with too_long. For example, a limit of 100 with 101 unread
      // bytes fails.
      if (s->available() > limit) {
        stop_reading(*c, *s, 0);
        co_return std::unexpected(
            Error{ErrorCode::too_long, fmt::format("the stream is longer than {} bytes", limit)});
      }
      credit_arrived(*c, *s);
      if (s->fin_received) {
        s->read_limit = 0;
        std::string out = std::move(s->rbuf);
        // Bytes before rpos were consumed by earlier read_chunk calls and are cut off. The offsets
        // then start over for an empty buffer.
        if (s->rpos) out.erase(0, s->rpos);
        s->rbuf.clear();
        s->rpos = 0;
        s->credited = 0;
        co_return out;
      }
      if (auto e = recv_error(*c, *s)) co_return std::unexpected(*e);
    }
    if (!co_await s->ev.wait(ready)) co_return std::unexpected(cancelled());
  }
}

}  // namespace

SendStream::SendStream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s,
                       std::shared_ptr<detail::ConnHandle> h)
    : conn_(std::move(c)), state_(std::move(s)), handle_(std::move(h)) {}

// Moving into a handle first releases the stream it held, which requests that stream's FIN. The
// moved-from shared_ptrs leave the source without a state.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
    handle_ = std::move(o.handle_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!state_) return;
  // A stream dropped without finish() ends normally.
  {
    Guard g(*conn_->core);
    request_fin(*conn_, state_);
  }
  state_.reset();
  conn_.reset();
  handle_.reset();  // after the finish above
}

int64_t SendStream::id() const { return state_->id; }

asio::awaitable<std::expected<void, Error>> SendStream::write_all(std::string_view data) {
  // The bytes are copied now: they must outlive the caller's buffer until the
  // peer acknowledged them.
  return write_op(conn_, state_, std::string(data));
}

asio::awaitable<std::expected<void, Error>> SendStream::write_owned(std::string data) {
  return write_op(conn_, state_, std::move(data));
}

std::expected<void, Error> SendStream::finish() {
  if (!state_) return std::unexpected(Error{ErrorCode::stream_closed, "no stream"});
  {
    Guard g(*conn_->core);
    // On a dead connection the handle keeps its state. The error carries the close reason's text
    // when there is one.
    if (conn_->dead) {
      auto reason = conn_->get_reason();
      return std::unexpected(Error{ErrorCode::connection_closed, reason ? reason->text() : "connection closed"});
    }
    request_fin(*conn_, state_);
  }
  state_.reset();  // further writes on this handle are refused
  conn_.reset();
  handle_.reset();
  return {};
}

void SendStream::reset(uint64_t code) {
  if (!state_) return;
  {
    Guard g(*conn_->core);
    auto& c = *conn_;
    auto& s = *state_;
    // After a reset, later writes see send_done and fail, and queued chunks are dropped. notify
    // wakes write and stopped() waiters so they see the change. Nothing is sent on a dead
    // connection or an already ended send side, yet the handle is released either way.
    if (!c.dead && !s.send_done) {
      s.send_done = true;
      s.local_reset = true;
      if (!s.closed) ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
      s.chunks.clear();
      s.ev.notify();
      c.schedule_flush();
    }
  }
  state_.reset();
  conn_.reset();
  handle_.reset();
}

asio::awaitable<std::optional<uint64_t>> SendStream::stopped() { return stopped_op(conn_, state_); }

RecvStream::RecvStream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s,
                       std::shared_ptr<detail::ConnHandle> h)
    : conn_(std::move(c)), state_(std::move(s)), handle_(std::move(h)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
    handle_ = std::move(o.handle_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!state_) return;
  // Nobody reads any more: tell the peer, unless the stream already ended.
  {
    Guard g(*conn_->core);
    // A stream whose FIN arrived and whose bytes were all read needs no stop; any other stream is
    // stopped with code 0.
    if (!state_->fin_received || state_->available()) stop_reading(*conn_, *state_, 0);
  }
  state_.reset();
  conn_.reset();
  handle_.reset();
}

int64_t RecvStream::id() const { return state_->id; }

asio::awaitable<std::expected<std::optional<std::string>, Error>> RecvStream::read_chunk(size_t max_bytes) {
  // A request for 0 bytes is taken as 1, so a returned chunk always holds at least one byte and
  // the empty optional stays the end-of-stream mark.
  return read_chunk_op(conn_, state_, std::max<size_t>(max_bytes, 1));
}

asio::awaitable<std::expected<std::string, Error>> RecvStream::read_to_end(size_t limit) {
  return read_to_end_op(conn_, state_, limit);
}

void RecvStream::stop(uint64_t code) {
  if (!state_) return;
  {
    Guard g(*conn_->core);
    stop_reading(*conn_, *state_, code);
  }
  state_.reset();
  conn_.reset();
  handle_.reset();
}

}  // namespace tovix::endpoint
