#pragma once
// `Draft`: the request body of the custom-agent and Claude-launch routes.
#include <optional>
#include <string_view>

#include "custom/draft.h"

namespace tovix::control {

using custom::Draft;

// Reads a body as a Draft: unknown keys are skipped; a repeated key, a value of
// the wrong type, a missing "command" or anything but white space after the value
// refuses the body (the reason text is for logs only).
std::optional<Draft> parse_draft(std::string_view body);

}  // namespace tovix::control
