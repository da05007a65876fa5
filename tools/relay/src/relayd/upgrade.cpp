#include "relayd/upgrade.h"

#include "relay/protocol.h"
#include "relayd/upgrade_steps.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace tovix::relayd {

namespace beast = boost::beast;
namespace http = beast::http;
namespace proto = endpoint::relay_proto;
using boost::asio::use_awaitable;

bool offers_batches(std::string_view offered) {
  while (!offered.empty()) {
    auto comma = offered.find(',');
    auto token = offered.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token == proto::kBatchProtocol) return true;
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return false;
}

boost::asio::awaitable<UpgradeRequest> read_request(endpoint::relay_socket::Socket& s) {
  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  co_await http::async_read(s.ws.next_layer(), buf, parser, use_awaitable);
  co_return parser.release();
}

boost::asio::awaitable<std::optional<Upgraded>> accept_upgrade(endpoint::relay_socket::Socket& s,
                                                               endpoint::relay_socket::Timeouts timeouts,
                                                               std::size_t first_read_limit) {
  co_await endpoint::relay_socket::accept_tls(s);
  auto req = co_await read_request(s);
  if (!beast::websocket::is_upgrade(req)) {
    co_await refuse(s, req.version());
    co_return std::nullopt;
  }
  Upgraded up;
  up.host = proto::canonical_host(std::string(req[http::field::host]));
  up.batches = offers_batches(req[http::field::sec_websocket_protocol]);
  endpoint::relay_socket::set_message_options(s, timeouts);
  endpoint::relay_socket::set_read_limit(s, first_read_limit);
  co_await accept_websocket(s, req, up.batches);
  co_return up;
}

}  // namespace tovix::relayd
