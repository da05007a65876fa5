/*
 * Tests the model's history helpers: the 16-character page tag over a run of messages, tool
 * entries and their text, marking running tools stopped, cutting a history before or after an id,
 * the page a phone receives given its last id and tag, home-relative paths, background task lists
 * and name ordering. The helpers build histories whose ids are m0, m1, and so on, so each expected
 * cut can be read off by index. phone_tag rebuilds the tag a phone would hold, which message_page
 * compares against the tag of the newest messages.
 */
#include "model/history.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "messages.h"

#include "support/files.h"

namespace tovix::model {
namespace {

// Every test message has the text "t"; only the id and the kind vary.
Message msg(std::string id, std::string kind = "assistant") {
  return text_message(std::move(id), std::move(kind), "t");
}

std::vector<Message> history(std::size_t n) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(msg("m" + std::to_string(i)));
  return out;
}

std::vector<std::string> ids(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

TEST(PageTag, KnownAnswer) {
  // A fixed answer for one message pins down how the tag is computed; an empty run still gives 16
  // characters.
  EXPECT_EQ(page_tag({text_message("m1", "user", "hi")}), "e27d8f475691b61d");
  EXPECT_EQ(page_tag(std::vector<Message>{}).size(), 16u);
}

TEST(ToolEntry, TextOfNameDetailAndFailure) {
  Tool tool{"Bash", "bash", "failed", "{}", std::nullopt};
  // With no detail, the failure status follows the name in parentheses; with a detail and a
  // completed status, the text is the name, a colon and the detail.
  auto m = tool_entry("u:1", tool, "", "at");
  EXPECT_EQ(m.text, "Bash  (failed)");
  EXPECT_EQ(m.kind, "tool");
  EXPECT_EQ(m.at, "at");
  EXPECT_EQ(m.tool, tool);
  tool.status = "completed";
  EXPECT_EQ(tool_entry("u:1", tool, "ls -l", std::nullopt).text, "Bash: ls -l");
}

TEST(MarkToolsStopped, OnlyWhereNoTurnCanStillRunThem) {
  auto running = [](std::string id) {
    Message m = msg(std::move(id), "tool");
    m.tool = Tool{"Bash", "bash", "running", "", std::nullopt};
    return m;
  };
  std::vector<Message> open{running("a"), msg("u", "user"), running("b")};
  // With the flag false, only tools followed by a user or wake message are marked; the newest
  // running tool keeps running because its turn may still be open.
  mark_tools_stopped(open, false);
  EXPECT_EQ(open[0].tool->status, "stopped");  // a user message followed it
  EXPECT_EQ(open[2].tool->status, "running");  // the newest, turn still open

  std::vector<Message> woke{running("a"), msg("w", "wake")};
  mark_tools_stopped(woke, false);
  EXPECT_EQ(woke[0].tool->status, "stopped");

  std::vector<Message> over{running("a")};
  over[0].tool->status = "failed";
  over.push_back(running("b"));
  // With the flag true, the last running tool is stopped too, while a tool that already failed
  // keeps its status.
  mark_tools_stopped(over, true);
  EXPECT_EQ(over[0].tool->status, "failed");
  EXPECT_EQ(over[1].tool->status, "stopped");
}

TEST(MessagesBeforeAndAfter, CutsAndRanges) {
  // Cutting before the first message gives an empty list rather than no value; an unknown id gives
  // no value.
  EXPECT_EQ(messages_before(history(3), "m0"), std::vector<Message>{});
  EXPECT_EQ(ids(*messages_before(history(3), "m2")), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_FALSE(messages_before(history(3), "zz"));

  auto after = messages_after(history(5), std::string("m2"));
  EXPECT_EQ(ids(after.messages), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_FALSE(after.reset);
  EXPECT_FALSE(after.truncated);
  // An unknown id resets and returns only the newest 200: of 205 messages, m5 to m204.
  after = messages_after(history(205), std::string("unknown"));
  EXPECT_TRUE(after.reset);
  EXPECT_TRUE(after.truncated);
  EXPECT_EQ(after.messages.size(), 200u);
  EXPECT_EQ(after.messages.front().id, "m5");
  // After m10 of 250, 239 messages follow, which is over 200, so the page holds the newest 200
  // from m50 (250 − 200) without a reset.
  after = messages_after(history(250), std::string("m10"));  // 239 follow
  EXPECT_FALSE(after.reset);
  EXPECT_TRUE(after.truncated);
  EXPECT_EQ(after.messages.front().id, "m50");
}

// The tag a phone holds when its newest message is `through` (inclusive).
std::string phone_tag(const std::vector<Message>& messages, std::size_t through) {
  // The window is the up to 50 messages ending at `through`; for through = 10 it covers only 11
  // messages, m0 to m10.
  const std::size_t covered = std::min<std::size_t>(through + 1, 50);
  return page_tag(messages.data() + (through + 1 - covered), covered);
}

TEST(MessagePage, TheFiveCases) {
  const auto empty = message_page({}, std::nullopt, std::nullopt);
  EXPECT_TRUE(empty.reset);
  EXPECT_FALSE(empty.page_tag);
  EXPECT_TRUE(empty.messages.empty());

  const auto chat = history(300);
  // The tag of the newest 50 messages, m250 to m299, which every page must carry.
  const std::string current = page_tag(chat.data() + 250, 50);
  struct Case {
    const char* name;
    std::optional<std::string> after;
    std::optional<std::string> tag;
    std::size_t count;
    std::string first;
    bool reset, truncated, unchanged;
  } cases[] = {
      {"phone is current", "m299", phone_tag(chat, 299), 0, "", false, false, true},
      {"150 new messages follow", "m149", phone_tag(chat, 149), 150, "m150", false, false, false},
      {"151 follow: reset even if tags match", "m148", phone_tag(chat, 148), 200, "m100", true, true, false},
      {"tags differ", "m299", "0000000000000000", 200, "m100", true, true, false},
      {"short tag window at the start", "m10", phone_tag(chat, 10), 200, "m100", true, true, false},
      {"no tag: the last 200 after it", "m10", std::nullopt, 200, "m100", false, true, false},
      {"no tag, few after", "m290", std::nullopt, 9, "m291", false, false, false},
      {"after unknown", "zz", phone_tag(chat, 299), 200, "m100", true, true, false},
      {"no after", std::nullopt, std::nullopt, 200, "m100", true, true, false},
  };
  // As the cases show, a matching tag with at most 150 messages after the phone's id sends just
  // those. With 151 or more, a different tag, a short window, an unknown id or no id, the page
  // resets to the newest 200. With no tag there is no reset, but more than 200 following messages
  // are cut to the newest 200.
  for (const auto& c : cases) {
    const auto page = message_page(chat, c.after, c.tag);
    EXPECT_EQ(page.page_tag, current) << c.name;
    EXPECT_EQ(page.messages.size(), c.count) << c.name;
    if (c.count > 0) {
      EXPECT_EQ(page.messages.front().id, c.first) << c.name;
    }
    EXPECT_EQ(page.reset, c.reset) << c.name;
    EXPECT_EQ(page.truncated, c.truncated) << c.name;
    EXPECT_EQ(page.unchanged, c.unchanged) << c.name;
  }

  // A phone whose newest message is early in a short chat: the tag covers only
  // the messages up to it.
  const auto small = history(20);
  // In a 20-message chat, the tag over m0 to m3 is accepted, and the 16 messages after m3 are sent
  // without a reset.
  const auto page = message_page(small, std::string("m3"), page_tag(small.data(), 4));
  EXPECT_FALSE(page.reset);
  EXPECT_EQ(page.messages.size(), 16u);

  // With no id and no tag, 201 messages are cut to 200.
  const auto big = message_page(history(201), std::nullopt, std::nullopt);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.messages.size(), 200u);
}

TEST(HomeRelativePath, ReplacesHomeOnlyAtAComponentBoundary) {
  test::EnvGuard home("HOME", "/home/bob");
  EXPECT_EQ(home_relative_path("/home/bob/x"), "~/x");
  EXPECT_EQ(home_relative_path("/home/bob"), "~");
  // A directory whose name only begins with the home path is not treated as being inside it.
  EXPECT_EQ(home_relative_path("/home/bobby/x"), "/home/bobby/x");
  // Everything from a newline onward is dropped.
  EXPECT_EQ(home_relative_path("/home/bob/a\nrm -rf b"), "~/a");
  test::EnvGuard no_home("HOME", std::nullopt);
  // With HOME unset, paths come back unchanged.
  EXPECT_EQ(home_relative_path("/home/bob/x"), "/home/bob/x");
}

TEST(BackgroundTasks, LiveListDecidesElseTheHistoryIsEstimated) {
  ChatSummary chat;
  chat.id = "c";
  chat.read_only = "terminal";
  const std::int64_t started = 100'000;
  std::vector<Task> history_tasks{
      {"early", "command", "", std::nullopt, started - 2'001, std::nullopt},
      {"edge", "command", "", std::nullopt, started - 1'999, std::nullopt},
      {"ended", "monitor", "", std::nullopt, started, 150'000},
      {"open", "monitor", "", std::nullopt, std::nullopt, 150'001},
  };
  BackgroundTaskSources sources;
  sources.live_started_at = [&](const ChatSummary&) { return std::optional<std::int64_t>(started); };
  sources.now_ms = 150'000;

  // No live list is given, so tasks are estimated from history against the live start time.
  // 'early', 2001 ms before the start, is dropped, while 'edge', 1999 ms before, stays. 'ended',
  // whose last field equals now_ms, is dropped, while 'open', one past it, stays.
  auto tasks = background_tasks(chat, history_tasks, sources);
  ASSERT_TRUE(tasks);
  EXPECT_TRUE(tasks->estimated);
  ASSERT_EQ(tasks->tasks.size(), 2u);
  EXPECT_EQ(tasks->tasks[0].id, "edge");
  EXPECT_EQ(tasks->tasks[1].id, "open");

  ChatSummary writable = chat;
  writable.read_only.reset();
  // A chat that is not read-only gets no estimate from history.
  EXPECT_FALSE(background_tasks(writable, history_tasks, sources));

  sources.live_tasks = [](std::string_view) { return std::optional<std::vector<Task>>(std::vector<Task>{}); };
  // An empty live list gives nothing, even for a read-only chat; a non-empty live list is returned
  // as it is, not marked estimated, even for a writable chat.
  EXPECT_FALSE(background_tasks(chat, history_tasks, sources));
  sources.live_tasks = [](std::string_view) {
    return std::optional<std::vector<Task>>(std::vector<Task>{{"live", "subagent", "d", {}, {}, {}}});
  };
  tasks = background_tasks(writable, history_tasks, sources);
  ASSERT_TRUE(tasks);
  EXPECT_FALSE(tasks->estimated);
  EXPECT_EQ(tasks->tasks[0].id, "live");
}

TEST(NameOrder, LowerCasedThenBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  } cases[] = {
      {"apple", "Banana", true}, {"Banana", "apple", false}, {"ab", "abc", true},
      {"ABC", "abc", false},     {"\u00c9cole", "\u00e9cole2", true}, {"z", "\u00e9", true},
      {"\u0130x", "i\u0307y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(name_order(c.a, c.b), c.before) << c.a << " / " << c.b;

  struct Entry {
    std::string name, path;
  };
  std::vector<Entry> entries{{"b", "/h/b"}, {"link", "/elsewhere/x"}, {"A", "/h/A"}};
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return folder_entry_order(a, b);
  });
  EXPECT_EQ(entries[0].name, "A");
  EXPECT_EQ(entries[1].name, "b");
  EXPECT_EQ(entries[2].name, "link");
}

}  // namespace
}  // namespace tovix::model
