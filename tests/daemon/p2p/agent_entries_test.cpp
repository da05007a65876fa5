/*
 * Tests agent_entry_json, which turns an agent into the JSON entry listed to a phone, using a
 * FakeAgent whose fields the test sets. Keys come out in byte order, "base" appears only when the
 * agent has a base agent, and "problem" is null for an agent that is ready. An agent that is not
 * installed gets no entry unless it is listed when missing, and then it has installed set to
 * false.
 */
#include "p2p/agent_entries.h"

#include <gtest/gtest.h>

#include "support/fake_agent.h"

namespace tovix::p2p {
namespace {

TEST(AgentEntries, EntryFromTheAgent) {
  test::FakeAgent custom;
  custom.agent_id = "c1";
  custom.display_name = "My agent";
  custom.base_agent = "claude";
  custom.words = {"images", "fork"};
  custom.agent_status = agents::AgentStatus{agents::AgentState::problem, i18n::Text::from("It broke."), "startFailed"};
  auto entry = agent_entry_json(custom);
  ASSERT_TRUE(entry.has_value());
  // Keys in byte order, "base" only for an agent that has one.
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appChats", "base", "capabilities", "id", "installed", "name", "problem",
                                            "readOnlyNote", "status"}));
  EXPECT_EQ((*entry)["base"], "claude");
  EXPECT_EQ((*entry)["installed"], true);
  EXPECT_EQ((*entry)["problem"], "It broke.");
  EXPECT_EQ((*entry)["status"], "problem");

  test::FakeAgent ready;
  auto plain = agent_entry_json(ready);
  EXPECT_FALSE(plain->contains("base"));
  EXPECT_EQ((*plain)["problem"], nullptr);

  test::FakeAgent missing;
  missing.agent_status = agents::AgentStatus{agents::AgentState::not_installed, i18n::Text::from("gone"), std::nullopt};
  missing.listed_missing = false;
  EXPECT_FALSE(agent_entry_json(missing).has_value());
  missing.listed_missing = true;
  EXPECT_EQ((*agent_entry_json(missing))["installed"], false);
}

}  // namespace
}  // namespace tovix::p2p
