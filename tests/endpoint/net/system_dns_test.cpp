/*
 * Checks the getaddrinfo wrapper, the SystemDns resolver built on it, and the mac and phone
 * endpoint builders that carry a resolver. The getaddrinfo checks run synchronously. The SystemDns
 * check drives its coroutine lookups on one io_context until they finish. The builder check binds
 * a real endpoint, then runs the context so that the close it starts can complete.
 */
#include "net/system_dns.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "net/endpoints.h"

namespace tovix::net {
namespace {

TEST(SystemDns, RefusesNulBytesBeforeAsking) {
  // The explicit length 10 keeps the embedded NUL inside the view; a plain C string would stop at
  // it.
  auto r = getaddrinfo(std::string_view("local\0host", 10), AF_INET);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host name has a NUL byte");
}

TEST(SystemDns, AnswersOnlyTheAskedFamilyEachAddressOnce) {
  auto v4 = getaddrinfo("127.0.0.1", AF_INET);
  ASSERT_TRUE(v4) << v4.error();
  ASSERT_EQ(v4->size(), 1u);  // one address although it comes per socket type
  EXPECT_EQ((*v4)[0], asio::ip::make_address("127.0.0.1"));

  // An IPv4 literal asked for IPv6 gives nothing or an error, never IPv4.
  auto v6 = getaddrinfo("127.0.0.1", AF_INET6);
  if (v6) {
    for (auto& a : *v6) EXPECT_TRUE(a.is_v6());
  }

  // The reserved .invalid top-level domain never resolves, so the lookup must fail with an error
  // that starts with the asked name.
  auto bad = getaddrinfo("no-such-host.invalid", AF_INET);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("no-such-host.invalid: ")) << bad.error();
}

TEST(SystemDns, LookupsRunOffTheAsyncThread) {
  asio::io_context ctx;
  std::optional<std::expected<AddressList, std::string>> v4;
  std::optional<std::expected<std::vector<std::string>, std::string>> txt;
  auto dns = std::make_shared<SystemDns>();
  auto body = [&]() -> asio::awaitable<void> {
    v4 = co_await dns->lookup_ipv4("127.0.0.1");
    txt = co_await dns->lookup_txt("example.org");
  };
  // Rethrowing from the completion handler makes an exception in the body escape ctx.run() and
  // fail the test instead of being lost.
  asio::co_spawn(ctx, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  ASSERT_TRUE(v4 && *v4);
  EXPECT_EQ((*v4)->size(), 1u);
  ASSERT_TRUE(txt && !*txt);
  EXPECT_EQ(txt->error(), "TXT lookups aren't used");
  // reset() hands back a resolver that must report the same debug text.
  auto fresh = dns->reset();
  EXPECT_EQ(fresh->debug_text(), "SystemDns");
}

TEST(Builders, MacPublishesAndPhoneResolves) {
  auto mac = mac_endpoint();
  EXPECT_TRUE(mac.has_minimal_preset());
  EXPECT_EQ(mac.address_lookup(), endpoint::AddressLookup::publish);
  EXPECT_EQ(mac.relay_mode().kind, endpoint::RelayModeKind::disabled);
  ASSERT_TRUE(mac.resolver());
  EXPECT_EQ(mac.resolver()->debug_text(), "SystemDns");

  auto phone = phone_endpoint();
  EXPECT_EQ(phone.address_lookup(), endpoint::AddressLookup::resolve);
  EXPECT_EQ(phone.relay_mode().kind, endpoint::RelayModeKind::defaults);
  EXPECT_TRUE(phone.alpns().empty());

  asio::io_context ctx;
  // The phone builder was given no secret key, and bind must refuse with invalid_argument.
  auto no_key = phone.bind(ctx.get_executor());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().code, endpoint::ErrorCode::invalid_argument);

  // A fixed seed lets the expected id be derived here from the same bytes the endpoint gets.
  std::array<uint8_t, 32> seed{};
  seed.fill(3);
  auto bound = mac.secret_key(seed).alpns({"tovix/2"}).bind(ctx.get_executor());
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(bound->id(), endpoint::key_to_id(endpoint::public_key_of(seed)));
  // A non-zero port shows that the socket really got bound.
  EXPECT_NE(bound->local_address().port(), 0);
  *bound = endpoint::Endpoint();  // closing happens on the context
  // Running the context lets the close started by the assignment above finish before ctx is
  // destroyed.
  ctx.run();
}

}  // namespace
}  // namespace tovix::net
