// Helpers of the relay tests: a test certificate authority made at test
// time, a relay server on 127.0.0.1, links that trust it, and a bare blocking
// client for what a well-behaved link never sends.
#pragma once

#include "lib/keys.h"
#include "relay/link.h"
#include "relayd/server.h"
#include "runtime/runtime.h"
#include "support/relay_tls.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovix::relaytest {

namespace asio = boost::asio;
using endpoint::RelayLink;
using endpoint::RelayState;
using endpoint::RelayStatus;
using Key = endpoint::relay_proto::Key;

// The test certificate authority, a second one that signed nothing here, and
// a server certificate for 127.0.0.1, ::1 and localhost.
using TlsFiles = test::RelayTlsFiles;
// Made once per test program.
const TlsFiles& tls_files();

core::SecretKey secret(std::uint8_t b);
Key public_of(std::uint8_t b);

class RelayTest : public ::testing::Test {
 protected:
  RelayTest();
  ~RelayTest() override;

  // `drop_every`: the relay loses every n-th datagram it forwards.
  relayd::Server start_server(relayd::Limits limits = {}, std::vector<std::string> keys = {},
                              unsigned short port = 0, std::uint64_t drop_every = 0);
  std::string url() const;  // of the last server started
  unsigned short port() const { return port_; }

  // Reconnects after 20 ms, or as `backoff` says; waiting long after the first
  // failure keeps its error in view until the test has looked at it.
  using Backoff = std::function<std::chrono::milliseconds(unsigned attempt)>;
  static Backoff slow_first_retry() {
    return [](unsigned n) { return std::chrono::milliseconds(n == 1 ? 3000 : 20); };
  }
  RelayLink link(std::uint8_t seed, std::optional<std::string> access_key = std::nullopt,
                 std::optional<std::string> ca_file = tls_files().ca, Backoff backoff = {});

  // Waits (at most 20 s) for a status that satisfies `pred`; returns the last seen.
  RelayStatus wait_status(const RelayLink& l, std::function<bool(const RelayStatus&)> pred);
  RelayStatus wait_connected(const RelayLink& l) {
    return wait_status(l, [](auto& s) { return s.state == RelayState::connected; });
  }
  RelayStatus wait_failed(const RelayLink& l) {
    return wait_status(l, [](auto& s) { return s.state == RelayState::failed; });
  }
  // The next datagram of a link with its own channel (at most 20 s).
  std::optional<endpoint::RelayDatagram> recv(const RelayLink& l);

  template <class T>
  T run(asio::awaitable<T> a) {
    return rt_.block_on(std::move(a));
  }

  // The relay's log lines so far.
  std::vector<std::string> relay_log() const;

  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  // Servers started from now on spread their clients over this many lanes
  // (strands of the runtime).
  std::size_t lanes_ = 1;
  mutable std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::vector<RelayLink> links_;
  std::vector<relayd::Server> servers_;
  unsigned short port_ = 0;
};

// Sends `request` over TLS to a relay on 127.0.0.1 and reads until the relay
// closes (as it does after an HTTP answer, or at its deadline): the whole
// answer.
std::string http_exchange(unsigned short port, const std::string& request);

// A blocking WebSocket client that speaks the relay protocol by hand.
class RawClient {
 public:
  // Connects, upgrades and reads the CHALLENGE. A receive buffer size > 0 is
  // set before connecting (a client that reads slowly).
  RawClient(unsigned short port, int receive_buffer = 0);
  ~RawClient();

  const std::array<std::uint8_t, 32>& nonce() const;
  // HELLO for `key`, signed by `signer` over `host` (the right host by default).
  void hello(const core::SecretKey& signer, const Key& key, std::string access_key = "",
             std::optional<std::string> host = std::nullopt);
  // HELLO signed properly, and the WELCOME read.
  void authenticate(std::uint8_t seed, std::string access_key = "");
  void write(const std::string& frame);
  // Writes messages from now on in frames of `bytes` (several per message).
  void fragment(std::size_t bytes);
  void write_text(const std::string& text);
  // Bytes straight onto the TLS stream, as any frames at all.
  void write_raw(const std::string& bytes);
  // The next message; throws when none comes within 20 s.
  std::string read();
  // Reads until the relay closes (at most 20 s); its close code and reason, or
  // code 0 with what went wrong ("the relay didn't close the connection within
  // 20 s").
  std::pair<std::uint16_t, std::string> read_until_closed();
  // The relay's answer to something it must refuse: its close code and reason
  // when it closes first; code 0 with what came instead when it sends a message
  // ("the relay answered with a WELCOME instead of closing") or doesn't close
  // within 20 s.
  std::pair<std::uint16_t, std::string> read_refusal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovix::relaytest
