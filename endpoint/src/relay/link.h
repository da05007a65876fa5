// A link to one relay server: a datagram transport to peer keys through the
// relay, plus publishing this endpoint's direct addresses and looking up a
// peer's. The link connects at once and, after any failure, reconnects with
// exponential back-off until it is closed. Handles are cheap copies of one
// link and may be used from any thread; dropping them does not stop the link:
// close() does.
#pragma once

#include "lib/keys.h"
#include "relay/protocol.h"
#include "relay/url.h"
#include "runtime/mpsc.h"
#include "runtime/watch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::endpoint {

namespace asio = boost::asio;

enum class RelayState { connecting, connected, failed };

// "connecting", "connected" or "failed".
std::string_view to_string(RelayState state);

struct RelayStatus {
  RelayUrl url;
  RelayState state = RelayState::connecting;
  // Why the last attempt failed, while the state is failed.
  std::optional<std::string> error;

  bool operator==(const RelayStatus&) const = default;
};

// A datagram that arrived through a relay.
struct RelayDatagram {
  RelayUrl relay;
  relay_proto::Key from{};
  std::string data;
};

// The datagrams of one message from a relay (a DATAGRAM or a DATAGRAMS
// batch), kept as received: relay_proto::for_each_datagram reads them.
struct RelayDatagrams {
  RelayUrl relay;
  std::string frame;
};

// Takes each message of datagrams from a relay as it is read, on the link's
// strand and in order, so that it is handled on the thread that read it
// without a trip through a queue. The frame is valid during the call only.
using RelaySink = std::function<void(const RelayUrl& relay, std::string_view frame)>;

struct RelayLinkOptions {
  // Wait before reconnecting after the n-th failure in a row (n from 1);
  // by default 0.5 s doubling up to 30 s, with up to 25% random added.
  std::function<std::chrono::milliseconds(unsigned attempt)> backoff;
  // Wait before reconnecting after the relay gave this key to a newer
  // connection. Coming straight back would take it from that connection,
  // which would come back in turn; the newer one is the one in use.
  std::chrono::milliseconds replaced_wait{30'000};
  // From the name lookup to the relay's WELCOME.
  std::chrono::milliseconds connect_timeout{15'000};
  // Silence after which the link pings the relay, and gives up when the ping
  // isn't answered in the same time.
  std::chrono::milliseconds idle_timeout{30'000};
  // Extra certificate authorities (a PEM file) trusted beside the system's.
  std::optional<std::string> ca_file;
  // Outgoing datagrams waiting for the connection; more are dropped.
  std::size_t send_queue = 1024;
  // Received messages (each one or more datagrams) waiting for recv() on a
  // link without a sink; more are dropped.
  std::size_t recv_queue = 1024;
  // Called with every new status, on the link's own strand.
  std::function<void(const RelayStatus&)> on_status;
};

std::chrono::milliseconds default_relay_backoff(unsigned attempt);

class RelayLink {
 public:
  using Key = relay_proto::Key;
  using Addresses = relay_proto::Addresses;

  RelayLink() = default;

  // Starts the link. Received datagrams go to `sink` when given (several
  // links may share one), else to the link's own channel (recv()).
  static RelayLink start(asio::any_io_executor ex, RelayUrl url,
                         std::optional<std::string> access_key, const core::SecretKey& key,
                         RelayLinkOptions options = {}, RelaySink sink = {});

  explicit operator bool() const { return st_ != nullptr; }
  const RelayUrl& url() const;
  const std::optional<std::string>& access_key() const;

  // Queues one datagram for `peer`. False (and dropped) when the link isn't
  // connected, the datagram is larger than relay_proto::kMaxDatagram, or the
  // queue is full.
  bool send(const Key& peer, std::string_view datagram) const;

  // The next received datagram; none once the link is closed. Only for a
  // link with its own channel, and one caller at a time.
  asio::awaitable<std::optional<RelayDatagram>> recv() const;

  // Replaces the direct addresses published to the relay; they are sent now
  // when connected and again after every reconnect. At most
  // relay_proto::kMaxAddresses are kept; unusable ones are left out.
  void publish_addresses(Addresses addresses) const;

  // A connected peer's published addresses (empty when it published none);
  // none when the peer isn't connected to this relay. Fails when the link
  // isn't connected, loses its connection, or the relay doesn't answer in time.
  asio::awaitable<std::expected<std::optional<Addresses>, std::string>> lookup(
      const Key& peer, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Connecting until the first attempt ends; then failed, with the last
  // attempt's error, until an attempt succeeds.
  RelayStatus status() const;
  runtime::WatchReceiver<RelayStatus> watch() const;

  // Stops the link: datagrams already queued are written (for at most a
  // second), the connection is closed and no reconnect follows.
  void close() const;
  // Completes once the link has stopped after close().
  asio::awaitable<void> closed() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tovix::endpoint
