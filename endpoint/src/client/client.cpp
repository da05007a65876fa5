/*
 * Connects this device to a paired Mac and sends it signed command envelopes, either as one
 * request with one reply (run_request) or as a stream of reply lines (run_stream_request). Inner
 * holds the state that calls share, each piece under its own mutex: the device key, the target
 * Mac, the bound endpoint, the cached connection and the relay already added. connect() reuses an
 * open connection, or else binds the endpoint once and dials the target. RemoteClient owns its own
 * runtime: call() blocks on it, while stream() spawns a task whose end reaches the listener once
 * through CloseOnce. set_mac (or pair) must come first; until then every request fails as not
 * paired.
 */
#include "client/client.h"

#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "i18n/rows.h"
#include "i18n/text.h"
#include "lib/args.h"
#include "lib/envelope.h"
#include "lib/pairing.h"
#include "net/endpoints.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "util/text.h"

namespace tovix::client {

namespace {

using endpoint::Connection;

template <class T>
using Result = std::expected<T, RemoteError>;

// A's value, or none when the deadline came first (A is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> a, Clock::time_point deadline) {
  auto timer = runtime::sleep_until(deadline);
  auto r = co_await runtime::race(std::move(a), std::move(timer));
  // Index 1 is the timer, so the deadline came before `a` finished.
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(r)));
}

// True once the task running this coroutine has been asked to stop.
asio::awaitable<bool> aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  // Any kind of cancellation counts, not only a terminal one.
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Relay URLs are http(s) URLs with a host.
bool is_relay_url(std::string_view text) {
  // Only absolute URIs parse, so a bare host without a scheme is refused here.
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return false;
  return (u->scheme() == "https" || u->scheme() == "http") && !u->host().empty();
}

std::string address_text(const asio::ip::udp::endpoint& e) {
  std::ostringstream out;
  out << e;  // an IPv6 address comes in brackets
  return out.str();
}

}  // namespace

// ---- Inner ----

Inner::Inner(core::SecretKey key, ClientOptions opts, asio::any_io_executor ex)
    : device_key(std::move(key)), options(std::move(opts)), ex_(std::move(ex)) {}

// Copied under the lock, so a caller gets one consistent value while another thread may change it.
std::string Inner::lang_text() const {
  std::lock_guard lk(lang_mutex_);
  return lang_;
}

// Parsed again on each call; every localized error text goes through here.
i18n::Lang Inner::lang() const {
  auto text = lang_text();
  return i18n::Lang::parse(std::string_view(text));
}

RemoteError Inner::unreachable() const {
  return RemoteError::Network(i18n::Text(i18n::T_UNREACHABLE).render(lang()));
}

// Watch commands stay open, so they get no deadline; the two commands that run a turn get
// long_limit, and every other command gets short_limit from now.
std::optional<Clock::time_point> Inner::deadline(std::string_view cmd) const {
  if (cmd == "watch_list" || cmd == "watch_session") return std::nullopt;
  auto now = Clock::now();
  if (cmd == "new_session" || cmd == "send_message") return now + options.long_limit;
  return now + options.short_limit;
}

// run_request returns this as a successful reply text, so a timeout after connecting reaches the
// caller as an error reply and not as a RemoteError.
nlohmann::json Inner::too_slow() const {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = i18n::Text(i18n::T_SLOW).render(lang());
  j["code"] = "slow";
  return j;
}

std::string Inner::too_slow_text() const { return too_slow().dump(); }

// A connection that has a close reason is not handed out but stays in the slot until
// drop_if_closed or take_connection clears it.
std::optional<Connection> Inner::open_connection() const {
  std::lock_guard lk(connection_mutex_);
  if (connection_ && !connection_->close_reason()) return connection_;
  return std::nullopt;
}

void Inner::drop_if_closed() {
  std::lock_guard lk(connection_mutex_);
  if (connection_ && connection_->close_reason()) connection_.reset();
}

std::optional<Connection> Inner::take_connection() {
  std::lock_guard lk(connection_mutex_);
  auto c = std::move(connection_);
  // A moved-from optional still holds a value, so the slot is emptied explicitly and the next
  // connect dials anew.
  connection_.reset();
  return c;
}

// Returns even a closed connection; connection_info checks close_reason itself.
std::optional<Connection> Inner::cached_connection() const {
  std::lock_guard lk(connection_mutex_);
  return connection_;
}

void Inner::set_target(std::optional<MacTarget> mac) {
  std::lock_guard lk(mac_mutex_);
  mac_ = std::move(mac);
}

std::optional<MacTarget> Inner::mac() const {
  std::lock_guard lk(mac_mutex_);
  return mac_;
}

std::optional<std::pair<std::string, std::string>> Inner::added_relay() const {
  std::lock_guard lk(relay_mutex_);
  return added_relay_;
}

std::optional<endpoint::Endpoint> Inner::bound_endpoint() const {
  std::lock_guard lk(endpoint_mutex_);
  return endpoint_;
}

// The Mac's key in hex serves both as the endpoint id to dial and as the recipient that sign()
// puts in the envelope.
Result<std::pair<endpoint::EndpointAddr, std::string>> Inner::target() const {
  auto m = mac();
  if (!m) return std::unexpected(RemoteError::Failed(i18n::Text(i18n::T_NOT_PAIRED).render(lang())));
  endpoint::EndpointAddr addr;
  addr.id = m->key.to_hex();
  addr.direct = options.mac_addresses;
  addr.relay_url = m->relay;
  return std::pair{std::move(addr), m->key.to_hex()};
}

asio::awaitable<void> Inner::add_mac_relay(endpoint::Endpoint ep) {
  auto m = mac();
  // Nothing is inserted without both a relay URL and its key, or when this same pair was already
  // added by an earlier connect.
  if (!m || !m->relay || !m->relay_key) co_return;
  {
    std::lock_guard lk(relay_mutex_);
    if (added_relay_ && added_relay_->first == *m->relay && added_relay_->second == *m->relay_key)
      co_return;
  }
  // The endpoint has taken the entry when insert_relay returns.
  if (!ep.is_closed()) (void)ep.insert_relay(core::keyed_relay(*m->relay, *m->relay_key));
  std::lock_guard lk(relay_mutex_);
  added_relay_ = std::pair{*m->relay, *m->relay_key};
}

asio::awaitable<Result<Connection>> Inner::connect() {
  if (auto c = open_connection()) co_return *c;
  // Checked again under the gate: callers that waited while another connected take its connection
  // rather than dialing a second one.
  auto guard = co_await connect_gate_.lock();
  if (auto c = open_connection()) co_return *c;
  auto t = target();
  if (!t) co_return std::unexpected(t.error());

  // The endpoint is bound once and kept for the client's life; later connections go through the
  // same one.
  auto ep = bound_endpoint();
  if (!ep) {
    auto builder = net::phone_endpoint();
    builder.secret_key(device_key.seed()).timeouts(options.timeouts).relay_options(options.relay_options);
    if (options.bind_address) builder.bind_address(*options.bind_address);
    auto bound = builder.bind(ex_);
    if (!bound) co_return std::unexpected(RemoteError::Network(bound.error().text));
    std::lock_guard lk(endpoint_mutex_);
    endpoint_ = *bound;
    ep = std::move(*bound);
  }
  auto relay = add_mac_relay(*ep);
  co_await std::move(relay);

  auto connecting = ep->connect(t->first, kAlpn);
  auto r = co_await runtime::with_timeout(std::move(connecting), options.connect_limit);
  // A timeout gives the plain unreachable text; a connect error gives the unreachable text with
  // the error's own text filled in.
  if (!r) co_return std::unexpected(unreachable());
  if (!*r) {
    i18n::Text text(i18n::T_UNREACHABLE_E, {{"error", i18n::Text::from((*r).error().text)}});
    co_return std::unexpected(RemoteError::Network(text.render(lang())));
  }
  {
    std::lock_guard lk(connection_mutex_);
    // Cached so that later requests skip connecting while it stays open.
    connection_ = **r;
  }
  co_return std::move(**r);
}

Result<std::string> Inner::sign(std::string_view cmd, std::string_view args) const {
  auto t = target();
  if (!t) return std::unexpected(t.error());
  return core::Envelope::sign(device_key, t->second, cmd, args).to_json_text();
}

// ---- paths ----

PathDescription describe_path(const std::vector<endpoint::PathInfo>& paths,
                              std::optional<uint64_t> selected,
                              std::optional<std::chrono::nanoseconds> rtt) {
  // "no path" covers three cases: no paths, no selected path, or a selected id that none of the
  // paths has.
  if (paths.empty() || !selected) return {"no path", std::nullopt};
  for (const auto& p : paths) {
    if (p.id != *selected) continue;
    PathDescription d;
    d.text = p.kind == endpoint::PathKind::relay ? "relay " + p.relay_url
                                                  : "direct " + address_text(p.direct);
    // Integer division truncates: an rtt of 2'499'999 ns gives 2 ms.
    if (rtt) d.rtt_ms = static_cast<uint64_t>(rtt->count() / 1'000'000);
    return d;
  }
  return {"no path", std::nullopt};
}

PathDescription describe_path(const Connection& c) {
  return describe_path(c.paths(), c.selected_path(), c.rtt());
}

ConnectionInfo connection_kind(const PathDescription& d) {
  std::string kind = d.text.starts_with("direct") ? "direct"
                     : d.text.starts_with("relay") ? "relay"
                                                   : "connecting";
  return {kind, d.text, d.rtt_ms};
}

ConnectionInfo connection_kind(const Connection& c) { return connection_kind(describe_path(c)); }

// ---- one-shot ----

asio::awaitable<Result<std::string>> exchange(endpoint::SendStream& send, endpoint::RecvStream& recv,
                                              std::string envelope, i18n::Lang lang) {
  auto w = co_await send.write_all(envelope);
  if (!w) co_return std::unexpected(RemoteError::Network(w.error().text));
  // finish() ends our sending side, so the Mac sees the whole request before the reply is read.
  auto f = send.finish();
  if (!f) co_return std::unexpected(RemoteError::Network(f.error().text));
  // Reads until the Mac ends its side; a reply longer than kReplyLimit fails as too big rather
  // than as a network error.
  auto reply = co_await recv.read_to_end(kReplyLimit);
  if (!reply) {
    if (reply.error().code == endpoint::ErrorCode::too_long)
      co_return std::unexpected(RemoteError::Failed(i18n::Text(i18n::T_TOO_BIG).render(lang)));
    co_return std::unexpected(RemoteError::Network(reply.error().text));
  }
  if (!util::is_valid_utf8(*reply))
    co_return std::unexpected(RemoteError::Failed("invalid utf-8 in the reply"));
  co_return std::move(*reply);
}

asio::awaitable<Result<std::string>> run_request(std::shared_ptr<Inner> inner, std::string cmd,
                                                 std::string args) {
  // A watch command has no deadline of its own, so a one-shot request for it still gets
  // short_limit.
  auto deadline = inner->deadline(cmd).value_or(Clock::now() + inner->options.short_limit);

  // One deadline covers connecting, opening the stream and the exchange together, not each of them
  // separately.
  auto connecting = inner->connect();
  auto conn = co_await until(std::move(connecting), deadline);
  if (!conn) co_return std::unexpected(inner->unreachable());
  if (!*conn) co_return std::unexpected(conn->error());
  Connection c = std::move(**conn);

  auto envelope = inner->sign(cmd, args);
  if (!envelope) co_return std::unexpected(envelope.error());

  auto opening = c.open_bi();
  auto bi = co_await until(std::move(opening), deadline);
  // A stream that can't be opened in time is answered with the "slow" reply text, not with an
  // error.
  if (!bi) co_return inner->too_slow_text();
  if (!*bi) {
    // When the failure closed the connection, it is dropped so that the next request dials again.
    inner->drop_if_closed();
    co_return std::unexpected(RemoteError::Network((*bi).error().text));
  }
  endpoint::BiStream streams = std::move(**bi);

  auto exchanging = exchange(streams.send, streams.recv, std::move(*envelope), inner->lang());
  auto reply = co_await until(std::move(exchanging), deadline);
  if (!reply) {
    // Both halves are ended with code 0 so the abandoned stream doesn't stay open on either side.
    streams.send.reset(0);
    streams.recv.stop(0);
    inner->drop_if_closed();
    co_return inner->too_slow_text();
  }
  if (!*reply) inner->drop_if_closed();
  co_return std::move(*reply);
}

// ---- streams ----

bool CloseOnce::close(std::optional<std::string> error) {
  // exchange returns the old flag, so only the first caller reaches on_closed and every later one
  // gets false.
  if (closed.exchange(true)) return false;
  listener->on_closed(std::move(error));
  return true;
}

void StreamHandle::cancel() {
  // Closed first, so that the task's own end (it sees the abort as an error)
  // can't report before the cancel does.
  close_->close(std::nullopt);
  // task_mutex_ is also held by stream() while it stores the task; task_ is reset so that a second
  // cancel does nothing.
  std::lock_guard lk(task_mutex_);
  if (task_) {
    task_->abort();
    task_.reset();
  }
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> LineReader::next() {
  for (;;) {
    // scanned_ marks how far buf_ was already searched, so each byte is searched for '\n' only
    // once across reads.
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      // nl is the line's length without its '\n': with limit_ 100, a 100-byte line passes and a
      // 101-byte one fails.
      if (nl > limit_) co_return std::unexpected("line too long");
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!util::is_valid_utf8(line)) co_return std::unexpected("stream did not contain valid UTF-8");
      co_return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    // A line is held whole before it is handed on: cap it so that a peer
    // can't make us gather without end.
    if (buf_.size() > limit_) co_return std::unexpected("line too long");
    // At the end of the stream, a last line without '\n' is still handed over; an empty buffer
    // gives none, which ends the reading.
    if (eof_) {
      if (buf_.empty()) co_return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!util::is_valid_utf8(line)) co_return std::unexpected("stream did not contain valid UTF-8");
      co_return std::optional<std::string>(std::move(line));
    }
    auto chunk = co_await recv_.read_chunk(8192);
    if (!chunk) co_return std::unexpected(chunk.error().text);
    // An empty chunk means the end of the stream; the loop goes round once more to hand out what
    // is left in the buffer.
    if (!*chunk) {
      eof_ = true;
      continue;
    }
    buf_ += **chunk;
  }
}

// The timeout reaches the listener as an error line with code "slow"; the stream then closes
// without an error.
void stream_timeout_event(StreamListener& listener, const Inner& inner) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = "error";
  j["message"] = inner.too_slow()["error"];
  j["code"] = "slow";
  listener.on_line(j.dump());
}

asio::awaitable<void> run_stream_request(std::string cmd, std::string args,
                                         std::shared_ptr<Inner> inner,
                                         std::shared_ptr<CloseOnce> close) {
  // Every failure drops a connection that has closed and reports the error's display text as the
  // close reason.
  auto fail = [&](const RemoteError& e) {
    inner->drop_if_closed();
    close->close(e.display());
  };
  auto timed_out = [&] {
    stream_timeout_event(*close->listener, *inner);
    close->close(std::nullopt);
  };
  auto deadline = inner->deadline(cmd);

  std::optional<Result<Connection>> conn;
  if (deadline) {
    auto connecting = inner->connect();
    auto r = co_await until(std::move(connecting), *deadline);
    // After a cancel the close is already reported; returning here keeps timed_out from sending
    // the listener one more line.
    if (co_await aborted()) co_return;
    if (!r) {
      fail(inner->unreachable());
      co_return;
    }
    conn = std::move(*r);
  } else {
    auto connecting = inner->connect();
    conn = co_await std::move(connecting);
  }
  if (!*conn) {
    fail(conn->error());
    co_return;
  }
  Connection c = std::move(**conn);

  auto envelope = inner->sign(cmd, args);
  if (!envelope) {
    fail(envelope.error());
    co_return;
  }

  endpoint::BiStream streams;
  // The lambda takes its own copy of the Connection; `out` is this frame's `streams`, which lives
  // until the phase has been awaited.
  auto sending = [](Connection c, std::string envelope,
                    endpoint::BiStream& out) -> asio::awaitable<std::optional<RemoteError>> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return RemoteError::Network(bi.error().text);
    out = std::move(*bi);
    auto w = co_await out.send.write_all(envelope);
    if (!w) co_return RemoteError::Network(w.error().text);
    auto f = out.send.finish();
    if (!f) co_return RemoteError::Network(f.error().text);
    co_return std::nullopt;
  };
  std::optional<RemoteError> sent;
  if (deadline) {
    auto phase = sending(c, std::move(*envelope), streams);
    auto r = co_await until(std::move(phase), *deadline);
    if (co_await aborted()) co_return;
    if (!r) {
      timed_out();
      co_return;
    }
    sent = std::move(*r);
  } else {
    auto phase = sending(c, std::move(*envelope), streams);
    sent = co_await std::move(phase);
  }
  if (sent) {
    fail(*sent);
    co_return;
  }

  LineReader reader(streams.recv);
  bool first = true;
  for (;;) {
    std::expected<std::optional<std::string>, std::string> line;
    // Only the first line is bound by the deadline: once the Mac has started answering, a stream
    // may run as long as it lasts.
    if (first && deadline) {
      auto reading = reader.next();
      auto r = co_await until(std::move(reading), *deadline);
      if (co_await aborted()) co_return;
      if (!r) {
        streams.recv.stop(0);
        timed_out();
        co_return;
      }
      line = std::move(*r);
    } else {
      auto reading = reader.next();
      line = co_await std::move(reading);
    }
    first = false;
    if (!line) {
      fail(RemoteError::Network(line.error()));
      co_return;
    }
    if (!*line) break;
    // Blank lines are skipped and never reach the listener.
    if (util::is_blank(**line)) continue;
    close->listener->on_line(std::move(**line));
  }
  // The end of the reply stream closes the handle without an error.
  close->close(std::nullopt);
}

// ---- client ----

RemoteClient::RemoteClient(std::unique_ptr<runtime::Runtime> rt, std::shared_ptr<Inner> inner)
    : runtime_(std::move(rt)), inner_(std::move(inner)) {}

namespace {
asio::awaitable<bool> close_endpoint(endpoint::Endpoint ep) {
  auto closing = ep.close();
  // Gives true only when the close finished within 2 seconds.
  co_return co_await runtime::with_timeout(std::move(closing), std::chrono::seconds(2));
}
}  // namespace

RemoteClient::~RemoteClient() {
  // The endpoint's connections hold on to it until it is closed; close it
  // (briefly bounded) so that nothing of it outlives the client.
  if (auto ep = inner_->bound_endpoint(); ep && runtime::Runtime::current() != runtime_.get()) {
    try {
      // A destructor must not throw, so a failing close is ignored.
      runtime_->block_on(close_endpoint(std::move(*ep)));
    } catch (const std::exception&) {
    }
  }
  // Tasks still running are dropped where they stand; then the state goes.
  runtime_->shutdown();
  inner_.reset();
  runtime_.reset();
}

Result<std::shared_ptr<RemoteClient>> RemoteClient::create(std::string_view device_key,
                                                           ClientOptions options) {
  std::unique_ptr<runtime::Runtime> rt;
  try {
    // Building the runtime can throw; its text becomes a Failed error.
    rt = std::make_unique<runtime::Runtime>(runtime::Runtime::Options{2, 0});
  } catch (const std::exception& e) {
    return std::unexpected(RemoteError::Failed(e.what()));
  }
  auto key = core::parse_secret(device_key);
  if (!key) return std::unexpected(key.error());
  auto inner = std::make_shared<Inner>(std::move(*key), std::move(options), rt->executor());
  return std::shared_ptr<RemoteClient>(new RemoteClient(std::move(rt), std::move(inner)));
}

Result<void> RemoteClient::set_mac(std::string_view mac_key, std::optional<std::string> relay,
                                   std::optional<std::string> relay_key) {
  auto key = core::PublicKey::parse(mac_key);
  if (!key) return std::unexpected(RemoteError::Failed("bad Mac key"));
  MacTarget t{*key, std::nullopt, std::nullopt};
  // A relay that isn't an http(s) URL with a host is dropped without an error, and a relay key is
  // kept only with a relay and when it isn't empty.
  if (relay && is_relay_url(*relay)) t.relay = std::move(relay);
  if (t.relay && relay_key && !relay_key->empty()) t.relay_key = std::move(relay_key);
  inner_->set_target(std::move(t));
  // The cached connection went to the old target, so it is closed and the next call dials the new
  // one.
  disconnect();
  return {};
}

Result<std::string> RemoteClient::call(std::string cmd, std::string args) {
  try {
    // Blocks the calling thread until the request completes on the client's runtime; an exception
    // becomes a Failed error.
    return runtime_->block_on(run_request(inner_, std::move(cmd), std::move(args)));
  } catch (const std::exception& e) {
    return std::unexpected(RemoteError::Failed(e.what()));
  }
}

Result<PairedMac> RemoteClient::pair(std::string_view link, std::string_view name,
                                     std::optional<std::string> phone_id) {
  auto info = core::PairingInfo::parse(link);
  // The link's Mac becomes the target before the "pair" request, since signing and dialing both
  // need it.
  if (!info) return std::unexpected(RemoteError::Failed(info.error().render(inner_->lang())));
  auto set = set_mac(info->mac, info->relay, info->key);
  if (!set) return std::unexpected(set.error());

  core::Args a;
  a.protocol = 2;
  a.code = info->code;
  a.name = std::string(name);
  a.phone_id = std::move(phone_id);
  a.lang = inner_->lang_text();
  a.relay_keys = true;
  auto reply = call("pair", a.to_json_text());
  if (!reply) return std::unexpected(reply.error());

  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*reply);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(RemoteError::Failed(e.what()));
  }
  // A reply with a string "error" fails the pairing; a string "macName" replaces the name taken
  // from the link.
  if (j.is_object() && j.contains("error") && j["error"].is_string())
    return std::unexpected(RemoteError::Failed(j["error"].get<std::string>()));
  PairedMac p{info->mac, info->name, info->relay, info->key};
  if (j.is_object() && j.contains("macName") && j["macName"].is_string())
    p.name = j["macName"].get<std::string>();
  return p;
}

std::shared_ptr<StreamHandle> RemoteClient::stream(std::string cmd, std::string args,
                                                   std::shared_ptr<StreamListener> listener) {
  auto close = std::make_shared<CloseOnce>(std::move(listener));
  auto handle = std::make_shared<StreamHandle>(close);
  std::lock_guard lk(handle->task_mutex_);
  // Returns at once; lines and the close reach the listener from the runtime's threads.
  handle->task_ = runtime::spawn(runtime_->executor(),
                                 run_stream_request(std::move(cmd), std::move(args), inner_, close));
  return handle;
}

std::optional<ConnectionInfo> RemoteClient::connection_info() const {
  auto c = inner_->cached_connection();
  // None when nothing is cached or the cached connection has closed.
  if (!c || c->close_reason()) return std::nullopt;
  return connection_kind(*c);
}

void RemoteClient::disconnect() {
  // Closes with code 0 and the reason "bye"; taking it empties the slot, so the next request
  // reconnects.
  if (auto c = inner_->take_connection()) c->close(0, "bye");
}

Result<BlockingClient> BlockingClient::create(std::string_view device_key, std::string_view mac_key,
                                              std::optional<std::string> relay,
                                              std::optional<std::string> relay_key,
                                              ClientOptions options) {
  // Either step's failure is returned as it stands; on success the client already has its target.
  auto c = RemoteClient::create(device_key, std::move(options));
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->set_mac(mac_key, std::move(relay), std::move(relay_key));
  if (!s) return std::unexpected(s.error());
  return BlockingClient(std::move(*c));
}

}  // namespace tovix::client
