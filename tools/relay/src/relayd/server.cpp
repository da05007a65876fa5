// The relay server's listener and lanes: accepts clients (within its
// limits), spreads them over the lanes, keeps each lane's table of keys,
// sweeps the time limits and stops. One connection is in conn.cpp, the
// protocol in session.cpp.
#include "relayd/server.h"

#include "relayd/state.h"
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

namespace tovix::relayd {

using asio::use_awaitable;

namespace {

// Out of descriptors with none spare: the pending connection stays queued and
// the listener stays readable, so an immediate retry would spin. Wait a
// little instead.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Descriptors kept for the relay itself (listener, event loop, files) and
// for answering clients over the limit.
constexpr std::size_t kReserve = 64;
constexpr std::size_t kMostByDefault = 10'000;
// Clients over the limit being answered 503 at once, at most: the
// descriptors left beside the clients' and the relay's own, within these
// bounds. More are closed unanswered.
constexpr std::size_t kOwnDescriptors = 32, kFewestRefusing = 4, kMostRefusing = 256;
constexpr std::chrono::minutes kLogEvery{1};

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Closes with a reset: the client learns at once that it was not taken.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void apply_key(Lane& lane, const std::shared_ptr<Conn>& c, bool holds) {
  if (holds) {
    auto& slot = lane.by_key[c->key];
    if (!slot || slot->order <= c->order) slot = c;
  } else if (auto it = lane.by_key.find(c->key); it != lane.by_key.end() && it->second == c) {
    lane.by_key.erase(it);
  }
}

void start_sweep(const std::shared_ptr<Server::State>& st, Lane& lane);

void sweep_lane(const std::shared_ptr<Server::State>& st, Lane& lane) {
  auto now = Clock::now();
  // From the end: a connection that ends takes the last one's place.
  for (std::size_t i = lane.conns.size(); i-- > 0;) {
    if (i >= lane.conns.size()) continue;
    auto c = lane.conns[i];
    c->sweep(now);
  }
  lane.sweeping = false;
  if (!lane.conns.empty()) start_sweep(st, lane);
}

void start_sweep(const std::shared_ptr<Server::State>& st, Lane& lane) {
  if (lane.sweeping) return;
  lane.sweeping = true;
  const auto& l = st->options.limits;
  auto tick = std::clamp<std::chrono::milliseconds>(std::min(l.auth_timeout, l.idle_timeout) / 8,
                                                    std::chrono::milliseconds(5), std::chrono::seconds(1));
  lane.sweep.expires_after(tick);
  lane.sweep.async_wait([st, &lane](boost::system::error_code ec) {
    if (ec) {
      lane.sweeping = false;
      return;
    }
    sweep_lane(st, lane);
  });
}

// Gives the spare descriptor up to take one waiting connection and reset it.
bool refuse_waiting(Server::State& st) {
  if (st.spare_fd < 0) return false;
  ::close(st.spare_fd);
  int fd = ::accept4(st.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) reset(fd);
  st.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

runtime::Task<void> accept_loop(std::shared_ptr<Server::State> st) {
  const auto max = st->options.limits.max_clients;
  for (;;) {
    boost::system::error_code ec;
    Lane& lane = *st->lanes[st->next_lane++ % st->lanes.size()];
    tcp::socket sock = co_await st->acceptor.async_accept(lane.ex, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) break;
      if (out_of_descriptors(ec)) {
        if (refuse_waiting(*st)) {
          st->note_refused(fmt::format("out of descriptors: refusing clients at once (raise the open-file limit)"));
          continue;
        }
        asio::steady_timer pause(st->strand, kAcceptBackoff);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ignored));
        if (!st->acceptor.is_open()) break;
      }
      continue;
    }
    bool counted = false;
    std::uint64_t order = 0;
    {
      std::lock_guard lk(st->mutex);
      if (st->stopping) break;
      order = ++st->accepted;
      if (st->clients < max) {
        ++st->clients;
        counted = true;
      }
    }
    if (!counted) {
      st->note_refused(fmt::format("the relay is full ({} clients): refusing more with 503", max));
      if (st->refusing >= st->max_refusing) {
        reset(sock.release());
        continue;
      }
      ++st->refusing;
    }
    st->add_live(1);
    asio::dispatch(lane.ex, [st, &lane, sock = std::move(sock), order, counted]() mutable {
      auto c = std::make_shared<Conn>(st, lane, std::move(sock), order, !counted);
      c->counted = counted;
      c->slot = lane.conns.size();
      lane.conns.push_back(c);
      start_sweep(st, lane);
      bool stopping;
      {
        std::lock_guard lk(st->mutex);
        stopping = st->stopping;
      }
      if (stopping) return c->shut();
      c->start();
    });
  }
  st->add_live(-1);
}

runtime::Task<void> wait_stopped(std::shared_ptr<Server::State> st) {
  auto rx = st->active.subscribe();
  while (*rx.borrow_and_update() != 0)
    if (!co_await rx.changed()) break;
}

std::vector<asio::any_io_executor> one_strand(asio::any_io_executor ex) {
  return {asio::any_io_executor(asio::make_strand(ex))};
}

}  // namespace

Server::State::State(asio::any_io_executor ex, ServerOptions o) : State(one_strand(ex), std::move(o)) {}

Server::State::State(std::vector<asio::any_io_executor> ls, ServerOptions o)
    : options(std::move(o)), strand(asio::make_strand(ls.at(0))), acceptor(strand), active(0) {
  for (std::size_t i = 0; i < ls.size(); ++i) lanes.push_back(std::make_unique<Lane>(i, ls[i]));
  for (auto& l : lanes) l->outbox.resize(lanes.size());
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Server::State::~State() {
  if (spare_fd >= 0) ::close(spare_fd);
}

void Server::State::log(const std::string& line) const {
  if (options.log)
    options.log(line);
  else
    std::cerr << line << std::endl;
}

void Server::State::note_refused(const std::string& why) {
  std::string line;
  {
    std::lock_guard lk(mutex);
    ++refused_since_log;
    auto now = Clock::now();
    if (full_logged != Clock::time_point{} && now - full_logged < kLogEvery) return;
    line = refused_since_log > 1 ? fmt::format("{} ({} refused in the last minute)", why, refused_since_log) : why;
    full_logged = now;
    refused_since_log = 0;
  }
  log(line);
}

void publish_key(const std::shared_ptr<Conn>& c, bool holds) {
  for (auto& lane : c->server->lanes) {
    if (lane.get() == &c->lane) {
      apply_key(*lane, c, holds);
    } else {
      // Counted until applied: the relay has stopped only when no lane's key
      // table can still be given (or keep) a connection that has ended.
      c->server->add_live(1);
      asio::post(lane->ex, [c, holds, &l = *lane] {
        apply_key(l, c, holds);
        c->server->add_live(-1);
      });
    }
  }
}

std::size_t clients_allowed_by_descriptors() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  auto limit = static_cast<std::size_t>(r.rlim_cur);
  return limit > 2 * kReserve ? limit - kReserve : std::max<std::size_t>(1, limit / 2);
}

std::size_t default_max_clients() { return std::min(kMostByDefault, clients_allowed_by_descriptors()); }

std::expected<Server, std::string> Server::start(asio::any_io_executor ex, ServerOptions options) {
  return start(one_strand(ex), std::move(options));
}

std::expected<Server, std::string> Server::start(std::vector<asio::any_io_executor> lanes, ServerOptions options) {
  if (lanes.empty()) return std::unexpected(std::string("no thread to serve on"));
  auto st = std::make_shared<State>(std::move(lanes), std::move(options));
  boost::system::error_code ec;
  namespace ssl = asio::ssl;
  st->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  st->tls.use_certificate_chain_file(st->options.cert_file, ec);
  if (ec) return std::unexpected("can't load the certificate " + st->options.cert_file + ": " + ec.message());
  st->tls.use_private_key_file(st->options.key_file, ssl::context::pem, ec);
  if (ec) return std::unexpected("can't load the key " + st->options.key_file + ": " + ec.message());
  auto* ctx = st->tls.native_handle();
  // An idle connection keeps no record buffers; output may grow while a
  // write waits. Clients don't resume sessions: no tickets, no cache. The
  // chain sent is the certificate file's (the context has no store to build
  // one from), without a search for it at every handshake.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  auto& limits = st->options.limits;
  if (auto allowed = clients_allowed_by_descriptors(); limits.max_clients > allowed) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    st->log(fmt::format("warning: the open-file limit ({}) allows {} clients, not {}: serving {} at most "
                        "(raise the limit with ulimit -n)",
                        static_cast<unsigned long long>(r.rlim_cur), allowed, limits.max_clients, allowed));
    limits.max_clients = allowed;
  }
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    auto spare = static_cast<std::size_t>(r.rlim_cur) - std::min<std::size_t>(r.rlim_cur, limits.max_clients);
    st->max_refusing = std::clamp(spare > kOwnDescriptors ? spare - kOwnDescriptors : 0, kFewestRefusing, kMostRefusing);
  }

  auto& a = st->acceptor;
  auto where = [&] {
    std::string addr = st->options.listen.address().to_string();
    if (st->options.listen.address().is_v6()) addr = "[" + addr + "]";
    return addr + ":" + std::to_string(st->options.listen.port());
  };
  a.open(st->options.listen.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(st->options.listen, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) st->local = a.local_endpoint(ec);
  if (ec) return std::unexpected("can't listen on " + where() + ": " + ec.message());

  st->add_live(1);
  asio::co_spawn(st->strand, accept_loop(st), asio::detached);
  Server s;
  s.st_ = std::move(st);
  return s;
}

asio::ip::tcp::endpoint Server::local_endpoint() const { return st_->local; }

std::size_t Server::max_clients() const { return st_->options.limits.max_clients; }

void Server::stop() const {
  asio::dispatch(st_->strand, [st = st_] {
    {
      std::lock_guard lk(st->mutex);
      st->stopping = true;
    }
    boost::system::error_code ec;
    st->acceptor.close(ec);
    for (auto& lane : st->lanes)
      asio::post(lane->ex, [st, &l = *lane] {
        auto all = l.conns;
        for (auto& c : all) c->close(1001, "relay shutting down");
      });
  });
}

asio::awaitable<void> Server::stopped() const { return wait_stopped(st_); }

}  // namespace tovix::relayd
