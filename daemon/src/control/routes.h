#pragma once
// The handlers of the control routes (internal to the control module). Each runs
// after the router has matched the route, extracted the path parameter and body,
// and checked the bearer token.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "control/server.h"
#include "control/state.h"

namespace tovix::control::routes {

using Task = boost::asio::awaitable<HttpResponse>;
using StatePtr = std::shared_ptr<const ControlState>;

Task status_handler(StatePtr state, RouteRequest request);
Task recheck_handler(StatePtr state, RouteRequest request);

Task pair_handler(StatePtr state, RouteRequest request);
Task pair_state_handler(StatePtr state, RouteRequest request);
Task cancel_pair_handler(StatePtr state, RouteRequest request);
Task unpair_handler(StatePtr state, RouteRequest request);

Task relay_choice_handler(StatePtr state, RouteRequest request);

Task get_custom_agents(StatePtr state, RouteRequest request);
Task post_custom_agent(StatePtr state, RouteRequest request);
Task put_custom_agent(StatePtr state, RouteRequest request);
Task delete_custom_agent(StatePtr state, RouteRequest request);

Task get_launch(StatePtr state, RouteRequest request);
Task put_launch(StatePtr state, RouteRequest request);
Task delete_launch(StatePtr state, RouteRequest request);

// The entity tag of a status body: a double quote, 16 lowercase hex characters of
// the first 8 bytes of its SHA-256, a double quote.
std::string status_etag(std::string_view body);

// True when the raw query, split at every "&", has an item exactly `item`.
bool query_has_item(const std::optional<std::string>& query, std::string_view item);

}  // namespace tovix::control::routes
