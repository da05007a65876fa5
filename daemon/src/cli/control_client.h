#pragma once
// How the command line reaches the running daemon: its control API, called through
// the system's `curl`, with the bearer token (and any request body) handed to curl
// on its standard input, never on its command line.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/io_error.h"
#include "platform/process.h"

namespace tovix::cli {

struct CurlOutput {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `curl --config - ARGS...` with each header written to its standard input as
// `header = "..."` (backslashes and double quotes escaped). A header holding a line
// break is refused before anything starts.
std::expected<CurlOutput, platform::IoError> run_curl(const std::vector<std::string>& arguments,
                                                      const std::vector<std::string>& headers);

// The config text of run_curl for these headers (and optional further config lines
// as name/value pairs, escaped the same way); fails on a line break.
std::expected<std::string, platform::IoError> curl_config_text(
    const std::vector<std::string>& headers,
    const std::vector<std::pair<std::string, std::string>>& extra = {});

// Longest wait for one control call: the slowest route (a relay switch) answers
// within about 30 s.
inline constexpr int kControlCallSeconds = 60;

// Calls the daemon's control API: reads "control.json" in the home folder and asks
// 127.0.0.1 at its port with its token. Result: the answer's JSON, or an error text
// for the user.
std::expected<nlohmann::json, std::string> call_control_api(std::string_view method,
                                                            std::string_view path,
                                                            const std::optional<nlohmann::json>& body);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tovix::cli
