#pragma once
// A direct Claude Code session against the stand-in `claude` of tests/agents,
// copied into a folder of the test's own, with a home and a project folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "claude/launch.h"
#include "json/reader.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/agent_programs.h"
#include "support/files.h"
#include "support/process_ends.h"

namespace tovix::claude {

using namespace std::chrono_literals;

// How a turn ended: its result text, or "error: " and the error.
inline std::string stop_reason(const agents::TurnOutcome& outcome) {
  if (!outcome) return "error: " + outcome.error().to_string();
  return outcome->is_string() ? outcome->get<std::string>() : outcome->dump();
}

class FakeClaudeTest : public ::testing::Test {
 protected:
  FakeClaudeTest()
      : program_(test::install_agent_program(dir_.path() / "bin", "claude")),
        home_(dir_.path() / "home"),
        project_(dir_.path() / "project"),
        tovix_claude_("TOVIX_CLAUDE", program_.string()),
        home_guard_("HOME", home_.string()),
        claudecode_("CLAUDECODE", "1"),
        claude_code_other_("CLAUDE_CODE_OTHER", "x"),
        debug_("TOVIX_DEBUG", std::nullopt) {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    knob("log");
  }

  // Creates the file that switches one of the stand-in's behaviours on.
  void knob(std::string_view name) { test::write_file(program_.string() + "." + std::string(name), ""); }

  // Short limits, so that time-outs show in a test's time; the answer to a
  // control request keeps room for the stand-in to start on a loaded machine
  // (a test of its limit sets a short one).
  static DirectLimits fast_limits() {
    DirectLimits limits;
    limits.line_write = 500ms;
    limits.control_answer = 30s;
    limits.close_exit_wait = 1s;
    limits.group_term_grace = 300ms;
    return limits;
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  std::expected<DirectSessionHandle, i18n::Text> try_launch(agents::StartMode mode = agents::StartNew{},
                                                            DirectLimits limits = fast_limits()) {
    return run(launch_claude_direct(std::move(mode), default_claude_engine(), project_, true, limits));
  }
  DirectSessionHandle launch(agents::StartMode mode = agents::StartNew{}, DirectLimits limits = fast_limits()) {
    auto session = try_launch(std::move(mode), limits);
    EXPECT_TRUE(session) << (session ? "" : session.error().to_string());
    return session ? *session : nullptr;
  }

  // The stand-in's log: one JSON value per line.
  std::vector<json::Value> log_entries() const {
    std::vector<json::Value> entries;
    std::ifstream in(program_.string() + ".log");
    for (std::string line; std::getline(in, line);) {
      if (auto value = json::parse(line)) entries.push_back(std::move(*value));
    }
    return entries;
  }
  // The lines the stand-in read, in order.
  std::vector<json::Value> lines_read() const {
    std::vector<json::Value> lines;
    for (auto& entry : log_entries()) {
      if (entry.contains("in")) lines.push_back(entry["in"]);
    }
    return lines;
  }
  // The argument list of its n-th start.
  std::vector<std::string> argv_of_start(std::size_t n = 0) const {
    std::size_t seen = 0;
    for (auto& entry : log_entries()) {
      if (!entry.contains("start")) continue;
      if (seen++ == n) return entry["start"].get<std::vector<std::string>>();
    }
    return {};
  }
  json::Value start_entry(std::size_t n = 0) const {
    std::size_t seen = 0;
    for (auto& entry : log_entries()) {
      if (entry.contains("start") && seen++ == n) return entry;
    }
    return nullptr;
  }

  test::TempDir dir_{"tovix-claude"};
  std::filesystem::path program_, home_, project_;
  test::EnvGuard tovix_claude_, home_guard_, claudecode_, claude_code_other_, debug_;
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 3, .blocking_threads = 2}};
};

// One phone turn in flight: its events as they come, and its outcome.
class RunningTurn {
 public:
  RunningTurn(runtime::Runtime& rt, DirectSessionHandle session, std::string text,
              std::vector<core::ImageArg> images = {})
      : rt_(rt) {
    auto [tx, rx] = runtime::unbounded_channel<agents::TurnEvent>();
    events_ = std::move(rx);
    agents::TurnInput input{std::move(text), std::move(images)};
    outcome_ = runtime::spawn(rt.executor(), session->send(std::move(input), std::move(tx)));
  }

  // The next event, or none when none came within the limit.
  std::optional<agents::TurnEvent> next(std::chrono::milliseconds limit = 10s) {
    auto ready = events_.ready();
    if (!rt_.block_on(runtime::with_timeout(std::move(ready), limit))) return std::nullopt;
    auto got = events_.try_recv();
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // The next event of kind E, skipping others; none when none came in time.
  template <class E>
  std::optional<E> next_of(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!event) return std::nullopt;
      if (auto* e = std::get_if<E>(&*event)) return std::move(*e);
    }
    return std::nullopt;
  }
  // Every Text event until the turn's events end, joined.
  std::string text_until_end() {
    std::string text;
    while (auto event = next(10s)) {
      if (auto* t = std::get_if<agents::turn_event::Text>(&*event)) text += t->text;
    }
    return text;
  }
  agents::TurnOutcome outcome(std::chrono::seconds limit = 20s) {
    auto ready = outcome_.ready();
    if (!rt_.block_on(runtime::with_timeout(std::move(ready), limit))) {
      ADD_FAILURE() << "the turn didn't end";
      return std::unexpected(i18n::Text::from("no outcome"));
    }
    auto joined = outcome_.try_join();
    if (!joined || !*joined) return std::unexpected(i18n::Text::from("task failed"));
    return std::move(**joined);
  }

 private:
  runtime::Runtime& rt_;
  runtime::Receiver<agents::TurnEvent> events_;
  runtime::JoinHandle<agents::TurnOutcome> outcome_;
};

}  // namespace tovix::claude
