// The writer of a relay link's connection: it takes what a DatagramQueue holds and writes it, a message per
// write, until the queue is empty; the queue's waker starts it again. It is
// a chain of writes, not a task parked on a wake-up, so a push from a thread
// of the socket's own executor is written by that thread.
//
// Everything here runs on the socket's strand. An empty message asks for the
// closing handshake once the rest of what was taken with it is written (the
// queue hands control messages first, so the datagrams queued before the
// request go out); nothing is written after it. A failed write shuts the socket, which ends the connection's
// reader too.
#pragma once

#include "relay/queue.h"
#include "relay/socket.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tovix::endpoint {

class QueueWriter : public std::enable_shared_from_this<QueueWriter> {
 public:
  // Writes `queue`'s messages to `ws`. `owner` holds the queue: while it
  // lives, the queue does.
  static std::shared_ptr<QueueWriter> make(DatagramQueue& queue, relay_socket::SocketPtr ws,
                                           std::weak_ptr<void> owner);
  // Starts writing what waits, unless a write is under way or the writer
  // has stopped.
  void wake();
  // Writes nothing more: the connection has ended (what was taken and not
  // written is lost with it).
  void stop() { stopped_ = true; }

  QueueWriter(DatagramQueue& queue, relay_socket::SocketPtr ws, std::weak_ptr<void> owner)
      : queue_(queue), ws_(std::move(ws)), owner_(std::move(owner)) {}

 private:
  void next();

  DatagramQueue& queue_;
  relay_socket::SocketPtr ws_;
  std::weak_ptr<void> owner_;
  bool busy_ = false;     // from a wake until the queue is found empty
  bool stopped_ = false;  // stop(), a failed write or the closing handshake
  bool close_after_ = false;  // an empty message came: close once the rest is written
  std::vector<std::string> writing_;  // the messages taken
  std::size_t pos_ = 0;               // the next of them to write
};

}  // namespace tovix::endpoint
