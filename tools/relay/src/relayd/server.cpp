// The relay server's listener: accepts clients (within its limits) and
// stops. The protocol with each client is in session.cpp.
#include "relayd/server.h"

#include "relayd/state.h"
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

namespace tovix::relayd {

using asio::use_awaitable;

namespace {

// Out of descriptors: the pending connection stays queued and the listener
// stays readable, so an immediate retry would spin. Wait a little instead.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

runtime::Task<void> accept_loop(std::shared_ptr<Server::State> st) {
  for (;;) {
    boost::system::error_code ec;
    auto strand = asio::make_strand(st->strand.get_inner_executor());
    tcp::socket sock =
        co_await st->acceptor.async_accept(strand, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) break;
      if (out_of_descriptors(ec)) {
        asio::steady_timer pause(st->strand, kAcceptBackoff);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ignored));
        if (!st->acceptor.is_open()) break;
      }
      continue;
    }
    // Datagrams are small and latency-bound: no coalescing delay.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(st->mutex);
      if (st->stopping) break;
      if (st->sessions.size() >= st->options.limits.max_clients) continue;  // socket closes
      s = make_session(st, std::move(sock), ++st->accepted);
      st->sessions.insert(s);
    }
    st->add_live(1);
    run_session(std::move(s));
  }
  st->add_live(-1);
}

runtime::Task<void> wait_stopped(std::shared_ptr<Server::State> st) {
  auto rx = st->active.subscribe();
  while (*rx.borrow_and_update() != 0)
    if (!co_await rx.changed()) break;
}

}  // namespace

std::size_t default_max_clients() {
  // Each client holds one descriptor; some are kept for the listener, the
  // runtime and the files the relay opens.
  constexpr std::size_t kReserve = 64, kMost = 10'000;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kMost;
  auto limit = static_cast<std::size_t>(r.rlim_cur);
  return limit > 2 * kReserve ? std::min(kMost, limit - kReserve) : std::max<std::size_t>(1, limit / 2);
}

std::expected<Server, std::string> Server::start(asio::any_io_executor ex, ServerOptions options) {
  auto st = std::make_shared<State>(ex, std::move(options));
  boost::system::error_code ec;
  namespace ssl = asio::ssl;
  st->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  st->tls.use_certificate_chain_file(st->options.cert_file, ec);
  if (ec) return std::unexpected("can't load the certificate " + st->options.cert_file + ": " + ec.message());
  st->tls.use_private_key_file(st->options.key_file, ssl::context::pem, ec);
  if (ec) return std::unexpected("can't load the key " + st->options.key_file + ": " + ec.message());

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

void Server::stop() const {
  asio::dispatch(st_->strand, [st = st_] {
    std::set<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(st->mutex);
      st->stopping = true;
      all = st->sessions;
    }
    boost::system::error_code ec;
    st->acceptor.close(ec);
    for (auto& s : all) close_session(s, 1001, "relay shutting down");
  });
}

asio::awaitable<void> Server::stopped() const { return wait_stopped(st_); }

}  // namespace tovix::relayd
