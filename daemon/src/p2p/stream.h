#pragma once
// One request stream of a phone connection: read the request within its limit,
// check it, serve it (pairing, a streaming method or the one-shot dispatcher),
// write every answer line, and log one summary line.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "endpoint/endpoint.h"
#include "i18n/lang.h"
#include "json/value.h"
#include "p2p/pairing.h"
#include "runtime/semaphore.h"
#include "runtime/watch.h"

namespace tovix::p2p {

// What a stream task gets from its connection.
struct StreamContext {
  runtime::Permit permit;  // held until the task ends
  endpoint::Connection connection;
  std::string short_id;
  std::string phone_id;
  // Becomes true when the phone was removed on the Mac while connected. The
  // sender is shared so that it outlives every stream of the connection.
  std::shared_ptr<runtime::WatchSender<bool>> closing_sender;
  runtime::WatchReceiver<bool> closing;
  endpoint::SendStream send;
  endpoint::RecvStream recv;
  std::size_t read_limit = 0;
  std::shared_ptr<PairingTries> pairing_tries;
};

boost::asio::awaitable<void> serve_phone_stream(StreamContext context);

// Renders the texts inside `value` for `lang` and writes it as one line of
// compact JSON; the number of bytes written (newline included).
boost::asio::awaitable<std::expected<std::size_t, endpoint::Error>> write_json_frame(
    endpoint::SendStream& send, const json::Value& value, i18n::Lang lang);

}  // namespace tovix::p2p
