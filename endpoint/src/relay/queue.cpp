#include "relay/queue.h"

namespace tovix::endpoint {

namespace {
// Emptied buffers kept for reuse; more are freed.
constexpr std::size_t kMaxSpare = 64;
}  // namespace

DatagramQueue::DatagramQueue(std::size_t max_datagrams) : max_(max_datagrams) {
  auto [tx, rx] = runtime::mpsc_channel<char>(1);
  bell_tx_ = std::move(tx);
  bell_rx_ = std::move(rx);
}

void DatagramQueue::reset(bool batches) {
  // Control messages stay: they are meant for whatever connection comes.
  std::lock_guard lk(mutex_);
  batches_ = batches;
  while (!messages_.empty()) {
    if (spare_.size() < kMaxSpare) {
      spare_.push_back(std::move(messages_.front()));
      spare_.back().clear();
    }
    messages_.pop_front();
  }
  count_ = 0;
}

bool DatagramQueue::push(const relay_proto::Key& peer, std::string_view payload) {
  bool was_empty;
  {
    std::lock_guard lk(mutex_);
    if (count_ >= max_) return false;
    was_empty = count_ == 0 && control_.empty();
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
      m.push_back(static_cast<char>(relay_proto::Type::datagram));
      m.append(reinterpret_cast<const char*>(peer.data()), peer.size());
      m.append(payload);
    }
    ++count_;
  }
  if (was_empty) (void)bell_tx_.try_send(0);
  return true;
}

bool DatagramQueue::push_control(std::string message, std::size_t max_control) {
  bool was_empty;
  {
    std::lock_guard lk(mutex_);
    if (control_.size() >= max_control) return false;
    was_empty = count_ == 0 && control_.empty();
    control_.push_back(std::move(message));
  }
  if (was_empty) (void)bell_tx_.try_send(0);
  return true;
}

bool DatagramQueue::take(std::vector<std::string>& out) {
  std::lock_guard lk(mutex_);
  for (auto& used : out) {
    if (spare_.size() >= kMaxSpare) break;
    used.clear();
    spare_.push_back(std::move(used));
  }
  out.clear();
  if (messages_.empty() && control_.empty()) return false;
  for (auto& m : control_) out.push_back(std::move(m));
  control_.clear();
  for (auto& m : messages_) out.push_back(std::move(m));
  messages_.clear();
  count_ = 0;
  return true;
}

asio::awaitable<void> DatagramQueue::ready() {
  co_await bell_rx_.ready();
  (void)bell_rx_.try_recv();
}

std::size_t DatagramQueue::size() const {
  std::lock_guard lk(mutex_);
  return count_;
}

}  // namespace tovix::endpoint
