#pragma once
// Codex app-server sessions against the stand-in `codex` of tests/agents,
// copied into a Codex home of the test's own (CODEX_HOME, HOME and TOVIX_HOME
// point there), with a project folder; and a turn in flight, with its events
// as they come and its outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codex/app_server.h"
#include "codex/session.h"
#include "codex_home.h"
#include "json/reader.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/agent_programs.h"
#include "support/files.h"
#include "support/process_ends.h"

namespace tovix::codex {

using namespace std::chrono_literals;

// How a turn ended: its stop reason, or "error: " and the error (English).
inline std::string turn_end(const agents::TurnOutcome& outcome) {
  if (!outcome) return "error: " + outcome.error().to_string();
  return outcome->is_string() ? outcome->get<std::string>() : outcome->dump();
}

// Short limits, so that time-outs show within a test.
inline CodexLimits quick_limits() {
  CodexLimits limits;
  limits.close_grace = 1s;
  limits.turn_id_wait = 500ms;
  limits.thread_request = 10s;
  return limits;
}

class StandInCodexTest : public ::testing::Test {
 protected:
  StandInCodexTest()
      : program_(test::install_agent_program(home_.root() / "bin", "codex")),
        project_(home_.folder("project")),
        codex_guard_("TOVIX_CODEX", program_.string()),
        debug_("TOVIX_DEBUG", std::nullopt) {
    knob("log");
  }

  // Creates the file beside the program that switches a behaviour on.
  void knob(std::string_view name, std::string_view content = "") {
    test::write_file(program_.string() + "." + std::string(name), content);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  std::expected<CodexSessionHandle, i18n::Text> try_open(agents::StartMode mode = agents::StartNew{},
                                                         CodexLimits limits = quick_limits()) {
    return run(open_codex_session(std::move(mode), project_, limits));
  }
  CodexSessionHandle open(agents::StartMode mode = agents::StartNew{}, CodexLimits limits = quick_limits()) {
    auto session = try_open(std::move(mode), limits);
    EXPECT_TRUE(session) << (session ? "" : session.error().to_string());
    return session ? *session : nullptr;
  }
  void close(const CodexSessionHandle& session) { run(session->close()); }

  // What the stand-in's app-servers read, in order: every message, or those of one method.
  std::vector<json::Value> read_messages(std::string_view method = {}) const {
    std::vector<json::Value> messages;
    std::ifstream in(program_.string() + ".log");
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse(line);
      if (!entry || !entry->contains("in")) continue;
      const json::Value& message = (*entry)["in"];
      if (method.empty() || message.value("method", "") == method) messages.push_back(message);
    }
    return messages;
  }
  // How many app-servers the stand-in started.
  int starts() const {
    int count = 0;
    std::ifstream in(program_.string() + ".log");
    for (std::string line; std::getline(in, line);) count += line.starts_with("{\"start\"") ? 1 : 0;
    return count;
  }

  // The pids of the stand-in's app-servers that run now.
  std::vector<long> app_servers() const {
    std::vector<long> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = test::read_file(entry.path() / "cmdline");
      if (cmdline.find(program_.string() + std::string(1, '\0') + "app-server") != std::string::npos &&
          !test::ended_now(std::stol(name))) {
        pids.push_back(std::stol(name));
      }
    }
    return pids;
  }

  fixture::CodexHome home_;
  std::filesystem::path program_, project_;
  test::EnvGuard codex_guard_, debug_;
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 3, .blocking_threads = 2}};
};

// One send in flight.
class CodexTurn {
 public:
  CodexTurn(runtime::Runtime& rt, CodexSessionHandle session, std::string text) : rt_(rt) {
    auto [tx, rx] = runtime::unbounded_channel<agents::TurnEvent>();
    events_ = std::move(rx);
    agents::TurnInput input{std::move(text), {}};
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto event = next(left);
      if (!event) return std::nullopt;
      if (auto* e = std::get_if<E>(&*event)) return std::move(*e);
    }
    return std::nullopt;
  }
  // Every event until the turn's events end (or none comes for the limit).
  std::vector<agents::TurnEvent> rest(std::chrono::milliseconds limit = 10s) {
    std::vector<agents::TurnEvent> events;
    while (auto event = next(limit)) events.push_back(std::move(*event));
    return events;
  }
  agents::TurnOutcome outcome(std::chrono::seconds limit = 20s) {
    auto ready = outcome_.ready();
    if (!rt_.block_on(runtime::with_timeout(std::move(ready), limit))) {
      ADD_FAILURE() << "the turn didn't end within " << limit.count() << " s";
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

// The texts of the Text events, in order.
inline std::vector<std::string> texts_of(const std::vector<agents::TurnEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& event : events) {
    if (const auto* text = std::get_if<agents::turn_event::Text>(&event)) texts.push_back(text->text);
  }
  return texts;
}

}  // namespace tovix::codex
