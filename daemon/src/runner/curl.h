#pragma once
// The system's `curl`, run with its configuration (headers, and any secret such
// as a bearer token or a request body) on its standard input, never on its
// command line, where other local users could read it with `ps`.
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/io_error.h"
#include "platform/process.h"

namespace tovix::runner {

struct CurlOutput {
  platform::ExitStatus status;
  std::string out;  // standard output, every byte
  std::string err;  // standard error, every byte
};

// The config text for these headers (`header = "..."` lines) and further config
// lines given as name/value pairs, values quoted with backslashes and double
// quotes escaped. A header or value holding a line break is refused ("a header
// can't have a line break", "a config value can't have a line break").
std::expected<std::string, platform::IoError> curl_config_text(
    const std::vector<std::string>& headers,
    const std::vector<std::pair<std::string, std::string>>& extra = {});

// Runs `curl --config - ARGS...`, writes `config` to its standard input, closes
// it and waits for curl to end, reading both outputs meanwhile. No time limit of
// its own: callers pass --max-time. Blocking; any thread.
std::expected<CurlOutput, platform::IoError> run_curl_with_config(const std::vector<std::string>& arguments,
                                                                  const std::string& config);

// run_curl_with_config with the config text of these headers; a header with a
// line break is refused before anything starts.
std::expected<CurlOutput, platform::IoError> run_curl(const std::vector<std::string>& arguments,
                                                      const std::vector<std::string>& headers);

}  // namespace tovix::runner
