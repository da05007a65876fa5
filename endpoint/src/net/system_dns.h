// Host name resolution through the operating system's resolver, run on the
// blocking pool, for both ends' endpoints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "endpoint/builder.h"

namespace tovix::net {

namespace asio = boost::asio;
using endpoint::AddressList;

class SystemDns final : public endpoint::Resolver {
 public:
  std::string debug_text() const override { return "SystemDns"; }
  asio::awaitable<std::expected<AddressList, std::string>> lookup_ipv4(std::string host) const override;
  asio::awaitable<std::expected<AddressList, std::string>> lookup_ipv6(std::string host) const override;
  // Never used by the endpoint; always the error "TXT lookups aren't used".
  asio::awaitable<std::expected<std::vector<std::string>, std::string>> lookup_txt(
      std::string host) const override;
  // No cache: the system keeps its own.
  void clear_cache() const override {}
  std::shared_ptr<endpoint::Resolver> reset() const override;
};

// The system's addresses of `host` for one address family (AF_INET or
// AF_INET6), in the order given, each once. Blocking.
std::expected<AddressList, std::string> getaddrinfo(std::string_view host, int family);

}  // namespace tovix::net
