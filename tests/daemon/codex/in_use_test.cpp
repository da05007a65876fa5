// Which Codex chats another process holds open on the Mac, and by what.
#include "codex/in_use.h"

#include <gtest/gtest.h>

#include "codex/threads.h"
#include "codex_home.h"
#include "support/lock_holder.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using fixture::CodexHome;
using test::LockHolder;

// Each line is "pid command...", and the result pairs the pid with the app the path names.
// Codex.app gives "Codex", ChatGPT.app gives "ChatGPT", and a .vscode path or Visual Studio Code
// gives "VS Code". Any other path still yields a process with no app. Surrounding spaces and
// arguments after app-server are accepted. Lines without a command, without app-server, or with
// app-server-helper yield nothing.
TEST(ClassifyCodexProcess, CommandLines) {
  struct Case {
    std::string line;
    std::optional<CodexProcess> expected;
  };
  const std::vector<Case> cases = {
      {"501 /Applications/Codex.app/Contents/Resources/codex app-server", CodexProcess{"501", "Codex"}},
      {"  7 /Applications/ChatGPT.app/Contents/Resources/codex app-server --x  ", CodexProcess{"7", "ChatGPT"}},
      {"8 /Users/me/.vscode/extensions/openai.chatgpt/bin/codex app-server", CodexProcess{"8", "VS Code"}},
      {"9 /Applications/Visual Studio Code.app/x/codex app-server", CodexProcess{"9", "VS Code"}},
      {"10 /usr/local/bin/codex app-server", CodexProcess{"10", std::nullopt}},
      {"11 /usr/local/bin/codex app-server-helper", std::nullopt},
      {"12 /usr/local/bin/codex app-server-x app-server", std::nullopt},
      {"13 /usr/local/bin/other app-server", std::nullopt},
      {"14 codex", std::nullopt},
      {"15", std::nullopt},
      {"16 /bin/sh -c 'codex exec' app-server", CodexProcess{"16", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_codex_process(c.line), c.expected) << c.line;
}

class CodexInUse : public ::testing::Test {
 protected:
  // Creates an empty "<id>.lock" under the Codex home's thread-writer-locks folder, making the
  // folder first if needed, and returns its path for a LockHolder to lock.
  fs::path lock_file(const std::string& id) {
    const fs::path folder = home_.codex() / "thread-writer-locks";
    fs::create_directories(folder);
    const fs::path path = folder / (id + ".lock");
    tovix::test::write_file(path, "");
    return path;
  }
  // A minimal Codex chat summary, with only the id and agent set.
  static model::ChatSummary chat(const std::string& id) {
    model::ChatSummary c;
    c.id = id;
    c.agent = "codex";
    return c;
  }
  // A process listing that shows `lines` ("pid ppid etime command").
  static agents::ProcessSnapshot::Lister listing(std::string lines) {
    return [lines] { return std::expected<std::string, std::string>(lines); };
  }

  CodexHome home_;
};

// Holders of either lock kind are found. Locks on unlocked files, missing files and ids not asked
// for are not reported. A lock whose id this process has registered as its own session is not
// reported until the session is released.
TEST_F(CodexInUse, RecordAndFlockHoldersAreFoundOwnSessionsAndFreeFilesAreNot) {
  LockHolder record(lock_file("by-record"), LockHolder::Kind::record);
  LockHolder flocked(lock_file("by-flock"), LockHolder::Kind::flock);
  LockHolder own(lock_file("own"), LockHolder::Kind::flock);
  lock_file("free");
  LockHolder unwanted(lock_file("unwanted"), LockHolder::Kind::record);
  ASSERT_TRUE(record.locked() && flocked.locked() && own.locked() && unwanted.locked());
  // A lock that this process holds itself is never reported.
  const int mine = ::open(lock_file("mine").c_str(), O_RDWR);
  ASSERT_EQ(::flock(mine, LOCK_EX), 0);
  RegisteredThread session;
  register_codex_thread(session, "own");

  const auto locked = locked_codex_threads({"by-record", "by-flock", "own", "free", "mine", "missing"});
  EXPECT_EQ(locked, (agents::ChatIdSet{"by-record", "by-flock"}));
  ::close(mine);
  release_codex_thread(session);
  // Once released, "own" is no longer claimed by this process, so its holder's lock is reported.
  EXPECT_EQ(locked_codex_threads({"own"}), agents::ChatIdSet{"own"});
}

TEST_F(CodexInUse, AnAppServerHoldingTheLockIsTheAppOtherwiseATerminal) {
  LockHolder app(lock_file("in-app"), LockHolder::Kind::flock);
  LockHolder terminal(lock_file("in-terminal"), LockHolder::Kind::record);
  ASSERT_TRUE(app.locked() && terminal.locked());
  // The holder of "in-app" shows as the Codex app's app-server.
  agents::ProcessSnapshot processes(listing(
      std::to_string(app.pid()) + " 1 01:00 /Applications/Codex.app/Contents/Resources/codex app-server\n" +
      std::to_string(terminal.pid()) + " 1 01:00 /usr/local/bin/codex resume\n"));
  const auto open = codex_chat_in_use({chat("in-app"), chat("in-terminal"), chat("idle")}, processes);
  EXPECT_EQ(open, (agents::OpenChats{{"in-app", agents::holder::kApp}, {"in-terminal", agents::holder::kTerminal}}));
  // codex_holder_app returns the app name recorded by the last codex_chat_in_use call that covered
  // the chat.
  EXPECT_EQ(codex_holder_app("in-app"), "Codex");
  EXPECT_EQ(codex_holder_app("in-terminal"), std::nullopt);

  // An answer about other chats keeps the app; one about the chat clears it.
  agents::ProcessSnapshot none(listing(""));
  (void)codex_chat_in_use({chat("idle")}, none);
  EXPECT_EQ(codex_holder_app("in-app"), "Codex");
  (void)codex_chat_in_use({chat("in-app")}, none);
  EXPECT_EQ(codex_holder_app("in-app"), std::nullopt);
  // "idle" has no lock file, so nobody holds it.
  EXPECT_EQ(codex_holder_state(chat("idle")), agents::holder::kNobody);
}

TEST_F(CodexInUse, WithoutAppServersOrAProcessListEveryLockIsATerminal) {
  LockHolder held(lock_file("held"), LockHolder::Kind::flock);
  ASSERT_TRUE(held.locked());
  // A lister that fails gives no process information, so a held lock can't be tied to an
  // app-server and counts as a terminal.
  agents::ProcessSnapshot failed([] { return std::expected<std::string, std::string>(std::unexpected("no ps")); });
  EXPECT_EQ(codex_chat_in_use({chat("held")}, failed), (agents::OpenChats{{"held", agents::holder::kTerminal}}));
  // An app-server whose app can't be told holds it: an app, but none recorded.
  agents::ProcessSnapshot unnamed(listing(std::to_string(held.pid()) + " 1 01:00 /opt/codex app-server\n"));
  // The app-server's path names no known app, so the chat is held by an app but no app name is
  // recorded.
  EXPECT_EQ(codex_chat_in_use({chat("held")}, unnamed), (agents::OpenChats{{"held", agents::holder::kApp}}));
  EXPECT_EQ(codex_holder_app("held"), std::nullopt);
  EXPECT_EQ(codex_holder_state(chat("held")), agents::holder::kTerminal) << "a fresh listing: not an app-server";
}

// A session holds one thread at a time. Registering the same pair twice holds it once, and a
// thread stays listed while any session holds it.
TEST(CodexThreadRegistry, CountsSessionsPerThread) {
  RegisteredThread a, b;
  register_codex_thread(a, "t1");
  register_codex_thread(a, "t1");
  register_codex_thread(b, "t1");
  EXPECT_TRUE(codex_registry_snapshot().contains("t1"));
  release_codex_thread(a);
  EXPECT_TRUE(codex_registry_snapshot().contains("t1")) << "b still holds it";
  register_codex_thread(b, "t2");
  // Moving b to "t2" drops its hold on "t1", and a was already released, so only "t2" remains.
  EXPECT_EQ(codex_registry_snapshot(), (std::unordered_set<std::string>{"t2"}));
  {
    RegisteredThread dropped;
    register_codex_thread(dropped, "t3");
  }
  // A RegisteredThread going out of scope drops its registration.
  EXPECT_FALSE(codex_registry_snapshot().contains("t3"));
}

}  // namespace
}  // namespace tovix::codex
