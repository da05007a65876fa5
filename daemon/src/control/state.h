#pragma once
// The control server's shared state: the bearer token and the four operations that
// the serve task hands over. Created once, never changed, shared by every request.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "custom/draft.h"

namespace tovix::control {

// The home relay's health as GET /status reports it.
enum class RelayStatus { Connecting, Unreachable, Online };
std::string_view relay_status_name(RelayStatus status);

// The user's relay choice.
enum class RelayChoice { Automatic, Ours, Custom };
std::string_view relay_choice_name(RelayChoice choice);
// Exact, case-sensitive match of "automatic", "ours" or "custom".
std::optional<RelayChoice> parse_relay_choice(std::string_view word);

// What applying a relay choice came to; `message` is set for BadRelayUrl,
// BadRelayKey and SaveFailed, `choice` for Applied.
struct RelayChoiceOutcome {
  enum class Kind {
    Applied,
    RelaysFromEnvironment,
    NotStarted,
    OursUnreached,
    BadRelayUrl,
    CustomUnreached,
    BadRelayKey,
    RestartNeeded,
    SaveFailed,
  };
  Kind kind = Kind::Applied;
  RelayChoice choice = RelayChoice::Automatic;
  std::string message;
};

struct ControlState {
  // 32 lowercase hex characters, new at every start.
  std::string token;
  // The agent check object; blocking, so handlers run it on the blocking pool.
  std::function<nlohmann::json()> local_checks;
  std::function<RelayStatus()> relay_status;
  std::function<void(bool user)> recheck_agents;
  std::function<boost::asio::awaitable<RelayChoiceOutcome>(
      RelayChoice, std::optional<std::string> url, std::optional<std::string> key)>
      apply_relay_choice;
};

// The error record of the agent routes, sent as the value of "error".
using custom::ControlErrorBody;
// {"code", "detail", "step"}; "detail" left out when absent.
nlohmann::json control_error_body(const ControlErrorBody& body);

}  // namespace tovix::control
