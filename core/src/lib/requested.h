#pragma once
// The settings a phone asks for with a new chat or a message: handed on
// unchecked; the turn engine applies or refuses them.
#include <optional>
#include <string>

namespace tovix::core {

struct RequestedSettings {
  std::optional<std::string> mode;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool operator==(const RequestedSettings&) const = default;
};

}  // namespace tovix::core
