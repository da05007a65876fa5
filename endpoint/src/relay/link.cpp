#include "relay/link.h"

#include "relay/queue.h"

#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

namespace tovix::endpoint {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
// Beast's TLS stream writes a WebSocket frame's header and payload as one
// TLS record (Asio's would write each buffer as a record and a send of its own).
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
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

  // Incoming (the sender is used on the strand only).
  std::optional<runtime::Sender<RelayDatagrams>> incoming;
  runtime::Receiver<RelayDatagrams> own_rx;
  // recv() of a link with its own channel: the rest of the last message.
  std::deque<RelayDatagram> own_pending;

  std::atomic<bool> connected{false};
  std::atomic<bool> stopping{false};

  // On the strand only: what close() has to interrupt.
  std::shared_ptr<WsStream> ws;
  bool ws_up = false;  // ws is past WELCOME
  std::unique_ptr<asio::steady_timer> drain_timer;  // bounds close()'s last writes
  tcp::resolver* resolver = nullptr;
  asio::steady_timer* wait_timer = nullptr;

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

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Why a connection attempt or a connection ended, for the status.
std::string describe_end(const boost::system::error_code& ec, const WsStream* ws, bool timed_out) {
  if (timed_out) return "timed out connecting to the relay";
  if (ec == websocket::error::closed && ws) {
    auto r = ws->reason();
    std::string reason(r.reason.data(), r.reason.size());
    switch (r.code) {
      case relay_proto::kCloseBadSignature:
      case relay_proto::kCloseAccessDenied:
        return "refused by the relay: " + reason;
      default:
        return reason.empty() ? "the relay closed the connection"
                              : "the relay closed the connection: " + reason;
    }
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
      ec == beast::http::error::end_of_stream)
    return "the relay closed the connection";
  return ec.message();
}

std::string_view frame_of(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// Writes control messages first, then the queued datagrams, a batch (or a
// message) per write. Asked to close, it writes what is queued and starts
// the closing handshake.
runtime::Task<void> write_loop(std::shared_ptr<State> st, std::shared_ptr<WsStream> ws) {
  std::vector<std::string> messages;
  try {
    for (;;) {
      if (!st->out.take(messages)) {
        co_await st->out.ready();
        continue;
      }
      bool closing = false;
      for (auto& m : messages) {
        if (m.empty()) {
          closing = true;
          continue;
        }
        co_await ws->async_write(asio::buffer(m), use_awaitable);
      }
      if (closing) {
        co_await ws->async_close(websocket::close_code::normal, use_awaitable);
        co_return;
      }
    }
  } catch (const boost::system::system_error&) {
    // The reader sees the same failure and reports it.
    beast::get_lowest_layer(*ws).close();
  }
}

runtime::Task<void> read_loop(std::shared_ptr<State> st, std::shared_ptr<WsStream> ws,
                              std::string* error) {
  beast::flat_buffer buf;
  try {
    for (;;) {
      buf.clear();
      co_await ws->async_read(buf, use_awaitable);
      if (!ws->got_binary()) continue;
      auto frame = frame_of(buf);
      auto type = relay_proto::frame_type(frame);
      if (type == relay_proto::Type::datagram || type == relay_proto::Type::datagrams) {
        // Handed on whole; the reader takes the datagrams out.
        if (st->incoming) {
          RelayDatagrams in{st->url, std::string(frame)};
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
  }
  beast::get_lowest_layer(*ws).close();
}

// One connection: returns why it ended (or failed to start).
runtime::Task<std::string> run_connection(std::shared_ptr<State> st, unsigned* attempt) {
  using namespace asio::experimental::awaitable_operators;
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
  auto ws = std::make_shared<WsStream>(st->strand, ctx);
  bool batches = false;
  st->ws = ws;
  std::string host = url.host();
  std::string host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (url.port()) host_header += ":" + std::to_string(*url.port());

  // The whole set-up, up to WELCOME, is bounded by one deadline.
  auto timed_out = std::make_shared<bool>(false);
  auto disarmed = std::make_shared<bool>(false);
  asio::steady_timer watchdog(st->strand, st->options.connect_timeout);
  watchdog.async_wait([w = std::weak_ptr<WsStream>(ws), timed_out, disarmed](auto ec) {
    if (ec || *disarmed) return;
    if (auto s = w.lock()) {
      *timed_out = true;
      beast::get_lowest_layer(*s).close();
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
    tcp::resolver resolver(st->strand);
    st->resolver = &resolver;
    tcp::resolver::results_type addrs;
    try {
      addrs = co_await resolver.async_resolve(host, std::to_string(url.effective_port()),
                                              use_awaitable);
    } catch (...) {
      st->resolver = nullptr;
      throw;
    }
    st->resolver = nullptr;
    if (st->stopping) co_return "closed";
    co_await beast::get_lowest_layer(*ws).async_connect(addrs, use_awaitable);
    // Datagrams are small and latency-bound: no coalescing delay.
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));

    auto& tls = ws->next_layer();
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    tls.set_verify_callback(ssl::host_name_verification(host));
    co_await tls.async_handshake(ssl::stream_base::client, use_awaitable);

    websocket::stream_base::timeout to{};
    to.handshake_timeout = st->options.connect_timeout;
    to.idle_timeout = st->options.idle_timeout;
    to.keep_alive_pings = true;
    ws->set_option(to);
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, relay_proto::kBatchProtocol);
    }));
    ws->read_message_max(std::max(relay_proto::kMaxFrame, relay_proto::kMaxBatchFrame));
    ws->binary(true);
    // A message leaves in one piece: masked in one go, as one frame.
    ws->auto_fragment(false);
    ws->write_buffer_bytes(relay_proto::kMaxBatchFrame + 64);
    websocket::response_type res;
    co_await ws->async_handshake(res, host_header, url.target(), use_awaitable);
    // A relay that doesn't select batches reads one datagram per message.
    batches = res[beast::http::field::sec_websocket_protocol] == relay_proto::kBatchProtocol;

    beast::flat_buffer buf;
    co_await ws->async_read(buf, use_awaitable);
    auto challenge = relay_proto::decode_challenge(frame_of(buf));
    if (!challenge) co_return "the relay sent an unexpected message";
    if (challenge->version != relay_proto::kVersion)
      co_return "the relay speaks protocol version " + std::to_string(challenge->version) +
                ", not " + std::to_string(relay_proto::kVersion);
    relay_proto::Hello hello;
    hello.key = st->key.public_key().bytes();
    hello.signature = st->key.sign(
        relay_proto::auth_text(relay_proto::canonical_host(host_header), challenge->nonce));
    if (st->access_key) hello.access_key = *st->access_key;
    auto hello_frame = relay_proto::encode_hello(hello);
    co_await ws->async_write(asio::buffer(hello_frame), use_awaitable);

    buf.clear();
    co_await ws->async_read(buf, use_awaitable);
    if (relay_proto::frame_type(frame_of(buf)) != relay_proto::Type::welcome)
      co_return "the relay sent an unexpected message";
  } catch (const boost::system::system_error& e) {
    co_return describe_end(e.code(), ws.get(), *timed_out);
  }
  disarm.now();

  // Connected.
  *attempt = 0;
  st->out.reset(batches);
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

  std::string error = "the relay closed the connection";
  co_await (read_loop(st, ws, &error) || write_loop(st, ws));
  st->connected = false;
  st->ws_up = false;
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
                           RelayLinkOptions options,
                           std::optional<runtime::Sender<RelayDatagrams>> incoming) {
  auto st = std::make_shared<State>(ex, std::move(url), std::move(access_key), key,
                                    std::move(options));
  if (incoming) {
    st->incoming = std::move(*incoming);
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
    // Ends the own channel (recv() answers none) and wakes closed().
    st->incoming.reset();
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
    if (st->resolver) st->resolver->cancel();
    if (st->wait_timer) st->wait_timer->cancel();
    if (!st->ws) return;
    if (!st->ws_up) {
      beast::get_lowest_layer(*st->ws).close();
      return;
    }
    // Connected: the writer sends what is queued and closes; a relay that
    // doesn't take it in time is cut off.
    (void)st->out.push_control(std::string());
    st->drain_timer = std::make_unique<asio::steady_timer>(st->strand, kCloseDrain);
    st->drain_timer->async_wait([w = std::weak_ptr<WsStream>(st->ws)](boost::system::error_code ec) {
      if (ec) return;
      if (auto ws = w.lock()) beast::get_lowest_layer(*ws).close();
    });
  });
}

asio::awaitable<void> RelayLink::closed() const { return closed_on(st_); }

}  // namespace tovix::endpoint
