#pragma once
// A Mac endpoint that serves phone connections as the daemon does, phones that
// connect to it on 127.0.0.1, and a home folder of the test's own.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/endpoint.h"
#include "json/value.h"
#include "lib/envelope.h"
#include "lib/keys.h"
#include "p2p/connection.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "support/files.h"

// Fatal checks inside test coroutines (gtest's ASSERT_* returns void).
#define CO_ASSERT_TRUE(cond)                   \
  if (!(cond)) {                               \
    ADD_FAILURE() << "failed: " << #cond;      \
    co_return;                                 \
  }
#define CO_ASSERT_EQ(a, b) \
  EXPECT_EQ(a, b);         \
  if (!((a) == (b))) co_return

namespace tovix::p2p::test {

namespace asio = boost::asio;

core::SecretKey key_from(std::uint8_t fill);
// The Mac's key: the same in every test, because the Mac's identity is set once
// per process.
const core::SecretKey& mac_key();
std::string mac_id();

struct Reply {
  std::string text;
  std::vector<json::Value> lines;  // each line parsed
};

class ConnectionTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Runs a test body on the runtime and waits for it.
  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }

  // A phone endpoint connected to the Mac.
  asio::awaitable<endpoint::Connection> connect(const core::SecretKey& key);
  // The same, where the Mac may refuse.
  asio::awaitable<std::expected<endpoint::Connection, endpoint::Error>> try_connect(const core::SecretKey& key);
  // One request: writes `bytes`, finishes, reads the whole answer. A write the
  // server stopped early is not an error: the answer still comes.
  static asio::awaitable<Reply> exchange(endpoint::Connection& connection, const std::string& bytes);
  // A signed request of this phone for this Mac.
  static std::string envelope(const core::SecretKey& key, std::string_view cmd,
                              std::string_view args = "");
  static Reply parse(std::string text);

  tovix::test::TempDir home{"tovix-conn"};
  std::optional<tovix::test::EnvGuard> home_guard;
  runtime::Runtime runtime{runtime::Runtime::Options{2, 4}};
  endpoint::Endpoint mac;
  std::vector<endpoint::Endpoint> phones;
  core::SecretKey phone = key_from(2);
  core::SecretKey stranger = key_from(3);
  std::string phone_id = phone.public_key().to_hex();
  std::string stranger_id = stranger.public_key().to_hex();
  // A quick re-check of the pairing; the unpaired connection's close waits
  // long enough for its streams to send their last line on a loaded machine.
  ConnectionTimings timings{std::chrono::milliseconds(20), std::chrono::seconds(5)};
};

// One streaming request as the phone reads it: line by line, as they come.
class PhoneStream {
 public:
  explicit PhoneStream(endpoint::BiStream stream) : stream_(std::move(stream)) {}

  static asio::awaitable<std::optional<PhoneStream>> open(endpoint::Connection& connection, const std::string& request) {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return std::nullopt;
    if (!co_await stream->send.write_all(request)) co_return std::nullopt;
    (void)stream->send.finish();
    co_return PhoneStream(std::move(*stream));
  }

  // The next line, or none when the stream ended (or nothing came for 10 s).
  asio::awaitable<std::optional<json::Value>> next() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        auto line = json::Value::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        co_return line;
      }
      auto chunk = co_await runtime::with_timeout(stream_.recv.read_chunk(), std::chrono::seconds(10));
      if (!chunk || !*chunk || !**chunk) co_return std::nullopt;
      buffer_ += ***chunk;
    }
  }
  // The "type"s up to and including the first `last`.
  asio::awaitable<std::vector<std::string>> types_until(std::string_view last, std::vector<json::Value>& lines) {
    std::vector<std::string> types;
    while (auto line = co_await next()) {
      types.push_back(line->value("type", ""));
      lines.push_back(std::move(*line));
      if (types.back() == last) break;
    }
    co_return types;
  }

 private:
  endpoint::BiStream stream_;
  std::string buffer_;
};

}  // namespace tovix::p2p::test
