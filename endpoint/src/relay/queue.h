// Messages waiting for a relay link's WebSocket writer: control messages, which go
// first, and datagrams, gathered as they come into messages ready to write:
// DATAGRAMS batches that fill one TLS record, or one DATAGRAM message each
// for a peer that can't read batches. The buffers are reused. Any thread may
// push; one writer takes until nothing waits, and is then woken by the next
// push.
#pragma once

#include "relay/protocol.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::endpoint {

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
  // buffers (written already) are kept for reuse; false when nothing waits,
  // and the writer counts as idle from then on.
  bool take(std::vector<std::string>& out);
  // Called by the push that finds the writer idle (on the pushing thread,
  // outside the queue's lock); the writer is busy from then on, until a
  // take() finds nothing. Set once, before the first push.
  void set_waker(std::function<void()> wake);
  // Counts the writer as idle (its connection ended without a last take()),
  // so that the next push wakes it again.
  void writer_gone();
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
  bool idle_ = true;                   // under mutex: the writer waits for a wake
  std::function<void()> wake_;
};

}  // namespace tovix::endpoint
