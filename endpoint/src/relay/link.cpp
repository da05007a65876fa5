#include "relay/link.h"

#include "relay/queue.h"

#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include "relay/socket.h"
#include "relay/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

namespace tovix::endpoint {

namespace ssl = asio::ssl;
namespace sock = relay_socket;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
// How long close() lets queued datagrams be written.
constexpr std::chrono::seconds kCloseDrain{1};

std::string_view to_string(RelayState state) {
  switch (state) {
    case RelayState::connecting: return "connecting";
    case RelayState::connected: return "connected";
    case RelayState::failed: return "failed";
  }
  return "failed";
}

std::chrono::milliseconds default_relay_backoff(unsigned attempt) {
  using std::chrono::milliseconds;
  long long ms = 500;
  for (unsigned i = 1; i < attempt && ms < 30'000; ++i) ms *= 2;
  ms = std::min(ms, 30'000LL);
  thread_local std::minstd_rand rng{std::random_device{}()};
  ms += static_cast<long long>(rng() % static_cast<unsigned>(ms / 4 + 1));
  return milliseconds(ms);
}

struct RelayLink::State {
  State(asio::any_io_executor ex, RelayUrl u, std::optional<std::string> ak,
        const core::SecretKey& k, RelayLinkOptions o)
      : strand(asio::make_strand(ex)),
        url(std::move(u)),
        access_key(std::move(ak)),
        key(k),
        options(std::move(o)),
        status_tx(RelayStatus{url, RelayState::connecting, std::nullopt}),
        out(options.send_queue) {}

  asio::strand<asio::any_io_executor> strand;
  const RelayUrl url;
  const std::optional<std::string> access_key;
  const core::SecretKey key;
  const RelayLinkOptions options;
  runtime::WatchSender<RelayStatus> status_tx;

  // Outgoing: control messages are never dropped, datagrams beyond the
  // queue's size are. An empty control message asks the writer to close.
  DatagramQueue out;

  // Incoming: to the sink, or else to the own channel (whose sender is
  // used on the strand only).
  RelaySink sink;
  std::optional<runtime::Sender<RelayDatagrams>> incoming;
  runtime::Receiver<RelayDatagrams> own_rx;
  // recv() of a link with its own channel: the rest of the last message.
  std::deque<RelayDatagram> own_pending;

  std::atomic<bool> connected{false};
  std::atomic<bool> stopping{false};

  // On the strand only: what close() has to interrupt.
  sock::SocketPtr ws;
  bool ws_up = false;  // ws is past WELCOME
  bool replaced = false;  // the relay closed ws for a newer connection with our key
  std::unique_ptr<asio::steady_timer> drain_timer;  // bounds close()'s last writes
  asio::steady_timer* wait_timer = nullptr;
  std::shared_ptr<QueueWriter> writer;  // of ws while it is up

  std::mutex mutex;  // guards the fields below
  Addresses published;
  std::map<std::uint32_t, runtime::OneshotSender<relay_proto::LookupReply>> pending;
  std::uint32_t next_id = 1;

  runtime::OneshotSender<bool> done_tx;
  runtime::OneshotReceiver<bool> done_rx;

  void set_status(RelayState s, std::optional<std::string> error) {
    RelayStatus next{url, s, std::move(error)};
    if (*status_tx.borrow() == next) return;
    if (options.on_status) options.on_status(next);
    status_tx.send(std::move(next));
  }

  void fail_pending() {
    std::map<std::uint32_t, runtime::OneshotSender<relay_proto::LookupReply>> gone;
    {
      std::lock_guard lk(mutex);
      gone.swap(pending);
    }
  }
};

namespace {

using State = RelayLink::State;

// Why a connection attempt or a connection ended, for the status.
std::string describe_end(const boost::system::error_code& ec, const sock::Socket* ws, bool timed_out) {
  if (timed_out) return "timed out connecting to the relay";
  if (ws && sock::declined_status(*ws) == 503) return "the relay is full; it asks to be tried again later";
  if (sock::is_websocket_closed(ec) && ws) {
    std::string reason = sock::close_reason(*ws);
    switch (sock::close_code(*ws)) {
      case relay_proto::kCloseBadSignature:
      case relay_proto::kCloseAccessDenied:
        return "refused by the relay: " + reason;
      default:
        return reason.empty() ? "the relay closed the connection"
                              : "the relay closed the connection: " + reason;
    }
  }
  if (sock::is_closed_by_peer(ec)) return "the relay closed the connection";
  return ec.message();
}

// Starts the writer of the connection that is up, unless it is busy. On the
// strand; a push that finds the writer idle gets here through defer(), which
// on a thread of the link's own executor runs it on that thread once the
// pushing handler is done: no other thread is woken for the write.
void wake_writer(const std::shared_ptr<State>& st) {
  if (st->writer) st->writer->wake();
}

runtime::Task<void> read_loop(std::shared_ptr<State> st, sock::SocketPtr ws, std::string* error) {
  std::string frame;
  try {
    for (;;) {
      if (!co_await sock::read(*ws, frame)) continue;
      auto type = relay_proto::frame_type(frame);
      if (type == relay_proto::Type::datagram || type == relay_proto::Type::datagrams) {
        // Handed on whole; the reader takes the datagrams out.
        if (st->sink) {
          st->sink(st->url, frame);
        } else if (st->incoming) {
          RelayDatagrams in{st->url, std::move(frame)};
          (void)st->incoming->try_send(std::move(in));  // full: dropped, as UDP would
        }
      } else if (type == relay_proto::Type::lookup_reply) {
        auto r = relay_proto::decode_lookup_reply(frame);
        if (!r) continue;
        runtime::OneshotSender<relay_proto::LookupReply> tx;
        {
          std::lock_guard lk(st->mutex);
          auto it = st->pending.find(r->id);
          if (it == st->pending.end()) continue;
          tx = std::move(it->second);
          st->pending.erase(it);
        }
        (void)tx.send(std::move(*r));
      }
      // Other messages are for newer clients; ignored.
    }
  } catch (const boost::system::system_error& e) {
    *error = describe_end(e.code(), ws.get(), false);
    st->replaced = sock::is_websocket_closed(e.code()) &&
                   sock::close_code(*ws) == relay_proto::kCloseReplaced;
  }
  sock::shut(*ws);
}

// One connection: returns why it ended (or failed to start).
runtime::Task<std::string> run_connection(std::shared_ptr<State> st, unsigned* attempt) {
  const RelayUrl& url = st->url;
  if (url.scheme() != "https") co_return "a relay's address starts with https://";
  if (!url.has_host()) co_return "no host in the relay's address";

  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                  ssl::context::no_tlsv1_1);
  ctx.set_default_verify_paths();
  if (st->options.ca_file) {
    boost::system::error_code ec;
    ctx.load_verify_file(*st->options.ca_file, ec);
    if (ec) co_return "can't read the trusted certificates " + *st->options.ca_file + ": " +
                      ec.message();
  }
  ctx.set_verify_mode(ssl::verify_peer);

  if (st->stopping) co_return "closed";
  auto ws = sock::make_client(st->strand, ctx);
  bool batches = false;
  st->ws = ws;
  std::string host = url.host();
  std::string host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (url.port()) host_header += ":" + std::to_string(*url.port());

  // The whole set-up, up to WELCOME, is bounded by one deadline.
  auto timed_out = std::make_shared<bool>(false);
  auto disarmed = std::make_shared<bool>(false);
  asio::steady_timer watchdog(st->strand, st->options.connect_timeout);
  watchdog.async_wait([w = std::weak_ptr<sock::Socket>(ws), timed_out, disarmed](auto ec) {
    if (ec || *disarmed) return;
    if (auto s = w.lock()) {
      *timed_out = true;
      sock::shut(*s);
    }
  });
  struct Disarm {
    asio::steady_timer& t;
    std::shared_ptr<bool> d;
    void now() {
      if (*d) return;
      *d = true;
      t.cancel();
    }
    ~Disarm() { now(); }
  } disarm{watchdog, disarmed};

  try {
    batches = co_await sock::connect(*ws, host, std::to_string(url.effective_port()), host_header,
                                     url.target(), {st->options.connect_timeout, st->options.idle_timeout});
    std::string frame;
    co_await sock::read(*ws, frame);
    auto challenge = relay_proto::decode_challenge(frame);
    if (!challenge) co_return "the relay sent an unexpected message";
    if (challenge->version != relay_proto::kVersion)
      co_return "the relay speaks protocol version " + std::to_string(challenge->version) +
                ", not " + std::to_string(relay_proto::kVersion);
    relay_proto::Hello hello;
    hello.key = st->key.public_key().bytes();
    hello.signature = st->key.sign(
        relay_proto::auth_text(relay_proto::canonical_host(host_header), challenge->nonce));
    if (st->access_key) hello.access_key = *st->access_key;
    co_await sock::write(*ws, relay_proto::encode_hello(hello));

    co_await sock::read(*ws, frame);
    if (relay_proto::frame_type(frame) != relay_proto::Type::welcome)
      co_return "the relay sent an unexpected message";
  } catch (const boost::system::system_error& e) {
    co_return describe_end(e.code(), ws.get(), *timed_out);
  }
  disarm.now();
  // close() or the deadline may have shut the connection while the last
  // step's completion was already on its way: it is gone, not up.
  if (st->stopping) co_return "closed";
  if (*timed_out) co_return describe_end({}, ws.get(), true);

  // Connected. The last connection's writer may have ended in the middle
  // of its messages: those are lost with it, as on any broken connection.
  *attempt = 0;
  st->out.writer_gone();
  st->out.reset(batches);
  st->writer = QueueWriter::make(st->out, ws, st);
  st->ws_up = true;
  {
    // Under the lock that publish_addresses() takes: addresses published
    // while the link comes up are sent here or there, never lost between.
    std::lock_guard lk(st->mutex);
    if (!st->published.empty())
      (void)st->out.push_control(relay_proto::encode_publish(st->published));
    st->connected = true;
  }
  st->set_status(RelayState::connected, std::nullopt);
  wake_writer(st);  // control messages may be waiting from before

  // The writer runs on its own; it shuts the connection on a failure, which
  // ends the reader too.
  std::string error = "the relay closed the connection";
  co_await read_loop(st, ws, &error);
  st->connected = false;
  st->ws_up = false;
  st->writer->stop();
  st->writer.reset();
  st->fail_pending();
  co_return error;
}

runtime::Task<void> run_link(std::shared_ptr<State> st) {
  unsigned attempt = 0;
  while (!st->stopping) {
    std::string error = co_await run_connection(st, &attempt);
    st->connected = false;
    st->ws.reset();
    if (st->stopping) break;
    st->set_status(RelayState::failed, error);
    ++attempt;
    auto wait = st->options.backoff ? st->options.backoff(attempt) : default_relay_backoff(attempt);
    if (std::exchange(st->replaced, false)) wait = std::max(wait, st->options.replaced_wait);
    asio::steady_timer timer(st->strand, wait);
    st->wait_timer = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    st->wait_timer = nullptr;
  }
}

runtime::Task<std::optional<RelayDatagram>> recv_on(std::shared_ptr<State> st) {
  while (st->own_pending.empty()) {
    auto m = co_await st->own_rx.recv();
    if (!m) co_return std::nullopt;
    relay_proto::for_each_datagram(m->frame, [&](const relay_proto::Key& from, std::string_view data) {
      st->own_pending.push_back(RelayDatagram{m->relay, from, std::string(data)});
    });
  }
  auto d = std::move(st->own_pending.front());
  st->own_pending.pop_front();
  co_return d;
}

runtime::Task<void> closed_on(std::shared_ptr<State> st) { co_await st->done_rx.ready(); }

runtime::Task<std::expected<std::optional<relay_proto::Addresses>, std::string>> lookup_on(
    std::shared_ptr<State> st, relay_proto::Key peer, std::chrono::milliseconds timeout) {
  using Result = std::expected<std::optional<relay_proto::Addresses>, std::string>;
  if (!st->connected) co_return Result(std::unexpected(std::string("not connected to the relay")));
  auto [tx, rx] = runtime::oneshot<relay_proto::LookupReply>();
  std::uint32_t id;
  {
    std::lock_guard lk(st->mutex);
    id = st->next_id++;
    st->pending.emplace(id, std::move(tx));
  }
  relay_proto::Lookup l{id, peer};
  (void)st->out.push_control(relay_proto::encode_lookup(l));
  auto got = co_await runtime::with_timeout(rx.recv(), timeout);
  {
    std::lock_guard lk(st->mutex);
    st->pending.erase(id);
  }
  if (!got) co_return Result(std::unexpected(std::string("the relay didn't answer in time")));
  if (!*got) co_return Result(std::unexpected(std::string("lost the connection to the relay")));
  auto& reply = **got;
  if (!reply.found) co_return Result(std::optional<relay_proto::Addresses>());
  co_return Result(std::optional<relay_proto::Addresses>(std::move(reply.addresses)));
}

}  // namespace

RelayLink RelayLink::start(asio::any_io_executor ex, RelayUrl url,
                           std::optional<std::string> access_key, const core::SecretKey& key,
                           RelayLinkOptions options, RelaySink sink) {
  auto st = std::make_shared<State>(ex, std::move(url), std::move(access_key), key,
                                    std::move(options));
  st->out.set_waker([w = std::weak_ptr<State>(st)] {
    if (auto st = w.lock()) asio::defer(st->strand, [st] { wake_writer(st); });
  });
  if (sink) {
    st->sink = std::move(sink);
  } else {
    auto [tx, rx] = runtime::mpsc_channel<RelayDatagrams>(st->options.recv_queue);
    st->incoming = std::move(tx);
    st->own_rx = std::move(rx);
  }
  {
    auto [tx, rx] = runtime::oneshot<bool>();
    st->done_tx = std::move(tx);
    st->done_rx = std::move(rx);
  }
  asio::co_spawn(st->strand, run_link(st), [st](std::exception_ptr) {
    if (st->drain_timer) st->drain_timer->cancel();
    // Ends the own channel (recv() answers none), lets the sink go and
    // wakes closed().
    st->incoming.reset();
    st->sink = nullptr;
    (void)st->done_tx.send(true);
  });
  RelayLink link;
  link.st_ = std::move(st);
  return link;
}

const RelayUrl& RelayLink::url() const { return st_->url; }
const std::optional<std::string>& RelayLink::access_key() const { return st_->access_key; }

bool RelayLink::send(const Key& peer, std::string_view datagram) const {
  if (!st_->connected || datagram.size() > relay_proto::kMaxDatagram) return false;
  return st_->out.push(peer, datagram);
}

asio::awaitable<std::optional<RelayDatagram>> RelayLink::recv() const { return recv_on(st_); }

void RelayLink::publish_addresses(Addresses addresses) const {
  Addresses keep;
  for (auto& a : addresses)
    if (relay_proto::publishable(a) && keep.size() < relay_proto::kMaxAddresses) keep.push_back(a);
  std::lock_guard lk(st_->mutex);
  st_->published = std::move(keep);
  if (st_->connected) (void)st_->out.push_control(relay_proto::encode_publish(st_->published));
}

asio::awaitable<std::expected<std::optional<RelayLink::Addresses>, std::string>> RelayLink::lookup(
    const Key& peer, std::chrono::milliseconds timeout) const {
  return lookup_on(st_, peer, timeout);
}

RelayStatus RelayLink::status() const { return *st_->status_tx.borrow(); }

runtime::WatchReceiver<RelayStatus> RelayLink::watch() const { return st_->status_tx.subscribe(); }

void RelayLink::close() const {
  asio::dispatch(st_->strand, [st = st_] {
    if (st->stopping) return;
    st->stopping = true;
    if (st->wait_timer) st->wait_timer->cancel();
    if (!st->ws) return;
    if (!st->ws_up) {
      sock::shut(*st->ws);
      return;
    }
    // Connected: the writer sends what is queued and closes; a relay that
    // doesn't take it in time is cut off.
    (void)st->out.push_control(std::string());
    st->drain_timer = std::make_unique<asio::steady_timer>(st->strand, kCloseDrain);
    st->drain_timer->async_wait([w = std::weak_ptr<sock::Socket>(st->ws)](boost::system::error_code ec) {
      if (ec) return;
      if (auto ws = w.lock()) sock::shut(*ws);
    });
  });
}

asio::awaitable<void> RelayLink::closed() const { return closed_on(st_); }

}  // namespace tovix::endpoint
