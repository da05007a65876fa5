/*
 * Turns the relay status and relay choice enums into the lowercase words the answers use and back,
 * and builds the JSON object of a control error.
 */
#include "control/state.h"

namespace tovix::control {

std::string_view relay_status_name(RelayStatus status) {
  switch (status) {
    case RelayStatus::Connecting: return "connecting";
    case RelayStatus::Unreachable: return "unreachable";
    case RelayStatus::Online: return "online";
  }
  // A value outside the three enumerators falls back to "connecting".
  return "connecting";
}

std::string_view relay_choice_name(RelayChoice choice) {
  switch (choice) {
    case RelayChoice::Automatic: return "automatic";
    case RelayChoice::Ours: return "ours";
    case RelayChoice::Custom: return "custom";
  }
  // A value outside the enumerators falls back to "automatic".
  return "automatic";
}

// Exact, case-sensitive match: "Ours" or " ours" gives nullopt.
std::optional<RelayChoice> parse_relay_choice(std::string_view word) {
  if (word == "automatic") return RelayChoice::Automatic;
  if (word == "ours") return RelayChoice::Ours;
  if (word == "custom") return RelayChoice::Custom;
  return std::nullopt;
}

// "step" and "code" are always present; "detail" only when set.
nlohmann::json control_error_body(const ControlErrorBody& body) {
  nlohmann::json out = nlohmann::json::object();
  out["step"] = body.step;
  out["code"] = body.code;
  if (body.detail) out["detail"] = *body.detail;
  return out;
}

}  // namespace tovix::control
