#pragma once
// The local control API: HTTP on 127.0.0.1 with a bearer token, for the CLI and the
// menu-bar app. The HTTP library stays inside server.cpp; this header only shows
// the router, the request and answer records the handlers use, and the start and
// stop steps of the serve task.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "control/state.h"

namespace tovix::control {

// Largest request body the server reads.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;
// Largest request header, and the most a chunked body's trailer may hold.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::vector<Header> headers;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // First value of a header, names matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// The request as a handler sees it: its headers, decoded path parameter, raw
// query and body.
struct RouteRequest {
  const std::vector<Header>* headers = nullptr;
  std::string param;                // percent-decoded {code}/{key}/{choice}/{id}
  std::optional<std::string> query;  // the text after "?", not decoded
  std::string body;
  // First value of a header, names matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Compact JSON with every object's keys in ascending byte order.
std::string compact_json(const nlohmann::json& value);
HttpResponse json_response(int status, const nlohmann::json& value);
HttpResponse text_response(int status, std::string text);
HttpResponse empty_response(int status);

// True when the first "authorization" header is exactly "Bearer " + token
// (visible ASCII and tab only; the token compared in constant time).
bool check_bearer(const std::vector<Header>& headers, std::string_view token);

class Router;

// The router of the fourteen control routes over this state.
std::shared_ptr<const Router> control_router(std::shared_ptr<const ControlState> state);

// Answers one request (routing, extraction refusals, bearer check, handler).
// `body_too_large` marks a request whose body went over kMaxBodyBytes and was not
// read; `body_unreadable` one whose body failed to arrive.
struct Dispatch {
  HttpRequest request;
  bool body_too_large = false;
  bool body_unreadable = false;
};
boost::asio::awaitable<HttpResponse> handle_request(std::shared_ptr<const Router> router,
                                                    Dispatch dispatch);
// Whether the route matched by this method and target reads a request body.
bool route_takes_body(const Router& router, std::string_view method, std::string_view target);

// What one client may take of the server. A request's header (and, separately,
// its body) must arrive within its time, counted from when the server starts
// waiting for it, so an idle kept-alive connection ends too; an answer the client
// doesn't read within the write time ends the connection. At the connection cap a
// new client still gets in: the connection that has waited longest without a
// complete request is closed to make room, so idle clients can't hold the API.
// Only when every connection is working on a request does the new one wait (and
// later clients in the listen queue), so the server never takes more
// descriptors than the cap and one.
struct ControlLimits {
  std::chrono::milliseconds header_time{10'000};
  std::chrono::milliseconds body_time{10'000};
  std::chrono::milliseconds write_time{10'000};
  std::size_t max_connections = 64;
};

// Serves HTTP connections accepted on `listener` until it fails or is closed.
// Errors end the task silently.
boost::asio::awaitable<void> serve_control(boost::asio::ip::tcp::acceptor listener,
                                           std::shared_ptr<const Router> router,
                                           ControlLimits limits = {});

// Start of the control server, done by the serve task: binds 127.0.0.1:0, draws
// the token, writes "control.json" {"pid", "port", "token"} in the home folder,
// builds the state (token + the four operations given in `ops`, whose token field
// is ignored) and spawns serve_control on `executor`. On failure nothing is left
// listening. Result: the port, or the error text.
struct StartedControl {
  std::uint16_t port = 0;
  std::string token;
};
std::expected<StartedControl, std::string> start_control_server(
    boost::asio::any_io_executor executor, ControlState ops);

// The four operations for a daemon whose phone link is not running: the agent check
// object of this process, a relay that is still connecting, a re-check that only
// recomputes the checks, and a relay switch that answers "not started yet".
ControlState standin_control_operations();

// "control.json" as written: {"pid","port","token"}, compact, in that order.
std::string control_file_text(std::int64_t pid, std::uint16_t port, std::string_view token);

// Deletes "control.json" from the home folder at shutdown; errors (a missing file
// included) are ignored.
void remove_control_file();

}  // namespace tovix::control
