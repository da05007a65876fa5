#include "hub/notices.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/fake_agent.h"

namespace tovix::hub {
namespace {

using i18n::Lang;

test::FakeAgent fake_agent(std::string name, std::string short_name, bool app_chats) {
  test::FakeAgent agent;
  agent.display_name = std::move(name);
  agent.short_word = std::move(short_name);
  agent.app_chats = app_chats;
  return agent;
}

const test::FakeAgent kClaude = fake_agent("Claude Code", "Claude", true);
const test::FakeAgent kCursor = fake_agent("Cursor", "Cursor", false);

TEST(Notices, ChatInUseTable) {
  struct Case {
    OpenedIn where;
    bool working;
    const char* english;
  } cases[] = {
      {OpenedIn::terminal(), false, "This chat is open in a terminal on your Mac"},
      {OpenedIn::terminal(), true, "Claude Code is working in a terminal on your Mac"},
      {OpenedIn::in_app("Claude"), false, "This chat is open in Claude on your Mac"},
      // The agent's own app is recognised by its short name, byte for byte.
      {OpenedIn::in_app("Claude"), true, "Claude Code is working on this on your Mac"},
      {OpenedIn::in_app("claude"), true, "Claude Code is working in claude on your Mac"},
      {OpenedIn::in_app("VS Code"), true, "Claude Code is working in VS Code on your Mac"},
      {OpenedIn::other_app(), false, "This chat is open in another app on your Mac"},
      {OpenedIn::other_app(), true, "Claude Code is working in another app on your Mac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_in_use_text(kClaude, c.where, c.working).render(Lang::English), c.english);
  }
  EXPECT_EQ(chat_in_use_text(kClaude, OpenedIn::in_app("Xcode"), true).render(Lang::Korean),
            "Claude Code이(가) 내 Mac의 Xcode에서 작업 중입니다");
}

TEST(Notices, OpenOnMacNoteJoinsTwoSentencesPerLanguage) {
  EXPECT_EQ(open_on_mac_note(kClaude).render(Lang::English),
            "This chat is open in a terminal or an app on your Mac. Close it there to continue here.");
  EXPECT_EQ(open_on_mac_note(kCursor).render(Lang::English),
            "This chat is open in a terminal on your Mac. Close it there to continue here.");
  EXPECT_EQ(open_on_mac_note(kCursor).render(Lang::SimplifiedChinese),
            "这个对话正在你的 Mac 终端中打开。在那里关闭它，即可在这里继续。");
  EXPECT_EQ(open_on_mac_note(kCursor).render(Lang::Japanese),
            "このチャットは Mac のターミナルで開いています。そちらで閉じると、ここで続けられます。");
  EXPECT_EQ(open_on_mac_note(kCursor).render(Lang::Korean),
            "이 채팅은 내 Mac의 터미널에서 열려 있습니다. 그곳에서 닫으면 여기서 이어갈 수 있습니다.");
}

TEST(Notices, NoteSurvivesTheJsonFormAndRendersLate) {
  // The phone writer renders the JSON form; it must give the same text.
  nlohmann::json line{{"note", chat_open_text(OpenedIn::in_app("Cursor")).to_json()}};
  i18n::render(line, Lang::Japanese);
  EXPECT_EQ(line["note"], "このチャットは Mac の Cursor で開いています。そちらで閉じると、ここで続けられます。");
}

TEST(Notices, TurnStopped) {
  EXPECT_EQ(turn_stopped_text(kCursor, OpenedIn::in_app("Cursor")).render(Lang::English),
            "Cursor opened this chat on your Mac, so Tovix stopped the turn from your phone.");
  EXPECT_EQ(turn_stopped_text(kClaude, OpenedIn::terminal()).render(Lang::English),
            "Claude Code opened this chat in a terminal on your Mac, so Tovix stopped the turn from your phone.");
  EXPECT_EQ(turn_stopped_text(kClaude, OpenedIn::other_app()).render(Lang::English),
            "Another app opened this chat on your Mac, so Tovix stopped the turn from your phone.");
}

TEST(Notices, OpenElsewhereNote) {
  model::ChatSummary chat;
  chat.id = "c1";
  chat.agent = "cursor";
  EXPECT_FALSE(open_elsewhere_note(chat).has_value());

  chat.read_only = "app";  // Cursor's chats are held by Cursor
  EXPECT_EQ(open_elsewhere_note(chat)->render(Lang::English),
            "This chat is open in Cursor on your Mac. Close it there to continue here.");

  chat.agent = "codex";  // no holder app recorded: another app
  EXPECT_EQ(open_elsewhere_note(chat)->render(Lang::English),
            "This chat is open in another app on your Mac. Close it there to continue here.");

  chat.read_only = "terminal";
  chat.agent = "no-such-agent";  // an unknown agent falls back to Claude Code
  EXPECT_EQ(open_elsewhere_note(chat)->render(Lang::English),
            "This chat is open in a terminal on your Mac. Close it there to continue here.");
}

TEST(Notices, UsageWindowLabels) {
  struct Case {
    std::int64_t minutes;
    Lang lang;
    const char* text;
  } cases[] = {
      {1440, Lang::English, "Day"},   {1440, Lang::Japanese, "日"},
      {10080, Lang::English, "Week"}, {300, Lang::English, "5h"},
      {300, Lang::SimplifiedChinese, "5 小时"}, {300, Lang::Japanese, "5時間"},
      {300, Lang::Korean, "5시간"},    {90, Lang::English, "90m"},
      {2880, Lang::English, "48h"},   {0, Lang::English, "0h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usage_window_label(c.minutes).render(c.lang), c.text) << c.minutes;
  }
}

TEST(Notices, ForkTooOld) {
  EXPECT_EQ(fork_too_old_text("Codex").render(Lang::English),
            "Codex on your Mac is too old to fork a chat while it runs. Update it, or fork when the turn is done.");
}

}  // namespace
}  // namespace tovix::hub
