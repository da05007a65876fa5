/*
 * Both builders start from the minimal preset with the system resolver. The Mac's publishes its
 * addresses, while the phone's resolves peers' addresses and uses the default relays.
 */
#include "net/endpoints.h"

#include "net/system_dns.h"

namespace tovix::net {

endpoint::Builder mac_endpoint() {
  endpoint::Builder b;
  b.minimal_preset()
      .dns_resolver(std::make_shared<SystemDns>())
      .address_lookup(endpoint::AddressLookup::publish);
  return b;
}

endpoint::Builder phone_endpoint() {
  endpoint::Builder b;
  b.minimal_preset()
      .dns_resolver(std::make_shared<SystemDns>())
      .address_lookup(endpoint::AddressLookup::resolve)
      .relay_mode(endpoint::RelayMode::defaults());
  return b;
}

}  // namespace tovix::net
