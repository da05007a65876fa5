#pragma once
// One phone connection: its streams within the limits of a paired phone or a
// stranger, and a check every second that the phone is still paired.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "endpoint/endpoint.h"

namespace tovix::p2p {

namespace asio = boost::asio;

// Streams a paired phone may have in progress on one connection; anybody else
// gets one at a time.
inline constexpr std::size_t kPairedStreams = 64;
inline constexpr std::size_t kUnpairedStreams = 1;
// The application close of a connection whose phone was removed on the Mac.
inline constexpr std::uint64_t kUnpairedCloseCode = 1;
inline constexpr std::string_view kUnpairedCloseReason = "unpaired";

// What a peer that is not a paired phone may have in flight on its
// connection (the endpoint's limits for incoming connections): room for its
// one 64 KiB request at a time. A paired phone gets the endpoint's full limits.
inline constexpr endpoint::ConnectionLimits kUnpairedLimits{4, 64 * 1024, 128 * 1024};
// Unpaired connections served at once; more are closed at once with this code.
inline constexpr std::size_t kMaxUnpairedConnections = 32;
inline constexpr std::uint64_t kBusyCloseCode = 2;
inline constexpr std::string_view kBusyCloseReason = "busy";

// Phone id -> number of open connections; process-wide.
class ConnectedPhones {
 public:
  void add(const std::string& phone_id);
  void remove(const std::string& phone_id);
  // The phones with at least one open connection.
  std::set<std::string> keys() const;
  std::size_t count() const;
  std::size_t connections(std::string_view phone_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> open_;
};

ConnectedPhones& connected_phones();
// Getters for the control API.
std::set<std::string> connected_phone_keys();
std::size_t connected_phone_count();

// The times of the pairing re-check; tests shorten them.
struct ConnectionTimings {
  std::chrono::milliseconds recheck{1000};
  std::chrono::milliseconds unpaired_close{1000};
};

// The task of one incoming connection; ends when the connection does.
asio::awaitable<void> serve_phone_connection(endpoint::Incoming incoming);
asio::awaitable<void> serve_phone_connection(endpoint::Incoming incoming,
                                             ConnectionTimings timings);

// Waits `delay` (1 s), then closes the connection with code 1 and "unpaired".
asio::awaitable<void> close_unpaired_connection(endpoint::Connection connection,
                                                std::chrono::milliseconds delay);

}  // namespace tovix::p2p
