// Messages waiting for one WebSocket writer of the relay protocol (a relay
// link, or the relay server's side of a client): control messages, which go
// first, and datagrams, gathered as they come into messages ready to write:
// DATAGRAMS batches that fill one TLS record, or one DATAGRAM message each
// for a peer that can't read batches. The buffers are reused. Any thread may
// push; one writer takes, and waits on one wake-up for both.
#pragma once

#include "relay/protocol.h"
#include "runtime/mpsc.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::endpoint {

namespace asio = boost::asio;

class DatagramQueue {
 public:
  // At most `max_datagrams` wait at once; more are dropped.
  explicit DatagramQueue(std::size_t max_datagrams);

  // Drops what waits and sets the format of the messages to come (batches
  // when the peer reads them): for a new connection.
  void reset(bool batches);
  // Queues one datagram; false (dropped) when the queue is full.
  bool push(const relay_proto::Key& peer, std::string_view payload);
  // Queues a control message, ahead of the datagrams; false when
  // `max_control` wait already.
  bool push_control(std::string message, std::size_t max_control = SIZE_MAX);
  // Moves the waiting messages into `out` (control messages first), whose
  // buffers (written already) are kept for reuse; false when nothing waits.
  bool take(std::vector<std::string>& out);
  // Completes once a message may be waiting: after the first push into an
  // empty queue since the last wait.
  asio::awaitable<void> ready();
  // Datagrams waiting.
  std::size_t size() const;

 private:
  const std::size_t max_;
  mutable std::mutex mutex_;
  bool batches_ = false;               // under mutex
  std::deque<std::string> control_;    // under mutex
  std::deque<std::string> messages_;   // under mutex: ready to write, in order
  std::size_t count_ = 0;              // under mutex: datagrams in messages_
  std::vector<std::string> spare_;     // under mutex: emptied buffers
  runtime::Sender<char> bell_tx_;
  runtime::Receiver<char> bell_rx_;
};

}  // namespace tovix::endpoint
