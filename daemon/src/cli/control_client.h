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

#include "runner/curl.h"

namespace tovix::cli {

// The curl runner lives with the command runner; these names stay for callers here.
using runner::CurlOutput;
using runner::curl_config_text;
using runner::run_curl;

// Longest wait for one control call: the slowest route (a relay switch) answers
// within about 30 s.
inline constexpr int kControlCallSeconds = 60;

// curl's exit code for an answer with an error status (400 or above).
inline constexpr int kCurlHttpError = 22;

// Calls the daemon's control API: reads "control.json" in the home folder and asks
// 127.0.0.1 at its port with its token. Result: the answer's JSON, or an error text
// for the user: the control API's own text when it answered with an error
// (control_error_text), else "the daemon isn't answering ({curl's standard error}
// {its standard output})". Without "control.json": "the daemon isn't running
// (start it with `tovix run`)", or, when no relay is configured
// (relays::relay_is_configured), a hint that names `bash scripts/start`.
std::expected<nlohmann::json, std::string> call_control_api(std::string_view method,
                                                            std::string_view path,
                                                            const std::optional<nlohmann::json>& body);

// The text of an error answer of the control API: its "error" when that is a
// text ({"error": "TOVIX_RELAYS sets the relays"}), or "{code}" and ": {detail}"
// of an error record ({"error": {"step", "code", "detail"}}); none for anything
// else (an empty body included).
std::optional<std::string> control_error_text(std::string_view body);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tovix::cli
