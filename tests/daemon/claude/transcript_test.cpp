/*
 * Tests the transcript helpers: cutting long base64 image payloads out of raw JSON lines, parsing
 * lines with their byte offsets, stripping leading system-reminder blocks, sorting entries into
 * command, chain, prompt and wake kinds, reading parents, turn ends and queued prompts, building
 * entry ids from a uuid or an offset, and reading base64 images from content blocks. Most tests
 * are tables run in a loop, and each failure is labelled with the case name or the raw entry so
 * the failing row shows.
 */
#include "claude/transcript.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace tovix::claude {
namespace {

// Builds a user entry whose first content block is an image with a base64 source and a data value
// of `run` 'Q' characters. before_data goes just before the "data" key and `after` just after the
// value's closing quote, so a case can put a media_type key on either side, at a chosen distance.
std::string image_line(std::size_t run, const std::string& before_data, const std::string& after = "") {
  return R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64",)" + before_data +
         R"("data":")" + std::string(run, 'Q') + "\"" + after + "}}]}}";
}

// By the table, a cut needs a data value longer than 1024 characters, a media_type key close to it
// (before or after, but not across 70 spaces and another key), and a value made wholly of base64
// characters.
TEST(StripInlineImageData, CutsOnlyLongImageRuns) {
  struct Case {
    const char* name;
    std::string line;
    bool cut;
  } cases[] = {
      {"media type 40 bytes before", image_line(2'000, R"("media_type":"image/png",)"), true},
      {"media type after", image_line(2'000, "", R"(,"media_type":"image/png")"), true},
      {"no media type", image_line(2'000, R"("kind":"image/png",)"), false},
      {"media type too far before",
       image_line(2'000, R"("media_type":"image/png",)" + std::string(70, ' ') + R"("x":1,)"), false},
      {"run of exactly 1024", image_line(1'024, R"("media_type":"image/png",)"), false},
      {"run of 1025", image_line(1'025, R"("media_type":"image/png",)"), true},
      {"a foreign byte inside the run",
       [] {
         auto line = image_line(3'001, R"("media_type":"image/png",)");
         // find returns the first Q of the run, so the dash lands 1500 characters in and leaves
         // 1500 Q on each side. Each half is longer than 1024, yet no cut is expected, so the
         // whole value must be base64, not just a long stretch of it.
         line[line.find("QQQ") + 1'500] = '-';
         return line;
       }(),
       false},
  };
  for (const auto& c : cases) {
    std::string storage;
    // storage holds the rewritten line when something is cut, and the returned view then points
    // into it.
    const std::string_view out = strip_inline_image_data(c.line, storage);
    // A cut replaces the payload with an empty string, so a shorter output is the sign of a cut.
    EXPECT_EQ(out.size() < c.line.size(), c.cut) << c.name;
    // The unstripped line goes in, yet data is expected empty exactly when a cut was made, so
    // parsing applies the same stripping; the source type stays "base64" either way.
    auto entry = parse_transcript_line(c.line);
    ASSERT_TRUE(entry) << c.name;
    const auto& source = (*entry)["message"]["content"][0]["source"];
    EXPECT_EQ(source["data"].get<std::string>().empty(), c.cut) << c.name;
    EXPECT_EQ(source["type"], "base64");
  }
  // A data key in text that isn't base64 is left alone; two images are both cut.
  const std::string two = R"({"a":[{"media_type":"image/png","data":")" + std::string(3'000, 'A') +
                          R"("},{"media_type":"image/jpeg","data":")" + std::string(3'000, 'B') + R"("}]})";
  // The full expected output checks that only the two payloads change and every other byte of the
  // line stays in place.
  std::string storage;
  EXPECT_EQ(strip_inline_image_data(two, storage),
            R"({"a":[{"media_type":"image/png","data":""},{"media_type":"image/jpeg","data":""}]})");
  const std::string short_line = R"({"media_type":"x","data":"AAAA"})";
  // Equal data() pointers show that an uncut line comes back as a view of the input itself, not as
  // a copy in storage.
  EXPECT_EQ(strip_inline_image_data(short_line, storage).data(), short_line.data());
}

TEST(ParseTranscriptLines, KeepsParsingLinesWithOffsets) {
  // Offsets count every byte, skipped lines included: 8 for `{"a":1}` plus its newline, 9 for "not
  // json" plus its newline and 1 for the empty line put the second entry at 100 + 18.
  const auto entries = parse_transcript_lines("{\"a\":1}\nnot json\n\n{\"b\":2}", 100);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].offset, 100u);
  EXPECT_EQ(entries[1].offset, 100u + 18);
  // Empty text and cut-off JSON both give no entry.
  EXPECT_FALSE(parse_transcript_line(""));
  EXPECT_FALSE(parse_transcript_line("{\"half\":"));
}

// Only blocks at the very start are removed, along with the whitespace around them. A block that
// is never closed leaves the text unchanged, and a block after other text stays.
TEST(SystemReminders, LeadingBlocksAreCut) {
  EXPECT_EQ(strip_system_reminders("  <system-reminder>a</system-reminder>\n <system-reminder>b</system-reminder>"
                                   "\n hello"),
            "hello");
  EXPECT_EQ(strip_system_reminders("<system-reminder>never closed hello"), "<system-reminder>never closed hello");
  EXPECT_EQ(strip_system_reminders("hi <system-reminder>x</system-reminder>"), "hi <system-reminder>x</system-reminder>");
}

// Parses the JSON directly, without going through parse_transcript_line.
TranscriptEntry entry_of(const char* text) { return json::Value::parse(text); }

// Side-chain and system entries are never chain entries. Command echoes (even after a leading
// blank) and bash-output text blocks count as commands and not as prompts. Meta, tool-result and
// interrupt entries are not prompts. Task notifications and reminder-only text are prompts that
// also wake. A meta entry with a peer origin still counts as a prompt.
TEST(EntryPredicates, Table) {
  struct Case {
    const char* entry;
    bool command, chain, prompt, wake;
  } cases[] = {
      {R"({"type":"user","message":{"content":"hi"}})", false, true, true, false},
      {R"({"type":"user","message":{"content":" <command-name>/clear</command-name>"}})", true, true, false, false},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"<bash-stdout>x</bash-stdout>"}]}})", true, true,
       false, false},
      {R"({"type":"user","isSidechain":true,"message":{"content":"hi"}})", false, false, false, false},
      {R"({"type":"assistant","message":{"content":[]}})", false, true, false, false},
      {R"({"type":"user","isMeta":true,"message":{"content":"expanded"}})", false, true, false, false},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})", false, true, false,
       false},
      {R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", false, true, false, false},
      {R"({"type":"user","message":{"content":"<task-notification><status>completed</status></task-notification>"}})",
       false, true, true, true},
      {R"({"type":"user","origin":{"kind":"human"},"message":{"content":"<scheduled-task>x"}})", false, true, true,
       false},
      {R"({"type":"user","isMeta":true,"origin":{"kind":"peer"},"message":{"content":"from a peer"}})", false, true,
       true, false},
      {R"({"type":"user","message":{"content":"<system-reminder>r</system-reminder>"}})", false, true, true, true},
      {R"({"type":"system","message":{"content":"hi"}})", false, false, false, false},
  };
  for (const auto& c : cases) {
    const auto e = entry_of(c.entry);
    EXPECT_EQ(is_command_entry(e), c.command) << c.entry;
    EXPECT_EQ(is_chain_entry(e), c.chain) << c.entry;
    EXPECT_EQ(is_user_prompt(e), c.prompt) << c.entry;
    EXPECT_EQ(is_wake_entry(e), c.wake) << c.entry;
  }
}

TEST(EntryPredicates, ParentsTurnEndsAndQueuedPrompts) {
  // logicalParentUuid is used only when parentUuid is null. A parentUuid that is not a string
  // gives no parent at all.
  EXPECT_EQ(parent_uuid_of(entry_of(R"({"parentUuid":null,"logicalParentUuid":"p"})")), "p");
  EXPECT_EQ(parent_uuid_of(entry_of(R"({"parentUuid":"q","logicalParentUuid":"p"})")), "q");
  EXPECT_FALSE(parent_uuid_of(entry_of(R"({"parentUuid":7})")));
  // Each of these four stop reasons ends a turn; a tool_use stop below does not.
  for (const char* reason : {"end_turn", "refusal", "max_tokens", "stop_sequence"}) {
    EXPECT_TRUE(is_turn_end(json::Value{{"type", "assistant"}, {"message", {{"stop_reason", reason}}}}));
  }
  EXPECT_FALSE(is_turn_end(entry_of(R"({"type":"assistant","message":{"stop_reason":"tool_use"}})")));

  // Only a queued command in prompt mode with a human origin yields a queued prompt. Bash mode is
  // still a queued command, and a peer origin gives no prompt but is flagged as cross-session.
  const auto queued = entry_of(R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"later",
                                "commandMode":"prompt","origin":{"kind":"human"}}})");
  ASSERT_NE(queued_prompt_of(queued), nullptr);
  EXPECT_EQ(*queued_prompt_of(queued), "later");
  const auto bash = entry_of(R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"ls",
                             "commandMode":"bash"}})");
  EXPECT_NE(queued_command_of(bash), nullptr);
  EXPECT_EQ(queued_prompt_of(bash), nullptr);
  const auto peer = entry_of(R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"x",
                             "commandMode":"prompt","origin":{"kind":"peer"}}})");
  EXPECT_EQ(queued_prompt_of(peer), nullptr);
  EXPECT_TRUE(cross_session_origin(peer).is_cross_session);
}

TEST(EntryIds, UuidOrOffset) {
  // An absent or empty uuid falls back to "@" plus the byte offset. offset_of_id_base reverses
  // this and rejects a bare "@", trailing non-digits and ids without the "@".
  EXPECT_EQ(entry_id_base(entry_of(R"({"uuid":"abc"})"), 5), "abc");
  EXPECT_EQ(entry_id_base(entry_of(R"({"uuid":""})"), 5), "@5");
  EXPECT_EQ(entry_id_base(entry_of(R"({})"), 77), "@77");
  EXPECT_EQ(offset_of_id_base("@77"), 77u);
  EXPECT_FALSE(offset_of_id_base("@"));
  EXPECT_FALSE(offset_of_id_base("@7x"));
  EXPECT_FALSE(offset_of_id_base("abc"));
}

// Only a base64 source that has a media_type gives an image, returned as the pair (media type,
// data).
TEST(Base64Image, OnlyBase64Sources) {
  const auto image = base64_image_of(entry_of(R"({"type":"image","source":{"type":"base64","media_type":"image/png",
                                                "data":"QUJD"}})"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->first, "image/png");
  EXPECT_EQ(image->second, "QUJD");
  EXPECT_FALSE(base64_image_of(entry_of(R"({"type":"image","source":{"type":"url","media_type":"image/png","data":"x"}})")));
  EXPECT_FALSE(base64_image_of(entry_of(R"({"type":"image","source":{"type":"base64","data":"x"}})")));
}

}  // namespace
}  // namespace tovix::claude
