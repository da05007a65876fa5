// A project built from its chats: names, counts, order and archives.
#include "hub/project.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovix::hub {
namespace {

using model::ChatSummary;
using model::Project;

ChatSummary chat(std::string id, std::optional<std::int64_t> at, std::string state = "idle") {
  ChatSummary c;
  c.id = std::move(id);
  c.last_activity_at = at;
  c.state = std::move(state);
  return c;
}

std::vector<std::string> ids(const Project& p) {
  std::vector<std::string> out;
  for (const auto& c : p.chats) out.push_back(c.id);
  return out;
}

TEST(BuildProject, SortsNamesAndCounts) {
  std::vector<StaleArchive> stale;
  const std::map<std::string, std::int64_t> none;
  const std::map<std::string, std::optional<std::string>> remotes{{"/w/app", "git@r"}, {"/w/b", std::nullopt}};

  auto p = build_project("/w/app/", {chat("a", std::nullopt), chat("b", 5, "needsYou"), chat("c", 9, "running"),
                                      chat("d", std::nullopt, "inUseOnMac"), chat("e", 5)},
                         none, remotes, stale, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(ids(*p), (std::vector<std::string>{"c", "b", "e", "a", "d"}));
  EXPECT_EQ(p->name, i18n::Text::from("app"));
  EXPECT_EQ(p->last_activity_at, 9);
  EXPECT_EQ(p->chat_count, 5u);
  EXPECT_EQ(p->running_count, 2u);
  EXPECT_FALSE(p->kind);
  EXPECT_FALSE(p->git_remote);  // "/w/app/" is not the key "/w/app"

  p = build_project("/w/app", {chat("x", std::nullopt), chat("y", std::nullopt)}, none, remotes, stale, false);
  EXPECT_EQ(ids(*p), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p->last_activity_at, std::nullopt);
  EXPECT_EQ(p->git_remote, "git@r");

  // The first Named group of the sorted chats names the project; "chats" always
  // gets its four-language name.
  auto named_old = chat("o", 1);
  named_old.project_group = model::GroupNamed{"k", "Old name"};
  auto named_new = chat("n", 2);
  named_new.project_group = model::GroupNamed{"k", "New name"};
  p = build_project("k", {named_old, named_new}, none, remotes, stale, false);
  EXPECT_EQ(p->name, i18n::Text::from("New name"));
  p = build_project("chats", {named_new}, none, remotes, stale, false);
  EXPECT_EQ(p->name, i18n::Text(model::T_CHATS));
  EXPECT_EQ(p->kind, "chats");

  struct NameCase {
    const char* key;
    const char* name;
  } names[] = {{"/", "/"}, {"/a/..", "/a/.."}, {"/a/b/.", "b"}, {"rel", "rel"}, {"/a//b//", "b"}};
  for (const auto& c : names) {
    EXPECT_EQ(build_project(c.key, {}, none, remotes, stale, false)->name, i18n::Text::from(c.name)) << c.key;
  }
  EXPECT_TRUE(stale.empty());
}

TEST(BuildProject, ArchiveHoldsUntilActivityAfterIt) {
  const std::map<std::string, std::optional<std::string>> remotes;
  const std::map<std::string, std::int64_t> archived{{"/p", 10'000}};
  std::vector<StaleArchive> stale;

  // Activity within 5 s of the archive time: still archived, listed only on request.
  EXPECT_FALSE(build_project("/p", {chat("a", 15'000)}, archived, remotes, stale, false));
  auto p = build_project("/p", {chat("a", 15'000)}, archived, remotes, stale, true);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_archived);
  EXPECT_TRUE(stale.empty());

  // An archived chat's later activity doesn't count for the test, but does for the time.
  auto archived_chat = chat("b", 90'000);
  archived_chat.is_archived = true;
  p = build_project("/p", {archived_chat, chat("a", 15'000)}, archived, remotes, stale, true);
  EXPECT_TRUE(p->is_archived);
  EXPECT_EQ(p->last_activity_at, 90'000);

  p = build_project("/p", {chat("a", 15'001)}, archived, remotes, stale, false);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->is_archived);
  EXPECT_EQ(stale, (std::vector<StaleArchive>{{"/p", 10'000}}));
}

}  // namespace
}  // namespace tovix::hub
