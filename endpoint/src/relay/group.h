// The relays of an endpoint: its relay map, with one link per relay, the
// status of every relay in map order, and the home relay (the first one in
// map order that is connected). Relays can be added and removed at any time.
#pragma once

#include "lib/keys.h"
#include "relay/link.h"

#include <map>
#include <vector>

namespace tovix::endpoint {

// Relay entries keyed by address and ordered by its text; inserting an
// address already present replaces its entry.
class RelayMap {
 public:
  // Fails with the address parser's error; the stored entry's URL is the
  // address's text form.
  std::expected<void, std::string> insert(core::RelayEntry entry);
  bool remove(const RelayUrl& url);
  const core::RelayEntry* find(const RelayUrl& url) const;
  std::vector<core::RelayEntry> entries() const;
  std::vector<RelayUrl> addresses() const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<RelayUrl, core::RelayEntry> entries_;
};

class RelayGroup {
 public:
  using Key = relay_proto::Key;
  using Addresses = relay_proto::Addresses;

  RelayGroup() = default;
  // `options.on_status` is the group's own; a value given there is ignored.
  // Messages of datagrams from every relay go to `sink` (see RelaySink).
  static RelayGroup start(asio::any_io_executor ex, const core::SecretKey& key,
                          RelayLinkOptions options, RelaySink sink);

  // Adds a relay, or replaces the one at the same address (an identical
  // entry changes nothing). Fails only for an address that doesn't parse.
  std::expected<void, std::string> insert(core::RelayEntry entry) const;
  // Closes and forgets the relay at that address; nothing when absent.
  void remove(const RelayUrl& url) const;
  RelayMap map() const;

  // One entry per relay, in map order.
  std::vector<RelayStatus> status() const;
  runtime::WatchReceiver<std::vector<RelayStatus>> watch() const;
  std::optional<RelayUrl> home() const;

  // Through the relay at `relay`; false as RelayLink::send, or when the
  // group has no such relay.
  bool send(const RelayUrl& relay, const Key& peer, std::string_view datagram) const;
  // Published to every relay, now and as relays are added or reconnect.
  void publish_addresses(Addresses addresses) const;
  asio::awaitable<std::expected<std::optional<Addresses>, std::string>> lookup(
      const RelayUrl& relay, const Key& peer) const;

  // Closes every link; completes closed() once they all stopped.
  void close() const;
  asio::awaitable<void> closed() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tovix::endpoint
