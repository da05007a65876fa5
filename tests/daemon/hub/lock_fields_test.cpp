// The chat lock fields as the watch "state" event carries them: where the chat
// is held, who works in it, what sending there does and whether it may be
// renamed, rendered in English.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent.h"
#include "hub/watch_session.h"
#include "i18n/text.h"
#include "roster/roster.h"
#include "support/fake_agent.h"

namespace tovix::hub {
namespace {

// An agent named like Claude Code, with the holder app, origin note and
// rename blocker a case gives.
class LockAgent : public test::FakeAgent {
 public:
  LockAgent() {
    agent_id = "lock-agent";
    display_name = "Claude Code";
    short_word = "Claude";
  }
  bool note = false;
  std::optional<std::string> blocker;
  std::optional<std::pair<i18n::Text, i18n::Text>> origin_note(const model::ChatSummary&) const override {
    if (!note) return std::nullopt;
    return std::pair{i18n::Text::from("short note"), i18n::Text::from("long note")};
  }
  std::optional<i18n::Text> rename_blocker(const model::ChatSummary&) const override {
    if (!blocker) return std::nullopt;
    return i18n::Text::from(*blocker);
  }
};

TEST(LockFields, PartsOfTheStateEvent) {
  using Fields = std::map<std::string, json::Value>;
  struct Case {
    const char* name = "";
    std::string agent = "lock-agent";
    std::optional<std::string> read_only{};
    std::string state = "idle";
    bool send_to_holder = false;
    bool waiting = false;
    std::optional<std::string> holder{};
    bool note = false;
    std::optional<std::string> blocker{};
    Fields expected{};
  };
  const json::Value null;
  const std::vector<Case> cases = {
      {.name = "nobody holds it",
       .expected = {{"readOnly", null}, {"readOnlyNote", null}, {"lockTitle", null}, {"lockHint", null},
                    {"sendNote", null}, {"sendNoteShort", null}, {"sendHint", null}, {"renameNote", null},
                    {"canRename", true}, {"canTakeOver", false}}},
      {.name = "a terminal, running",
       .read_only = "terminal",
       .state = "running",
       .expected = {{"lockTitle", "Claude Code is working in a terminal on your Mac"},
                    {"lockHint", "You can watch it live here."},
                    {"renameNote", "Open in a terminal on your Mac"},
                    {"canRename", false}}},
      {.name = "a terminal, idle",
       .read_only = "terminal",
       .expected = {{"lockTitle", "This chat is open in a terminal on your Mac"},
                    {"lockHint", "Close it there to continue here."},
                    {"readOnlyNote", "This chat is open in a terminal on your Mac. Close it there to continue here."}}},
      {.name = "the agent's own app takes messages",
       .read_only = "app",
       .send_to_holder = true,
       .holder = "Claude",
       .expected = {{"sendHint", "Sent to the Claude app on your Mac"}}},
      {.name = "another named app takes messages",
       .read_only = "app",
       .send_to_holder = true,
       .holder = "Cursor",
       .expected = {{"sendHint", "Sent to Claude in Cursor on your Mac"},
                    {"lockTitle", "This chat is open in Cursor on your Mac"},
                    {"renameNote", "Open in Cursor on your Mac"}}},
      {.name = "an unknown app",
       .read_only = "app",
       .expected = {{"lockTitle", "This chat is open in another app on your Mac"},
                    {"renameNote", "Open in another app on your Mac"},
                    {"sendHint", null}}},
      {.name = "waiting on the Mac",
       .read_only = "terminal",
       .state = "running",
       .waiting = true,
       .expected = {{"lockTitle", "Claude is waiting for you on your Mac"},
                    {"lockHint", "Answer it there, then watch it live here."},
                    {"sendHint", null},
                    {"waitingOnMac", true}}},
      {.name = "held with an origin note",
       .read_only = "terminal",
       .note = true,
       .expected = {{"sendNote", null}, {"sendNoteShort", null}}},
      {.name = "an origin note",
       .note = true,
       .expected = {{"sendNote", "long note"}, {"sendNoteShort", "short note"}}},
      {.name = "running, not held",
       .state = "needsYou",
       .expected = {{"renameNote", "Wait until it's done"}, {"canRename", false}, {"lockTitle", null}}},
      {.name = "the agent's blocker wins",
       .read_only = "terminal",
       .state = "running",
       .blocker = "Not here",
       .expected = {{"renameNote", "Not here"}}},
      {.name = "an unknown agent is Claude Code",
       .agent = "no-such-agent",
       .read_only = "terminal",
       .state = "running",
       .expected = {{"lockTitle", "Claude Code is working in a terminal on your Mac"}}},
  };
  auto agent = std::make_shared<LockAgent>();
  roster::set_extra_agents({agent});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->holder = c.holder;
    agent->note = c.note;
    agent->blocker = c.blocker;
    model::ChatSummary chat;
    chat.id = "lock-chat";
    chat.agent = c.agent;
    chat.read_only = c.read_only;
    chat.state = c.state;
    chat.send_to_holder = c.send_to_holder;
    chat.waiting_on_mac = c.waiting;
    auto event = watch_state_event(chat, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    i18n::render(event, i18n::Lang::English);
    EXPECT_EQ(event.size(), 20u);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(event[key], value) << key;
  }
  roster::set_extra_agents({});
}

}  // namespace
}  // namespace tovix::hub
