// Adding, editing and removing custom agents against a store of the test's
// own, with the stand-in `claude` as every agent's program; and the Claude
// start command's store.
#include <gtest/gtest.h>

#include <chrono>

#include "agents/status.h"
#include "custom/launch.h"
#include "custom/store.h"
#include "print.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/agent_programs.h"
#include "support/files.h"

namespace tovix::custom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture installs a program named claude under bin with an empty claude.session-file beside
// it. It points HOME at the test's home folder.
class CustomStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(dir_.path() / "tovix");
    claude_ = test::install_agent_program(dir_.path() / "bin", "claude");
    test::write_file(dir_.path() / "bin/claude.session-file", "");
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path file() const { return dir_.path() / "tovix/custom-agents.json"; }
  // A draft that runs the stand-in with a config folder of its own.
  Draft draft(const std::string& name, const std::string& folder) const {
    // Each draft gets `home()/folder` as its config folder, so two drafts clash only when they
    // pass the same folder name. "--verbose" is one arguments string, which the store splits into
    // args.
    return Draft{name, std::nullopt, claude_.string(), "--verbose", {{"CLAUDE_CONFIG_DIR", (home() / folder).string()}}};
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  test::TempDir dir_{"tovix-store", "/var/tmp"};
  test::EnvGuard home_env_{"HOME", home().string()};
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  // Limits that the stand-in meets however loaded the machine is: no test here
  // waits one out.
  CheckLimits limits_{60s, 60s, 30s, 60s, 180s};
  fs::path claude_;
};

// The store writes no file until the first successful add. The name is trimmed, so " Mine "
// becomes "Mine". The id is "custom-" plus eight characters, 15 in all. The file written then
// holds exactly the settings that add returned.
TEST_F(CustomStore, AddEditRemove) {
  CustomAgentStore store(file(), limits_);
  EXPECT_TRUE(store.agents().empty());
  EXPECT_FALSE(fs::exists(file()));

  auto added = run(store.add(draft(" Mine ", "mine")));
  ASSERT_TRUE(added) << added.error().code;
  EXPECT_TRUE(added->id.starts_with("custom-"));
  EXPECT_EQ(added->id.size(), 15u);
  EXPECT_EQ(added->name, "Mine");
  EXPECT_EQ(added->engine, "claude");
  EXPECT_EQ(added->args, std::vector<std::string>{"--verbose"});
  EXPECT_EQ(added->data_folder, fs::canonical(home() / "mine").string());
  EXPECT_EQ(added->checked_version, "2.1.300 (Claude Code)");
  auto stored = parse_custom_agents(test::read_file(file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::vector<Settings>{*added});

  // Names compare without letter case; a second agent needs a folder of its own.
  EXPECT_EQ(run(store.add(draft("MINE", "other"))).error(), (ControlErrorBody{"input", "nameTaken", std::nullopt}));
  EXPECT_EQ(run(store.add(draft("Second", "mine"))).error().code, "folderInUse");
  auto second = run(store.add(draft("Second", "second")));
  ASSERT_TRUE(second) << second.error().code;

  // An edit keeps the id and the place; the folder can't move.
  auto renamed = draft("mine", "mine");
  renamed.arguments = "";
  auto edited = run(store.update(added->id, renamed));
  ASSERT_TRUE(edited) << edited.error().code;
  EXPECT_EQ(edited->id, added->id);
  EXPECT_EQ(store.agents().front()->settings(), *edited);
  EXPECT_EQ(run(store.update(added->id, draft("mine", "moved"))).error().code, "folderChanged");
  // A failed update leaves the stored file byte for byte as it was.
  const std::string before = test::read_file(file());
  EXPECT_EQ(run(store.update("custom-nobody00", draft("x", "x"))).error(),
            (ControlErrorBody{"input", "unknownAgent", std::nullopt}));
  EXPECT_EQ(test::read_file(file()), before);

  // A removed agent is still found by its id, and its turns are refused.
  auto old = store.by_id(added->id);
  // After removal the old object is still reachable by its id and marked removed. Its turns are
  // refused with a message that uses its last name, "mine". A second removal fails with
  // unknownAgent, because the list no longer has it.
  ASSERT_TRUE(run(store.remove(added->id)));
  ASSERT_EQ(store.agents().size(), 1u);
  EXPECT_EQ(store.agents().front()->id(), second->id);
  auto found = store.by_id(added->id);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->removed());
  auto turn = run(found->start_turn(agents::StartNew{}, home()));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().to_string(), "mine was removed from your Mac.");
  EXPECT_EQ(run(store.remove(added->id)).error().code, "unknownAgent");
  EXPECT_EQ(*parse_custom_agents(test::read_file(file())), std::vector<Settings>{*second});

  // Read again at the next start.
  CustomAgentStore again(file(), limits_);
  ASSERT_EQ(again.agents().size(), 1u);
  EXPECT_EQ(again.agents().front()->settings(), *second);
  EXPECT_EQ(again.by_id(added->id), nullptr);
}

// Sixteen agents are written straight to the file. An empty draft is then refused with tooMany,
// which shows the count is checked before the name.
TEST_F(CustomStore, SixteenAtMost) {
  std::vector<Settings> full;
  for (int i = 0; i < 16; ++i) {
    full.push_back(Settings{"custom-" + std::to_string(10000000 + i), "A" + std::to_string(i), "claude", "/bin/true",
                            {}, {}, "/d" + std::to_string(i), std::nullopt});
  }
  test::write_file(file(), custom_agents_text(full).value());
  CustomAgentStore store(file(), limits_);
  EXPECT_EQ(store.agents().size(), 16u);
  // Refused before the name is looked at.
  EXPECT_EQ(run(store.add(Draft{"", {}, "", "", {}})).error(), (ControlErrorBody{"input", "tooMany", std::nullopt}));
}

// A file that fails to read is moved aside to ".bad", and the store starts empty without writing a
// new file. When ".bad" already exists, the next damaged file goes to ".bad.2", so the first copy
// is kept.
TEST_F(CustomStore, DamagedFileIsKeptAside) {
  test::write_file(file(), "[{\"id\": \"custom-1\"}]");
  CustomAgentStore store(file(), limits_);
  EXPECT_TRUE(store.agents().empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(test::read_file(file().string() + ".bad"), "[{\"id\": \"custom-1\"}]");
  // A second damaged file keeps the first copy.
  test::write_file(file(), "[{\"id\": \"custom-2\"}]");
  CustomAgentStore again(file(), limits_);
  EXPECT_TRUE(again.agents().empty());
  EXPECT_EQ(test::read_file(file().string() + ".bad"), "[{\"id\": \"custom-1\"}]");
  EXPECT_EQ(test::read_file(file().string() + ".bad.2"), "[{\"id\": \"custom-2\"}]");
}

// The file's parent path is a regular file, so saving can't succeed. The add is refused at the
// save step with a detail, and the in-memory list stays empty.
TEST_F(CustomStore, SaveFailureChangesNothing) {
  test::write_file(dir_.path() / "tovix/blocked", "a file where a folder should be");
  CustomAgentStore store(dir_.path() / "tovix/blocked/custom-agents.json", limits_);
  auto added = run(store.add(draft("Mine", "mine")));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().step, "save");
  EXPECT_EQ(added.error().code, "failed");
  EXPECT_TRUE(added.error().detail.has_value());
  EXPECT_TRUE(store.agents().empty());
}

// Status shows a sign-in command that sets the agent's config folder, with both paths in single
// quotes, and the version in its display form. A failed start is recorded as startFailed until
// `reset_caches`. Once the program file is gone, the agent is not_installed, it has no version,
// and a turn fails with the status's own message.
TEST_F(CustomStore, AgentWhoseCommandIsGone) {
  CustomAgentStore store(file(), limits_);
  auto added = run(store.add(draft("Mine", "mine")));
  ASSERT_TRUE(added) << added.error().code;
  auto agent = store.agents().front();
  EXPECT_EQ(agent->version(), "2.1.300 (Claude Code)");
  auto caps = agent->capabilities();
  EXPECT_EQ(caps, (std::vector<std::string>{"images", "usage", "fork", "forkRunning", "sendToHolder"}));
  auto shown = *agent->status_json();
  EXPECT_EQ(shown["signIn"], "env CLAUDE_CONFIG_DIR='" + added->data_folder + "' '" + claude_.string() + "'");
  EXPECT_EQ(shown["version"], "Claude Code 2.1.300");
  EXPECT_EQ(shown["custom"], true);
  EXPECT_TRUE(shown["problem"].is_null());

  // A start that fails is remembered in the status until a recheck forgets it.
  test::write_script(claude_, "exit 1");
  auto failed = run(agent->start_turn(agents::StartNew{}, home()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("Mine on your Mac failed to start: ")) << failed.error().to_string();
  EXPECT_EQ((*agent->status_json())["problem"], "startFailed");
  EXPECT_EQ(agent->status().problem_code, "startFailed");
  agent->reset_caches();
  EXPECT_TRUE((*agent->status_json())["problem"].is_null());

  fs::remove(claude_);
  EXPECT_EQ(agent->version(), std::nullopt);
  const auto status = agent->status();
  EXPECT_EQ(status.state, agents::AgentState::not_installed);
  EXPECT_EQ(status.problem->to_string(),
            "The command of Mine isn't on your Mac anymore. Edit it in Tovix's menu bar app on your Mac.");
  EXPECT_TRUE((*agent->status_json())["signedIn"].is_null());
  auto turn = run(agent->start_turn(agents::StartNew{}, home()));
  EXPECT_EQ(turn.error().to_string(), status.problem->to_string());
}

// Two adds run at the same time on the runtime, and both must succeed. The file must then list
// both agents with different ids, so neither save lost the other's agent.
TEST_F(CustomStore, TwoAddsAtOnce) {
  CustomAgentStore store(file(), limits_);
  auto both = rt_.block_on([&]() -> runtime::Task<std::pair<bool, bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = runtime::spawn(ex, store.add(draft("A", "a")));
    auto b = runtime::spawn(ex, store.add(draft("B", "b")));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair{ra && *ra, rb && *rb};
  }());
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  auto stored = parse_custom_agents(test::read_file(file()));
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_NE((*stored)[0].id, (*stored)[1].id);
}

// The launch store keeps only command, arguments, env and checkedVersion, and the draft's name and
// engine are dropped. The launch command must keep its chats in the standard folder, so a draft
// with its own CLAUDE_CONFIG_DIR is refused and nothing is written. The agent it gives has the
// fixed id "claude" and the name "Claude Code".
TEST_F(CustomStore, LaunchSettings) {
  const fs::path path = dir_.path() / "tovix/claude-launch.json";
  LaunchStore launch(path, limits_);
  EXPECT_EQ(launch.agent(), nullptr);

  // A command that keeps its chats elsewhere is refused, and nothing is written.
  auto elsewhere = run(launch.set(draft("ignored", "elsewhere")));
  EXPECT_EQ(elsewhere.error().code, "otherFolder");
  EXPECT_FALSE(fs::exists(path));

  auto set = run(launch.set(Draft{"any name", "any engine", claude_.string(), "--verbose", {{"EXTRA", "1"}}}));
  ASSERT_TRUE(set) << set.error().code;
  EXPECT_EQ(launch_json(*set), (json::Value{{"arguments", "--verbose"},
                                            {"checkedVersion", "2.1.300 (Claude Code)"},
                                            {"command", claude_.string()},
                                            {"env", {{"EXTRA", "1"}}}}));
  auto agent = launch.agent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->id(), "claude");
  EXPECT_EQ(agent->name(), "Claude Code");
  EXPECT_EQ(LaunchStore(path, limits_).current(), set.value());

  // Removing works also when the file was deleted by hand.
  fs::remove(path);
  // Reset reports true while a setting is held, even with its file already deleted. A second reset
  // has nothing to remove and reports false.
  EXPECT_EQ(run(launch.reset()).value(), true);
  EXPECT_EQ(launch.agent(), nullptr);
  EXPECT_EQ(run(launch.reset()).value(), false);
  // Holders of the old agent keep a working object.
  EXPECT_EQ(agent->name(), "Claude Code");

  // Read forms: no version is fine, no "env" is not.
  test::write_file(path, R"({"command": "/bin/x", "args": []})");
  EXPECT_FALSE(LaunchStore(path, limits_).current());
  EXPECT_TRUE(fs::exists(path.string() + ".bad"));
  test::write_file(path, R"(["/bin/x", ["-v"], {}])");
  EXPECT_FALSE(LaunchStore(path, limits_).current());
  test::write_file(path, R"({"command": "/bin/x", "args": [], "env": {}, "other": 1})");
  auto read = LaunchStore(path, limits_).current();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->checked_version, std::nullopt);
}

}  // namespace
}  // namespace tovix::custom
