// The steps of accept_upgrade(), each heavy to compile and so in a file of
// its own (upgrade.cpp, refuse.cpp, accept.cpp).
#pragma once

#include "relay/socket_impl.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace tovix::relayd {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Reads the client's HTTP request (headers of at most 8 KiB).
boost::asio::awaitable<UpgradeRequest> read_request(endpoint::relay_socket::Socket& s);
// Answers a request that is not an upgrade: 426, and the connection closes.
boost::asio::awaitable<void> refuse(endpoint::relay_socket::Socket& s, unsigned version);
// Answers the upgrade, selecting batches when `batches`.
boost::asio::awaitable<void> accept_websocket(endpoint::relay_socket::Socket& s, const UpgradeRequest& req,
                                              bool batches);

}  // namespace tovix::relayd
