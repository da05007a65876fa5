// The Antigravity conversation index: the summaries database read into the
// phone's chat list, its times and folders, and the phone's own chats.
#include "antigravity/index.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "agy_folder.h"
#include "antigravity/phone_chats.h"
#include "json/value.h"

namespace tovix::antigravity {
namespace {

namespace fs = std::filesystem;
using test::agy_id;
using test::AgyRow;
using test::sql_text;

// Checks how list_antigravity_chats and read_antigravity_summary read the summaries database that
// the AgyFolder fixture writes through row and write_rows. It covers which rows are filtered out,
// how fields and times map onto model::ChatSummary, the cap per folder, the paths under the data
// folder and the phone-chats file. listed keys the chat list by id so that tests can look chats
// up. Order is checked on the raw list instead, since the map sorts by id.
class AgyIndex : public fixture::AgyFolder {
 protected:
  std::map<std::string, model::ChatSummary> listed() {
    std::map<std::string, model::ChatSummary> chats;
    // A duplicate id would keep the first chat, because std::map::emplace doesn't overwrite an
    // existing key.
    for (auto& chat : list_antigravity_chats()) chats.emplace(chat.id, std::move(chat));
    return chats;
  }
};

TEST_F(AgyIndex, FiltersAndFieldsOfEachRow) {
  // The self-test folder is created so that row 8 points at a folder that exists, leaving being
  // the daemon's home as its only fault.
  fs::create_directories(dir_.path() / "tovix/self-test");
  std::vector<AgyRow> rows;
  rows.push_back(row(1, app_, "2026-01-02T03:04:05.5Z"));                           // listed
  rows.push_back(row(2, other_, "2026-01-03T00:00:00.123456+00:00"));                // a blank in the folder
  rows.push_back(row(3, app_));                                                      // no steps
  // Fields are SQL literals put into the insert as written: a bare number, a quoted text, an X'..'
  // blob, or NULL.
  rows.back().step_count = "0";
  rows.push_back(row(4, app_));                                                      // a child conversation
  rows.back().parent = sql_text(agy_id(1));
  rows.push_back(row(5, app_));                                                      // nested
  rows.back().depth = "1";
  rows.push_back(row(6, dir_.path() / "gone"));                                      // folder missing
  test::TempDir temp("tovix-agy-temp");
  rows.push_back(row(7, temp.path()));                                               // a temporary folder
  rows.push_back(row(8, dir_.path() / "tovix/self-test"));                           // the daemon's home
  rows.push_back(row(9, app_));                                                      // step_count of the wrong type
  // A text where a number belongs makes the row unreadable, so it is dropped rather than read as
  // zero.
  rows.back().step_count = "'many'";
  rows.push_back(row(10, app_));                                                     // id of the wrong type
  rows.back().id = "X'41'";
  rows.push_back(row(11, app_));                                                     // NULLs read as defaults
  rows.back().title = "NULL";
  rows.back().preview = "NULL";
  rows.back().status = "NULL";
  rows.back().modified = "NULL";
  // An empty parent and depth 0 both count as top-level, so this row is still listed.
  rows.back().parent = "''";
  rows.back().depth = "0";
  rows.push_back(row(12, app_));                                                     // preview as title
  // A title made only of blanks falls back to the first line of the preview, trimmed.
  rows.back().title = "'  '";
  rows.back().preview = sql_text("  first line of the preview\nsecond");
  rows.push_back(row(13, app_));                                                     // no workspace
  rows.back().workspace = "NULL";
  rows.push_back(row(14, app_));                                                     // a relative URI
  rows.back().workspace = sql_text(R"(["file://relative/path"])");
  rows.push_back(row(15, app_));                                                     // an id of another shape
  rows.back().id = sql_text("../../etc");
  write_rows(rows);
  // A phone chat of another folder, and an entry that isn't a text.
  test::write_file(dir_.path() / "tovix" / std::string(kPhoneChatsFile),
                   R"({"ids": [")" + agy_id(2) + R"(", 7]})");

  auto chats = listed();
  std::vector<std::string> ids;
  for (const auto& [id, chat] : chats) ids.push_back(id);
  // Of fifteen rows only 1, 2, 11 and 12 pass. The rest fail for no steps, a parent, a depth above
  // 0, or a folder that is missing, temporary or the self-test one. Others have a wrongly typed
  // field, no workspace, a relative URI, or an id that isn't shaped as a conversation id.
  EXPECT_EQ(ids, (std::vector<std::string>{agy_id(1), agy_id(2), agy_id(11), agy_id(12)}));

  const auto& one = chats[agy_id(1)];
  EXPECT_EQ(one.agent, "antigravity");
  EXPECT_EQ(one.project_path, fs::canonical(app_).string());
  EXPECT_EQ(one.title, "Chat 1");
  // The .5 fraction adds 500 ms to the whole-second value 1767323045000.
  EXPECT_EQ(one.last_activity_at, std::optional<std::int64_t>(1767323045500));
  EXPECT_EQ(one.state, "idle");
  EXPECT_EQ(one.source, "terminal");
  // store_path is the conversation's transcript file under the data folder.
  EXPECT_EQ(one.store_path, test::agy_transcript(data_, agy_id(1)).string());
  // No creation time or model is taken from the summaries.
  EXPECT_FALSE(one.created_at);
  EXPECT_FALSE(one.model);

  EXPECT_EQ(chats[agy_id(2)].project_path, fs::canonical(other_).string());
  EXPECT_EQ(chats[agy_id(2)].source, "phone");
  // The fraction .123456 is truncated to 123 ms, not rounded.
  EXPECT_EQ(chats[agy_id(2)].last_activity_at, std::optional<std::int64_t>(1767398400123));
  EXPECT_EQ(chats[agy_id(11)].title, "Antigravity chat");
  EXPECT_FALSE(chats[agy_id(11)].last_activity_at);
  EXPECT_EQ(chats[agy_id(12)].title, "first line of the preview");

  // Newest first: the order of the database's times.
  const auto list = list_antigravity_chats();
  ASSERT_EQ(list.size(), 4u);
  // Row 2's time is later than row 1's, so it comes first.
  EXPECT_EQ(list[0].id, agy_id(2));
  EXPECT_EQ(list[1].id, agy_id(1));
}

TEST_F(AgyIndex, ThirtyNewestPerFolder) {
  std::vector<AgyRow> rows;
  for (int n = 1; n <= 31; ++n) {
    char at[32];
    // Seconds 01 to 31 of the same minute, so a higher n is newer.
    std::snprintf(at, sizeof at, "2026-01-01T00:00:%02dZ", n);
    rows.push_back(row(n, app_, at));
  }
  // A much older row in the other folder; it is kept because the cap of 30 counts per folder.
  rows.push_back(row(100, other_, "2025-01-01T00:00:00Z"));
  write_rows(rows);
  auto chats = listed();
  // 30 chats from app_ plus the one from other_.
  EXPECT_EQ(chats.size(), 31u);
  EXPECT_FALSE(chats.contains(agy_id(1))) << "the oldest of the 31 is left out";
  EXPECT_TRUE(chats.contains(agy_id(31)));
  EXPECT_TRUE(chats.contains(agy_id(100))) << "another folder keeps its own 30";
}

TEST_F(AgyIndex, NoDatabaseOrNoTableIsAnEmptyList) {
  EXPECT_TRUE(list_antigravity_chats().empty());
  EXPECT_FALSE(read_antigravity_summary(agy_id(1)));
  // A file that isn't SQLite lists no chats rather than failing.
  test::write_file(data_ / "conversation_summaries.db", "not a database");
  EXPECT_TRUE(list_antigravity_chats().empty());
}

TEST_F(AgyIndex, OneConversationsRow) {
  auto running = row(1, app_);
  running.status = sql_text("CASCADE_RUN_STATUS_RUNNING");
  auto broken = row(2, app_);
  // A text depth makes this whole row unreadable.
  broken.depth = "'deep'";
  write_rows({running, broken});
  const auto one = read_antigravity_summary(agy_id(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, "CASCADE_RUN_STATUS_RUNNING");
  // 3 is the step count that row() writes by default.
  EXPECT_EQ(one->step_count, 3);
  EXPECT_EQ(one->folder, app_.string());
  EXPECT_FALSE(read_antigravity_summary(agy_id(2))) << "an unreadable row";
  EXPECT_FALSE(read_antigravity_summary(agy_id(3))) << "no row";
  // A text shaped like an injection fails the id check and finds nothing.
  EXPECT_FALSE(read_antigravity_summary("' OR 1=1 --")) << "not an id";
}

TEST(AgyTimes, FractionsAndOffsets) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // +01:00 is an hour ahead of UTC, so 3600000 ms come off: 1767323045070 - 3600000 =
  // 1767319445070.
  const std::vector<Case> cases = {
      {"2026-01-02T03:04:05Z", 1767323045000},
      {"2026-01-02T03:04:05.5Z", 1767323045500},
      {"2026-01-02T03:04:05.123456Z", 1767323045123},
      {"2026-01-02T03:04:05.07+01:00", 1767319445070},
      {"2026-01-02 03:04:05.5Z", 1767323045500},  // the shared parser reads a blank for "T"
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_antigravity_time(c.text), c.ms) << c.text;
}

TEST(AgyUris, FileUrisToFolders) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///Users/me/my%20app", "/Users/me/my app"},
      {"file:///a/100%zz/b%2", "/a/100%zz/b%2"},
      {"file:///a/%C3%A9t%c3%a9", "/a/été"},
      {"file:///a/%FF", std::nullopt},
      {"file://", std::nullopt},
      {"file:/x", std::nullopt},
      {"file://relative", std::nullopt},
      {"https:///x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri_to_path(c.uri), c.path) << c.uri;
}

TEST(AgyIds, OnlyThirtySixHexDigitsAndDashes) {
  // Exactly 36 characters of hex digits and dashes, in either case.
  EXPECT_TRUE(is_conversation_id("0A1b2C3d-0000-4000-8000-00000000000f"));
  EXPECT_FALSE(is_conversation_id("0A1b2C3d-0000-4000-8000-00000000000"));
  EXPECT_FALSE(is_conversation_id("0A1b2C3d-0000-4000-8000-00000000000g"));
  // This one has the right length but contains dots and a slash, so a path can't pass as an id.
  EXPECT_FALSE(is_conversation_id("../0000-0000-4000-8000-000000000000"));
}

TEST_F(AgyIndex, PathsLieInTheDataFolder) {
  EXPECT_EQ(conversation_db_path("x"), data_ / "conversations/x.db");
  EXPECT_EQ(presence_lock_path("x"), data_ / "presence/x.lock");
  EXPECT_EQ(transcript_path("x"), data_ / "brain/x/.system_generated/logs/transcript_full.jsonl");
  test::EnvGuard unset("TOVIX_ANTIGRAVITY_DIR", std::nullopt);
  // With TOVIX_ANTIGRAVITY_DIR unset, the folder falls back to .gemini/antigravity-cli under the
  // fixture's user folder.
  EXPECT_EQ(antigravity_dir(), dir_.path() / "user/.gemini/antigravity-cli");
}

TEST_F(AgyIndex, PhoneChatsGrowSortedAndSurviveConcurrentSaves) {
  const fs::path file = dir_.path() / "tovix" / std::string(kPhoneChatsFile);
  // Saved out of order, the file still lists the ids sorted, in compact JSON.
  save_antigravity_phone_chats(agy_id(2));
  save_antigravity_phone_chats(agy_id(1));
  EXPECT_EQ(test::read_file(file), R"({"ids":[")" + agy_id(1) + R"(",")" + agy_id(2) + R"("]})");
  const auto before = fs::last_write_time(file);
  save_antigravity_phone_chats(agy_id(1));
  EXPECT_EQ(fs::last_write_time(file), before) << "an id already there writes nothing";

  std::vector<std::thread> savers;
  // Eight threads save at the same time. All eight ids must land beside the two already there,
  // making ten.
  for (int n = 10; n < 18; ++n) savers.emplace_back([n] { save_antigravity_phone_chats(agy_id(n)); });
  for (auto& t : savers) t.join();
  EXPECT_EQ(read_antigravity_phone_chats().size(), 10u);

  // Any JSON reads; what isn't a list of ids is no ids.
  for (const char* text : {"[1,2]", "{\"ids\": 3}", "not json", "{}"}) {
    // Any parse failure or wrong shape reads as an empty list.
    test::write_file(file, text);
    EXPECT_TRUE(read_antigravity_phone_chats().empty()) << text;
  }
}

}  // namespace
}  // namespace tovix::antigravity
