// The endpoint's relay map and home relay, kept by its relay group.
#include <boost/asio/ip/address.hpp>

#include "endpoint/endpoint.h"
#include "endpoint/internal.h"

namespace tovix::endpoint {

// Forwards the endpoint's relay-map calls to the relay group it owns, and builds the address peers
// use from its id, its direct addresses and its current home relay.
std::expected<void, std::string> Endpoint::insert_relay(core::RelayEntry entry) const {
  return impl_->relays.insert(std::move(entry));
}

void Endpoint::remove_relay(const RelayUrl& url) const { impl_->relays.remove(url); }

RelayMap Endpoint::relay_map() const { return impl_->relays.map(); }

std::vector<RelayStatus> Endpoint::home_relay_status() const { return impl_->relays.status(); }

runtime::WatchReceiver<std::vector<RelayStatus>> Endpoint::watch_home_relay_status() const {
  return impl_->relays.watch();
}

std::optional<RelayUrl> Endpoint::home_relay() const { return impl_->relays.home(); }

EndpointAddr Endpoint::addr() const {
  EndpointAddr a;
  a.id = impl_->id;
  a.direct = impl_->direct_addrs;
  // The home relay is looked up on each call, so the address carries no relay URL while no relay
  // of the map is connected.
  if (auto home = home_relay()) a.relay_url = home->text();
  return a;
}

}  // namespace tovix::endpoint
