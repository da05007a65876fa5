// The list of the phone's Claude chats: creation, the file form, remembering,
// the start-up prune, and what happens to a damaged or unreadable list.
#include <gtest/gtest.h>

#include <unistd.h>

#include "agents/helpers.h"
#include "claude/phone_chats.h"
#include "home_fixture.h"
#include "lib/keys.h"
#include "platform/proc_info.h"

namespace tovix::claude {
namespace {

using fixture::FakeHome;
namespace fs = std::filesystem;

fs::path list_file(const FakeHome& home) { return home.tovix() / std::string(kPhoneChatsFile); }

TEST(PhoneChats, CreatedOnFirstUse) {
  for (const bool paired : {false, true}) {
    FakeHome home;
    if (paired) tovix::test::write_file(home.tovix() / "devices.json", "[]");
    const auto before = core::now_ms();
    const PhoneChats list = phone_chats_snapshot();
    EXPECT_TRUE(list.ids.empty());
    if (paired) {
      EXPECT_GE(list.since, static_cast<std::uint64_t>(before)) << "phones paired before: from now";
    } else {
      EXPECT_EQ(list.since, 0u);
    }
    EXPECT_EQ(tovix::test::read_file(list_file(home)), "{\"since\":" + std::to_string(list.since) + ",\"ids\":[]}");
    EXPECT_EQ(fs::status(list_file(home)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(PhoneChats, FileForm) {
  PhoneChats list{12, {"a"}, {}};
  EXPECT_EQ(phone_chats_text(list), R"({"since":12,"ids":["a"]})");
  list.desktop_forks = {"a"};
  EXPECT_EQ(phone_chats_text(list), R"({"since":12,"ids":["a"],"desktop_forks":["a"]})");
  EXPECT_EQ(parse_phone_chats(R"({"ids":["x","x"],"since":3,"other":1} )"), (PhoneChats{3, {"x"}, {}}));
  for (const char* bad : {R"({"since":1})", R"({"since":1,"ids":[],"since":2})", R"({"since":-1,"ids":[]})",
                          R"({"since":1,"ids":[1]})", R"({"since":1,"ids":[]} x)"}) {
    std::string error;
    EXPECT_FALSE(parse_phone_chats(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(PhoneChats, RememberSavesOnlyNews) {
  FakeHome home;
  tovix::test::write_file(list_file(home), R"({"since":5,"ids":["old"]})");
  remember_phone_chat("old", false);
  EXPECT_EQ(tovix::test::read_file(list_file(home)), R"({"since":5,"ids":["old"]})") << "not rewritten";
  remember_phone_chat("fork", true);
  const auto list = phone_chats_snapshot();
  EXPECT_EQ(list, (PhoneChats{5, {"old", "fork"}, {"fork"}}));
  EXPECT_TRUE(is_desktop_fork("fork"));
  EXPECT_FALSE(is_desktop_fork("old"));
  remember_phone_chat("old", true);
  EXPECT_TRUE(is_desktop_fork("old"));
}

TEST(PhoneChats, DamagedListIsMovedAsideAndANewOneStarted) {
  FakeHome home;
  tovix::test::write_file(home.tovix() / "devices.json", "[]");
  tovix::test::write_file(list_file(home), R"({"since":5,"ids":["old"]} trailing)");
  const auto before = core::now_ms();
  remember_phone_chat("new", false);
  EXPECT_EQ(tovix::test::read_file(fs::path(list_file(home)) += ".bad"), R"({"since":5,"ids":["old"]} trailing)");
  const auto list = phone_chats_snapshot();
  EXPECT_EQ(list.ids, (std::unordered_set<std::string>{"new"}));
  EXPECT_GE(list.since, static_cast<std::uint64_t>(before));
}

TEST(PhoneChats, UnreadableListFallsBackToTheDaemonsStart) {
  FakeHome home;
  fs::create_directory(list_file(home));  // a folder where the file should be
  remember_phone_chat("lost", false);
  EXPECT_TRUE(fs::is_directory(list_file(home)));
  EXPECT_EQ(phone_chats_snapshot(), PhoneChats{}) << "no phones paired: since 0";
  tovix::test::write_file(home.tovix() / "devices.json", "[]");
  const auto started = platform::process_start_time_ms(::getpid());
  ASSERT_TRUE(started);
  EXPECT_EQ(phone_chats_snapshot().since, static_cast<std::uint64_t>(*started));
}

TEST(PhoneChats, PruneDropsChatsWhoseTranscriptsAreGone) {
  FakeHome home;
  const fs::path work = home.project("p");
  home.chat(work, "kept", "x", 1000);
  fs::create_directories(home.projects() / "-moved");
  tovix::test::write_file(home.projects() / "-moved/moved.jsonl", "");
  tovix::test::write_file(list_file(home), R"({"since":5,"ids":["kept","moved"],"desktop_forks":["moved"]})");
  const auto unchanged = fs::last_write_time(list_file(home));
  prune_phone_chats();
  EXPECT_EQ(fs::last_write_time(list_file(home)), unchanged) << "every transcript still there: not rewritten";

  fs::remove(home.projects() / "-moved/moved.jsonl");
  prune_phone_chats();
  EXPECT_EQ(phone_chats_snapshot(), (PhoneChats{5, {"kept"}, {}}));

  // A config folder without a projects folder holds no chats: the others are
  // pruned as before.
  const fs::path no_projects = home.home() / ".custom-agent";
  fs::create_directories(no_projects);
  agents::set_custom_data_folders_lister([no_projects] { return std::vector<fs::path>{no_projects}; });
  tovix::test::write_file(list_file(home), R"({"since":5,"ids":["kept","gone"]})");
  prune_phone_chats();
  EXPECT_EQ(phone_chats_snapshot().ids, (std::unordered_set<std::string>{"kept"}));

  // A projects folder that is there but can't be listed prunes nothing.
  tovix::test::write_file(no_projects / "projects", "a file where the folder should be");
  tovix::test::write_file(list_file(home), R"({"since":5,"ids":["kept","gone"]})");
  prune_phone_chats();
  EXPECT_EQ(phone_chats_snapshot().ids, (std::unordered_set<std::string>{"kept", "gone"}));
  agents::set_custom_data_folders_lister({});
}

}  // namespace
}  // namespace tovix::claude
