/*
 * Tests the reads of a transcript file: the turn state and its cache, pages of older messages, the
 * images of one message, and the fork point of a running turn. Each case writes fixture entries as
 * lines to a file in a fresh temporary directory and calls the path-based function, so cases never
 * share a file. The cache is reached through the roster's "claude" agent and its is_running. Its
 * test changes the content, size and modification time of the file to show when an earlier answer
 * is reused and when the file is read again.
 */
#include "claude/turn_state.h"

#include <gtest/gtest.h>

#include "builder.h"
#include "agents/agent.h"
#include "claude/file_caches.h"
#include "claude/lookup.h"
#include "roster/roster.h"

namespace tovix::claude {
namespace {

using namespace claude::fixture;

// Joins the entries into lines, writes them under dir and returns the file path.
std::filesystem::path write(const tovix::test::TempDir& dir, const std::vector<Value>& entries,
                            const char* name = "t.jsonl") {
  const auto path = dir.path() / name;
  tovix::test::write_file(path, lines(entries));
  return path;
}

// A user entry whose text is only a command-name echo, the kind that is_command_entry flags.
Value command(const std::string& uuid, const std::string& parent) {
  return user(uuid, parent, "<command-name>/cost</command-name>");
}

// Side chains, summaries and system entries do not decide the state. A turn-ending stop reason
// gives Ended, and a tool call or a missing stop reason gives Open. A later prompt reopens the
// turn. The exact interrupt marker ends the turn, but with a leading blank it is a plain prompt.
// One command echo after a reply keeps Ended, while five in a row read Open. A wrap-up result ends
// the turn only right after its call; with a reply in between it stays Open.
TEST(TurnState, DecidedByTheNewestConversationEntries) {
  const Value reply_end = assistant("a", "u", Value::array({text_block("done")}));
  const Value reply_tool =
      assistant("a", "u", Value::array({tool_use("t", "Bash", Value::object())}), "tool_use");
  const Value reply_none = assistant("a", "u", Value::array({text_block("...")}), std::nullopt);
  const Value wrap_call =
      assistant("w", "a0", Value::array({tool_use("wu", "mcp__ccd_turn__wrap_up", {{"recap", "r"}})}), "tool_use");
  Value side = user("s", "u", "sub");
  side["isSidechain"] = true;
  struct Case {
    const char* name;
    std::vector<Value> entries;
    TurnState state;
  } cases[] = {
      {"final reply", {user("u", std::nullopt, "q"), reply_end}, TurnState::Ended},
      {"tool call", {user("u", std::nullopt, "q"), reply_tool}, TurnState::Open},
      {"no stop reason", {user("u", std::nullopt, "q"), reply_none}, TurnState::Open},
      {"prompt", {reply_end, user("u2", "a", "next")}, TurnState::Open},
      {"interrupted", {reply_none, user("i", "a", "[Request interrupted by user]")}, TurnState::Ended},
      {"interrupted with a blank first", {reply_none, user("i", "a", " [Request interrupted by user]")},
       TurnState::Open},
      {"five command echoes",
       {reply_end, command("c1", "a"), command("c2", "c1"), command("c3", "c2"), command("c4", "c3"),
        command("c5", "c4")},
       TurnState::Open},
      {"echo after a reply", {user("u", std::nullopt, "q"), reply_end, command("c1", "a")}, TurnState::Ended},
      {"wrap-up result", {wrap_call, user("r", "w", Value::array({tool_result("wu", "ok")}))}, TurnState::Ended},
      {"wrap-up call further back",
       {wrap_call, reply_none, user("r", "a", Value::array({tool_result("wu", "ok")}))},
       TurnState::Open},
      {"only summaries", {Value{{"type", "summary"}}, Value{{"type", "system"}}}, TurnState::Undecided},
      {"only side chains", {side}, TurnState::Undecided},
      {"side chain after a reply", {user("u", std::nullopt, "q"), reply_end, side}, TurnState::Ended},
  };
  for (const auto& c : cases) {
    tovix::test::TempDir dir;
    EXPECT_EQ(read_turn_state(write(dir, c.entries)), c.state) << c.name;
  }
  tovix::test::TempDir dir;
  // A missing file reads as Undecided, yet nothing is cached for it.
  EXPECT_EQ(read_turn_state(dir.path() / "missing"), TurnState::Undecided);
  EXPECT_EQ(cached_turn_state(dir.path() / "missing"), std::nullopt);
}

// The cached state through the agent's is_running: kept while the file's time
// and size stay, read again when either moves, none once the file is gone.
TEST(TurnState, CachedByTimeAndSize) {
  tovix::test::TempDir dir;
  const Value question = user("u", std::nullopt, "q");
  const Value reply = assistant("a", "u", Value::array({text_block("done")}));
  const auto path = write(dir, {question});
  const auto stamp = std::filesystem::last_write_time(path);
  model::ChatSummary chat;
  chat.store_path = path.string();
  const auto agent = roster::agent_by_id("claude");
  // The file holds a prompt with no reply, so the turn is open and the agent reports running.
  EXPECT_EQ(agent->is_running(chat), true);

  // Rewritten with the same size and time: the kept answer.
  std::string same = lines({question});
  // Swapping one letter for another keeps the byte count. With the stamp restored, the stale
  // answer can only come from the cache.
  same.replace(same.find("\"q\""), 3, "\"Q\"");
  tovix::test::write_file(path, same);
  std::filesystem::last_write_time(path, stamp);
  EXPECT_EQ(agent->is_running(chat), true);
  // Grown, with the time put back: read again.
  tovix::test::write_file(path, lines({question, reply}));
  std::filesystem::last_write_time(path, stamp);
  // The added reply changes only the size. The fresh read sees a finished turn, so running turns
  // false.
  EXPECT_EQ(agent->is_running(chat), false);

  std::filesystem::remove(path);
  // A deleted file gives no answer at all rather than false.
  EXPECT_EQ(agent->is_running(chat), std::nullopt);
  EXPECT_EQ(cached_turn_state(path), std::nullopt);
}

// Joins the message ids with single spaces so that order and content are checked in one
// comparison.
std::string id_list(const std::vector<model::Message>& messages) {
  std::string out;
  for (const auto& m : messages) out += (out.empty() ? "" : " ") + m.id;
  return out;
}

// Message ids are an entry uuid, a colon and a block index. The result has two layers: the outer
// one fails when the file can't be read, and the inner one is empty when the target isn't found. A
// page holds every message before the target in file order, so "big:3" yields blocks 0 to 2 of big
// after all six earlier messages.
TEST(MessagesBefore, PagesOfOlderMessages) {
  tovix::test::TempDir dir;
  auto entries = chat_of(3);
  entries.push_back(assistant("big", "a2",
                              Value::array({text_block("zero"), text_block("one"), text_block("two"),
                                            text_block("three"), text_block("four")})));
  const auto path = write(dir, entries);

  auto page = read_messages_before(path, "u0:0");
  ASSERT_TRUE(page && *page);
  EXPECT_TRUE((*page)->messages.empty());  // before the first message: an empty page

  page = read_messages_before(path, "big:3");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ(id_list((*page)->messages), "u0:0 a0:0 u1:0 a1:0 u2:0 a2:0 big:0 big:1 big:2");
  EXPECT_FALSE((*page)->truncated);

  // An unknown id still reads the file but gives no page.
  page = read_messages_before(path, "nothing:0");
  ASSERT_TRUE(page);
  EXPECT_FALSE(*page);

  auto missing = read_messages_before(dir.path() / "missing", "u0:0");
  EXPECT_FALSE(missing);
}

// With 1000 exchanges and u900:0 as the target, only about 200 preceding messages come back and
// truncated is set. The last one is a899:0, the message just before the target.
TEST(MessagesBefore, ReadsOnly200BeyondTheTarget) {
  tovix::test::TempDir dir;
  const auto path = write(dir, chat_of(1'000));
  auto page = read_messages_before(path, "u900:0");
  ASSERT_TRUE(page && *page);
  EXPECT_TRUE((*page)->truncated);
  EXPECT_GE((*page)->messages.size(), 200u);
  EXPECT_LE((*page)->messages.size(), 202u);
  EXPECT_EQ((*page)->messages.back().id, "a899:0");
}

// A bare uuid means block 0, and a leading '+' on the index is accepted. An assistant tool_use
// block yields the images of its matching tool result, here the jpeg inside r1's result, not r1's
// own png. A text block, a tool call without a result, a bad or overflowing index, an empty or
// unknown uuid, and an offset that is not where an entry starts all give T_MESSAGE_GONE. A
// plain-string message gives an empty list instead.
TEST(FindTranscriptMessage, ImagesOfPromptsAndToolResults) {
  tovix::test::TempDir dir;
  const Value image{{"type", "image"},
                    {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", std::string(3000, 'P')}}}};
  const Value other{{"type", "image"},
                    {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", std::string(2000, 'J')}}}};
  Value no_uuid{{"type", "user"}, {"message", {{"content", Value::array({other})}}}};
  const std::vector<Value> entries{
      user("u1", std::nullopt, Value::array({image, text_block("see")})),
      assistant("a1", "u1",
                Value::array({text_block("looking"), tool_use("t1", "Read", {{"file_path", "/x.png"}}),
                              tool_use("t2", "Read", {{"file_path", "/never"}})}),
                "tool_use"),
      user("r1", "a1", Value::array({tool_result("t1", Value::array({other, text_block("an image")})), image})),
      user("s1", "r1", "just text"),
      no_uuid,
  };
  const auto path = write(dir, entries);
  // The file size minus the length of the last line is where that line starts, which is the id
  // base of the entry without a uuid.
  const std::string offset_of_last = "@" + std::to_string(tovix::test::read_file(path).size() -
                                                          lines({no_uuid}).size());
  struct Case {
    std::string id;
    std::vector<std::string> media;  // empty: T_MESSAGE_GONE when gone
    bool gone;
  } cases[] = {
      {"u1:0", {"image/png"}, false},
      {"u1", {"image/png"}, false},
      {"a1:1", {"image/jpeg"}, false},
      {"a1:+1", {"image/jpeg"}, false},
      {"a1:0", {}, true},   // a text block
      {"a1:2", {}, true},   // no result was written
      {"a1:", {}, true},
      {"a1:x", {}, true},
      {"a1:-1", {}, true},
      {"a1:99999999999999999999", {}, true},
      {"s1:0", {}, false},  // a plain string: no images
      {":0", {}, true},
      {"zz:0", {}, true},
      {offset_of_last + ":0", {"image/jpeg"}, false},
      {"@1:0", {}, true},  // not where an entry starts
  };
  for (const auto& c : cases) {
    auto images = find_transcript_message(path, c.id);
    if (c.gone) {
      ASSERT_FALSE(images) << c.id;
      EXPECT_EQ(images.error(), i18n::Text(T_MESSAGE_GONE)) << c.id;
      continue;
    }
    ASSERT_TRUE(images) << c.id;
    std::vector<std::string> media;
    // Only media types are compared here; one payload is checked in full after the loop.
    for (const auto& [type, data] : *images) media.push_back(type);
    EXPECT_EQ(media, c.media) << c.id;
  }
  // The data comes back whole.
  EXPECT_EQ(find_transcript_message(path, "u1:0")->front().second, std::string(3000, 'P'));
  // A missing file gives a literal error text rather than T_MESSAGE_GONE.
  auto missing = find_transcript_message(dir.path() / "missing", "u1:0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_literal());
}

// In these cases promptId ties each entry to the prompt whose turn it belongs to.
Value prompted(Value entry, const std::string& prompt) {
  entry["promptId"] = prompt;
  return entry;
}

// The expected point is the uuid of the prompt that opened the running turn, with that prompt's
// parent. A running first turn gives FirstTurn and a finished transcript gives NotRunning. Entries
// without prompt ids give StartNotFound, and so does a running turn whose first P2 entry is a
// reply.
TEST(RunningTurnForkPoint, FindsThePromptOfTheRunningTurn) {
  const auto p1 = prompted(user("u1", std::nullopt, "first"), "P1");
  const auto r1 = prompted(assistant("a1", "u1", Value::array({text_block("one")})), "P1");
  const auto p2 = prompted(user("u2", "a1", "second"), "P2");
  const auto r2 = prompted(assistant("a2", "u2", Value::array({tool_use("t", "Bash", Value::object())}), "tool_use"),
                           "P2");
  const auto res2 = prompted(user("r2", "a2", Value::array({tool_result("t", "ok")})), "P2");
  struct Case {
    const char* name;
    std::vector<Value> entries;
    std::expected<ForkPoint, ForkPointError> point;
  } cases[] = {
      {"second turn running", {p1, r1, p2, r2, res2}, ForkPoint{"u2", "a1"}},
      {"first turn running", {p1, prompted(assistant("a1", "u1", Value::array({text_block("..")}), std::nullopt), "P1")},
       std::unexpected(ForkPointError::FirstTurn)},
      {"finished", {p1, r1}, std::unexpected(ForkPointError::NotRunning)},
      {"no prompt ids", {user("u1", std::nullopt, "q"), user("u2", "u1", "q2")},
       std::unexpected(ForkPointError::StartNotFound)},
      {"running turn starts with a reply",
       {p1, r1, prompted(user("u2", "a1", "second"), "P1"),
        prompted(assistant("a2", "u2", Value::array({text_block("..")}), std::nullopt), "P2")},
       std::unexpected(ForkPointError::StartNotFound)},
  };
  for (const auto& c : cases) {
    tovix::test::TempDir dir;
    EXPECT_EQ(running_turn_fork_point(write(dir, c.entries)), c.point) << c.name;
  }
}

}  // namespace
}  // namespace tovix::claude
