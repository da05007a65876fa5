/*
 * Checks push_text_for_event, which builds a push's chat, kind, title and body from a bus event in
 * the phone's language, and checks the translation entries the bodies come from. The fixture's
 * agent history supplies the last assistant answer that a done event previews. The title is the
 * chat's title for kChat and Tovix for a chat the fixture doesn't know. The last test walks every
 * language of every push entry to check its placeholder.
 */
#include "push/texts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/push/fixture.h"
#include "hub/events.h"

namespace tovix::push {
namespace {

using i18n::Lang;

// A translated title with one string per language, used where a permission event carries text to
// be rendered in the phone's language.
inline constexpr i18n::TextEntry T_RUN_LS{"Run ls", "运行 ls", "ls を実行", "ls 실행"};

class PushTextTest : public PushTest {
 protected:
  // Builds a message with a fixed id and the given kind and text.
  static model::Message said(std::string kind, std::string text) {
    model::Message message;
    message.id = "m";
    message.kind = std::move(kind);
    message.text = std::move(text);
    return message;
  }
};

// An event holding only a type, for the cases where every other field is absent.
json::Value typed(const char* type) { return json::Value{{"type", type}}; }

TEST_F(PushTextTest, TheBodyFollowsTheEventInThePhonesLanguage) {
  struct Case {
    const char* name;
    std::string chat;
    json::Value event;
    Lang lang;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"permission with a title (rendered first)", kChat,
       hub::events::permission(kChat, "p1", i18n::Text(T_RUN_LS), "", {}), Lang::Japanese,
       "承認が必要です: ls を実行"},
      {"permission without a title", kChat, typed("permission"), Lang::English, "Needs approval: an action"},
      {"permission with a title that isn't text", kChat, json::Value{{"type", "permission"}, {"title", 3}},
       Lang::Korean, "승인 필요: 작업"},
      {"error with a message", kChat, json::Value{{"type", "error"}, {"message", "agent crashed"}},
       Lang::English, "Stopped: agent crashed"},
      {"error without a message", kChat, typed("error"), Lang::SimplifiedChinese, "已停止：错误"},
      {"waiting on the Mac, chat known", kChat, typed("waitingOnMac"), Lang::English,
       "Scripty is waiting for you on your Mac"},
      {"waiting on the Mac, chat unknown", "chat-gone", typed("waitingOnMac"), Lang::English,
       "Waiting for you on your Mac"},
      {"done with the last answer", kChat, typed("done"), Lang::English, "Finished: Second **answer**"},
      {"done, chat unknown", "chat-gone", typed("done"), Lang::Japanese, "完了"},
  };
  // The last assistant answer is previewed, not the user's later message. Its heading and link are
  // dropped, but the link's label keeps its ** marks, as the done case expects.
  agent->history = std::vector<model::Message>{said("assistant", "First"), said("assistant", "## Second [**answer**](x)"),
                                             said("user", "thanks")};
  for (const auto& c : cases) {
    // The kind passed is always finished, so chat, kind and title can be checked to follow the
    // call, while the body follows the event's type and its fields.
    const auto payload = push_text_for_event(c.chat, PushKind::finished, c.event, c.lang);
    EXPECT_EQ(payload.text, c.text) << c.name;
    EXPECT_EQ(payload.chat, c.chat) << c.name;
    EXPECT_EQ(payload.kind, "finished") << c.name;
    EXPECT_EQ(payload.title, c.chat == kChat ? "Fix the parser" : "Tovix") << c.name;
  }
}

// With no readable history, no assistant message, or an answer that previews to nothing, the done
// body falls back to the finished word alone, with no preview.
TEST_F(PushTextTest, DoneWithoutAPreviewSaysFinished) {
  const std::vector<std::pair<const char*, std::optional<std::vector<model::Message>>>> histories = {
      {"unreadable", std::nullopt},
      {"no answer", std::vector<model::Message>{said("user", "hi")}},
      {"an answer of fences and rules only", std::vector<model::Message>{said("assistant", "```\n```\n---")}},
  };
  for (const auto& [name, history] : histories) {
    agent->history = history;
    EXPECT_EQ(push_text_for_event(kChat, PushKind::finished_on_mac, typed("done"), Lang::Korean).text, "완료")
        << name;
  }
}

// Every language's template of every entry must be non-empty and hold exactly one { along with the
// named placeholder. Entries listed with an empty placeholder must hold no { at all.
TEST(PushTexts, EveryLanguageKeepsThePlaceholders) {
  const std::vector<std::pair<const i18n::TextEntry*, std::string>> entries = {
      {&T_PUSH_WAITING_ON_MAC_AGENT, "{agent}"}, {&T_PUSH_WAITING_ON_MAC, ""},
      {&T_PUSH_NEEDS_APPROVAL, "{action}"},      {&T_PUSH_AN_ACTION, ""},
      {&T_PUSH_STOPPED, "{reason}"},             {&T_PUSH_ERROR, ""},
      {&T_PUSH_FINISHED_PREVIEW, "{preview}"},   {&T_PUSH_FINISHED, ""},
  };
  for (const auto& [entry, placeholder] : entries) {
    for (auto text : entry->templates()) {
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(std::count(text.begin(), text.end(), '{'), placeholder.empty() ? 0 : 1) << text;
      if (!placeholder.empty()) {
        EXPECT_NE(text.find(placeholder), std::string_view::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace tovix::push
