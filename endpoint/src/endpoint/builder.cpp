#include "endpoint/builder.h"

namespace tovix::endpoint {

Builder& Builder::minimal_preset() {
  preset_ = true;
  return *this;
}

Builder& Builder::dns_resolver(std::shared_ptr<Resolver> r) {
  resolver_ = std::move(r);
  return *this;
}

Builder& Builder::address_lookup(AddressLookup a) {
  lookup_ = a;
  return *this;
}

Builder& Builder::relay_mode(RelayMode m) {
  relays_ = std::move(m);
  return *this;
}

Builder& Builder::secret_key(const std::array<uint8_t, 32>& seed) {
  config_.secret_key = seed;
  has_key_ = true;
  return *this;
}

Builder& Builder::alpns(std::vector<std::string> list) {
  config_.alpns = std::move(list);
  return *this;
}

Builder& Builder::timeouts(Timeouts t) {
  config_.timeouts = t;
  return *this;
}

Builder& Builder::bind_address(asio::ip::udp::endpoint at) {
  config_.bind_address = at;
  return *this;
}

std::expected<Endpoint, Error> Builder::bind(asio::any_io_executor ex) const {
  // An endpoint without a key would have an identity nobody chose.
  if (!has_key_) return std::unexpected(Error{ErrorCode::invalid_argument, "no secret key given"});
  return Endpoint::bind(std::move(ex), config_);
}

}  // namespace tovix::endpoint
