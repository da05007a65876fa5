/*
 * Collects ids from parsed JSON and chat lists into sets, picks chats by folder, activity time,
 * source and owner, finds a rollout file among its suffixed variants, formats key-value pairs, and
 * works out which live chats wait on the Mac. Two small builders parse JSON and make chat
 * summaries that fill only the fields these helpers read.
 */
#include <gtest/gtest.h>

#include <map>

#include "agents/collections.h"
#include "agents/helpers.h"
#include "claude/paths.h"
#include "support/fake_agent.h"
#include "support/files.h"

namespace tovix::agents {
namespace {

namespace fs = std::filesystem;

json::Value parse(std::string_view text) { return json::Value::parse(text); }

// A missing `at` means the chat has no activity time. The source defaults to "desktop" and the
// chat to not archived.
model::ChatSummary chat(std::string id, std::string folder, std::optional<std::int64_t> at, std::string source = "desktop",
                      bool archived = false) {
  model::ChatSummary c;
  c.id = std::move(id);
  c.project_path = std::move(folder);
  c.last_activity_at = at;
  c.source = std::move(source);
  c.is_archived = archived;
  return c;
}

TEST(Collections, CollectIntoSets) {
  ChatIdSet set;
  // Only string uuids are kept: the number and the object without the key add nothing.
  collect_uuids({parse(R"({"uuid":"a"})"), parse(R"({"uuid":1})"), parse(R"({"x":"b"})")}, set);
  EXPECT_EQ(set, ChatIdSet{"a"});
  set.clear();
  // Only string ids inside an array `message.content` count. Content given as plain text is
  // skipped.
  collect_content_ids({parse(R"({"message":{"content":[{"id":"t1"},{"id":2},{"type":"text"}]}})"),
                       parse(R"({"message":{"content":"text"}})")},
                      set);
  EXPECT_EQ(set, ChatIdSet{"t1"});
  set.clear();
  collect_json_strings(parse(R"(["a",1,null,"b"])"), set);
  EXPECT_EQ(set, (ChatIdSet{"a", "b"}));
  std::vector<model::ChatSummary> one{chat("x", "/p", 1)}, two{chat("y", "/p", 1)};
  set.clear();
  collect_chat_ids({&one, &two}, set);
  EXPECT_EQ(set, (ChatIdSet{"x", "y"}));
  set.clear();
  claude::collect_project_dir_names({"/a_b/c d", "/x"}, set);
  // Slashes, underscores and blanks each become '-': "/a_b/c d" gives "-a-b-c-d".
  EXPECT_EQ(set, (ChatIdSet{"-a-b-c-d", "-x"}));
  OpenChats open;
  collect_open_chat_ids({"a", "b"}, {"b", "c"}, open);
  // Only ids found in both lists are kept, each marked as held by the terminal.
  EXPECT_EQ(open, (OpenChats{{"b", holder::kTerminal}}));
  EXPECT_EQ(first_not_in_set({"a", "b", "c"}, {"a"}), "b");
  EXPECT_FALSE(first_not_in_set({"a"}, {"a"}).has_value());
}

TEST(Collections, PicksChats) {
  std::map<std::string, int> taken{{"taken", 1}};
  std::vector<model::ChatSummary> chats{chat("old", "/p", 5),          chat("tie1", "/p", 9),
                                      chat("tie2", "/p", 9),         chat("archived", "/p", 99, "desktop", true),
                                      chat("phone", "/p", 50, "phone"), chat("taken", "/p", 60),
                                      chat("elsewhere", "/q", 70),   chat("none", "/p", std::nullopt)};
  // Archived, phone, taken, other-folder and timeless chats are passed over, even the newer ones
  // at 50–99. Of the two at 9, "tie2", the later in the list, wins.
  EXPECT_EQ(newest_desktop_chat(chats, "/p", taken)->id, "tie2");
  model::Project project;
  project.chats = {chat("taken", "/p", 1), chat("free", "/p", 1)};
  EXPECT_EQ(first_chat_not_in_set({project}, taken)->id, "free");

  std::unordered_map<std::string, model::Message> by_id;
  model::Message first;
  first.id = "m1";
  first.text = "a";
  model::Message second = first;
  second.text = "b";
  index_messages_by_id({first, second}, by_id);
  // With a duplicate id, the later message replaces the earlier.
  EXPECT_EQ(by_id.at("m1").text, "b");
}

TEST(Collections, FilesAndFormats) {
  test::TempDir dir("tovix-collect");
  const fs::path rollout = dir.path() / "r.jsonl";
  test::write_file(rollout.string() + ".zst", "");
  EXPECT_EQ(zst_path(rollout), fs::path(rollout.string() + ".zst"));
  test::write_file(rollout, "");
  // While only the ".zst" file exists it is returned. Once the plain file exists, that path is
  // returned instead.
  EXPECT_EQ(zst_path(rollout), rollout);  // the plain file first
  // Suffixes are tried in order: ".x" is absent, so ".jsonl" is used.
  EXPECT_EQ(first_existing_variant(dir.path() / "r", {".x", ".jsonl"}), rollout);

  // Keys are quoted and JSON-escaped, values are written as given, and each pair is indented by
  // two blanks.
  EXPECT_EQ(format_indented_pairs({{"a\"b", "1"}}), std::vector<std::string>{"  \"a\\\"b\": 1"});
  EXPECT_EQ(format_colon_pairs({{"k", "\"v\""}}), std::vector<std::string>{"\"k\":\"v\""});
  auto pairs = model_value_pairs({"a", "b"}, {{"b", "x"}});
  EXPECT_EQ(pairs[0].second, nullptr);
  // Pairs follow the order of the names. A name with no value gets nullptr.
  EXPECT_EQ(pairs[1].second, "x");
}

TEST(Helpers, WaitingOnMacChatsLeaveOutPhoneSessions) {
  struct Live : test::FakeAgent {
    ChatIdSet ids;
    ChatIdSet live_sessions() const override { return ids; }
  };
  auto a = std::make_shared<Live>();
  a->ids = {"1", "2"};
  auto b = std::make_shared<Live>();
  b->ids = {"2", "3"};
  // The union of both agents' live sessions {1, 2, 3}, minus the phone's {3}.
  EXPECT_EQ(waiting_on_mac_chats({a, b}, {"3"}), (ChatIdSet{"1", "2"}));
}

}  // namespace
}  // namespace tovix::agents
