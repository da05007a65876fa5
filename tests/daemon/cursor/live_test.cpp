// Cursor chats in use on the Mac: the process-line rules, and real processes
// (stand-ins for the CLI) found through `ps` and `lsof`.
#include "cursor/live.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include "agents/processes.h"
#include "cursor_home.h"
#include "support/cursor_holder.h"

namespace tovix::cursor::live_test {
namespace {

using test::CursorHome;
namespace t = tovix::test;

constexpr const char* kLiveId = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kIndexJs = "/u/.local/share/cursor-agent/versions/2025.1/index.js";

TEST(CursorProcessLine, TellsChatProcessesAndTheirChats) {
  const std::string node = std::string("node ") + kIndexJs;
  const std::string short_id(35, 'a');
  const std::pair<std::string, std::optional<CursorProcess>> cases[] = {
      {"12 " + node + " --resume " + kLiveId, CursorProcess{12, kLiveId}},
      {"  +12 " + node + " --resume=" + short_id + " --new-session-id " + kLiveId, CursorProcess{12, kLiveId}},
      {"12 " + node + " --new-session-id=" + std::string(kLiveId), CursorProcess{12, kLiveId}},
      {"12 " + node + " --resume " + std::string(36, 'x'), CursorProcess{12, std::nullopt}},
      {"12 " + node + " --resume", CursorProcess{12, std::nullopt}},
      {"12 " + node, CursorProcess{12, std::nullopt}},
      {"12 " + node + " worker-server", std::nullopt},
      {"12 node /u/cursor-agent/versions/1/main.js --resume " + std::string(kLiveId), std::nullopt},
      {"x " + node, std::nullopt},
      {"12", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(cursor_process_line(line), expected) << line;
}

TEST(CursorProcessLine, LinesOutsideAProcessGroup) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  12   41  node  a   b ", "12 node a b\n"},
      {"12 40 node", std::nullopt},
      {"12 41", "12 \n"},
      {"12 x node", "12 node\n"},
      {"12", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(agents::ps_line_outside_group(line, 40), expected) << line;
}

// What is in use is read from every process on the machine, where another run
// of this test (another checkout's suite, say) may hold its own stand-ins: a
// chat id of this process's own, so that theirs never name or hold ours.
std::string own_chat_id() {
  return fmt::format("0b1c2d3e-4f50-4a6b-8c7d-{:012x}", static_cast<unsigned>(::getpid()));
}

TEST(CursorLive, AStandInThatHoldsAStoreCountsAsUsingIt) {
  CursorHome home;
  const std::string live = own_chat_id();
  const auto chat = home.config() / "chats" / "abc" / live;
  const auto store = chat / "store.db";
  t::write_cursor_store(store, nlohmann::json::object(), {});
  t::write_file(store.string() + "-wal", "");

  EXPECT_EQ(who_holds(store), false);
  EXPECT_EQ(who_holds(home.root() / "none" / "store.db"), false);
  EXPECT_EQ(cursor_chat_open_elsewhere(store, live, 0), false);
  {
    // Holds only the log, names no chat.
    t::CursorHolder holder({}, {store.string() + "-wal"});
    ASSERT_TRUE(holder.ready());
    EXPECT_EQ(who_holds(store), true);
    EXPECT_EQ(cursor_chat_open_elsewhere(store, live, 0), true);
    // Its own process group is the turn's: it doesn't count.
    EXPECT_EQ(cursor_chat_open_elsewhere(store, live, holder.pid()), false);
    agents::ProcessSnapshot processes;
    const auto open = cursor_open_chats({live, "other"}, processes);
    ASSERT_TRUE(open);
    EXPECT_EQ(*open, (agents::OpenChats{{live, agents::holder::kTerminal}}));

    // A phone turn's child never counts as someone else.
    track_cursor_turn_pid(holder.pid());
    EXPECT_EQ(who_holds(store), false);
    EXPECT_EQ(cursor_chat_open_elsewhere(store, live, 0), false);
    agents::ProcessSnapshot again;
    EXPECT_EQ(cursor_open_chats({live}, again), agents::OpenChats{});
    untrack_cursor_turn_pid(holder.pid());
    EXPECT_FALSE(is_cursor_turn_pid(holder.pid()));
  }
  EXPECT_EQ(who_holds(store), false);
  {
    // Names the chat without holding any of its files.
    t::CursorHolder holder({"--resume", live}, {});
    ASSERT_TRUE(holder.ready());
    EXPECT_EQ(cursor_chat_open_elsewhere(store, live, 0), true);
    agents::ProcessSnapshot processes;
    EXPECT_EQ(cursor_open_chats({live}, processes), (agents::OpenChats{{live, agents::holder::kTerminal}}));
  }
}

TEST(CursorLive, WorkersAreFoundByTheirFolderThroughALink) {
  CursorHome home;
  const auto folder = home.folder("app");
  const auto link = home.root() / "link";
  fs::create_directory_symlink(folder, link);
  EXPECT_TRUE(cursor_pids_in_folder(link).empty());
  t::CursorHolder worker({"worker-server"}, {}, folder);
  t::CursorHolder chat({}, {}, folder);
  ASSERT_TRUE(worker.ready() && chat.ready());
  EXPECT_EQ(cursor_pids_in_folder(link), std::vector<std::uint32_t>{worker.pid()});
  EXPECT_TRUE(cursor_pids_in_folder(home.folder("other")).empty());
  // A worker never names or holds a chat.
  EXPECT_FALSE(cursor_process_line(std::to_string(worker.pid()) + " node " + kIndexJs + " worker-server"));
}

TEST(CursorLive, NoProcessListingMeansItCantTell) {
  agents::ProcessSnapshot failed([] { return std::expected<std::string, std::string>(std::unexpected("no ps")); });
  EXPECT_EQ(cursor_open_chats({kLiveId}, failed), std::nullopt);
  agents::ProcessSnapshot none([] { return std::expected<std::string, std::string>("1 0 00:01 /sbin/init\n"); });
  EXPECT_EQ(cursor_open_chats({kLiveId}, none), agents::OpenChats{});
}

}  // namespace
}  // namespace tovix::cursor::live_test
