// The two hook commands as the agents run them: the event on the command line, its
// input on standard input, the answer on standard output and in the exit code,
// both outside a phone turn and against a turn's hook socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/hook_command.h"
#include "agents/hook_socket.h"
#include "antigravity/hook.h"
#include "cursor/hook.h"
#include "json/reader.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovix::json::Value;
using tovix::platform::Command;
using tovix::platform::Stdio;

struct HookRun {
  std::string out;
  int exit = -1;
};

class HookE2E : public ::testing::Test {
 protected:
  // `tovix <args>` with `input` on standard input and only the given hook variables.
  Command hook_command(const std::vector<std::string>& args,
                       const std::vector<std::pair<const char*, std::string>>& env) {
    Command cmd(TOVIX_BIN);
    cmd.args(args).env("TOVIX_HOME", home_.path().string());
    for (const char* name : {"TOVIX_CURSOR_HOOK", "TOVIX_CURSOR_TURN", "TOVIX_ANTIGRAVITY_HOOK",
                             "TOVIX_ANTIGRAVITY_TURN"})
      cmd.env_remove(name);
    for (const auto& [name, value] : env) cmd.env(name, value);
    cmd.stdin_mode(Stdio::pipe).stdout_mode(Stdio::pipe).stderr_mode(Stdio::null);
    return cmd;
  }

  static std::optional<tovix::platform::Child> start(const Command& cmd, const std::string& input) {
    auto child = tovix::platform::spawn(cmd);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return std::nullopt;
    }
    auto in = child->take_stdin();
    EXPECT_TRUE(tovix::platform::write_all(in.get(), input));
    return std::move(*child);
  }

  static HookRun finish(tovix::platform::Child& child) {
    HookRun r;
    // Roomy: the test build starts slowly, and reads slowly, on a loaded machine.
    auto drained = tovix::platform::drain_pipes(child.take_stdout(), {}, std::chrono::steady_clock::now() + 180s);
    auto status = child.wait_for(180s);
    if (!status || !*status) {
      child.kill();
      ADD_FAILURE() << "the hook command did not end";
      return r;
    }
    r.out = drained.out;
    r.exit = (*status)->code().value_or(-1);
    return r;
  }

  HookRun run(const std::vector<std::string>& args, const std::vector<std::pair<const char*, std::string>>& env,
              const std::string& input = "{}") {
    auto child = start(hook_command(args, env), input);
    if (!child) return {};
    return finish(*child);
  }

  tovix::test::TempDir home_{"tovix-e2e-hook"};
};

TEST_F(HookE2E, OutsideAPhoneTurnTheCommandsAnswerByThemselves) {
  const std::string missing = (home_.path() / "gone.sock").string();
  const std::string cursor_outside =
      R"({"agent_message":"The user declined this action. Don't retry it another way.","permission":"deny","user_message":"Tovix runs this hook only for phone turns."})"
      "\n";
  const std::string cursor_unreachable =
      R"({"agent_message":"The user declined this action. Don't retry it another way.","permission":"deny","user_message":"Tovix couldn't reach your phone, so this was refused."})"
      "\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char*, std::string>> env;
    std::string out;
    int exit;
  } cases[] = {
      {{"cursor-hook", "preToolUse"}, {}, cursor_outside, 0},
      {{"cursor-hook", "sessionStart"}, {}, "{}\n", 2},
      {{"cursor-hook", "preToolUse"}, {{"TOVIX_CURSOR_HOOK", missing}}, cursor_outside, 0},
      {{"cursor-hook", "preToolUse"}, {{"TOVIX_CURSOR_HOOK", missing}, {"TOVIX_CURSOR_TURN", "\xff"}}, cursor_outside, 0},
      {{"cursor-hook", "preToolUse"}, {{"TOVIX_CURSOR_HOOK", missing}, {"TOVIX_CURSOR_TURN", "s"}}, cursor_unreachable, 0},
      {{"cursor-hook", "sessionStart"}, {{"TOVIX_CURSOR_HOOK", missing}, {"TOVIX_CURSOR_TURN", "s"}}, "{}\n", 2},
      {{"antigravity-hook", "PreToolUse"}, {}, "{\"decision\":\"ask\"}\n", 0},
      {{"antigravity-hook", "PreInvocation"}, {}, "{}\n", 0},
      {{"antigravity-hook", "PreToolUse"}, {{"TOVIX_ANTIGRAVITY_HOOK", missing}}, "{\"decision\":\"ask\"}\n", 0},
      {{"antigravity-hook", "PreToolUse"},
       {{"TOVIX_ANTIGRAVITY_HOOK", missing}, {"TOVIX_ANTIGRAVITY_TURN", "s"}},
       "{\"decision\":\"deny\",\"reason\":\"Tovix couldn't reach your phone, so this was refused. Don't retry it another way.\"}\n",
       0},
      {{"antigravity-hook", "PreInvocation"}, {{"TOVIX_ANTIGRAVITY_HOOK", missing}, {"TOVIX_ANTIGRAVITY_TURN", "s"}}, "{}\n", 2},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1] << " with " << c.env.size() << " variables";
    EXPECT_EQ(r.exit, c.exit) << c.args[0] << " " << c.args[1];
  }
}

// The two hook commands, with the socket folder, variables and refusal of each.
struct HookAgent {
  std::string command, event, folder;
  const char *hook_env, *turn_env;
  tovix::agents::HookRefusal refuse;
};
const HookAgent kCursorHook{"cursor-hook",        "preToolUse",          "cursor-hooks",
                            "TOVIX_CURSOR_HOOK",  "TOVIX_CURSOR_TURN",   tovix::cursor::cursor_hook_refusal};
const HookAgent kAntigravityHook{"antigravity-hook",       "PreToolUse",
                                 "antigravity-sockets",    "TOVIX_ANTIGRAVITY_HOOK",
                                 "TOVIX_ANTIGRAVITY_TURN", tovix::antigravity::antigravity_refusal_reply};

TEST_F(HookE2E, DuringAPhoneTurnTheTurnAnswers) {
  tovix::test::EnvGuard home("TOVIX_HOME", home_.path().string());
  tovix::runtime::Runtime rt(tovix::runtime::Runtime::Options{.workers = 2, .blocking_threads = 1});

  struct Case {
    HookAgent a;
    tovix::agents::HookReply reply;
    std::string out;
  } cases[] = {
      {kCursorHook, tovix::cursor::cursor_hook_allow(), "{\"permission\":\"allow\"}\n"},
      {kAntigravityHook, tovix::agents::HookReply{Value::object(), 7}, "{}\n"},
  };
  for (auto& [a, reply, out] : cases) {
    auto socket = tovix::agents::bind_hook_socket(rt.executor(), a.folder, a.refuse);
    ASSERT_TRUE(socket) << socket.error();
    const std::string input = R"({"conversation_id":"c1","tool_name":"Shell","tool_input":{"command":"ls"}})";
    auto child = start(hook_command({a.command, a.event}, {{a.hook_env, socket->path().string()},
                                                             {a.turn_env, socket->secret()}}),
                       input + "\n");
    ASSERT_TRUE(child);
    auto call = rt.block_on(socket->calls().recv());
    ASSERT_TRUE(call);
    EXPECT_EQ(call->event, a.event);
    EXPECT_EQ(call->input, *tovix::json::parse(input));
    ASSERT_TRUE(call->reply.send(reply));
    auto r = finish(*child);
    EXPECT_EQ(r.out, out) << a.command;
    EXPECT_EQ(r.exit, reply.exit) << a.command;
  }
}

// Only the turn's whole secret reaches the turn: an empty one or a part of it is
// refused by the socket, and the command prints that refusal.
TEST_F(HookE2E, APartOfTheSecretIsRefused) {
  tovix::test::EnvGuard home("TOVIX_HOME", home_.path().string());
  tovix::runtime::Runtime rt(tovix::runtime::Runtime::Options{.workers = 2, .blocking_threads = 1});
  struct Case {
    HookAgent a;
    std::string out;
  } cases[] = {
      {kCursorHook,
       R"({"agent_message":"The user declined this action. Don't retry it another way.","permission":"deny","user_message":"Tovix didn't recognize this request."})"
       "\n"},
      {kAntigravityHook,
       "{\"decision\":\"deny\",\"reason\":\"Tovix didn't recognize this request. Don't retry it another way.\"}\n"},
  };
  for (auto& [a, out] : cases) {
    auto socket = tovix::agents::bind_hook_socket(rt.executor(), a.folder, a.refuse);
    ASSERT_TRUE(socket) << socket.error();
    const std::string secret = socket->secret();
    for (const std::string& given : {std::string(), secret.substr(0, secret.size() / 2), secret.substr(1)}) {
      auto child = start(
          hook_command({a.command, a.event}, {{a.hook_env, socket->path().string()}, {a.turn_env, given}}), "{}");
      ASSERT_TRUE(child);
      auto run = std::async(std::launch::async, [&] { return finish(*child); });
      // The refusal is the socket's own: a call queued for the turn fails at once
      // (and is dropped, which answers the command).
      while (run.wait_for(5ms) != std::future_status::ready) {
        if (auto call = socket->calls().try_recv()) {
          ADD_FAILURE() << a.command << ": the secret \"" << given << "\" reached the turn";
        }
      }
      const HookRun r = run.get();
      EXPECT_EQ(r.out, out) << a.command << " with the secret \"" << given << "\"";
      EXPECT_EQ(r.exit, 0) << a.command;
    }
  }
}

// A hook command reads no more than a phone request can carry, in a phone turn
// or outside one (where it drops what it reads): up to that an agent can write
// its whole input, 1 GiB offered is not taken.
TEST_F(HookE2E, InputIsReadOnlyUpToTheCap) {
  const std::string missing = (home_.path() / "gone.sock").string();
  const std::string deny = R"({"agent_message":"The user declined this action. Don't retry it another way.","permission":"deny","user_message":")";
  const std::vector<std::pair<const char*, std::string>> in_turn{{"TOVIX_CURSOR_HOOK", missing},
                                                                 {"TOVIX_CURSOR_TURN", "s"}};
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  constexpr std::uint64_t kSlack = 1 << 20;  // what the pipe holds besides what was read
  constexpr std::uint64_t kCap = tovix::agents::kMaxHookInputBytes;
  const std::string outside = deny + "Tovix runs this hook only for phone turns.\"}\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<const char*, std::string>> env;
    std::uint64_t offered;
    std::uint64_t most_taken;  // all that was offered, when it is no more than this
    std::string out;
  };
  const std::vector<Case> cases = {
      {"outside a turn, the cap exactly", {"cursor-hook", "preToolUse"}, {}, kCap, kCap, outside},
      {"outside a turn, sessionStart", {"cursor-hook", "sessionStart"}, {}, 4 << 20, kCap, "{}\n"},
      {"Antigravity outside a turn", {"antigravity-hook", "PreToolUse"}, {}, 4 << 20, kCap, "{\"decision\":\"ask\"}\n"},
      {"outside a turn, past the cap", {"cursor-hook", "preToolUse"}, {}, kGiB, kCap + kSlack, outside},
      {"in a turn, the cap exactly", {"cursor-hook", "preToolUse"}, in_turn, kCap, kCap,
       deny + "Tovix couldn't reach your phone, so this was refused.\"}\n"},
      {"in a turn, past the cap", {"cursor-hook", "preToolUse"}, in_turn, kGiB, kCap + kSlack,
       deny + "Tovix didn't recognize this request.\"}\n"},
  };
  const std::string chunk(1 << 20, 'x');
  for (const auto& c : cases) {
    auto child = tovix::platform::spawn(hook_command(c.args, c.env));
    ASSERT_TRUE(child) << child.error().message;
    // Offers the input until it is all written or the command stops reading.
    std::uint64_t written = 0;
    std::thread writer([&, in = child->take_stdin()] {
      while (written < c.offered) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), c.offered - written));
        auto n = tovix::platform::write_some(in.get(), std::string_view(chunk).substr(0, size));
        if (!n) return;
        written += *n;
      }
    });
    auto r = finish(*child);
    writer.join();
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_LE(written, c.most_taken) << c.name;
    // An input within the cap is taken whole: the agent's writes all succeed.
    if (c.offered <= c.most_taken) {
      EXPECT_EQ(written, c.offered) << c.name;
    }
  }
}

}  // namespace
