// The relay's answers to the HTTP request that opens a connection.
#include "relayd/upgrade.h"

#include "relay/protocol.h"

#include <gtest/gtest.h>

namespace tovix::relayd {
namespace {

// The defaults give a request the relay upgrades; `extra` is whole header lines, each ending
// "\r\n", and the final "\r\n" closes the head.
std::string request(std::string_view extra, std::string_view version = "13",
                    std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==") {
  // The Host has capitals and a port, and Connection lists Upgrade after another token, so the
  // relay must lowercase the host, drop the port and find Upgrade within a list.
  return "GET / HTTP/1.1\r\nHost: Relay.Example.com:8443\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
         "Sec-WebSocket-Version: " + std::string(version) + "\r\nSec-WebSocket-Key: " + std::string(key) + "\r\n" +
         std::string(extra) + "\r\n";
}

TEST(RelayUpgrade, AnswersEachKindOfRequest) {
  struct Case {
    const char* name;
    std::string head;
    const char* status_line;
    const char* header;  // a header the answer must have
  } cases[] = {
      {"upgrade", request(""), "HTTP/1.1 101 Switching Protocols\r\n",
       "\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"},
      {"plain request", "GET / HTTP/1.1\r\nHost: relay.example.com\r\n\r\n", "HTTP/1.1 426 Upgrade Required\r\n",
       "\r\nUpgrade: websocket\r\n"},
      {"other WebSocket version", request("", "8"), "HTTP/1.1 426 Upgrade Required\r\n",
       "\r\nSec-WebSocket-Version: 13\r\n"},
      {"key not 16 bytes", request("", "13", "c2hvcnQ="), "HTTP/1.1 400 Bad Request\r\n", "\r\nConnection: close\r\n"},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "\r\nConnection: close\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = answer_request(c.head);
    EXPECT_TRUE(a.response.starts_with(c.status_line)) << a.response;
    // Each expected header starts with "\r\n", so it matches only at the start of a header line,
    // never inside another header's value.
    EXPECT_NE(a.response.find(c.header), std::string::npos) << a.response;
    EXPECT_TRUE(a.response.ends_with("\n")) << a.response;
    // Only the 101 case may report an upgrade; each refusal must leave `upgraded` false.
    EXPECT_EQ(a.upgraded, std::string_view(c.status_line).find(" 101 ") != std::string_view::npos);
  }
}

TEST(RelayUpgrade, TakesTheHostAndBatchesFromTheRequest) {
  auto plain = answer_request(request(""));
  // The mixed-case "Relay.Example.com:8443" of the request comes back lowercased and without its
  // port.
  EXPECT_EQ(plain.host, "relay.example.com");
  EXPECT_FALSE(plain.batches);
  EXPECT_EQ(plain.response.find("Sec-WebSocket-Protocol"), std::string::npos);

  // The client offers two protocols; the answer must name only the relay's own one.
  auto batched = answer_request(request("Sec-WebSocket-Protocol: other, tovix-relay-batch\r\n"));
  EXPECT_TRUE(batched.batches);
  EXPECT_NE(batched.response.find("\r\nSec-WebSocket-Protocol: tovix-relay-batch\r\n"), std::string::npos);

  // Blanks around a token are ignored, but a longer or shorter name that merely shares a prefix is
  // not an offer.
  EXPECT_TRUE(offers_batches(" tovix-relay-batch "));
  EXPECT_FALSE(offers_batches("tovix-relay-batches, tovix-relay"));
  EXPECT_FALSE(offers_batches(""));
}

TEST(RelayUpgrade, TheFullAnswerSaysWhenToComeBack) {
  auto r = full_response(30);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << r;
  EXPECT_NE(r.find("\r\nRetry-After: 30\r\n"), std::string::npos) << r;
  // The body starts after the blank line, and Content-Length must equal its size in bytes.
  auto body = r.substr(r.find("\r\n\r\n") + 4);
  EXPECT_NE(r.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << r;
}

}  // namespace
}  // namespace tovix::relayd
