/*
 * Serves each incoming phone connection. It accepts the connection and checks the device file on a
 * blocking thread to learn whether the phone is paired. An unpaired peer keeps small limits and
 * must hold one of a bounded number of places. Each accepted bidirectional stream then gets a
 * permit from the paired or the unpaired semaphore and runs as its own task. A recheck task shares
 * ConnectionState with the accept loop; once a phone seen paired is found unpaired, it signals
 * closing and schedules a delayed close. A process-wide map counts open connections per phone.
 */
#include "p2p/connection.h"

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "p2p/pairing.h"
#include "p2p/request.h"
#include "p2p/stream.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/watch.h"
#include "state/devices.h"

namespace tovix::p2p {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The paired-phone lookup: true (paired), false (not), none (the file can't be read).
asio::awaitable<std::optional<bool>> lookup_paired(const std::string& phone_id) {
  // The job captures phone_id by value because it runs away from this coroutine; an empty outer
  // optional means the lookup failed, and an empty inner value means the phone is not paired.
  auto job = [phone_id]() -> std::optional<bool> {
    auto found = state::lookup_device(phone_id);
    if (!found) return std::nullopt;
    return found->has_value();
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

// A place among the unpaired connections served at once; given back when the
// peer is found paired or its connection ends.
class UnpairedPlace {
 public:
  UnpairedPlace() = default;
  UnpairedPlace(const UnpairedPlace&) = delete;
  UnpairedPlace& operator=(const UnpairedPlace&) = delete;
  ~UnpairedPlace() { release(); }
  // The compare-exchange loop increments the count only while it is below the limit, and a failed
  // exchange reloads n so the limit is checked again. For example, with 31 places held, n=31
  // becomes 32 and the call succeeds; with 32 held, the loop exits and the call returns false.
  bool take() {
    auto& open = count();
    for (auto n = open.load(); n < kMaxUnpairedConnections;)
      if (open.compare_exchange_weak(n, n + 1)) return held_ = true;
    return false;
  }
  // Clearing held_ lets an explicit release be followed by the destructor without a second
  // decrement.
  void release() {
    if (held_) count().fetch_sub(1);
    held_ = false;
  }

 private:
  // A function-local static gives every UnpairedPlace in the process a single shared counter.
  static std::atomic<std::size_t>& count() {
    static std::atomic<std::size_t> open{0};
    return open;
  }
  bool held_ = false;
};

// What the connection shares with its re-check task.
struct ConnectionState {
  endpoint::Connection connection;
  std::string phone_id;
  std::string short_id;
  // Shared with every stream context, so each stream can observe that the connection is closing.
  std::shared_ptr<runtime::WatchSender<bool>> closing =
      std::make_shared<runtime::WatchSender<bool>>(false);
  // Atomic because both the accept loop and the recheck task write it.
  std::atomic<bool> was_paired{false};
  ConnectionTimings timings;
};

// Every recheck period while the connection is not closing: a phone that was
// found paired during this connection and is no longer is told and let go.
asio::awaitable<void> recheck_pairing(std::shared_ptr<ConnectionState> state) {
  auto own = co_await asio::this_coro::executor;
  auto executor = runtime::unstranded(own);
  runtime::Interval ticker(own, state->timings.recheck, std::chrono::milliseconds(0));
  for (;;) {
    co_await ticker.tick();
    auto paired = co_await lookup_paired(state->phone_id);
    // When the file cannot be read, the tick changes nothing and the check waits for the next
    // tick.
    if (!paired) continue;
    if (*paired) {
      state->was_paired = true;
      state->connection.raise_limits();
      continue;
    }
    // A peer never seen paired is left alone here; it is already held to unpaired limits.
    if (!state->was_paired) continue;
    log::out("{}[{}] removed on the Mac: closing its connection\n", log::log_timestamp(),
             state->short_id);
    // Closing is signalled to the streams first, then the close runs as a separate task after the
    // delay, and this task ends.
    state->closing->send(true);
    runtime::spawn(executor,
                   close_unpaired_connection(state->connection, state->timings.unpaired_close));
    co_return;
  }
}

}  // namespace

void ConnectedPhones::add(const std::string& phone_id) {
  std::lock_guard lock(mutex_);
  ++open_[phone_id];
}

void ConnectedPhones::remove(const std::string& phone_id) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(phone_id);
  if (it == open_.end()) return;
  // An unknown id is ignored, and the entry is erased at zero, so count() only counts phones with
  // at least one open connection.
  if (--it->second == 0) open_.erase(it);
}

std::set<std::string> ConnectedPhones::keys() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> keys;
  for (const auto& [key, count] : open_) keys.insert(key);
  return keys;
}

std::size_t ConnectedPhones::count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t ConnectedPhones::connections(std::string_view phone_id) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(phone_id);
  return it == open_.end() ? 0 : it->second;
}

ConnectedPhones& connected_phones() {
  static ConnectedPhones phones;
  return phones;
}

std::set<std::string> connected_phone_keys() { return connected_phones().keys(); }
std::size_t connected_phone_count() { return connected_phones().count(); }

asio::awaitable<void> close_unpaired_connection(endpoint::Connection connection,
                                                std::chrono::milliseconds delay) {
  co_await runtime::sleep_for(delay);
  connection.close(kUnpairedCloseCode, kUnpairedCloseReason);
}

// Uses the default timings of one second for both the recheck and the close delay.
asio::awaitable<void> serve_phone_connection(endpoint::Incoming incoming) {
  co_await serve_phone_connection(std::move(incoming), ConnectionTimings{});
}

asio::awaitable<void> serve_phone_connection(endpoint::Incoming incoming,
                                             ConnectionTimings timings) {
  auto accepted = co_await incoming.accept();
  if (!accepted) {
    log::err("{}incoming connection failed: {}\n", log::log_timestamp(), accepted.error().text);
    co_return;
  }
  auto executor = runtime::unstranded(co_await asio::this_coro::executor);
  auto state = std::make_shared<ConnectionState>();
  state->connection = *accepted;
  state->phone_id = accepted->remote_id();
  state->short_id = std::string(short_id(state->phone_id));
  state->timings = timings;
  const auto established = SteadyClock::now();

  // A paired phone gets the endpoint's full limits at once; anybody else
  // keeps the small ones and needs one of the few places for unpaired peers.
  UnpairedPlace unpaired;
  // A failed lookup counts as not paired, so the peer must obtain a place.
  if (auto paired = co_await lookup_paired(state->phone_id); paired && *paired) {
    state->connection.raise_limits();
  } else if (!unpaired.take()) {
    log::out("{}[{}] refused: too many unpaired connections\n", log::log_timestamp(), state->short_id);
    state->connection.close(kBusyCloseCode, kBusyCloseReason);
    co_return;
  }

  log::out("{}[{}] connected\n", log::log_timestamp(), state->short_id);
  connected_phones().add(state->phone_id);

  // The re-check runs beside the accept loop, so that a stream is never lost to
  // a tick that came at the same moment.
  auto recheck = runtime::spawn(executor, recheck_pairing(state));
  // The permits are per connection: all streams of a paired phone share 64, and a stranger's
  // streams share 1.
  runtime::Semaphore paired_permits(kPairedStreams);
  runtime::Semaphore other_permits(kUnpairedStreams);
  // Pairing attempts are counted across every stream of this connection.
  auto pairing_tries = std::make_shared<PairingTries>();

  std::string ended;
  for (;;) {
    auto stream = co_await state->connection.accept_bi();
    if (!stream) {
      ended = stream.error().text;
      break;
    }
    // Each new stream checks pairing again, so a phone that pairs during the connection gets
    // paired permits and limits from its next stream and gives up its unpaired place.
    auto paired = co_await lookup_paired(state->phone_id);
    const bool is_paired = paired && *paired;
    if (is_paired) {
      state->was_paired = true;
      state->connection.raise_limits();
      unpaired.release();
    }
    runtime::Semaphore& permits = is_paired ? paired_permits : other_permits;
    // Waiting here also holds up the accept loop, so an unpaired peer's next stream is not
    // accepted until the previous stream task gives its permit back.
    auto permit = co_await permits.acquire();

    StreamContext context;
    context.permit = std::move(permit);
    context.connection = state->connection;
    context.short_id = state->short_id;
    context.phone_id = state->phone_id;
    context.closing_sender = state->closing;
    context.closing = state->closing->subscribe();
    context.send = std::move(stream->send);
    context.recv = std::move(stream->recv);
    context.read_limit = is_paired ? kPairedReadLimit : kUnpairedReadLimit;
    context.pairing_tries = pairing_tries;
    runtime::spawn(executor, serve_phone_stream(std::move(context)));
  }

  // The unpaired place, if still held, is given back by its destructor when this coroutine
  // returns.
  recheck.abort();
  connected_phones().remove(state->phone_id);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - established).count();
  log::out("{}[{}] disconnected after {} s: {}\n", log::log_timestamp(), state->short_id, seconds,
           ended);
}

}  // namespace tovix::p2p
