#pragma once
// Claude's usage windows, asked of Claude Code itself: a short run of the
// engine's program in stream-json mode with every hook off, "initialize" and
// "get_usage" written, the usage answer awaited (12 s), the child killed with
// its process group and reaped, and the answer's "rate_limits" turned into the
// phone's windows. One independent child per call; runs on the caller's task.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "claude/engine.h"
#include "json/value.h"
#include "model/usage_limit.h"
#include "runtime/runtime.h"
#include "transport/child_io.h"

namespace tovix::claude {

inline constexpr auto kUsageAnswerLimit = std::chrono::seconds(12);

// The windows of "five_hour", "seven_day", "seven_day_opus" and
// "seven_day_sonnet" in that order; a key without a numeric "utilization"
// gives none. Pure.
std::vector<model::UsageLimit> collect_usage_windows(const json::Value& rate_limits);

// The "response" object of the first "control_response" line whose
// "response"."request_id" is "usage"; other lines are skipped. Error: "claude
// exited without its usage" at the end of the output.
runtime::Task<std::expected<json::Value, std::string>> read_usage_answer(transport::LineReader& lines);

// The whole run. Errors (plain English): "Claude Code isn't installed on this
// Mac.", "Couldn't start claude: {}", "no stdin", "no stdout", a write's error,
// "claude exited without its usage", "claude didn't answer in time", the
// answer's "error", "claude couldn't read its usage".
runtime::Task<std::expected<std::vector<model::UsageLimit>, std::string>> read_claude_usage(
    ClaudeEngine engine, std::chrono::steady_clock::duration limit = kUsageAnswerLimit);

}  // namespace tovix::claude
