/*
 * Builds curl's config text from headers and name/value pairs, and runs curl so that it reads that
 * text from its standard input instead of from its arguments. run_curl turns headers into text
 * with curl_config_text and passes it to run_curl_with_config. That function spawns curl with all
 * three streams piped, writes and closes standard input, drains both outputs, and only then waits.
 * A line break in any header or value is refused before anything is spawned.
 */
#include "runner/curl.h"

#include "platform/fd.h"

namespace tovix::runner {

namespace {

// Backslashes and double quotes are escaped so the text can sit inside one double-quoted config
// value: `a"b\c` becomes `a\"b\\c`. The extra 8 bytes reserved cover a few escapes; longer results
// simply grow.
std::string escape_config_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

// Both "\n" and "\r" are checked because either would end the quoted line early, and curl would
// read the rest as another config line.
bool has_line_break(std::string_view text) {
  return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

}  // namespace

std::expected<std::string, platform::IoError> curl_config_text(
    const std::vector<std::string>& headers,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string config;
  for (const auto& header : headers) {
    if (has_line_break(header)) {
      return std::unexpected(platform::IoError::other(std::errc::invalid_argument,
                                                      "a header can't have a line break"));
    }
    // For example, header `X-A: "b"` becomes the line `header = "X-A: \"b\""`.
    config += "header = \"" + escape_config_value(header) + "\"\n";
  }
  for (const auto& [name, value] : extra) {
    if (has_line_break(value)) {
      return std::unexpected(platform::IoError::other(std::errc::invalid_argument,
                                                      "a config value can't have a line break"));
    }
    config += name + " = \"" + escape_config_value(value) + "\"\n";
  }
  return config;
}

std::expected<CurlOutput, platform::IoError> run_curl_with_config(const std::vector<std::string>& arguments,
                                                                  const std::string& config) {
  platform::Command cmd("curl");
  cmd.arg("--config").arg("-").args(arguments);
  cmd.stdin_mode(platform::Stdio::pipe)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::pipe);
  auto child = platform::spawn(cmd);
  if (!child) return std::unexpected(child.error());

  // The write result is kept outside the block so its error can be reported after curl has been
  // waited for.
  std::expected<void, platform::IoError> written;
  {
    platform::UniqueFd in = child->take_stdin();
    written = platform::write_all(in.get(), config);
  }  // closing standard input ends curl's config
  // Both pipes are read to their end before waiting, so curl can't block on a full output pipe
  // while the wait is pending.
  auto drained = platform::drain_pipes(child->take_stdout(), child->take_stderr());
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  // A wait error wins over a write error, and a failed write is reported only once curl has ended.
  if (!written) return std::unexpected(written.error());
  return CurlOutput{*status, std::move(drained.out), std::move(drained.err)};
}

std::expected<CurlOutput, platform::IoError> run_curl(const std::vector<std::string>& arguments,
                                                      const std::vector<std::string>& headers) {
  // No extra name/value pairs are given, so the config holds only `header = ...` lines.
  auto config = curl_config_text(headers);
  if (!config) return std::unexpected(config.error());
  return run_curl_with_config(arguments, *config);
}

}  // namespace tovix::runner
