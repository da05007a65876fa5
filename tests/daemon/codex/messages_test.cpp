// Codex rollout lines and app-server items as phone messages, and the images
// of one message.
#include "codex/messages.h"

#include <gtest/gtest.h>

#include "codex/rollout.h"
#include "codex_home.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using json::Value;
using fixture::CodexHome;

using fixture::kFixtures;
using fixture::kRealBase;
using fixture::kRealFork;

// A PNG of one pixel, as base64.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Flattens a message into "id|kind|text", then "|name/kind/status/input" and an optional "/out:"
// for a tool, then "|images:N", so one string comparison covers every field the tests check.
std::string summary(const model::Message& m) {
  std::string s = m.id + "|" + m.kind + "|" + m.text;
  if (m.tool) {
    s += "|" + m.tool->name + "/" + m.tool->kind + "/" + m.tool->status + "/" + m.tool->input;
    if (m.tool->output) s += "/out:" + *m.tool->output;
  }
  if (m.images) s += "|images:" + std::to_string(*m.images);
  return s;
}

TEST(ParseRolloutText, RealCodexRollout) {
  const std::string text = tovix::test::read_file(kFixtures / kRealBase);
  // The second argument is the byte offset of the text within its file. Offsets and raw ids ("r" +
  // offset) are counted from it.
  const auto parsed = parse_rollout_text(text, 0);
  std::vector<std::string> items;
  for (const auto& m : parsed.item_messages) items.push_back(summary(m));
  EXPECT_EQ(items, (std::vector<std::string>{
                       "01a27803-339d-76d1-9371-93a5230af81b|user|say hello",
                       "msg_1|assistant|Hello from the mock model.",
                       "01a27803-3401-7e80-b348-619945f72b4a|user|run-command: echo tovix-real",
                       "call_4|tool|Shell: echo tovix-real|Shell/bash/completed/echo tovix-real/out:tovix-real\n",
                       "msg_6|assistant|Done: Chunk ID: 73b5e6",
                   }));
  EXPECT_EQ(parsed.item_messages.front().at, "2026-12-15T04:43:25.471Z");
  EXPECT_EQ(parsed.turn_state, RolloutTurn::ended);
  // Each offset is its line's.
  for (std::size_t i = 0; i < parsed.item_offsets.size(); ++i) {
    const auto at = parsed.item_offsets[i];
    // The offset must start a line and that line must hold the message's id.
    EXPECT_TRUE(at == 0 || text[at - 1] == '\n');
    EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(parsed.item_messages[i].id), std::string::npos);
  }
  // The raw list: the environment message (it starts with "<") is left out.
  ASSERT_GE(parsed.raw_messages.size(), 4u);
  EXPECT_EQ(parsed.raw_messages[0].text, "say hello");
  // Raw messages have no stored id, so theirs is "r" followed by their line's byte offset.
  EXPECT_EQ(parsed.raw_messages[0].id, "r" + std::to_string(parsed.raw_offsets[0]));
  const auto& call = parsed.raw_messages[3];
  ASSERT_TRUE(call.tool);
  EXPECT_EQ(call.tool->name, "exec_command");
  EXPECT_EQ(call.tool->status, "completed") << "its output followed";
}

TEST(ParseRolloutText, RawRecordsAndTurnErrors) {
  // The first output arrives before its call with the same id. The call stays "running", so an
  // output only completes a call seen earlier.
  const std::vector<Value> records = {
      fixture::record("response_item", {{"type", "function_call_output"}, {"call_id", "early"}, {"output", "x"}}),
      fixture::record("response_item", {{"type", "function_call"}, {"name", "shell"}, {"call_id", "early"},
                                     {"arguments", R"({"command":["bash","-lc","ls -la"]})"}}),
      fixture::record("response_item", {{"type", "local_shell_call"}, {"call_id", "c2"}}),
      fixture::record("response_item", {{"type", "function_call_output"}, {"call_id", "c2"},
                                     {"output", {{"ok", true}}}}),
      fixture::record("response_item", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"input", "*** Begin"}}),
      fixture::raw_message("user", "  <environment>"),
      fixture::record("response_item", {{"type", "message"}, {"role", "user"},
                                     {"content", Value::array({{{"type", "input_image"}, {"image_url", "x"}}})}}),
      fixture::raw_message("assistant", "DONT_NOTIFY"),
      fixture::raw_message("system", "hidden"),
      fixture::record("event_msg", {{"type", "task_started"}, {"turn_id", "t"}}),
      fixture::record("event_msg", {{"type", "turn_aborted"}, {"turn_id", "t"},
                                 {"error", {{"message", R"({"error":{"message":" Too big ","code":"limit"}})"}}}}),
      Value{{"type", "event_msg"}, {"payload", {{"type", "item_completed"}}}},
  };
  const std::string text = fixture::lines(records);
  const auto parsed = parse_rollout_text(text, 1000);
  std::vector<std::string> raw;
  // Drops the offset-based id, keeping everything after the first '|'.
  for (const auto& m : parsed.raw_messages) raw.push_back(summary(m).substr(summary(m).find('|') + 1));
  // Expected raw list: a local_shell_call with no name becomes "Tool" of kind other and is
  // completed by its output, whose object is written compactly. apply_patch is an edit. An
  // image-only user message has empty text and one image. The padded "<environment>" message, the
  // DONT_NOTIFY reply and the system message are dropped. The aborted turn's nested error becomes
  // its trimmed message plus the code in parentheses.
  EXPECT_EQ(raw, (std::vector<std::string>{
                     "tool|shell: ls -la|shell/bash/running/{\"command\":[\"bash\",\"-lc\",\"ls -la\"]}",
                     "tool|Tool|Tool/other/completed//out:{\"ok\":true}",
                     "tool|apply_patch|apply_patch/edit/running/*** Begin",
                     "user||images:1",
                     "assistant|Too big (limit)",
                 }));
  EXPECT_EQ(parsed.turn_state, RolloutTurn::ended);
  // Only the turn error becomes an item message. It shares its id with the last raw message.
  ASSERT_EQ(parsed.item_messages.size(), 1u) << "the turn error is in both lists";
  EXPECT_EQ(parsed.item_messages[0].id, parsed.raw_messages.back().id);
  EXPECT_TRUE(parsed.item_messages[0].id.starts_with("e"));
  // The error's offset is 1000 plus where its record's line starts within the text.
  EXPECT_EQ(parsed.item_offsets[0], 1000 + text.rfind(json::write(records[10])));
}

// A window read further back is parsed on its own and joined in front: the
// result must be what one parse of the whole text gives, wherever the cut is.
TEST(ParseRolloutText, JoiningPartsEqualsOneParse) {
  std::string text = tovix::test::read_file(kFixtures / kRealBase);
  // Reusing call id "x", with a second output for it, checks that calls and outputs pair the same
  // way when a cut falls between them.
  text += fixture::lines({
      fixture::record("response_item", {{"type", "function_call"}, {"name", "shell"}, {"call_id", "x"},
                                     {"arguments", R"({"command":"ls"})"}}),
      fixture::turn_event("task_started", "T9"),
      fixture::record("response_item", {{"type", "function_call_output"}, {"call_id", "x"}, {"output", "one"}}),
      fixture::record("response_item", {{"type", "function_call"}, {"name", "shell"}, {"call_id", "x"},
                                     {"arguments", R"({"command":"pwd"})"}}),
      fixture::record("response_item", {{"type", "function_call_output"}, {"call_id", "x"}, {"output", "two"}}),
      fixture::record("response_item", {{"type", "function_call_output"}, {"call_id", "x"}, {"output", ""}}),
  });
  const auto whole = parse_rollout_text(text, 0);
  // Cuts after every newline except the last, so both parts are never empty.
  for (std::size_t cut = text.find('\n'); cut != std::string::npos && cut + 1 < text.size();
       cut = text.find('\n', cut + 1)) {
    const std::string_view front = std::string_view(text).substr(0, cut + 1);
    // The later part keeps its true file offset, cut + 1, so its ids and offsets match the whole
    // parse.
    auto joined = parse_rollout_text(std::string_view(text).substr(cut + 1), cut + 1);
    // join_earlier puts the earlier part's results in front of the later part's.
    join_earlier(joined, parse_rollout_text(front, 0));
    EXPECT_EQ(joined.item_messages, whole.item_messages) << "cut at " << cut;
    EXPECT_EQ(joined.item_offsets, whole.item_offsets);
    EXPECT_EQ(joined.raw_messages, whole.raw_messages) << "cut at " << cut;
    EXPECT_EQ(joined.raw_offsets, whole.raw_offsets);
    EXPECT_EQ(joined.turn_state, whole.turn_state);
  }
}

// Lines with megabytes of inline image data parse without it: the image is
// counted, and its data is there when the message's images are asked for.
TEST(ParseRolloutText, LongInlineImagesAreCountedNotParsed) {
  CodexHome home;
  const std::string data(3'000'000, 'Q');
  const fs::path path = home.rollout(
      "img", fixture::lines({fixture::record("response_item",
                                       {{"type", "message"}, {"role", "user"},
                                        {"content", Value::array({{{"type", "input_text"}, {"text", "look"}},
                                                                  {{"type", "input_image"},
                                                                   {"image_url", "data:image/png;base64," + data}}})}})}));
  const auto parsed = parse_rollout_text(tovix::test::read_file(path), 0);
  ASSERT_EQ(parsed.raw_messages.size(), 1u);
  // The 3 MB image is only counted in the parsed message.
  EXPECT_EQ(parsed.raw_messages[0].images, 1u);
  EXPECT_EQ(parsed.raw_messages[0].text, "look");
  // "r0" is the raw id of the line at offset 0. Looking it up re-reads the file and returns the
  // full base64 data without the "data:" prefix.
  auto images = find_codex_message_images(path, "r0");
  ASSERT_TRUE(images);
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].data, data);
}

TEST(ConvertCodexItem, ItemTypes) {
  struct Case {
    Value item;
    std::optional<std::string> expected;
  };
  // The third change is a delete with no diff. It shows up in neither the title, the input nor the
  // output expected below.
  const Value three_changes = Value::array({{{"path", "/w/a.txt"}, {"diff", "+a"}},
                                            {{"path", "/w/b.txt"}, {"diff", "+b"}},
                                            {{"path", "/w/c.txt"}, {"kind", "delete"}}});
  // Type names match with either case of the first letter. A userMessage with empty content, a
  // DONT_NOTIFY agent message, a reasoning item and an item without an id give no message. The zsh
  // -lc wrapper is stripped from commands. "inProgress" maps to running and "declined" to failed
  // with a "  (failed)" suffix. A missing status counts as completed. Two command actions fall
  // back to Shell. File URLs are decoded to paths. An MCP text result that is itself a JSON
  // content list is unpacked, and its image is counted.
  const std::vector<Case> cases = {
      {{{"type", "UserMessage"}, {"id", "u"}, {"content", Value::array({{{"type", "text"}, {"text", "hi"}}})}},
       "u|user|hi"},
      {{{"type", "userMessage"}, {"id", "u"}, {"content", Value::array({{{"type", "localImage"}, {"path", "/p.png"}}})}},
       "u|user||images:1"},
      {{{"type", "userMessage"}, {"id", "u"}, {"content", Value::array()}}, std::nullopt},
      {{{"type", "agentMessage"}, {"id", "a"}, {"text", "DONT_NOTIFY"}}, std::nullopt},
      {{{"type", "AgentMessage"}, {"id", "a"}, {"content", Value::array({{{"type", "Text"}, {"text", "yes"}}})}},
       "a|assistant|yes"},
      {{{"type", "commandExecution"}, {"id", "c"}, {"command", "/bin/zsh -lc 'cat notes.md'"}, {"status", "inProgress"},
        {"commandActions", Value::array({{{"type", "read"}, {"path", "notes.md"}}})}},
       "c|tool|Read: notes.md|Read/read/running/cat notes.md"},
      {{{"type", "commandExecution"}, {"id", "c"}, {"command", "rg x"}, {"status", "declined"},
        {"parsed_cmd", Value::array({{{"type", "search"}}})}, {"aggregatedOutput", ""}},
       "c|tool|Search: rg x  (failed)|Search/search/failed/rg x"},
      {{{"type", "commandExecution"}, {"id", "c"}, {"command", Value::array({"git", "status"})},
        {"parsed_cmd", Value::array({{{"type", "read"}}, {{"type", "read"}}})}, {"formatted_output", "ok"}},
       "c|tool|Shell: git status|Shell/bash/completed/git status/out:ok"},
      {{{"type", "fileChange"}, {"id", "f"}, {"changes", three_changes}, {"status", "completed"}},
       "f|tool|Edit: /w/a.txt and 1 more|Edit/edit/completed//w/a.txt\n/w/b.txt/out:+a\n+b"},
      {{{"type", "fileChange"}, {"id", "f"}, {"changes", {{"/w/x.txt", {{"unified_diff", "@@"}}}}}},
       "f|tool|Edit: /w/x.txt|Edit/edit/completed//w/x.txt/out:@@"},
      {{{"type", "webSearch"}, {"id", "w"}, {"query", "codex docs"}}, "w|tool|WebSearch: codex docs|WebSearch/web/completed/codex docs"},
      {{{"type", "imageView"}, {"id", "i"}, {"path", "file:///w/a%20b.png"}}, "i|tool|Read: /w/a b.png|Read/read/completed//w/a b.png"},
      {{{"type", "mcpToolCall"}, {"id", "m"}, {"tool", "shot"}, {"arguments", {{"x", 1}}},
        {"result", {{"content", Value::array({{{"type", "text"}, {"text", R"({"content":[{"type":"text","text":"in"},{"type":"image","data":"A","mimeType":"image/png"}]})"}},
                                               {{"type", "text"}, {"text", "out"}}})}}}},
       "m|tool|shot|shot/other/completed/{\"x\":1}/out:in\nout|images:1"},
      {{{"type", "dynamicToolCall"}, {"id", "d"}}, "d|tool|Tool|Tool/other/completed/null"},
      {{{"type", "reasoning"}, {"id", "r"}}, std::nullopt},
      {{{"type", "userMessage"}, {"content", Value::array({{{"type", "text"}, {"text", "no id"}}})}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // No second argument is given, so each case shows the conversion of the item alone.
    const auto message = convert_codex_item(c.item, std::nullopt);
    EXPECT_EQ(message ? std::optional<std::string>(summary(*message)) : std::nullopt, c.expected) << c.item.dump();
  }
}

TEST(StripHeartbeat, Blocks) {
  // DONT_NOTIFY with surrounding whitespace becomes empty. A fenced heartbeat block is removed,
  // leaving its blank line. A bare heartbeat gives its message, and of two heartbeats the last
  // wins. An unclosed tag leaves the text unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {" DONT_NOTIFY\n", ""},
      {"Done.\n```xml\n<heartbeat><message>Ping</message></heartbeat>\n```\nBye", "Done.\n\nBye"},
      {"<heartbeat><message>Ping</message></heartbeat>", "Ping"},
      {"<heartbeat><message>A</message></heartbeat><heartbeat><message>B</message></heartbeat>", "B"},
      {"a <heartbeat> never closed", "a <heartbeat> never closed"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_heartbeat(text), expected) << text;
}

TEST(AutomationLabel, NamesFromTheAutomationFile) {
  CodexHome home;
  const fs::path folder = home.codex() / "automations/daily-report";
  fs::create_directories(folder);
  // The name uses TOML escapes, and the label below shows them decoded.
  tovix::test::write_file(folder / "automation.toml", "id = 1\nname = \"Daily \\\"news\\\"\"\n");
  const std::string run =
      "<heartbeat><automation_id>daily-report</automation_id><instructions>go</instructions></heartbeat>";
  EXPECT_EQ(automation_label(run), "Automation: Daily \"news\"");
  // An id with no automation file shows the id itself; "../x" likewise appears as it stands.
  EXPECT_EQ(automation_label("<heartbeat><automation_id>other</automation_id><instructions>go</instructions></heartbeat>"),
            "Automation: other");
  EXPECT_EQ(automation_label("<heartbeat><automation_id>../x</automation_id><instructions>go</instructions></heartbeat>"),
            "Automation: ../x");
  // No id gives the plain label. No instructions, or no heartbeat at all, gives nullopt.
  EXPECT_EQ(automation_label("<heartbeat><instructions>go</instructions></heartbeat>"), "Automation");
  EXPECT_EQ(automation_label("<heartbeat><automation_id>daily-report</automation_id></heartbeat>"), std::nullopt);
  EXPECT_EQ(automation_label("hello"), std::nullopt);

  // As a raw user message without instructions it starts with "<" and is dropped.
  const auto parsed = parse_rollout_text(
      fixture::lines({fixture::raw_message("user", "<heartbeat><automation_id>x</automation_id></heartbeat>"),
                   fixture::raw_message("user", run)}),
      0);
  // Only the second message survives: the first has no label, starts with "<", and is dropped,
  // while the second is replaced by its label.
  ASSERT_EQ(parsed.raw_messages.size(), 1u);
  EXPECT_EQ(parsed.raw_messages[0].text, "Automation: Daily \"news\"");
}

TEST(CommandText, ShellsArraysAndOthers) {
  // A shell with -c or -lc is unwrapped and trimmed, and one simple pair of single quotes is
  // removed. A quoted string holding an escaped quote keeps its quotes. Other flags such as -x
  // leave the whole command. Arrays are unwrapped the same way and non-string elements are
  // skipped. Any other value gives "".
  const std::vector<std::pair<Value, std::string>> cases = {
      {"/bin/zsh -lc 'ls -la'", "ls -la"},
      {"bash -c  echo hi ", "echo hi"},
      {"sh -lc ''", ""},
      {"/bin/sh -x 'a'", "/bin/sh -x 'a'"},
      {"zsh -lc 'it'\\''s'", "'it'\\''s'"},
      {"ls", "ls"},
      {Value::array({"bash", "-lc", "make test"}), "make test"},
      {Value::array({"git", "status"}), "git status"},
      {Value::array({"a", 1, "b"}), "a b"},
      {5, ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(command_text(&value), expected) << value.dump();
}

TEST(ParseBaseId, Forms) {
  // "b<level>.<inner>" needs a level of at least 1, written in digits and optionally after '+'.
  // Level 0, no digits, a non-digit or a level too large all give level 0 and the whole id as the
  // inner part.
  const std::vector<std::tuple<std::string, unsigned, std::string>> cases = {
      {"b1.r20", 1, "r20"}, {"b+2.x", 2, "x"}, {"b3.", 3, ""}, {"b0.r1", 0, "b0.r1"},
      {"b.r1", 0, "b.r1"}, {"bx.r1", 0, "bx.r1"}, {"r12", 0, "r12"}, {"b99999999999.x", 0, "b99999999999.x"},
  };
  for (const auto& [id, level, inner] : cases) {
    EXPECT_EQ(parse_base_id(id), (std::pair<unsigned, std::string>(level, inner))) << id;
  }
}

TEST(FindCodexMessageImages, ItemsRawLinesAndBases) {
  CodexHome home;
  const fs::path image = home.root() / "shot.png";
  {
    const std::string bytes = "\x89PNG\r\n\x1a\n";
    tovix::test::write_file(image, bytes);
  }
  const std::string data_url = std::string("data:image/png;base64,") + kPixel;
  const std::vector<Value> base_records = {
      fixture::session_meta(),
      fixture::record("response_item", {{"type", "message"}, {"role", "user"},
                                     {"content", Value::array({{{"type", "input_image"}, {"image_url", data_url}}})}}),
  };
  const fs::path base = home.rollout("base-1", fixture::lines(base_records));
  // The message is on the second line, so its raw id is "r" plus the first line's length and its
  // newline.
  const std::string raw_id = "r" + std::to_string(json::write(base_records[0]).size() + 1);
  // The fork's session_meta names base-1 and its current size, so lookups with a "b1." prefix read
  // base-1 up to that size.
  const fs::path fork = home.rollout(
      "fork-1",
      fixture::lines({fixture::session_meta(std::pair<std::string, std::int64_t>("base-1", fs::file_size(base))),
                   fixture::item({{"type", "userMessage"}, {"id", "u9"},
                               {"content", Value::array({{{"type", "localImage"}, {"path", image.string()}},
                                                         {{"type", "image"}, {"url", data_url}}})}})}));

  auto own = find_codex_message_images(fork, "u9");
  ASSERT_TRUE(own);
  // The local image is read from disk and the data URL is split into its base64 payload, in
  // content order.
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].mime_type, "image/png");
  EXPECT_EQ((*own)[1].data, kPixel);

  auto in_base = find_codex_message_images(fork, "b1." + raw_id);
  ASSERT_TRUE(in_base);
  ASSERT_EQ(in_base->size(), 1u);
  EXPECT_EQ((*in_base)[0].data, kPixel);

  // u10 and r999999 don't exist, base-1 has no base of its own for "b2.", and r1 is not the start
  // of any line. All four give the same "not in the chat" error.
  for (const std::string& gone : std::vector<std::string>{"u10", "b2." + raw_id, "r999999", "r1"}) {
    auto missing = find_codex_message_images(fork, gone);
    ASSERT_FALSE(missing) << gone;
    EXPECT_EQ(missing.error().to_string(), "This message isn't in the chat anymore.") << gone;
  }
  // An unreadable rollout reports a different error from a message that is gone.
  auto unreadable = find_codex_message_images(home.root() / "none.jsonl", "u9");
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().to_string(), "This message isn't in the chat anymore.");
}

}  // namespace
}  // namespace tovix::codex
