// Internals of the relay server shared by its units: the server's state
// (its clients by key) and the sessions' entry points. server.cpp accepts
// and stops; session.cpp speaks the protocol with one client.
#pragma once

#include "relayd/server.h"
#include "relay/protocol.h"
#include "runtime/watch.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace tovix::relayd {

namespace proto = endpoint::relay_proto;
using tcp = asio::ip::tcp;

struct Session;

struct Server::State {
  State(asio::any_io_executor ex, ServerOptions o)
      : options(std::move(o)), strand(asio::make_strand(ex)), acceptor(strand), active(0) {}

  ServerOptions options;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::strand<asio::any_io_executor> strand;  // the acceptor's
  tcp::acceptor acceptor;
  tcp::endpoint local;
  // Datagrams forwarded so far, for ServerOptions::drop_every.
  std::atomic<std::uint64_t> forwarded{0};

  std::mutex mutex;  // guards the fields below
  std::map<proto::Key, std::shared_ptr<Session>> by_key;
  std::set<std::shared_ptr<Session>> sessions;
  bool stopping = false;
  std::size_t live = 0;  // sessions plus the listener
  std::uint64_t accepted = 0;  // clients accepted so far: the order of their connections

  runtime::WatchSender<std::size_t> active;

  // Sent under the lock: two sessions ending on two threads at once would
  // otherwise publish their counts in either order, and stopped() could be
  // left watching a stale 1 after the count reached 0. (Receivers resume by
  // a post, never inside send().)
  void add_live(int delta) {
    std::lock_guard lk(mutex);
    live = static_cast<std::size_t>(static_cast<long long>(live) + delta);
    active.send(live);
  }

  std::shared_ptr<Session> find(const proto::Key& key) {
    std::lock_guard lk(mutex);
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
  }
};

// A session for a client just accepted (`sock` was accepted on the
// session's own strand), the `order`-th; run_session() serves it.
std::shared_ptr<Session> make_session(std::shared_ptr<Server::State> st, tcp::socket sock,
                                      std::uint64_t order);
// Serves the client until it leaves or is closed; runs on its strand and
// takes it off the server's lists at the end.
void run_session(std::shared_ptr<Session> s);
// Closes from any thread (close code and reason once the WebSocket is up).
void close_session(const std::shared_ptr<Session>& s, std::uint16_t code, std::string reason);

}  // namespace tovix::relayd
