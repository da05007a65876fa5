// Building an endpoint step by step: the choices a caller makes (resolver,
// relays, address lookup) before it adds its key and binds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/endpoint.h"
#include "lib/keys.h"

namespace tovix::endpoint {

using AddressList = std::vector<asio::ip::address>;

// Host name resolution for the endpoint (relay host names). Lookups may run
// concurrently; errors are texts.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::string debug_text() const = 0;
  virtual asio::awaitable<std::expected<AddressList, std::string>> lookup_ipv4(std::string host) const = 0;
  virtual asio::awaitable<std::expected<AddressList, std::string>> lookup_ipv6(std::string host) const = 0;
  virtual asio::awaitable<std::expected<std::vector<std::string>, std::string>> lookup_txt(
      std::string host) const = 0;
  // Forgets cached answers, for resolvers that keep any.
  virtual void clear_cache() const = 0;
  // A fresh resolver that answers as this one does.
  virtual std::shared_ptr<Resolver> reset() const = 0;
};

// The endpoint's preset relays, used by RelayMode::defaults(): the https
// addresses listed (comma-separated) in TOVIX_PRESET_RELAYS, else the
// built-in list, which is empty: there is no public relay of our own yet.
std::vector<core::RelayEntry> preset_relays();

enum class RelayModeKind { disabled, defaults, custom };

struct RelayMode {
  RelayModeKind kind = RelayModeKind::disabled;
  std::vector<core::RelayEntry> map;  // for custom
  static RelayMode disabled() { return {}; }
  static RelayMode defaults() { return {RelayModeKind::defaults, {}}; }
  static RelayMode custom(std::vector<core::RelayEntry> m) { return {RelayModeKind::custom, std::move(m)}; }
};

// How the endpoint's addresses are found from its id: published (the side
// that is looked for), resolved (the side that looks), or neither.
enum class AddressLookup { none, publish, resolve };

class Builder {
 public:
  // Installs the TLS provider; ours is built in, so this only records it.
  Builder& minimal_preset();
  Builder& dns_resolver(std::shared_ptr<Resolver> r);
  Builder& address_lookup(AddressLookup a);
  Builder& relay_mode(RelayMode m);
  Builder& secret_key(const std::array<uint8_t, 32>& seed);
  Builder& alpns(std::vector<std::string> list);
  Builder& timeouts(Timeouts t);
  Builder& bind_address(asio::ip::udp::endpoint at);
  // Back-off and time limits of the relay links.
  Builder& relay_options(RelayLinkOptions o);
  // What incoming connections allow their peer until the server raises it.
  Builder& incoming_limits(ConnectionLimits l);

  bool has_minimal_preset() const { return preset_; }
  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }
  AddressLookup address_lookup() const { return lookup_; }
  const RelayMode& relay_mode() const { return relays_; }
  const std::vector<std::string>& alpns() const { return config_.alpns; }

  // Binds the UDP socket and starts the links to the relay mode's relays.
  std::expected<Endpoint, Error> bind(asio::any_io_executor ex) const;

 private:
  bool preset_ = false;
  std::shared_ptr<Resolver> resolver_;
  AddressLookup lookup_ = AddressLookup::none;
  RelayMode relays_;
  bool has_key_ = false;
  EndpointConfig config_;
};

}  // namespace tovix::endpoint
