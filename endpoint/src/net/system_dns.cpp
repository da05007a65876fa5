/*
 * Resolves host names through the system's getaddrinfo on the runtime's blocking pool, one address
 * family per lookup, and turns the results into a list that holds each address once. Failures
 * become error strings, with the system's message made valid UTF-8. TXT lookups always fail, and
 * reset gives a fresh resolver.
 */
#include "net/system_dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "runtime/runtime.h"

namespace tovix::net {

namespace {

// Invalid UTF-8 in the system's message is replaced, so the text stays valid.
std::string utf8_lossy(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4, and anything else is 0. Each following byte must be 10xxxxxx.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] >> 6) == 2;
    if (ok) {
      out.append(text + i, len);
      i += len;
    } else {
      // A bad or truncated sequence costs one byte and one replacement sequence, then scanning
      // resumes at the next byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

asio::awaitable<std::expected<AddressList, std::string>> lookup(std::string host, int family) {
  // The host is moved into the job so it lives as long as the blocking call runs.
  auto job = [host = std::move(host), family] { return getaddrinfo(host, family); };
  // An exception from the pool or the job is returned as its message instead of propagating.
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<AddressList, std::string> getaddrinfo(std::string_view host, int family) {
  // An embedded NUL would cut the name short at c_str(), so such names are refused.
  if (host.find('\0') != std::string_view::npos) return std::unexpected(std::string("host name has a NUL byte"));
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = family;
  // Asking for one socket type keeps the system from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rv = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rv != 0) return std::unexpected(fmt::format("{}: {}", name, utf8_lossy(gai_strerror(rv))));
  AddressList out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    asio::ip::address a;
    if (ai->ai_family == AF_INET && family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin.sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6 && family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      a = asio::ip::address_v6(b);  // port, flow label and scope are dropped
    } else {
      continue;
    }
    // Addresses the system repeats are kept once, at their first position.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

asio::awaitable<std::expected<AddressList, std::string>> SystemDns::lookup_ipv4(std::string host) const {
  return lookup(std::move(host), AF_INET);
}

asio::awaitable<std::expected<AddressList, std::string>> SystemDns::lookup_ipv6(std::string host) const {
  return lookup(std::move(host), AF_INET6);
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> SystemDns::lookup_txt(std::string) const {
  co_return std::unexpected(std::string("TXT lookups aren't used"));
}

// SystemDns holds no state, so a reset is just a new instance.
std::shared_ptr<endpoint::Resolver> SystemDns::reset() const { return std::make_shared<SystemDns>(); }

}  // namespace tovix::net
