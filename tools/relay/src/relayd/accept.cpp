/*
 * Accepts a client's WebSocket upgrade from an already parsed request, naming the batch
 * subprotocol in the handshake response only when `batches` is set.
 */
#include "relayd/upgrade_steps.h"

#include "relay/protocol.h"

#include <boost/asio/use_awaitable.hpp>

namespace tovix::relayd {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

boost::asio::awaitable<void> accept_websocket(endpoint::relay_socket::Socket& s, const UpgradeRequest& req,
                                              bool batches) {
  // The decorator has to be in place before async_accept, since accept writes the response it
  // shapes; without batches the response names no subprotocol.
  if (batches)
    s.ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, endpoint::relay_proto::kBatchProtocol);
    }));
  co_await s.ws.async_accept(req, boost::asio::use_awaitable);
}

}  // namespace tovix::relayd
