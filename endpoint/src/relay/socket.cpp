// The relay connection's message operations, compiled once.
#include "relay/socket_impl.h"

#include "relay/protocol.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovix::endpoint::relay_socket {

using asio::use_awaitable;

asio::awaitable<bool> read(Socket& s, std::string& message) {
  // dynamic_buffer appends to what the string holds, so it is emptied first and the new message
  // replaces the old contents.
  message.clear();
  auto into = asio::dynamic_buffer(message);
  co_await s.ws.async_read(into, use_awaitable);
  // Returns whether the message was binary; a text message yields false, with its bytes still in
  // message.
  co_return s.ws.got_binary();
}

asio::awaitable<void> write(Socket& s, std::string_view message) {
  co_await s.ws.async_write(asio::buffer(message.data(), message.size()), use_awaitable);
}

void start_write(const SocketPtr& s, std::string_view message,
                 std::function<void(const boost::system::error_code&)> done) {
  // The completion is bound to the socket's executor, so done runs on the socket's strand.
  // Capturing s keeps the Socket alive until done runs.
  auto ex = s->ws.get_executor();
  s->ws.async_write(asio::buffer(message.data(), message.size()),
                    asio::bind_executor(ex, [s, done = std::move(done)](beast::error_code ec, std::size_t) {
                      done(ec);
                    }));
}

asio::awaitable<void> close(Socket& s, std::uint16_t code, std::string reason) {
  websocket::close_reason why;
  why.code = code;
  why.reason = reason;
  co_await s.ws.async_close(why, use_awaitable);
}

bool start_close(const SocketPtr& s, std::uint16_t code, std::string reason, std::function<void()> done) {
  // A WebSocket that isn't open gets no handshake; the caller must shut it itself, as QueueWriter
  // does.
  if (!s->ws.is_open()) return false;
  websocket::close_reason why;
  why.code = code;
  why.reason = reason;
  auto ex = s->ws.get_executor();
  // The close's error code is ignored: done runs whatever the outcome.
  s->ws.async_close(why, asio::bind_executor(ex, [s, done = std::move(done)](beast::error_code) { done(); }));
  return true;
}

void shut(Socket& s) {
  // A lookup still running in connect() has no socket to close yet, so the resolver is cancelled
  // separately.
  if (s.resolver) s.resolver->cancel();
  beast::get_lowest_layer(s.ws).close();
}

void set_read_limit(Socket& s, std::size_t bytes) { s.ws.read_message_max(bytes); }

std::uint16_t close_code(const Socket& s) { return s.ws.reason().code; }

std::string close_reason(const Socket& s) {
  const auto& r = s.ws.reason().reason;
  // Copied out so that callers need no Beast types.
  return std::string(r.data(), r.size());
}

unsigned declined_status(const Socket& s) { return s.declined; }

bool is_closed_by_peer(const boost::system::error_code& ec) {
  // A plain TCP end, a TLS stream cut without close_notify, and HTTP's end of stream all count as
  // the peer closing.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

bool is_websocket_closed(const boost::system::error_code& ec) { return ec == websocket::error::closed; }

}  // namespace tovix::endpoint::relay_socket
