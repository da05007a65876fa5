// Stream halves: writes are copied and kept until acknowledged, reads give
// flow-control credit back as the reader takes the data.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "endpoint/internal.h"

namespace tovix::endpoint {

using detail::ConnImpl;
using detail::StreamState;

namespace {

// write_all returns once no more than this is waiting for acknowledgement.
constexpr uint64_t kSendHighWater = 1 << 20;

Error cancelled() { return Error{ErrorCode::cancelled, "cancelled"}; }

// Runs a stream operation on its connection's strand. A handle without a
// stream has no strand: its operation runs where it is awaited and fails.
template <class F>
auto spawn(const std::shared_ptr<ConnImpl>& c, F&& op) {
  if (c) return detail::run_on_strand(c->strand, std::forward<F>(op));
  return asio::co_spawn(asio::system_executor(), std::forward<F>(op), asio::use_awaitable);
}

std::optional<Error> send_error(const ConnImpl& c, const StreamState& s) {
  if (s.stop_code)
    return Error{ErrorCode::stream_stopped, fmt::format("the peer stopped reading the stream (code {})", *s.stop_code)};
  if (s.peer_stopped) return Error{ErrorCode::stream_stopped, "the peer stopped reading the stream"};
  if (c.dead) return c.closed_error();
  if (s.send_done) return Error{ErrorCode::stream_closed, "the stream is closed"};
  return std::nullopt;
}

std::optional<Error> recv_error(const ConnImpl& c, const StreamState& s) {
  if (s.reset_code)
    return Error{ErrorCode::stream_reset, fmt::format("the peer reset the stream (code {})", *s.reset_code)};
  if (s.read_stopped) return Error{ErrorCode::stream_closed, "the stream is no longer read"};
  if (c.dead) return c.closed_error();
  return std::nullopt;
}

// Takes up to n buffered bytes and returns their credit to the peer.
std::string take(ConnImpl& c, StreamState& s, size_t n) {
  std::string out = s.rbuf.substr(s.rpos, n);
  s.rpos += out.size();
  if (s.rpos == s.rbuf.size()) {
    s.rbuf.clear();
    s.rpos = 0;
  } else if (s.rpos > (1u << 20) && s.rpos * 2 > s.rbuf.size()) {
    s.rbuf.erase(0, s.rpos);
    s.rpos = 0;
  }
  c.credit(s, out.size());
  return out;
}

void stop_reading(ConnImpl& c, StreamState& s, uint64_t code) {
  if (s.read_stopped) return;
  s.read_stopped = true;
  if (!c.dead && !s.closed && !s.fin_received && !s.reset_code)
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
  // Unread data still counts against the connection's window: give it back.
  size_t unread = s.available();
  s.rbuf.clear();
  s.rpos = 0;
  if (!c.dead && unread) ngtcp2_conn_extend_max_offset(c.conn, unread);
  c.schedule_flush();
}

}  // namespace

SendStream::SendStream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s,
                       std::shared_ptr<detail::ConnHandle> h)
    : conn_(std::move(c)), state_(std::move(s)), handle_(std::move(h)) {}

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
  auto strand = conn_->strand;
  asio::post(strand, [c = std::move(conn_), s = std::move(state_)] {
    if (c->dead || s->send_done || s->fin_requested) return;
    s->fin_requested = true;
    c->queue_send(s);
    c->schedule_flush();
  });
  handle_.reset();  // after the finish above: the strand runs them in order
}

int64_t SendStream::id() const { return state_->id; }

asio::awaitable<std::expected<void, Error>> SendStream::write_all(std::string_view data) {
  using R = std::expected<void, Error>;
  // The bytes are copied now: they must outlive the caller's buffer until the
  // peer acknowledged them.
  auto op = [c = conn_, s = state_, bytes = std::make_shared<std::string>(data)]() -> asio::awaitable<R> {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!s) co_return std::unexpected(Error{ErrorCode::stream_closed, "the stream is already finished"});
    if (s->fin_requested) co_return std::unexpected(Error{ErrorCode::stream_closed, "the stream is already finished"});
    if (auto e = send_error(*c, *s)) co_return std::unexpected(*e);
    if (!bytes->empty()) {
      s->queued_end += bytes->size();
      s->chunks.push_back(std::move(*bytes));
      c->queue_send(s);
      c->schedule_flush();
    }
    while (s->queued_end - s->acked > kSendHighWater) {
      if (auto e = send_error(*c, *s)) co_return std::unexpected(*e);
      if (!co_await s->ev.wait()) co_return std::unexpected(cancelled());
    }
    co_return R{};
  };
  return spawn(conn_, std::move(op));
}

std::expected<void, Error> SendStream::finish() {
  if (!state_) return std::unexpected(Error{ErrorCode::stream_closed, "no stream"});
  // The stack's state lives on the strand; report what this handle knows
  // and let the strand apply it in order after earlier writes.
  auto reason = conn_->get_reason();
  if (reason) return std::unexpected(Error{ErrorCode::connection_closed, reason->text()});
  asio::post(conn_->strand, [c = conn_, s = state_] {
    if (c->dead || s->send_done || s->fin_requested) return;
    s->fin_requested = true;
    c->queue_send(s);
    c->schedule_flush();
  });
  auto s = std::move(state_);  // further writes on this handle are refused
  conn_.reset();
  handle_.reset();
  return {};
}

void SendStream::reset(uint64_t code) {
  if (!state_) return;
  asio::post(conn_->strand, [c = conn_, s = state_, code] {
    if (c->dead || s->send_done) return;
    s->send_done = true;
    s->local_reset = true;
    if (!s->closed) ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
    s->chunks.clear();
    s->ev.notify();
    c->schedule_flush();
  });
  state_.reset();
  conn_.reset();
  handle_.reset();
}

asio::awaitable<std::optional<uint64_t>> SendStream::stopped() {
  auto op = [c = conn_, s = state_]() -> asio::awaitable<std::optional<uint64_t>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!s) co_return std::nullopt;
    for (;;) {
      if (s->stop_code) co_return s->stop_code;
      // The code arrives with the stream's end, once our reset is
      // acknowledged; that end comes only when the receiving side is done.
      bool recv_done = s->fin_received || s->reset_code || s->read_stopped;
      if (s->peer_stopped) {
        if (!recv_done || c->dead || s->closed) co_return uint64_t{0};
      } else if (c->dead || s->closed || s->send_done || (s->fin_sent && s->acked >= s->queued_end))
        co_return std::nullopt;
      if (!co_await s->ev.wait()) co_return std::nullopt;
    }
  };
  return spawn(conn_, std::move(op));
}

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
  auto strand = conn_->strand;
  asio::post(strand, [c = std::move(conn_), s = std::move(state_)] {
    if (!s->fin_received || s->available()) stop_reading(*c, *s, 0);
  });
  handle_.reset();
}

int64_t RecvStream::id() const { return state_->id; }

asio::awaitable<std::expected<std::optional<std::string>, Error>> RecvStream::read_chunk(size_t max_bytes) {
  using R = std::expected<std::optional<std::string>, Error>;
  auto op = [c = conn_, s = state_, max_bytes = std::max<size_t>(max_bytes, 1)]() -> asio::awaitable<R> {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!s) co_return std::unexpected(Error{ErrorCode::stream_closed, "no stream"});
    for (;;) {
      if (s->reset_code || s->read_stopped) co_return std::unexpected(*recv_error(*c, *s));
      if (s->available()) co_return std::optional<std::string>(take(*c, *s, max_bytes));
      if (s->fin_received) co_return std::optional<std::string>{};
      if (auto e = recv_error(*c, *s)) co_return std::unexpected(*e);
      if (!co_await s->ev.wait()) co_return std::unexpected(cancelled());
    }
  };
  return spawn(conn_, std::move(op));
}

asio::awaitable<std::expected<std::string, Error>> RecvStream::read_to_end(size_t limit) {
  using R = std::expected<std::string, Error>;
  auto op = [c = conn_, s = state_, limit]() -> asio::awaitable<R> {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!s) co_return std::unexpected(Error{ErrorCode::stream_closed, "no stream"});
    std::string out;
    for (;;) {
      if (s->reset_code || s->read_stopped) co_return std::unexpected(*recv_error(*c, *s));
      if (size_t n = s->available()) {
        if (out.size() + n > limit) {
          stop_reading(*c, *s, 0);
          co_return std::unexpected(
              Error{ErrorCode::too_long, fmt::format("the stream is longer than {} bytes", limit)});
        }
        out.append(s->rbuf, s->rpos, n);
        s->rbuf.clear();
        s->rpos = 0;
        c->credit(*s, n);
        continue;
      }
      if (s->fin_received) co_return out;
      if (auto e = recv_error(*c, *s)) co_return std::unexpected(*e);
      if (!co_await s->ev.wait()) co_return std::unexpected(cancelled());
    }
  };
  return spawn(conn_, std::move(op));
}

void RecvStream::stop(uint64_t code) {
  if (!state_) return;
  asio::post(conn_->strand, [c = conn_, s = state_, code] { stop_reading(*c, *s, code); });
  state_.reset();
  conn_.reset();
  handle_.reset();
}

}  // namespace tovix::endpoint
