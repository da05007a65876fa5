// The Antigravity agent's chat operations over a data folder of the test's own.
#include <gtest/gtest.h>

#include "agents/processes.h"
#include "agy_folder.h"
#include "antigravity/agent.h"
#include "antigravity/index.h"
#include "support/agent_programs.h"
#include "support/lock_holder.h"

namespace tovix::antigravity {
namespace {

namespace fs = std::filesystem;
using test::agy_id;
using test::sql_text;

class AgyAgentChats : public fixture::AgyFolder {
 protected:
  AgyAgentChats() { test::install_agent_program(bin_, "agy"); }
  const agents::Agent& agent() const { return *antigravity_agent(); }
  // Looks the chat up among those listed now, failing the test and returning an empty summary when
  // it isn't there.
  model::ChatSummary chat(int n) {
    for (auto& c : agent().list_chats()) {
      if (c.id == agy_id(n)) return c;
    }
    ADD_FAILURE() << "chat " << n << " isn't listed";
    return {};
  }

  fs::path bin_ = dir_.path() / "bin";
  test::EnvGuard agy_env_{"TOVIX_ANTIGRAVITY", (bin_ / "agy").string()};
};

TEST_F(AgyAgentChats, ListsOnlyWhileTheCliIsFound) {
  write_rows({row(1, app_)});
  EXPECT_EQ(agent().list_chats().size(), 1u);
  // With the program path pointing nowhere, nothing is listed though the row is still in the
  // database.
  test::EnvGuard missing("TOVIX_ANTIGRAVITY", (dir_.path() / "nowhere").string());
  EXPECT_TRUE(agent().list_chats().empty());
}

TEST_F(AgyAgentChats, RunningOnlyWhileTheDatabaseSaysSoAndTheCliHoldsIt) {
  std::vector<test::AgyRow> rows;
  const std::vector<std::string> statuses = {"CASCADE_RUN_STATUS_RUNNING", "CASCADE_RUN_STATUS_BUSY",
                                             "CASCADE_RUN_STATUS_CANCELING", "CASCADE_RUN_STATUS_IDLE"};
  // Chats 1 to 4 get the four statuses in order.
  for (int n = 0; n < 4; ++n) {
    rows.push_back(row(n + 1, app_));
    rows.back().status = sql_text(statuses[static_cast<std::size_t>(n)]);
  }
  write_rows(rows);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(agent().is_running(chat(n)), std::optional<bool>(false)) << "nobody holds chat " << n;
  }
  std::vector<std::unique_ptr<test::LockHolder>> holders;
  for (int n = 1; n <= 4; ++n) {
    const fs::path lock = presence_lock_path(agy_id(n));
    fs::create_directories(lock.parent_path());
    test::write_file(lock, "");
    // A record lock on each chat's presence file stands for the program holding the chat.
    holders.push_back(std::make_unique<test::LockHolder>(lock, test::LockHolder::Kind::record));
    ASSERT_TRUE(holders.back()->locked());
  }
  // Once held, the first three statuses count as running; the idle fourth does not.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(agent().is_running(chat(n)), std::optional<bool>(true)) << statuses[n - 1];
  EXPECT_EQ(agent().is_running(chat(4)), std::optional<bool>(false)) << "an idle row, even when held";

  model::ChatSummary unknown;
  unknown.id = agy_id(99);
  // An id missing from the database gives no answer at all rather than false.
  EXPECT_EQ(agent().is_running(unknown), std::nullopt);

  // A process snapshot whose listing is empty.
  agents::ProcessSnapshot processes([] { return std::expected<std::string, std::string>(std::string()); });
  const auto open = agent().open_chats({chat(1), chat(2)}, processes);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 2u);
  EXPECT_EQ(agent().holder_state(chat(4)), agents::holder::kTerminal);
  // Dropping the last holder releases chat 4's lock.
  holders.pop_back();
  EXPECT_EQ(agent().holder_state(chat(4)), agents::holder::kNobody);
}

TEST_F(AgyAgentChats, HistoryAndOlderPages) {
  write_rows({row(1, app_)});
  const auto empty = agent().read_chat(chat(1));
  ASSERT_TRUE(empty) << "a conversation without a transcript yet";
  EXPECT_TRUE(empty->messages.empty());

  test::write_agy_transcript(test::agy_transcript(data_, agy_id(1)),
                             {test::agy_user(1, "hello"), test::agy_planner(2, "hi"), test::agy_user(3, "again"),
                              test::agy_planner(4, "sure")});
  const auto history = agent().read_chat(chat(1));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->messages.size(), 4u);
  EXPECT_TRUE(history->turn_over);

  // Messages older than "s3" are the two before it, the reply "hi" last.
  const auto older = agent().older_messages(chat(1), "s3");
  ASSERT_TRUE(older && *older);
  ASSERT_EQ((*older)->messages.size(), 2u);
  EXPECT_EQ((*older)->messages[1].text, "hi");
  // An unknown anchor is a success holding nothing.
  const auto none = agent().older_messages(chat(1), "s77");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fs::remove(test::agy_transcript(data_, agy_id(1)));
  // A folder in place of the transcript makes it unreadable.
  fs::create_directories(test::agy_transcript(data_, agy_id(1)));
  EXPECT_FALSE(agent().read_chat(chat(1))) << "an unreadable transcript is an error";
  EXPECT_TRUE(agent().find_message(chat(1), "s1")->empty());
  EXPECT_FALSE(agent().running_turn_fork_point(chat(1), std::nullopt));
  // The chat's folder is the canonical form of the project folder.
  EXPECT_EQ(agent().chat_folder(chat(1)), fs::path(fs::canonical(app_)));
}

}  // namespace
}  // namespace tovix::antigravity
