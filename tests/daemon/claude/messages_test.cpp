/*
 * Tests how transcript entries become phone messages, and the record of relayed message ids.
 * messages_of parses one entry and passes it to transcript_to_messages with entry index 0 and
 * optional tool results; ids then renders the result as "id=kind" pairs for compact comparison.
 * Ids are the entry's uuid plus the block index, or "@<entry index>" when the uuid is missing or
 * empty. Cross-session entries depend on the relayed-message record, which is kept in a file under
 * TOVIX_HOME, so those tests point TOVIX_HOME at a temporary folder.
 */
#include "claude/messages.h"

#include <gtest/gtest.h>

#include "claude/relayed.h"
#include "support/files.h"

namespace tovix::claude {
namespace {

// Pins the prefix length at compile time, so a change to kRelayPrefix breaks the build here before
// the relay tests compare texts.
static_assert(kRelayPrefix.size() == 159);

// Entry index 0 is what gives uuid-less entries the "@0" base.
std::vector<model::Message> messages_of(const char* entry, const ToolResults& results = {}) {
  const auto value = json::Value::parse(entry);
  return transcript_to_messages(value, entry_id_base(value, 0), results);
}

// Joins the pairs with single spaces; no messages give "".
std::string ids(const std::vector<model::Message>& messages) {
  std::string out;
  for (const auto& m : messages) out += (out.empty() ? "" : " ") + m.id + "=" + m.kind;
  return out;
}

TEST(TranscriptToMessages, KindsAndIds) {
  // In the first case the thinking block at index 0 gives nothing, the text at index 1 gives A:1
  // and the tool call at index 2 gives A:2, so the suffix is the block index and not a count.
  struct Case {
    // Whitespace-only text and plain-string assistant content give nothing. "No response
    // requested." is dropped only when the model is synthetic.
    const char* entry;
    // A user entry with only tool results, an interrupt marker, isMeta or isCompactSummary gives
    // nothing. A task notification becomes "wake" unless its origin is human. A queued prompt is a
    // user message, but queued bash is not.
    const char* messages;  // "id=kind ..."
  } cases[] = {
      {R"({"type":"assistant","uuid":"A","message":{"content":[{"type":"thinking","thinking":"hm"},
          {"type":"text","text":"Hi"},{"type":"tool_use","id":"t","name":"Grep","input":{"pattern":"x"}}]}})",
       "A:1=assistant A:2=tool"},
      {R"({"type":"assistant","uuid":"A","message":{"content":[{"type":"text","text":"  \n "}]}})", ""},
      {R"({"type":"assistant","uuid":"A","message":{"content":"plain string"}})", ""},
      {R"({"type":"assistant","uuid":"A","message":{"model":"<synthetic>","content":[{"type":"text",
          "text":"No response requested."}]}})",
       ""},
      {R"({"type":"assistant","uuid":"A","message":{"content":[{"type":"text","text":"No response requested."}]}})",
       "A:0=assistant"},
      {R"({"type":"user","uuid":"U","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})", ""},
      {R"({"type":"user","uuid":"U","message":{"content":[{"type":"image","source":{"type":"base64"}}]}})",
       "U:0=user"},
      {R"({"type":"user","uuid":"U","message":{"content":"[Request interrupted by user]"}})", ""},
      {R"({"type":"user","uuid":"U","message":{"content":"<task-notification>done</task-notification>"}})",
       "U:0=wake"},
      {R"({"type":"user","uuid":"U","origin":{"kind":"human"},"message":{"content":"<task-notification>x"}})", ""},
      {R"({"type":"user","uuid":"U","isMeta":true,"message":{"content":"expanded command"}})", ""},
      {R"({"type":"user","uuid":"U","isCompactSummary":true,"message":{"content":"summary"}})", ""},
      {R"({"type":"user","message":{"content":"no uuid"}})", "@0:0=user"},
      {R"({"type":"user","uuid":"","message":{"content":"empty uuid"}})", "@0:0=user"},
      {R"({"type":"system","uuid":"S","content":"x"})", ""},
      {R"({"type":"attachment","uuid":"Q","attachment":{"type":"queued_command","prompt":"later",
          "commandMode":"prompt"}})",
       "Q:0=user"},
      {R"({"type":"attachment","uuid":"Q","attachment":{"type":"queued_command","prompt":"ls","commandMode":"bash"}})",
       ""},
  };
  // The entry text is printed on failure, so a failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(ids(messages_of(c.entry)), c.messages) << c.entry;
}

TEST(TranscriptToMessages, UserTextImagesAndQueued) {
  // Text blocks are joined with a newline, after the system-reminder and its following space are
  // removed; the image is counted, not shown.
  auto m = messages_of(R"({"type":"user","uuid":"U","timestamp":"T1","message":{"content":[
      {"type":"text","text":"<system-reminder>r</system-reminder> look"},{"type":"image","source":{}},
      {"type":"text","text":"here"}]}})");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, "look\nhere");
  EXPECT_EQ(m[0].images, 1u);
  EXPECT_EQ(m[0].at, "T1");
  EXPECT_FALSE(m[0].queued);

  m = messages_of(R"({"type":"attachment","uuid":"Q","attachment":{"type":"queued_command","prompt":"later",
      "commandMode":"prompt"}})");
  EXPECT_TRUE(m[0].queued);
  EXPECT_EQ(m[0].text, "later");
  // Only fields that are set appear in the JSON.
  EXPECT_EQ(json::write(m[0].to_json()), R"({"id":"Q:0","kind":"user","queued":true,"text":"later"})");
}

TEST(TranscriptToMessages, ToolCalls) {
  // HOME is set so that paths under it are shortened to "~".
  tovix::test::EnvGuard home("HOME", "/home/bob");
  ToolResults results;
  // t1's result carries output "boom", two images and the error flag; t2's is empty and not an
  // error; t3 has no result.
  results["t1"] = ToolResult{"boom", std::nullopt, 2, true};
  results["t2"] = ToolResult{"", std::nullopt, 0, false};
  auto m = messages_of(R"({"type":"assistant","uuid":"A","timestamp":"T","message":{"content":[
      {"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make\nmore","description":"Build"}},
      {"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/home/bob/a.txt"}},
      {"type":"tool_use","id":"t3","input":{}}]}})",
                       results);
  ASSERT_EQ(m.size(), 3u);
  // Only the first line of the command is shown, with a suffix for the failure; the description is
  // left out.
  EXPECT_EQ(m[0].text, "Bash: make  (failed)");
  EXPECT_EQ(m[0].tool->status, "failed");
  EXPECT_EQ(m[0].tool->kind, "bash");
  // The tool input is kept as raw JSON text, newline escapes included.
  EXPECT_EQ(m[0].tool->input, R"({"command":"make\nmore","description":"Build"})");
  EXPECT_EQ(m[0].tool->output, "boom");
  EXPECT_EQ(m[0].images, 2u);
  EXPECT_EQ(m[1].text, "Read: ~/a.txt");
  EXPECT_EQ(m[1].tool->status, "completed");
  // An empty output and zero images give no output and no image count.
  EXPECT_FALSE(m[1].tool->output);
  EXPECT_FALSE(m[1].images);
  // A call with no name shows as "Tool"; with no result it is still running, and its kind is
  // "other".
  EXPECT_EQ(m[2].text, "Tool");
  EXPECT_EQ(m[2].tool->status, "running");
  EXPECT_EQ(m[2].tool->kind, "other");

  // Tool names map to a few kinds; any name not in the table, such as an mcp__ tool, is "other".
  struct Kind {
    const char* name;
    const char* kind;
  } kinds[] = {{"NotebookRead", "read"}, {"MultiEdit", "edit"}, {"Write", "edit"}, {"KillShell", "bash"},
               {"LS", "search"},         {"WebSearch", "web"},  {"Agent", "agent"}, {"mcp__x__y", "other"}};
  for (const auto& k : kinds) EXPECT_EQ(claude_tool_kind(k.name), k.kind) << k.name;
}

TEST(TranscriptToMessages, EndOfTurnSummary) {
  // The wrap-up tool becomes an assistant message with the recap as text and a blank ask dropped.
  // Actions are trimmed, and those with an empty label or no message are dropped.
  auto m = messages_of(R"({"type":"assistant","uuid":"A","message":{"content":[{"type":"tool_use","id":"w",
      "name":"mcp__ccd_turn__wrap_up","input":{"recap":"Did it.","ask":"  ","actions":[
      {"label":" Ship ","message":" ship it "},{"label":"","message":"x"},{"label":"y"}]}}]}})");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].kind, "assistant");
  EXPECT_EQ(m[0].text, "Did it.");
  EXPECT_EQ(m[0].actions, (std::vector<model::Action>{{"Ship", "ship it"}}));
  // A blank recap and ask give no message at all.
  EXPECT_TRUE(messages_of(R"({"type":"assistant","uuid":"A","message":{"content":[{"type":"tool_use","id":"w",
      "name":"mcp__ccd_turn__wrap_up","input":{"recap":" ","ask":""}}]}})")
                  .empty());
  // wrap_up_text joins recap and ask with a blank line and does not trim them.
  EXPECT_EQ(wrap_up_text(json::Value::parse(R"({"recap":"a ","ask":" b"})")), "a \n\n b");
}

std::string cross(const std::string& sender, const std::string& body, const std::string& msg_id) {
  // The origin body, not the message content, gives the text of a peer entry.
  json::Value entry{{"type", "user"},
                    {"uuid", "X"},
                    {"origin", {{"kind", "peer"}, {"name", sender}, {"body", body}, {"msg_id", msg_id}}},
                    {"message", {{"content", "ignored"}}}};
  return json::write(entry);
}

TEST(TranscriptToMessages, CrossSessionMessages) {
  tovix::test::TempDir home("tovix-relayed");
  // A private home folder, so record_relayed_message writes only here.
  tovix::test::EnvGuard tovix_home("TOVIX_HOME", home.path().string());
  const std::string words = "please fix the tests";
  const std::string relayed = std::string(kRelayPrefix) + words;

  // The relay run's name only counts for a message the daemon relayed.
  auto m = messages_of(cross("Tovix", relayed, "msg-unknown").c_str());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, relayed);
  EXPECT_EQ(m[0].from, "Tovix");
  EXPECT_FALSE(m[0].delivery_id);

  record_relayed_message("msg-1");
  // Once recorded, the same id drops the prefix, clears from and sets the delivery id.
  m = messages_of(cross("Tovix", relayed, "msg-1").c_str());
  EXPECT_EQ(m[0].text, words);
  EXPECT_FALSE(m[0].from);
  EXPECT_EQ(m[0].delivery_id, "msg-1");

  // A recorded id from another sender is not treated as relayed.
  m = messages_of(cross("Other chat", relayed, "msg-1").c_str());
  EXPECT_EQ(m[0].text, relayed);
  EXPECT_EQ(m[0].from, "Other chat");

  // Without an origin body, the tag carries sender and body.
  m = messages_of(R"({"type":"user","uuid":"X","message":{"content":
      "<cross-session-message from-name=\"Helper\" id=\"1\">\nhello there\n</cross-session-message>"}})");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, "hello there");
  EXPECT_EQ(m[0].from, "Helper");
  EXPECT_EQ(m[0].kind, "user");

  // Even when marked as Claude Code's own, a cross-session message shows.
  EXPECT_EQ(messages_of(R"({"type":"user","uuid":"X","isMeta":true,"origin":{"kind":"peer","body":"b"},
      "message":{"content":"x"}})")
                .size(),
            1u);
  // Hand-backs, task senders and unclosed tags give nothing.
  EXPECT_TRUE(messages_of(R"({"type":"user","uuid":"X","origin":{"kind":"peer","body":"b","handback":true}})").empty());
  EXPECT_TRUE(messages_of(R"({"type":"user","uuid":"X","origin":{"kind":"peer","body":"b","senderTaskId":"t"}})")
                  .empty());
  EXPECT_TRUE(messages_of(R"({"type":"user","uuid":"X","message":{"content":"<cross-session-message from-name=\"a\">x"}})")
                  .empty());
}

// The record of relayed messages outlives a restart, and keeps the newest ids.
TEST(RelayedMessages, KeptInAPrivateFileOfTheNewest) {
  namespace fs = std::filesystem;
  tovix::test::TempDir home("tovix-relayed");
  tovix::test::EnvGuard tovix_home("TOVIX_HOME", home.path().string());
  const fs::path file = home.path() / std::string(kRelayedFile);
  // The first record creates the file as a one-element JSON array.
  record_relayed_message("msg-1");
  EXPECT_EQ(tovix::test::read_file(file), R"(["msg-1"])");
  // Only the owner may read or write the file.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    tovix::test::TempDir other("tovix-relayed");
    tovix::test::EnvGuard other_home("TOVIX_HOME", other.path().string());
    // The lookup follows TOVIX_HOME, so an empty home has no ids.
    EXPECT_FALSE(is_relayed_message("msg-1")) << "another home folder has its own record";
  }
  // Read back from the file, as after a restart.
  EXPECT_TRUE(is_relayed_message("msg-1"));

  // A full record drops its oldest id for a new one.
  json::Value full = json::Value::array();
  for (std::size_t i = 0; i < kRelayedLimit; ++i) full.push_back("old-" + std::to_string(i));
  tovix::test::write_file(file, json::write(full));
  {
    tovix::test::TempDir other("tovix-relayed");
    tovix::test::EnvGuard other_home("TOVIX_HOME", other.path().string());
    EXPECT_FALSE(is_relayed_message("old-0"));
  }
  EXPECT_TRUE(is_relayed_message("old-0"));
  // At the limit, a new id pushes out the oldest, old-0; old-1 becomes the front and "new" the
  // back, and the size stays at the limit.
  record_relayed_message("new");
  EXPECT_FALSE(is_relayed_message("old-0"));
  EXPECT_TRUE(is_relayed_message("old-1"));
  auto kept = json::Value::parse(tovix::test::read_file(file));
  ASSERT_EQ(kept.size(), kRelayedLimit);
  EXPECT_EQ(kept.front(), "old-1");
  EXPECT_EQ(kept.back(), "new");

  // A damaged file counts as no record.
  tovix::test::write_file(file, "not json");
  {
    tovix::test::TempDir other("tovix-relayed");
    tovix::test::EnvGuard other_home("TOVIX_HOME", other.path().string());
    EXPECT_FALSE(is_relayed_message("new"));
  }
  EXPECT_FALSE(is_relayed_message("new"));
}

}  // namespace
}  // namespace tovix::claude
