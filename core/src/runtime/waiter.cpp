#include "runtime/waiter.h"

#include <boost/asio/execution/context.hpp>

#include <vector>

namespace tovix::runtime::detail {

Waiter::~Waiter() {
  if (registry_ && !done_.exchange(true)) registry_->remove(this);
}

void Waiter::arm(std::move_only_function<void(boost::system::error_code)> resume,
                 WaiterRegistry* registry) {
  resume_ = std::move(resume);
  registry_ = registry;
  if (!registry_->add(this)) {
    // The context is going away: drop the completion like Asio drops the
    // handlers of operations started during shutdown.
    registry_ = nullptr;
    done_ = true;
    auto dropped = std::move(resume_);
  }
}

bool Waiter::fire(boost::system::error_code ec) {
  if (done_.exchange(true)) return false;
  if (registry_) registry_->remove(this);
  auto resume = std::move(resume_);
  if (resume) resume(ec);
  return true;
}

void Waiter::drop() {
  // Called by the registry after it unlisted this waiter.
  if (done_.exchange(true)) return;
  auto dropped = std::move(resume_);
}

WaiterRegistry::WaiterRegistry(asio::execution_context& ctx)
    : asio::execution_context::service(ctx) {}

WaiterRegistry::~WaiterRegistry() = default;

WaiterRegistry& WaiterRegistry::of(const asio::any_io_executor& ex) {
  return asio::use_service<WaiterRegistry>(asio::query(ex, asio::execution::context));
}

bool WaiterRegistry::add(Waiter* w) {
  std::lock_guard lk(mutex_);
  if (shut_down_) return false;
  w->reg_pos_ = waiters_.insert(waiters_.end(), w->weak_from_this());
  w->registered_ = true;
  return true;
}

void WaiterRegistry::remove(Waiter* w) {
  std::lock_guard lk(mutex_);
  // After shutdown the list is gone (a waiter dying during it is still marked).
  if (shut_down_ || !w->registered_) return;
  waiters_.erase(w->reg_pos_);
  w->registered_ = false;
}

void WaiterRegistry::shutdown() {
  // Destroying a completion destroys its coroutine, whose locals may release
  // other waiters: hold every one of them until all are dropped.
  std::vector<std::shared_ptr<Waiter>> parked;
  {
    std::lock_guard lk(mutex_);
    shut_down_ = true;
    for (auto& weak : waiters_) {
      if (auto w = weak.lock()) {
        w->registered_ = false;
        parked.push_back(std::move(w));
      }
    }
    waiters_.clear();
  }
  for (auto& w : parked) w->drop();
}

}  // namespace tovix::runtime::detail
