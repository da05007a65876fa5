#pragma once
// The one way outside text (a phone's name, a method name, a path, an agent's
// output) enters our log lines.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovix::log {

// How much outside text one log line takes: names, ids and method names are
// short; paths and error texts (which may quote outside text) get more room.
inline constexpr std::size_t kLogTextLimit = 64;
inline constexpr std::size_t kLogLongTextLimit = 256;

// Outside text made safe for one log line: line breaks, other control
// characters, Unicode line separators and backslashes are written as escapes,
// and bytes that are not UTF-8 become U+FFFD, so a phone's name or a path can
// never start a line of its own or drive the terminal. The result is cut to at
// most `limit` bytes (never inside a character or an escape) followed by "…",
// so a peer can't grow the log by sending long text.
std::string log_safe(std::string_view text, std::size_t limit = kLogTextLimit);

}  // namespace tovix::log
