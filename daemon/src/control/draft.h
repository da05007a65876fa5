#pragma once
// `Draft`: the request body of the custom-agent and Claude-launch routes.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::control {

struct Draft {
  std::string name;                   // "" when absent
  std::optional<std::string> engine;  // null or absent: none
  std::string command;                // required
  std::string arguments;              // one command-line text; "" when absent
  std::map<std::string, std::string> env;
  bool operator==(const Draft&) const = default;
};

// Reads a body as a Draft: unknown keys are skipped; a repeated key, a value of
// the wrong type, a missing "command" or anything but white space after the value
// refuses the body (the reason text is for logs only).
std::optional<Draft> parse_draft(std::string_view body);

}  // namespace tovix::control
