#include "claude/usage_run.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "claude/transcript.h"
#include "claude/usage.h"
#include "json/reader.h"
#include "runtime/time.h"

namespace tovix::claude {

namespace asio = boost::asio;

namespace {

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
  return request_line("init", std::move(initialize)) + request_line("usage", std::move(usage));
}

}  // namespace

std::vector<hub::UsageLimit> collect_usage_windows(const json::Value& rate_limits) {
  std::vector<hub::UsageLimit> windows;
  for (std::string_view key : kUsageWindowKeys) {
    if (auto window = parse_usage_window(rate_limits, key)) windows.push_back(std::move(*window));
  }
  return windows;
}

runtime::Task<std::expected<json::Value, std::string>> read_usage_answer(transport::LineReader& lines) {
  while (auto line = co_await lines.next()) {
    auto value = json::parse(*line);
    if (!value || string_member(*value, "type") != "control_response") continue;
    const json::Value* response = object_member(*value, "response");
    if (response == nullptr || string_member(*response, "request_id") != "usage") continue;
    co_return *response;
  }
  co_return std::unexpected(std::string("claude exited without its usage"));
}

runtime::Task<std::expected<std::vector<hub::UsageLimit>, std::string>> read_claude_usage(
    ClaudeEngine engine, std::chrono::steady_clock::duration limit) {
  using Result = std::expected<std::vector<hub::UsageLimit>, std::string>;
  auto program = claude_engine_program(engine);
  if (!program) co_return std::unexpected(std::string("Claude Code isn't installed on this Mac."));

  platform::Command command = claude_command(engine, program->path);
  command.args({"--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                "--strict-mcp-config", "--settings", R"({"disableAllHooks":true})"});
  const char* home = std::getenv("HOME");
  command.cwd(home ? home : "/");
  // A group of its own, so that whatever it starts ends with it.
  command.stdin_mode(platform::Stdio::pipe)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::null)
      .kill_on_drop(true)
      .new_process_group();

  auto child = platform::spawn(command);
  if (!child) co_return std::unexpected(fmt::format("Couldn't start claude: {}", child.error().message));
  platform::UniqueFd in = child->take_stdin();
  platform::UniqueFd out = child->take_stdout();
  // On an early return the handle kills the child and reaps it; its group goes first.
  auto fail = [&](std::string error) {
    (void)child->signal_group(SIGKILL);
    return Result(std::unexpected(std::move(error)));
  };
  if (!in) co_return fail("no stdin");
  if (!out) co_return fail("no stdout");

  const auto executor = co_await asio::this_coro::executor;
  transport::Descriptor stdin_pipe(executor, in.release());
  boost::system::error_code ignored;
  stdin_pipe.non_blocking(true, ignored);
  const std::string requests = usage_requests();
  if (auto written = co_await transport::write_all_async(stdin_pipe, requests); !written) {
    co_return fail(written.error().message);
  }

  transport::Descriptor stdout_pipe(executor, out.release());
  transport::LineReader lines(stdout_pipe);
  auto answer = co_await runtime::with_timeout(read_usage_answer(lines), limit);
  co_await transport::kill_and_reap(*child);
  stdin_pipe.close(ignored);
  stdout_pipe.close(ignored);

  if (!answer) co_return std::unexpected(std::string("claude didn't answer in time"));
  if (!*answer) co_return std::unexpected(answer->error());
  const json::Value& response = **answer;
  if (string_member(response, "subtype") == "success") {
    const json::Value* inner = object_member(response, "response");
    const json::Value* limits = inner ? object_member(*inner, "rate_limits") : nullptr;
    co_return limits ? collect_usage_windows(*limits) : std::vector<hub::UsageLimit>{};
  }
  if (auto error = string_member(response, "error")) co_return std::unexpected(std::string(*error));
  co_return std::unexpected(std::string("claude couldn't read its usage"));
}

}  // namespace tovix::claude
