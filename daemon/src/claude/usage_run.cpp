/*
 * Asks Claude Code for its usage by running it once in stream-json mode. usage_requests writes an
 * initialize control request followed by a get_usage request. read_usage_answer scans stdout for
 * the control_response whose request_id is "usage", and collect_usage_windows turns its
 * rate_limits into windows. read_claude_usage drives all of this under a time limit, and after the
 * wait it kills and reaps the child and closes both pipes before reading the answer.
 */
#include "claude/usage_run.h"

#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "claude/one_shot.h"
#include "claude/transcript.h"
#include "claude/usage.h"
#include "json/reader.h"
#include "runtime/time.h"

namespace tovix::claude {

namespace {

// Each request is one JSON line ending in a newline. The request_id is what the matching
// control_response carries back as "response"."request_id".
std::string request_line(std::string_view id, json::Value request) {
  json::Value line = json::Value::object();
  line["type"] = "control_request";
  line["request_id"] = std::string(id);
  line["request"] = std::move(request);
  return json::write(line) + "\n";
}

std::string usage_requests() {
  json::Value initialize = json::Value::object();
  initialize["subtype"] = "initialize";
  json::Value usage = json::Value::object();
  usage["subtype"] = "get_usage";
  usage["skip_behaviors"] = true;
  // The init request is written first, then the usage request. The id "usage" is the one
  // read_usage_answer matches on.
  return request_line("init", std::move(initialize)) + request_line("usage", std::move(usage));
}

}  // namespace

std::vector<model::UsageLimit> collect_usage_windows(const json::Value& rate_limits) {
  std::vector<model::UsageLimit> windows;
  for (std::string_view key : kUsageWindowKeys) {
    if (auto window = parse_usage_window(rate_limits, key)) windows.push_back(std::move(*window));
  }
  return windows;
}

runtime::Task<std::expected<json::Value, std::string>> read_usage_answer(transport::LineReader& lines) {
  // Lines that are not JSON, other message types and responses to other ids (such as "init") are
  // skipped. The error comes only when next() yields nothing more.
  while (auto line = co_await lines.next()) {
    auto value = json::parse(*line);
    // A response without an object "response", or with another request_id, is skipped rather than
    // treated as a failure.
    if (!value || string_member(*value, "type") != "control_response") continue;
    const json::Value* response = object_member(*value, "response");
    if (response == nullptr || string_member(*response, "request_id") != "usage") continue;
    co_return *response;
  }
  co_return std::unexpected(std::string("claude exited without its usage"));
}

runtime::Task<std::expected<std::vector<model::UsageLimit>, std::string>> read_claude_usage(
    ClaudeEngine engine, std::chrono::steady_clock::duration limit) {
  auto program = claude_engine_program(engine);
  if (!program) co_return std::unexpected(std::string("Claude Code isn't installed on this Mac."));

  platform::Command command = claude_command(engine, program->path);
  command.args({"--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                "--strict-mcp-config", "--settings", R"({"disableAllHooks":true})"});
  // The working folder is HOME, or "/" when HOME is unset.
  const char* home = std::getenv("HOME");
  command.cwd(home ? home : "/");
  std::string requests = usage_requests();
  auto started = co_await start_one_shot(std::move(command), std::move(requests));
  if (!started) {
    // When spawned is false the program never started, so its message gets the "Couldn't start
    // claude" prefix; otherwise the error text is passed on as it is.
    if (!started.error().spawned) {
      co_return std::unexpected(fmt::format("Couldn't start claude: {}", started.error().message));
    }
    co_return std::unexpected(std::move(started.error().message));
  }
  OneShotRun& run = *started;
  transport::LineReader lines(run.out);
  // An empty outer result means the time limit ran out. The kill, reap and pipe closes come before
  // that result is looked at, and errors from the closes are ignored.
  auto answer = co_await runtime::with_timeout(read_usage_answer(lines), limit);
  co_await transport::kill_and_reap(run.child);
  boost::system::error_code ignored;
  run.in.close(ignored);
  run.out.close(ignored);

  if (!answer) co_return std::unexpected(std::string("claude didn't answer in time"));
  if (!*answer) co_return std::unexpected(answer->error());
  const json::Value& response = **answer;
  // A success whose response has no rate_limits object gives an empty list, not an error.
  if (string_member(response, "subtype") == "success") {
    const json::Value* inner = object_member(response, "response");
    const json::Value* limits = inner ? object_member(*inner, "rate_limits") : nullptr;
    co_return limits ? collect_usage_windows(*limits) : std::vector<model::UsageLimit>{};
  }
  // A failed answer reports its own "error" string when it has one, else the generic message.
  if (auto error = string_member(response, "error")) co_return std::unexpected(std::string(*error));
  co_return std::unexpected(std::string("claude couldn't read its usage"));
}

}  // namespace tovix::claude
