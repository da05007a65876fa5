// The phone side of the phone link: a client that holds a device key and the
// Mac it is paired with, pairs from a pairing link, sends one-shot requests
// (the calling thread waits) and streamed requests (lines go to a listener).
// It runs its own runtime of two workers, so a host without one can use it
// from ordinary threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "endpoint/endpoint.h"
#include "i18n/lang.h"
#include "lib/keys.h"
#include "runtime/mutex.h"
#include "runtime/task.h"

namespace tovix::runtime {
class Runtime;
}

namespace tovix::client {

namespace asio = boost::asio;
using core::RemoteError;
using Clock = std::chrono::steady_clock;

// Time limits and addresses that tests (and hosts that know the Mac's
// addresses without its relay) choose.
struct ClientOptions {
  std::chrono::milliseconds short_limit{15'000};    // every other command
  std::chrono::milliseconds long_limit{60'000};     // "new_session", "send_message"
  std::chrono::milliseconds connect_limit{15'000};  // the QUIC connect step
  endpoint::Timeouts timeouts;
  // Direct addresses at which the Mac is tried.
  std::vector<asio::ip::udp::endpoint> mac_addresses;
  std::optional<asio::ip::udp::endpoint> bind_address;
  // Back-off and limits of the endpoint's relay links.
  endpoint::RelayLinkOptions relay_options;
};

struct MacTarget {
  core::PublicKey key;
  std::optional<std::string> relay;
  std::optional<std::string> relay_key;  // only with a relay, never empty
};

struct PathDescription {
  std::string text;
  std::optional<uint64_t> rtt_ms;
};

struct ConnectionInfo {
  std::string kind;  // "direct", "relay" or "connecting"
  std::string description;
  std::optional<uint64_t> rtt_ms;
  bool operator==(const ConnectionInfo&) const = default;
};

struct PairedMac {
  std::string mac;
  std::string name;
  std::optional<std::string> relay;
  std::optional<std::string> key;
};

// The ALPN of the phone link.
inline constexpr std::string_view kAlpn = "tovix/2";
// Largest one-shot reply, and largest line of a streamed reply.
inline constexpr size_t kReplyLimit = 16 * 1024 * 1024;

// State shared by the client, its one-shot requests and its stream tasks.
class Inner {
 public:
  Inner(core::SecretKey key, ClientOptions options, asio::any_io_executor ex);

  const core::SecretKey device_key;
  const ClientOptions options;

  i18n::Lang lang() const;
  std::string lang_text() const;
  RemoteError unreachable() const;
  // None for the watch commands; otherwise now plus the command's limit.
  std::optional<Clock::time_point> deadline(std::string_view cmd) const;
  // {"code": "slow", "error": T_SLOW}
  nlohmann::json too_slow() const;
  std::string too_slow_text() const;

  // A clone of the cached connection while it is open.
  std::optional<endpoint::Connection> open_connection() const;
  // Empties the slot only when the cached connection has closed.
  void drop_if_closed();
  std::expected<std::pair<endpoint::EndpointAddr, std::string>, RemoteError> target() const;
  asio::awaitable<std::expected<endpoint::Connection, RemoteError>> connect();
  std::expected<std::string, RemoteError> sign(std::string_view cmd, std::string_view args) const;

  void set_target(std::optional<MacTarget> mac);
  std::optional<MacTarget> mac() const;
  std::optional<endpoint::Connection> take_connection();
  std::optional<endpoint::Connection> cached_connection() const;
  std::optional<std::pair<std::string, std::string>> added_relay() const;
  std::optional<endpoint::Endpoint> bound_endpoint() const;

 private:
  asio::awaitable<void> add_mac_relay(endpoint::Endpoint ep);

  asio::any_io_executor ex_;
  mutable std::mutex connection_mutex_;
  std::optional<endpoint::Connection> connection_;
  mutable std::mutex mac_mutex_;
  std::optional<MacTarget> mac_;
  runtime::AsyncMutex connect_gate_;
  mutable std::mutex relay_mutex_;
  std::optional<std::pair<std::string, std::string>> added_relay_;
  mutable std::mutex endpoint_mutex_;
  std::optional<endpoint::Endpoint> endpoint_;
  mutable std::mutex lang_mutex_;
  std::string lang_ = "en";
};

// The network path of a connection in words, with its round-trip time.
PathDescription describe_path(const endpoint::Connection& c);
PathDescription describe_path(const std::vector<endpoint::PathInfo>& paths,
                              std::optional<uint64_t> selected,
                              std::optional<std::chrono::nanoseconds> rtt);
ConnectionInfo connection_kind(const endpoint::Connection& c);
ConnectionInfo connection_kind(const PathDescription& d);

// Writes the envelope, finishes the sending half and reads the whole reply.
asio::awaitable<std::expected<std::string, RemoteError>> exchange(endpoint::SendStream& send,
                                                                  endpoint::RecvStream& recv,
                                                                  std::string envelope,
                                                                  i18n::Lang lang);

// One request with its deadline; the reply or the too-slow answer.
asio::awaitable<std::expected<std::string, RemoteError>> run_request(std::shared_ptr<Inner> inner,
                                                                     std::string cmd,
                                                                     std::string args);

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual void on_line(std::string line) = 0;
  virtual void on_closed(std::optional<std::string> error) = 0;
};

// Makes sure the listener hears of the end once.
struct CloseOnce {
  explicit CloseOnce(std::shared_ptr<StreamListener> l) : listener(std::move(l)) {}
  std::shared_ptr<StreamListener> listener;
  std::atomic<bool> closed{false};
  // True for the one caller that closes.
  bool close(std::optional<std::string> error);
};

class StreamHandle {
 public:
  explicit StreamHandle(std::shared_ptr<CloseOnce> c) : close_(std::move(c)) {}
  // Stops the stream; the listener hears a normal end unless it heard one.
  void cancel();

 private:
  friend class RemoteClient;
  std::shared_ptr<CloseOnce> close_;
  std::mutex task_mutex_;
  std::optional<runtime::JoinHandle<void>> task_;
};

// Splits a stream into lines: LF ends a line, a CR before it is removed, a
// last line without LF still counts. Lines must be UTF-8 and at most `limit`
// bytes.
class LineReader {
 public:
  explicit LineReader(endpoint::RecvStream& recv, size_t limit = kReplyLimit)
      : recv_(recv), limit_(limit) {}
  // The next line; none at the end; an error text on a read error.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next();

 private:
  endpoint::RecvStream& recv_;
  size_t limit_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// {"code":"slow","message":T_SLOW,"type":"error"} to the listener.
void stream_timeout_event(StreamListener& listener, const Inner& inner);

asio::awaitable<void> run_stream_request(std::string cmd, std::string args,
                                         std::shared_ptr<Inner> inner,
                                         std::shared_ptr<CloseOnce> close);

class RemoteClient {
 public:
  static std::expected<std::shared_ptr<RemoteClient>, RemoteError> create(
      std::string_view device_key, ClientOptions options = {});
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  std::expected<void, RemoteError> set_mac(std::string_view mac_key,
                                           std::optional<std::string> relay,
                                           std::optional<std::string> relay_key);
  std::expected<std::string, RemoteError> call(std::string cmd, std::string args);
  std::expected<PairedMac, RemoteError> pair(std::string_view link, std::string_view name,
                                             std::optional<std::string> phone_id);
  std::shared_ptr<StreamHandle> stream(std::string cmd, std::string args,
                                       std::shared_ptr<StreamListener> listener);
  std::optional<ConnectionInfo> connection_info() const;
  void disconnect();

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  RemoteClient(std::unique_ptr<runtime::Runtime> rt, std::shared_ptr<Inner> inner);
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<Inner> inner_;
};

// A handle around one shared client.
class BlockingClient {
 public:
  static std::expected<BlockingClient, RemoteError> create(std::string_view device_key,
                                                           std::string_view mac_key,
                                                           std::optional<std::string> relay,
                                                           std::optional<std::string> relay_key,
                                                           ClientOptions options = {});
  RemoteClient& operator*() const { return *client_; }
  RemoteClient* operator->() const { return client_.get(); }
  const std::shared_ptr<RemoteClient>& shared() const { return client_; }

 private:
  explicit BlockingClient(std::shared_ptr<RemoteClient> c) : client_(std::move(c)) {}
  std::shared_ptr<RemoteClient> client_;
};

}  // namespace tovix::client
