/*
 * Implements Runtime: the constructor starts worker threads that all run one io_context, kept from
 * running out of work by a work guard. Each worker marks itself in a thread-local, so current()
 * and the own-thread checks can tell runtime threads apart. shutdown drops the guard, stops the
 * io_context, joins the workers, then stops and joins the blocking pool if it was ever created.
 */
#include "runtime/runtime.h"

#include <cstdio>

namespace tovix::runtime {

namespace {

// Set only for the lifetime of worker_loop, so blocking-pool threads and foreign threads see null.
thread_local Runtime* t_current = nullptr;

std::size_t default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0 when unknown; fall back to one worker.
  return n == 0 ? 1 : n;
}

constexpr std::size_t kDefaultBlockingThreads = 32;

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(),
      pool_threads_(options.blocking_threads ? options.blocking_threads
                                             : kDefaultBlockingThreads),
      keep_alive_(asio::make_work_guard(io_)) {
  std::size_t n = options.workers ? options.workers : default_workers();
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { worker_loop(); });
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() { return t_current; }

asio::thread_pool& Runtime::blocking_pool() {
  std::lock_guard lk(pool_mutex_);
  // Built under pool_mutex_, so concurrent first callers share one pool.
  if (!pool_) pool_ = std::make_unique<asio::thread_pool>(pool_threads_);
  return *pool_;
}

void Runtime::worker_loop() {
  t_current = this;
  for (;;) {
    try {
      // Returns normally only once stopped; after a thrown handler the loop re-enters run.
      io_.run();
      break;
    } catch (const std::exception& e) {
      // A handler threw: report it and keep serving the other tasks.
      std::fprintf(stderr, "runtime: task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "runtime: task failed\n");
    }
  }
  t_current = nullptr;
}

void Runtime::check_not_worker() const {
  if (t_current == this)
    throw std::logic_error("block_on called from a worker of the same runtime");
}

void Runtime::shutdown() {
  if (t_current == this)
    throw std::logic_error("a runtime cannot be shut down from its own worker");
  std::lock_guard guard(shutdown_mutex_);
  {
    std::lock_guard lk(block_mutex_);
    // exchange lets only the first call proceed; notifying under block_mutex_ wakes block_on
    // callers, which then see stopped().
    if (stopped_.exchange(true)) return;
    block_cv_.notify_all();
  }
  keep_alive_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Jobs not yet started are dropped; running ones are waited for.
  std::lock_guard lk(pool_mutex_);
  if (pool_) {
    pool_->stop();
    pool_->join();
  }
}

asio::thread_pool& default_blocking_pool() {
  static asio::thread_pool pool(16);
  return pool;
}

asio::thread_pool& current_blocking_pool() {
  if (Runtime* rt = Runtime::current()) return rt->blocking_pool();
  return default_blocking_pool();
}

}  // namespace tovix::runtime
