#pragma once
// What the menu-bar app sends to add or change a custom agent or the Claude
// start command (`Draft`), and how such a change is refused
// (`ControlErrorBody`). The control routes read the one and answer the other;
// the store, the checks and the launch settings work with both.
#include <map>
#include <optional>
#include <string>

namespace tovix::custom {

struct Draft {
  std::string name;                   // "" when absent
  std::optional<std::string> engine;  // null or absent: none
  std::string command;                // required
  std::string arguments;              // one command-line text; "" when absent
  std::map<std::string, std::string> env;
  bool operator==(const Draft&) const = default;
};

// A refused change: the step that refused it ("input", "start", "signIn",
// "save"), a short camelCase code, and a detail for some codes.
struct ControlErrorBody {
  std::string step;
  std::string code;
  std::optional<std::string> detail;
  bool operator==(const ControlErrorBody&) const = default;
};

}  // namespace tovix::custom
