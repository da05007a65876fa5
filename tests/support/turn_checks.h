#pragma once
// Checks that the Cursor and Antigravity end-to-end tests share: their
// stand-ins take the same knobs.
//
// A phone turn's end leaves alone what a command the phone allowed started in
// the background, while an agent that stays after its output ended is killed
// with its group. The Cursor and Antigravity stand-ins take the same
// "run-command:" prompt and ".linger" knob, so both end-to-end tests drive it
// through this one check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/client_stream.h"
#include "support/files.h"
#include "support/process_ends.h"

namespace tovix::test {

struct BackgroundTurns {
  // Starts a new chat / a turn in `chat_id` with the prompt `text`.
  std::function<std::unique_ptr<ClientStream>(const std::string& text)> new_chat;
  std::function<std::unique_ptr<ClientStream>(const std::string& chat_id, const std::string& text)> send;
  // Allows the permission question of `chat_id`.
  std::function<void(const nlohmann::json& permission, const std::string& chat_id)> allow;
  std::function<std::string()> daemon_out;
  std::filesystem::path agent;   // the stand-in: its ".linger" knob and its ".log"
  std::filesystem::path folder;  // where the agent runs the commands
  // Whether a start entry of the stand-in's log is a turn's run.
  std::function<bool(const nlohmann::json& start)> is_turn;
};

inline void check_background_turns(const BackgroundTurns& d) {
  using namespace std::chrono_literals;
  // Runs one allowed turn to its "done"; the chat's id (learnt from the question when empty).
  auto allowed_turn = [&](std::unique_ptr<ClientStream> turn, std::string chat_id) {
    auto asked = turn->until("permission", 120s);
    if (asked.empty() || asked.back()["type"] != "permission") {
      ADD_FAILURE() << turn->seen() << d.daemon_out();
      return std::string();
    }
    if (chat_id.empty()) chat_id = asked[0]["chatId"];
    d.allow(asked.back(), chat_id);
    auto done = turn->until("done", 120s);
    if (done.empty() || done.back()["type"] != "done") {
      ADD_FAILURE() << turn->seen() << d.daemon_out();
      return std::string();
    }
    EXPECT_EQ(done.back()["stopReason"], "end_turn") << turn->seen();
    return chat_id;
  };

  const std::string chat_id =
      allowed_turn(d.new_chat("run-command: sleep 300 >/dev/null 2>&1 & echo $! > kept.pid"), "");
  ASSERT_FALSE(chat_id.empty());
  const pid_t kept = std::stoi(read_file(d.folder / "kept.pid"));
  KillAtEnd kill_kept(kept);
  // The turn's end is over once "done" came: a kill of its group would be pending by now.
  EXPECT_TRUE(runs_unkilled(kept)) << "the turn's end killed what the command left running";

  write_file(d.agent.string() + ".linger", "");
  ASSERT_FALSE(
      allowed_turn(d.send(chat_id, "run-command: sleep 300 >/dev/null 2>&1 & echo $! > grouped.pid"), chat_id)
          .empty());
  const pid_t grouped = std::stoi(read_file(d.folder / "grouped.pid"));
  KillAtEnd kill_grouped(grouped);
  pid_t stayed = 0;
  std::istringstream log(read_file(d.agent.string() + ".log"));
  for (std::string line; std::getline(log, line);) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.contains("start") && d.is_turn(entry["start"])) stayed = entry["pid"];
  }
  ASSERT_GT(stayed, 0);
  EXPECT_TRUE(ended_now(stayed)) << "the agent that stayed was killed and reaped before the turn ended";
  EXPECT_TRUE(ends_soon(grouped, 30s)) << "its group went with it; the stand-in's log:\n"
                                       << read_file(d.agent.string() + ".log") << d.daemon_out();
  EXPECT_TRUE(runs_unkilled(kept)) << "another turn's group was left alone";
}

// A `--version` that prints control characters and a second line (the
// stand-in's ".version-raw" knob, written before the daemon started) is shown
// by its first line, escaped as `shown`, in the phone's label "{program}
// {version}", in the start-up line "{name} for phone turns: {version}" and in
// the self-test's log line "[{tag}] self-test for {version}: checked in …"; no
// raw escape reaches the daemon's output.
inline void check_version_shown_escaped(ClientStream& first_turn, const std::function<std::string()>& daemon_out,
                                        const std::string& program, const std::string& tag,
                                        const std::string& shown) {
  using namespace std::chrono_literals;
  auto done = first_turn.until("done", 120s);
  ASSERT_TRUE(!done.empty() && done.back()["type"] == "done") << first_turn.seen() << daemon_out();
  std::string label;
  for (const auto& event : done) {
    if (event["type"] == "status" && event.value("level", "") == "debug") label = event.value("text", "");
  }
  EXPECT_TRUE(label.ends_with(program + " " + shown)) << first_turn.seen();
  const std::string out = daemon_out();
  const std::string line_start = "[" + tag + "] self-test for ";
  const auto at = out.find(line_start);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string logged = out.substr(at, out.find('\n', at) - at);
  EXPECT_TRUE(logged.starts_with(line_start + shown + ": checked in ")) << logged;
  EXPECT_NE(out.find(" for phone turns: " + shown + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

}  // namespace tovix::test
