/*
 * Drains a DatagramQueue onto the socket as a chain of callbacks. next() writes one taken message,
 * and that write's completion calls next() again, taking more once the batch is used up. busy_
 * keeps a second chain from starting.
 */
#include "relay/writer.h"

namespace tovix::endpoint {

namespace sock = relay_socket;

namespace {
// The normal close of a WebSocket.
constexpr std::uint16_t kCloseNormal = 1000;
}  // namespace

std::shared_ptr<QueueWriter> QueueWriter::make(DatagramQueue& queue, sock::SocketPtr ws,
                                               std::weak_ptr<void> owner) {
  return std::make_shared<QueueWriter>(queue, std::move(ws), std::move(owner));
}

void QueueWriter::wake() {
  if (busy_ || stopped_) return;
  busy_ = true;
  next();
}

void QueueWriter::next() {
  if (stopped_) return;
  for (;;) {
    if (pos_ == writing_.size()) {
      if (close_after_) {
        stopped_ = true;
        auto ws = ws_;
        // When the WebSocket isn't up, the TCP socket is shut at once; otherwise it is shut once
        // the closing handshake ends.
        if (!sock::start_close(ws, kCloseNormal, {}, [ws] { sock::shut(*ws); })) sock::shut(*ws);
        return;
      }
      pos_ = 0;
      if (!queue_.take(writing_)) {
        busy_ = false;
        return;
      }
    }
    auto& m = writing_[pos_++];
    if (m.empty()) {
      close_after_ = true;
      continue;
    }
    auto owner = owner_.lock();
    // Once the owner is gone nothing more is written and busy_ stays set, so wake() starts no new
    // chain.
    if (!owner) return;
    // The completion holds the writer and the owner, so writing_'s buffer and the queue outlive
    // the write.
    sock::start_write(ws_, m, [self = shared_from_this(), owner](const boost::system::error_code& ec) {
      if (ec) {
        self->stopped_ = true;
        return sock::shut(*self->ws_);
      }
      self->next();
    });
    return;
  }
}

}  // namespace tovix::endpoint
