/*
 * Turns a caller's endpoint choices into a bound endpoint. Each setter records one choice in the
 * builder and returns it for chaining. bind() copies the recorded config, fills in its relay list
 * from the relay mode and hands it to Endpoint::bind. With default relays, the list comes from the
 * TOVIX_PRESET_RELAYS environment variable, parsed by preset_relays() on each bind.
 */
#include "endpoint/builder.h"

#include <cstdlib>

#include "relay/url.h"

namespace tovix::endpoint {

std::vector<core::RelayEntry> preset_relays() {
  std::vector<core::RelayEntry> out;
  const char* env = std::getenv("TOVIX_PRESET_RELAYS");
  // An unset variable gives no preset relays; an empty one gives none too, since the loop never
  // runs.
  if (!env) return out;
  std::string_view rest(env);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    // Example: "a, b" yields item "a" with rest " b"; a trailing comma leaves rest empty and ends
    // the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (item.empty()) continue;
    // Only usable relay addresses; anything else in the setting is skipped.
    auto url = RelayUrl::parse(item);
    if (!url || url->scheme() != "https" || !url->has_host()) continue;
    core::RelayEntry e;
    e.url = url->text();
    // Duplicates, compared as whole entries, are kept once, in first-seen order.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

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

Builder& Builder::incoming_limits(ConnectionLimits l) {
  config_.incoming_limits = l;
  return *this;
}

Builder& Builder::relay_options(RelayLinkOptions o) {
  config_.relay_options = std::move(o);
  return *this;
}

Builder& Builder::secret_key(const std::array<uint8_t, 32>& seed) {
  config_.secret_key = seed;
  // bind() checks this flag, not the seed's contents, to decide whether a key was given.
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
  // bind() works on a copy so the builder stays const and can bind again; each case replaces the
  // relay list.
  auto config = config_;
  switch (relays_.kind) {
    case RelayModeKind::disabled: config.relays.clear(); break;
    // The environment is read here, so a change to it between two binds takes effect.
    case RelayModeKind::defaults: config.relays = preset_relays(); break;
    case RelayModeKind::custom: config.relays = relays_.map; break;
  }
  return Endpoint::bind(std::move(ex), std::move(config));
}

}  // namespace tovix::endpoint
