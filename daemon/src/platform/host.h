#pragma once
// The computer's own name as this operating system keeps it.
#include <optional>
#include <string>

namespace tovix::platform {

// The host name (uname's node name), trimmed; none when it is empty. Where no
// tool reports a display name for the computer, this is the name people know it
// by. Any thread; never fails.
std::optional<std::string> host_name();

}  // namespace tovix::platform
