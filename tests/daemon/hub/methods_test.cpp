// The phone's chat methods with scripted agents: the order of their checks and
// the refusals they answer.
#include "index_fixture.h"
#include "hub/access.h"
#include "hub/archive.h"
#include "hub/live.h"
#include "hub/mac_app.h"
#include "support/fake_turn_driver.h"

namespace tovix::hub {
namespace {

TEST_F(HubIndexTest, OpenInAppRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    const char* source;
    const char* state;
    bool held;
    const char* code;  // "" when it may open
    const char* text;
  } cases[] = {
      {"desktop chat", {"openInApp"}, "desktop", "idle", false, "unsupported", "This chat is in Fake already."},
      {"no capability", {}, "terminal", "running", false, "unsupported",
       "Fake A chats can't be opened on the Mac from here yet."},
      {"terminal chat, app chats only", {"openInApp"}, "terminal", "idle", false, "unsupported",
       "Fake A chats started in the terminal can't be opened on the Mac from here yet."},
      {"terminal chat, continue in app", {"continueInApp"}, "terminal", "idle", false, "", ""},
      {"terminal chat, terminal chats too", {"openInApp", "openTerminalInApp"}, "terminal", "idle", false, "", ""},
      {"phone chat, app chats", {"openInApp"}, "phone", "idle", false, "", ""},
      {"running", {"openInApp"}, "phone", "running", false, "busy",
       "Fake A is working in this chat. Open it on the Mac when it's done."},
      {"held open", {"openInApp"}, "phone", "idle", true, "read_only",
       "This chat is open in a terminal on your Mac. Close it there to continue here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a->words = c.caps;
    auto subject = chat("open-me", *a, "/p");
    subject.source = c.source;
    subject.state = c.state;
    if (c.held) subject.read_only = "terminal";
    auto refused = open_in_app_refusal(subject);
    if (*c.code == '\0') {
      EXPECT_FALSE(refused) << refused->english();
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, c.code);
    EXPECT_EQ(refused->english(), c.text);
  }
}

TEST_F(HubIndexTest, OpenInAppUnarchivesAPhoneArchiveFirst) {
  a->words = {"openInApp"};
  auto archived = chat("archived", *a, "/p", 1'000);
  archived.source = "phone";
  a->set_chats({archived});
  test::write_file(home.path() / "state" / "archived.json", R"({"archived":2000})");
  auto opened = call("open_in_app", chat_args("archived"));
  // This agent can't open chats itself; the unarchive came first all the same.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "unsupported");
  EXPECT_FALSE(model::load_id_set(model::kArchivedChatsFile).contains("archived"));
}

TEST(AppLinks, OnlyIdsOfTheAgentsShapeGoIntoALink) {
  EXPECT_EQ(app_link_id("4f1c2b7e-0a9d-4c1b-9d7e-2f3a4b5c6d7e"), "4f1c2b7e-0a9d-4c1b-9d7e-2f3a4b5c6d7e");
  EXPECT_EQ(app_link_id("thread_01.x"), "thread_01.x");
  for (const char* bad : {"", "..", "a/b", "a?x=1", "a&b", "a b", "a%2F", "\xc3\xa9"}) {
    EXPECT_FALSE(app_link_id(bad)) << bad;
  }
  EXPECT_FALSE(app_link_id(std::string(129, 'a')));
}

TEST_F(HubIndexTest, RenameChecksTheTitleAndWhoHoldsTheChat) {
  a->set_chats({chat("held", *a, "/p")});
  a->set_open(agents::OpenChats{{"held", agents::holder::kTerminal}});
  core::Args args = chat_args("held");
  args.text = "\n  \n";
  auto refused = call("rename", args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_request");
  EXPECT_EQ(refused.error().english(), "The title is empty.");

  args.text = "  A new title\nsecond line";
  refused = call("rename", args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "busy");
  EXPECT_EQ(refused.error().english(), "Can't rename this chat now: Open in a terminal on your Mac.");

  a->set_open(agents::OpenChats{});
  request_rescan();
  refused = call("rename", args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unsupported") << "the agent's own refusal";
}

TEST_F(HubIndexTest, ForkNeedsTheCapabilityFirst) {
  a->set_chats({chat("source", *a, "/p")});
  auto refused = call("fork_session", chat_args("source"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unsupported");
  EXPECT_EQ(refused.error().english(), "Fake A chats can't be forked yet.");

  a->words = {"fork"};
  auto live = LiveChat::create(a, std::make_shared<test::FakeTurnDriver>("source"));
  ASSERT_EQ(register_live_chat(live), nullptr);
  ASSERT_EQ(claim_turn(*live), TurnClaim::claimed);
  refused = call("fork_session", chat_args("source"));
  live->turn_running = false;
  chat_state(*live);
  take_live_chat("source");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "busy");
  EXPECT_EQ(refused.error().english(), "Fake A is working in this chat. Try again when it's done.");
}

TEST_F(HubIndexTest, APhoneChatNotListedYetHasAnEmptyPage) {
  auto live = LiveChat::create(a, std::make_shared<test::FakeTurnDriver>("phone-new"));
  ASSERT_EQ(register_live_chat(live), nullptr);
  ASSERT_EQ(claim_turn(*live), TurnClaim::claimed);
  auto page = call("get_messages", chat_args("phone-new"));
  live->turn_running = false;
  chat_state(*live);
  take_live_chat("phone-new");
  ASSERT_TRUE(page) << page.error().english();
  EXPECT_EQ((*page)["messages"], json::Value::array());
  EXPECT_EQ((*page)["reset"], false);
  EXPECT_EQ((*page)["truncated"], false);
  EXPECT_EQ((*page)["state"], "running");
  EXPECT_EQ((*page)["canRename"], false);
  EXPECT_EQ((*page)["readOnly"], nullptr);

  auto missing = call("get_messages", chat_args("never-seen"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "unknown_chat");
}

TEST_F(HubIndexTest, AccessLevelIsReadLenientlyAndSavedExactly) {
  const auto file = home.path() / "state" / "settings.json";
  EXPECT_EQ(load_access_level(), AccessLevel::Ask);
  auto answer = access_json(AccessLevel::Ask);
  ASSERT_EQ(answer["accessChoices"].size(), 3u);
  EXPECT_EQ(answer["accessChoices"][2]["value"], "full");
  EXPECT_EQ(answer["accessChoices"][2]["risk"], true);
  EXPECT_EQ(answer["accessChoices"][1]["risk"], false);

  auto refused = call("set_settings", [] {
    core::Args args;
    args.access = "Full";
    return args;
  }());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().english(), "Unknown access level Full.");
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(set_access_level("edits"));
  EXPECT_EQ(test::read_file(file), "{\n  \"access\": \"edits\"\n}");
  struct Case {
    const char* text;
    AccessLevel level;
  } cases[] = {
      {R"({"access": "bogus"})", AccessLevel::Ask},
      {R"({"access": "edits", "access": "full"})", AccessLevel::Ask},
      {R"({"access": "edits", "other": 1})", AccessLevel::Edits},
      {R"({"access": "full"} trailing)", AccessLevel::Ask},
      {R"({})", AccessLevel::Ask},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.text);
    EXPECT_EQ(load_access_level(), c.level) << c.text;
  }
}

}  // namespace
}  // namespace tovix::hub
