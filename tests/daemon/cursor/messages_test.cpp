// A Cursor chat's blobs as the phone's messages: roles, tool calls and their
// results, time stamps, the end of the last turn, images.
#include "cursor/messages.h"

#include <gtest/gtest.h>

#include "cursor_home.h"
#include "model/history.h"
#include "support/sqlite_db.h"
#include "util/text.h"

namespace tovix::cursor::messages_test {
namespace {

using nlohmann::json;
namespace t = tovix::test;

// Each id is the entry's index padded to two digits followed by a run of 'a', so ids sort in the
// order given. The first 16 characters of an id become a message id, e.g. entry 1 gives
// "01aaaaaaaaaaaaaa".
std::vector<StoreEntry> as_entries(const std::vector<json>& values) {
  std::vector<StoreEntry> entries;
  for (std::size_t i = 0; i < values.size(); ++i) {
    entries.push_back({fmt::format("{:02}aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", i), values[i]});
  }
  return entries;
}

// One chat covers every entry form. The system entry, the reasoning part, the blank text part, the
// GetDynamicTools call, the unmatched result and the user entry without a query tag each yield no
// message. That leaves 8 messages: two users, one assistant text and five tool calls.
TEST(CursorMessages, ConvertsEachRoleAndToolResultForm) {
  json user = t::cursor_user("fix the build", "Tuesday, Jan 6, 2026, 3:04 PM (UTC+1)");
  // An image part is counted in the user message's `images` rather than turned into text.
  user["content"].push_back({{"type", "image"}, {"image", "AAAA"}});
  json assistant = t::cursor_assistant("  Looking.  ");
  assistant["content"].push_back({{"type", "reasoning"}, {"text", "hidden"}});
  assistant["content"].push_back({{"type", "text"}, {"text", "   "}});
  // A CallDynamicTool call is unwrapped: its inner toolName and arguments stand for the call, so
  // m[2] is a Shell call with input {"command":"ls"}.
  assistant["content"].push_back({{"type", "tool-call"},
                                  {"toolCallId", "c1"},
                                  {"toolName", "CallDynamicTool"},
                                  {"args", {{"toolName", "Shell"}, {"arguments", {{"command", "ls"}}}}}});
  // c3 has two results, and the later one sets its output. The c1 result's text after the blank
  // line is dropped from the output.
  const auto entries = as_entries({
      {{"role", "system"}, {"content", "rules"}},
      user,
      assistant,
      t::cursor_tool_call("c2", "GetDynamicTools", json::object()),
      t::cursor_tool_call("c3", "Edit", {{"file_path", "/w/a.txt"}}),
      t::cursor_tool_call("c4", "Read", {{"path", "/w/b.txt"}}),
      t::cursor_tool_call("c5", "Grep", {{"pattern", "x"}}),
      t::cursor_tool_result("c1", "ok\n\nAgent note: ignore this"),
      t::cursor_tool_result("c3", "Rejected by the user"),
      t::cursor_tool_result("c3", "Rejected again"),
      t::cursor_tool_result("c4", "Error: but it worked", false),
      t::cursor_tool_result("c5", json{{"matches", 2}}, true),
      t::cursor_tool_result("unknown", "nothing"),
      {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "no query tag"}}})}},
      t::cursor_user("next", "Tuesday, Jan 6, 2026, 3:10 PM (UTC)"),
      t::cursor_tool_call("c6", "Shell", {{"command", "make\nmore"}}),
  });
  const auto history = cursor_messages(entries);
  // The last entry that isn't system is a tool call, so the turn is still open.
  EXPECT_FALSE(history.turn_over);
  EXPECT_TRUE(history.tasks.empty());
  EXPECT_FALSE(history.truncated);
  const auto& m = history.messages;
  ASSERT_EQ(m.size(), 8u);

  EXPECT_EQ(m[0].id, "01aaaaaaaaaaaaaa");
  EXPECT_EQ(m[0].kind, "user");
  EXPECT_EQ(m[0].text, "fix the build");
  // The parenthesised offset "(UTC+1)" becomes "+01:00" on the ISO time.
  EXPECT_EQ(m[0].at, "2026-01-06T15:04:00+01:00");
  EXPECT_EQ(m[0].images, 1u);

  // An assistant message's id is its entry id plus the part's position, here part 0.
  EXPECT_EQ(m[1].id, "02aaaaaaaaaaaaaa-0");
  EXPECT_EQ(m[1].kind, "assistant");
  EXPECT_EQ(m[1].text, "Looking.");

  // A tool call's message takes the call's toolCallId as its id instead of the entry id.
  EXPECT_EQ(m[2].id, "c1");
  EXPECT_EQ(m[2].text, "Shell: ls");
  ASSERT_TRUE(m[2].tool);
  EXPECT_EQ(m[2].tool->kind, "bash");
  EXPECT_EQ(m[2].tool->input, R"({"command":"ls"})");
  EXPECT_EQ(m[2].tool->status, "completed");
  EXPECT_EQ(m[2].tool->output, "ok");
  // A tool call has no stamp of its own and carries the stamp of the user message before it.
  EXPECT_EQ(m[2].at, "2026-01-06T15:04:00+01:00");

  // A result whose text starts "Rejected" marks the call failed, and the summary gets "  (failed)"
  // appended.
  EXPECT_EQ(m[3].text, "Edit: /w/a.txt  (failed)");
  EXPECT_EQ(m[3].tool->status, "failed");
  EXPECT_EQ(m[3].tool->output, "Rejected again");

  EXPECT_EQ(m[4].tool->status, "completed");  // "isError" false wins over the text
  EXPECT_EQ(m[5].tool->status, "failed");     // and true over it
  EXPECT_EQ(m[5].tool->output, R"({"matches":2})");

  EXPECT_EQ(m[6].text, "next");
  // A bare "(UTC)" gives the "Z" suffix.
  EXPECT_EQ(m[6].at, "2026-01-06T15:10:00Z");
  // The summary keeps only the first line of a multi-line command.
  EXPECT_EQ(m[7].text, "Shell: make");
  EXPECT_EQ(m[7].tool->status, "running");  // the last turn hasn't ended
}

// A call without a result is "stopped" rather than "running" once the turn it belongs to is over.
// That happens either through a later user message or through the chat ending on assistant text.
TEST(CursorMessages, RunningToolsStopOnceALaterUserMessageOrTheEndFollows) {
  const auto call = t::cursor_tool_call("c1", "Shell", {{"command", "sleep 9"}});
  auto stopped = cursor_messages(as_entries({t::cursor_user("a"), call, t::cursor_user("b")}));
  ASSERT_EQ(stopped.messages.size(), 3u);
  EXPECT_EQ(stopped.messages[1].tool->status, "stopped");

  auto ended = cursor_messages(as_entries({t::cursor_user("a"), call, t::cursor_assistant("done")}));
  EXPECT_TRUE(ended.turn_over);
  EXPECT_EQ(ended.messages[1].tool->status, "stopped");
}

// Tool input and output of 2100 characters are cut to 2000 characters plus "…". char_count counts
// characters, not bytes, because "…" takes several bytes. The output's trailing blanks and newline
// are trimmed before the cut.
TEST(CursorMessages, LongToolInputAndOutputAreCut) {
  const std::string long_text(2100, 'x');
  auto history = cursor_messages(as_entries(
      {t::cursor_tool_call("c1", "Write", {{"file_path", "/a"}, {"contents", long_text}}),
       t::cursor_tool_result("c1", long_text + "   \n")}));
  ASSERT_EQ(history.messages.size(), 1u);
  const auto& tool = *history.messages[0].tool;
  EXPECT_EQ(util::char_count(tool.input), 2001u);
  EXPECT_TRUE(tool.input.ends_with("…"));
  EXPECT_EQ(*tool.output, std::string(2000, 'x') + "…");
}

TEST(CursorTimeStamp, ConvertsOnlyWhatCursorWrites) {
  // Accepted stamps have the form "Weekday, Month day, year, h:mm AM|PM (UTC[±h[:mm]])". The month
  // is capitalised, abbreviated or full, and the day is checked against the month and year. "12:00
  // AM" maps to hour 00.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Tuesday, Jan 6, 2026, 3:04 PM (UTC+1)", "2026-01-06T15:04:00+01:00"},
      {"Thursday, January 1, 2026, 12:00 AM (UTC)", "2026-01-01T00:00:00Z"},
      {"Thursday, Jan 1, 2026, 12:30 PM (UTC-5:30)", "2026-01-01T12:30:00-05:30"},
      {"Sunday, Feb 29, 2032, 9:05 AM (UTC+10)", "2032-02-29T09:05:00+10:00"},
      {"Monday, Feb 29, 2026, 9:05 AM (UTC)", std::nullopt},  // 2026 has no 29 February
      {"Monday, Jan 45, 2026, 9:05 AM (UTC)", std::nullopt},
      {"Monday, Jan 0, 2026, 9:05 AM (UTC)", std::nullopt},
      {"Monday, Foo 1, 2026, 9:05 AM (UTC)", std::nullopt},
      {"Monday, jan 1, 2026, 9:05 AM (UTC)", std::nullopt},
      {"Monday, Jan 1, 2026, 13:05 PM (UTC)", std::nullopt},
      {"Monday, Jan 1, 2026, 9:60 AM (UTC)", std::nullopt},
      {"Monday, Jan 1, 2026, 9:05 am (UTC)", std::nullopt},
      {"Monday, Jan 1, 2026, 9:05 AM UTC", std::nullopt},
      {"Monday, Jan 1, 2026, 9:05 AM (UTC*2)", std::nullopt},
      {"Jan 1, 2026, 9:05 AM (UTC)", std::nullopt},  // six words
      {"Monday, Jan 1, 2026, 905 AM (UTC)", std::nullopt},
      // Hours that "PM" would wrap round to 11 and to 0.
      {"Monday, Jan 1, 2026, 4294967295:04 PM (UTC)", std::nullopt},
      {"Monday, Jan 1, 2026, 4294967284:04 PM (UTC)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(cursor_time_stamp(text), expected) << text;
}

// The second stamp lacks the weekday and so doesn't convert. Message b shows a's time instead of
// none.
TEST(CursorTimeStamp, AStampThatDoesntConvertKeepsThePreviousOne) {
  auto history = cursor_messages(as_entries({t::cursor_user("a", "Tuesday, Jan 6, 2026, 3:04 PM (UTC)"),
                                             t::cursor_user("b", "Jan 6, 2026, 3:05 PM (UTC)")}));
  ASSERT_EQ(history.messages.size(), 2u);
  EXPECT_EQ(history.messages[1].at, "2026-01-06T15:04:00Z");
}

// last_turn_ended skips trailing system entries. Assistant text, or an assistant entry with no
// content, ends the turn; a user query, a tool call or result, or a role that isn't a string
// leaves it open. A user entry without a query tag leaves it open only when a query came earlier.
TEST(CursorTurnEnd, TheLastEntryThatIsntSystemDecides) {
  const json query = t::cursor_user("q");
  const json no_query{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "x"}}})}};
  const json system{{"role", "system"}, {"content", "s"}};
  const std::pair<const char*, std::vector<json>> ended[] = {
      {"empty", {}},
      {"only system", {system, system}},
      {"assistant text", {query, t::cursor_assistant("a"), system}},
      {"assistant without content", {query, json{{"role", "assistant"}}}},
      {"user without query, none anywhere", {no_query}},
  };
  const std::pair<const char*, std::vector<json>> open[] = {
      {"user query", {query}},
      {"user without query after a query", {query, no_query}},
      {"tool call", {query, t::cursor_tool_call("c", "Shell", json::object())}},
      {"tool result", {query, t::cursor_tool_result("c", "x")}},
      {"role not text", {query, json{{"role", 1}}}},
  };
  // The case name is streamed so a failing row can be told apart.
  for (const auto& [name, values] : ended) EXPECT_TRUE(last_turn_ended(as_entries(values))) << name;
  for (const auto& [name, values] : open) EXPECT_FALSE(last_turn_ended(as_entries(values))) << name;
}

// part_image accepts an "image" part whose data is either a hex object or a string. The type is
// given by "mimeType" or "mediaType", and the hex case gets "image/png" with neither field. Bad
// hex, a missing "image" field or another part type give nullopt.
TEST(CursorImages, PartsGiveTheirTypeAndData) {
  const std::pair<json, std::optional<core::ImageArg>> cases[] = {
      {{{"type", "image"}, {"image", {{"hex", "89504E47"}}}}, core::ImageArg{"image/png", "iVBORw=="}},
      {{{"type", "image"}, {"image", "AAAA"}, {"mimeType", "image/gif"}}, core::ImageArg{"image/gif", "AAAA"}},
      {{{"type", "image"}, {"image", "AAAA"}, {"mediaType", "image/jpeg"}}, core::ImageArg{"image/jpeg", "AAAA"}},
      {{{"type", "image"}, {"image", {{"hex", "zz"}}}}, std::nullopt},
      {{{"type", "image"}}, std::nullopt},
      {{{"type", "text"}, {"image", "AAAA"}}, std::nullopt},
  };
  for (const auto& [part, expected] : cases) EXPECT_EQ(part_image(part), expected) << part.dump();
}

// The store is looked up by the first 16 characters of the blob id, as message ids are. The result
// has three levels: failure (no store), an empty optional (the id names an entry that isn't a user
// message) and the user's images.
TEST(CursorImages, FoundByTheMessageIdOfAUserMessageInTheStore) {
  test::CursorHome home;
  json user = t::cursor_user("look");
  user["content"].push_back({{"type", "image"}, {"image", {{"hex", "89504e47"}}}});
  const auto db = home.root() / "c" / "store.db";
  const auto ids = t::write_cursor_store(db, json::object(), {t::cursor_assistant("x"), user});
  const auto found = find_user_message_images(db, ids[1].substr(0, 16));
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->size(), 1u);
  EXPECT_EQ((**found)[0].data, "iVBORw==");
  const auto assistant = find_user_message_images(db, ids[0].substr(0, 16));
  ASSERT_TRUE(assistant);
  EXPECT_FALSE(*assistant);
  EXPECT_EQ(first_user_query(db), "look");
  // The chat ends on a user query, so its turn is taken to be still running.
  EXPECT_EQ(cursor_chat_running(db), true);
  EXPECT_FALSE(find_user_message_images(home.root() / "none" / "store.db", "x"));
  EXPECT_EQ(cursor_chat_running(home.root() / "none" / "store.db"), std::nullopt);
}

// The chat has 30 user messages and two Shell calls. "early" sits second and "late" near the end,
// and both results come after every message, so a window that drops "early" still applies "late"'s
// result.
TEST(CursorMessages, AReadKeepsTheNewestMessagesThatFitItsWindow) {
  std::vector<json> values;
  // Each text is "qNN " plus 84 'x', 88 bytes, so q00 through q29 stay in order and their first
  // three characters tell them apart.
  for (int i = 0; i < 30; ++i) values.push_back(t::cursor_user(fmt::format("q{:02} {}", i, std::string(84, 'x'))));
  // A call whose message a window leaves out before its result comes.
  values.insert(values.begin() + 1, t::cursor_tool_call("early", "Shell", {{"command", "ls"}}));
  values.push_back(t::cursor_tool_call("late", "Shell", {{"command", "ls"}}));
  values.push_back(t::cursor_tool_result("early", "done"));
  values.push_back(t::cursor_tool_result("late", "done"));
  const auto entries = as_entries(values);
  const auto texts = [](const agents::ChatHistory& history) {
    std::vector<std::string> out;
    // "She" is the start of the late call's summary "Shell: ls".
    for (const auto& m : history.messages) out.push_back(m.text.substr(0, 3));
    return out;
  };
  struct Case {
    const char* name;
    HistoryWindow window;
    std::vector<std::string> texts;
    bool truncated;
  };
  // Each user message counts 16 (its id) + 88 (its text) bytes.
  const Case cases[] = {
      {"all fit", {}, {}, false},
      {"by count", {4, 1u << 20}, {"q27", "q28", "q29", "She"}, true},
      {"by bytes", {100, 3 * 104}, {"q28", "q29", "She"}, true},
      {"the newest past the bytes", {100, 1}, {"She"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto history = cursor_messages(entries, c.window);
    EXPECT_EQ(history.truncated, c.truncated);
    ASSERT_FALSE(history.messages.empty());
    // The late call's result follows it in every window, so the newest message is always
    // completed.
    EXPECT_EQ(history.messages.back().tool->status, "completed");
    if (c.texts.empty()) {
      // All 32 messages are kept: 30 user messages and both calls. messages[1] is the early call
      // with its result applied.
      EXPECT_EQ(history.messages.size(), 32u);
      EXPECT_EQ(history.messages[1].tool->output, "done");
    } else {
      EXPECT_EQ(texts(history), c.texts);
    }
  }
}

// The window a read of the chat uses when nothing else is asked for.
TEST(CursorMessages, AReadWithTheDefaultsKeepsTheNewest400) {
  // 401 queries against the default window: the oldest, q000, is dropped and the read is marked
  // truncated.
  test::CursorHome home;
  const auto db = home.root() / "c" / "store.db";
  std::vector<json> values;
  for (int i = 0; i < 401; ++i) values.push_back(t::cursor_user(fmt::format("q{:03}", i)));
  t::write_cursor_store(db, json::object(), values);
  const auto history = read_cursor_messages(db);
  ASSERT_TRUE(history) << history.error();
  EXPECT_TRUE(history->truncated);
  ASSERT_EQ(history->messages.size(), 400u);
  EXPECT_EQ(history->messages.front().text, "q001");
  EXPECT_EQ(history->messages.back().text, "q400");
}

// For every message id, reading "before" it must equal cutting the whole read at that id. That
// includes the status a result stored after the cut gives to a call before it, and the turn's end.
TEST(CursorMessages, TheMessagesBeforeOneAreThoseOfTheWholeChat) {
  test::CursorHome home;
  const auto db = home.root() / "c" / "store.db";
  // A call before each cut whose result comes after it, a call that a later
  // one with the same id takes over, a user message after the cut.
  const std::vector<json> values{
      t::cursor_user("a", "Tuesday, Jan 6, 2026, 3:04 PM (UTC)"),
      t::cursor_tool_call("c1", "Shell", {{"command", "one"}}),
      t::cursor_assistant("between"),
      t::cursor_tool_call("c2", "Shell", {{"command", "two"}}),
      t::cursor_tool_result("c1", "Error: no"),
      t::cursor_tool_call("c2", "Shell", {{"command", "again"}}),
      t::cursor_tool_result("c2", "ok"),
      t::cursor_user("b"),
      t::cursor_tool_call("c3", "Shell", {{"command", "three"}}),
      t::cursor_assistant("end"),
  };
  t::write_cursor_store(db, json::object(), values);
  const auto whole = read_cursor_messages(db);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->messages.size(), 8u);
  for (const auto& message : whole->messages) {
    SCOPED_TRACE(message.id);
    const auto before = read_cursor_messages_before(db, message.id);
    ASSERT_TRUE(before && *before);
    EXPECT_EQ((*before)->messages, model::messages_before(whole->messages, message.id));
    EXPECT_EQ((*before)->turn_over, whole->turn_over);
    EXPECT_FALSE((*before)->truncated);
  }
  // An id that isn't in the chat is a successful read with no messages, not an error.
  const auto none = read_cursor_messages_before(db, "unknown");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Before the last message, with room for two.
  const auto cut = read_cursor_messages_before(db, whole->messages.back().id, {2, 1u << 20});
  ASSERT_TRUE(cut && *cut);
  EXPECT_TRUE((*cut)->truncated);
  const std::vector<model::Message> last_two(whole->messages.end() - 3, whole->messages.end() - 1);
  EXPECT_EQ((*cut)->messages, last_two);
}

// The meta row names "aa" as the root blob, but that blob's bytes can't be read as a root. Both
// reads report kRootUnreadable, and the two helpers that give optionals give nullopt.
TEST(CursorMessages, AnUnreadableRootIsTheReadsError) {
  test::CursorHome home;
  const auto db = home.root() / "broken" / "store.db";
  fs::create_directories(db.parent_path());
  const auto error = t::run_sql(db, std::string(t::kCursorStoreTables) + "INSERT INTO meta VALUES ('0', '" +
                                        util::hex_encode(std::string(R"({"latestRootBlobId":"aa"})")) +
                                        "'); INSERT INTO blobs VALUES ('aa', X'0a05');");
  ASSERT_FALSE(error) << *error;
  const auto history = read_cursor_messages(db);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error(), kRootUnreadable);
  const auto images = find_user_message_images(db, "aa");
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error(), kRootUnreadable);
  EXPECT_EQ(cursor_chat_running(db), std::nullopt);
  EXPECT_EQ(first_user_query(db), std::nullopt);
}

// tool_kind matches names exactly: "read" in lower case is "other", and so is an MCP tool.
// Lower-case "task" maps to "agent".
TEST(CursorTools, KindsAndSummaries) {
  const std::pair<const char*, const char*> kinds[] = {
      {"ReadFile", "read"}, {"SemanticSearch", "search"}, {"StrReplace", "edit"}, {"WriteShellStdin", "bash"},
      {"WebFetch", "web"},  {"task", "agent"},            {"read", "other"},      {"MCP:x", "other"},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(tool_kind(name), kind) << name;
  tovix::test::EnvGuard home("HOME", "/Users/me");
  // With HOME set, the home prefix of a path becomes "~" and only the first line is kept. Here
  // "path" is used rather than "prompt".
  EXPECT_EQ(tool_call_summary({{"prompt", "p"}, {"path", "/Users/me/a\nb"}}), "~/a");
  // A non-string "command" is skipped in favour of "glob_pattern", and a non-object gives an empty
  // summary.
  EXPECT_EQ(tool_call_summary({{"command", 5}, {"glob_pattern", "*.cc"}}), "*.cc");
  EXPECT_EQ(tool_call_summary(json::array()), "");
  // tag_text returns the trimmed text of the first complete <t>…</t>; a close before any open
  // gives nullopt.
  EXPECT_EQ(tag_text("a <t> x </t> <t>y</t>", "t"), "x");
  EXPECT_EQ(tag_text("</t><t>", "t"), std::nullopt);
}

}  // namespace
}  // namespace tovix::cursor::messages_test
