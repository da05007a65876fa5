/*
 * Collects outgoing relay messages under one mutex. push appends each datagram to the last buffer
 * when batching allows and it fits; otherwise it starts a new buffer, taken from the spare pool
 * when one is there. push_control queues control messages in their own list. take hands the writer
 * every waiting message, control first, and returns the buffers it already wrote to the pool. The
 * idle_ flag links both sides: the push that finds it set clears it and calls the waker outside
 * the lock, and take sets it again when nothing waits.
 */
#include "relay/queue.h"

#include <utility>

namespace tovix::endpoint {

namespace {
// Emptied buffers kept for reuse; more are freed.
constexpr std::size_t kMaxSpare = 64;
}  // namespace

DatagramQueue::DatagramQueue(std::size_t max_datagrams) : max_(max_datagrams) {}

// Not locked: wake_ must be set before any push can read it.
void DatagramQueue::set_waker(std::function<void()> wake) { wake_ = std::move(wake); }

void DatagramQueue::writer_gone() {
  std::lock_guard lk(mutex_);
  // The next push or push_control then clears idle_ and calls the waker.
  idle_ = true;
}

void DatagramQueue::reset(bool batches) {
  // Control messages stay: they are meant for whatever connection comes.
  std::lock_guard lk(mutex_);
  batches_ = batches;
  // Emptied buffers go back to the pool until it holds kMaxSpare; the rest are freed when their
  // deque entries are popped.
  while (!messages_.empty()) {
    if (spare_.size() < kMaxSpare) {
      spare_.push_back(std::move(messages_.front()));
      spare_.back().clear();
    }
    messages_.pop_front();
  }
  // Only datagram messages are dropped, so the count restarts at zero while control_ keeps its
  // entries.
  count_ = 0;
}

bool DatagramQueue::push(const relay_proto::Key& peer, std::string_view payload) {
  bool wake;
  {
    std::lock_guard lk(mutex_);
    // count_ counts datagrams, not messages: with batches, ten datagrams in one buffer still count
    // ten against max_.
    if (count_ >= max_) return false;
    // Only the push that finds the writer idle wakes it; later pushes get false until a take()
    // finds the queue empty.
    wake = std::exchange(idle_, false);
    // A datagram joins the last buffer only in batch mode, and only while the frame, with the
    // entry's overhead added, stays within kMaxBatchFrame.
    bool fits = batches_ && !messages_.empty() &&
                messages_.back().size() + relay_proto::kBatchEntryOverhead + payload.size() <=
                    relay_proto::kMaxBatchFrame;
    if (!fits) {
      if (spare_.empty()) {
        messages_.emplace_back();
      } else {
        messages_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    auto& m = messages_.back();
    if (batches_) {
      relay_proto::append_to_batch(m, peer, payload);
    } else {
      // Without batches, each message is a type byte, the peer key's bytes and the payload.
      m.push_back(static_cast<char>(relay_proto::Type::datagram));
      m.append(reinterpret_cast<const char*>(peer.data()), peer.size());
      m.append(payload);
    }
    ++count_;
  }
  // Called after the lock is released, so a waker that takes on this thread doesn't lock the mutex
  // twice.
  if (wake && wake_) wake_();
  return true;
}

bool DatagramQueue::push_control(std::string message, std::size_t max_control) {
  bool wake;
  {
    std::lock_guard lk(mutex_);
    // Control messages have their own limit, counted in control_ alone.
    if (control_.size() >= max_control) return false;
    wake = std::exchange(idle_, false);
    control_.push_back(std::move(message));
  }
  if (wake && wake_) wake_();
  return true;
}

bool DatagramQueue::take(std::vector<std::string>& out) {
  std::lock_guard lk(mutex_);
  // The buffers in out were written already; they are cleared and pooled up to kMaxSpare, and
  // out.clear() frees the rest.
  for (auto& used : out) {
    if (spare_.size() >= kMaxSpare) break;
    used.clear();
    spare_.push_back(std::move(used));
  }
  out.clear();
  // The writer is marked idle under the same lock that found nothing, so any push after this is
  // sure to wake it.
  if (messages_.empty() && control_.empty()) {
    idle_ = true;
    return false;
  }
  // Control messages come first, so they are written ahead of datagrams that were queued before
  // them.
  for (auto& m : control_) out.push_back(std::move(m));
  control_.clear();
  for (auto& m : messages_) out.push_back(std::move(m));
  messages_.clear();
  count_ = 0;
  return true;
}

std::size_t DatagramQueue::size() const {
  std::lock_guard lk(mutex_);
  return count_;
}

}  // namespace tovix::endpoint
