// A direct session with the real Claude Code program, offline against a mock of
// the model API: a permission question allowed and denied, a turn cancelled, and
// a resumed chat that continues the same Claude Code session. Skipped, with the
// reason, when the program isn't installed (scripts/agents.sh).
#include <fstream>
#include <list>
#include <sstream>

#include "session_fixture.h"
#include "support/real_claude.h"

namespace tovix::claude {
namespace {

using agents::turn_event::Permission;
using agents::turn_event::Text;
using agents::turn_event::ToolStatus;

class RealClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto program = test::real_claude_program();
    if (!program) GTEST_SKIP() << program.error();
    home_ = dir_.path() / "home";
    project_ = dir_.path() / "project";
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(dir_.path() / "tmp");
    test::write_offline_claude_settings(home_);
    api_.emplace(dir_.path());
    ASSERT_NE(api_->port(), 0) << "the mock of the model API didn't start";
    guards_.emplace_back("TOVIX_CLAUDE", program->string());
    guards_.emplace_back("HOME", home_.string());
    guards_.emplace_back("TMPDIR", (dir_.path() / "tmp").string());
    guards_.emplace_back("ANTHROPIC_BASE_URL", api_->base_url());
    guards_.emplace_back("ANTHROPIC_API_KEY", "sk-ant-dummy");
    guards_.emplace_back("IS_SANDBOX", "1");
    guards_.emplace_back("CLAUDE_CONFIG_DIR", std::nullopt);
  }

  DirectSessionHandle launch(agents::StartMode mode) {
    auto session = rt_.block_on(launch_claude_direct(std::move(mode), default_claude_engine(), project_, true));
    EXPECT_TRUE(session) << (session ? "" : session.error().to_string());
    return session ? *session : nullptr;
  }

  // Runs a turn that asks to run `command`, answers its question with `choice`.
  std::string answered_turn(const DirectSessionHandle& session, const std::string& command, const char* choice) {
    RunningTurn turn(rt_, session, "run-command: " + command);
    auto question = turn.next_of<Permission>(60s);
    EXPECT_TRUE(question);
    if (!question) return "no question";
    EXPECT_EQ(question->ask.title.to_string(), "Run test command");
    EXPECT_EQ(question->ask.detail, command);
    (void)question->ask.reply.send(std::optional<std::string>(choice));
    auto status = turn.next_of<ToolStatus>(60s);
    EXPECT_TRUE(status);
    if (status) {
      EXPECT_EQ(status->status, std::string(choice) == "allow" ? "completed" : "failed");
    }
    return stop_reason(turn.outcome(60s));
  }

  test::TempDir dir_{"tovix-real-claude"};
  std::filesystem::path home_, project_;
  std::optional<test::MockMessagesApi> api_;
  std::list<test::EnvGuard> guards_;
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 3, .blocking_threads = 2}};
};

TEST_F(RealClaudeTest, PermissionsCancelAndResume) {
  auto session = launch(agents::StartNew{});
  ASSERT_TRUE(session);

  EXPECT_EQ(answered_turn(session, "echo allowed > allowed.txt", "allow"), "end_turn");
  EXPECT_EQ(test::read_file(project_ / "allowed.txt"), "allowed\n");

  EXPECT_EQ(answered_turn(session, "echo denied > denied.txt", "reject"), "end_turn");
  EXPECT_FALSE(std::filesystem::exists(project_ / "denied.txt"));

  RunningTurn slow(rt_, session, "slow-answer");
  ASSERT_TRUE(slow.next_of<Text>(60s));
  EXPECT_TRUE(rt_.block_on(session->interrupt()));
  EXPECT_EQ(stop_reason(slow.outcome(60s)), "cancelled");
  const std::string id = session->chat_id();
  rt_.block_on(session->close());
  EXPECT_FALSE(session->is_open());

  // Continuing the chat resumes the same Claude Code session: the model sees the
  // earlier turns, and the transcript grows in the same file.
  model::ChatSummary chat;
  chat.id = id;
  chat.source = "phone";
  chat.project_path = project_.string();
  auto resumed = launch(agents::StartResume{chat});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->chat_id(), id);
  RunningTurn again(rt_, resumed, "hello again");
  EXPECT_EQ(stop_reason(again.outcome(60s)), "end_turn");
  rt_.block_on(resumed->close());

  std::string last_request;
  std::istringstream requests(api_->requests());
  for (std::string line; std::getline(requests, line);) last_request = line;
  EXPECT_NE(last_request.find("echo allowed > allowed.txt"), std::string::npos);
  EXPECT_NE(last_request.find("hello again"), std::string::npos);
  std::vector<std::filesystem::path> transcripts;
  for (const auto& folder : std::filesystem::directory_iterator(home_ / ".claude/projects")) {
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      if (entry.path().extension() == ".jsonl") transcripts.push_back(entry.path());
    }
  }
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_EQ(transcripts[0].stem(), id);
}

}  // namespace
}  // namespace tovix::claude
