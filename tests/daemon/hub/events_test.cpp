/*
 * Checks the exact JSON text of each event a chat stream carries. Each builder returns a
 * json::Value, and json::write must give its keys in sorted order with exactly the values shown,
 * nulls included for absent optional fields. A refusal is built by bus::error_event and, unlike
 * turn_error, carries no chatId. A second test checks that tool output is cut by characters, not
 * bytes.
 */
#include "hub/events.h"

#include <gtest/gtest.h>

#include "bus/bus.h"

namespace tovix::hub::events {
namespace {

TEST(ChatEvents, WireForms) {
  const i18n::Text allow = i18n::Text::from("Allow");
  model::Message said;
  said.id = "m1";
  said.kind = "user";
  said.text = "hi";
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {state("c", "needsYou"), R"({"chatId":"c","state":"needsYou","type":"state"})"},
      // The agent's order of options stays; only the keys inside each are sorted.
      {permission("c", "p7", i18n::Text::from("Run?"), "ls", {{"z", "reject_once", allow}, {"a", "allow_once", allow}}),
       R"({"chatId":"c","detail":"ls","options":[{"id":"z","kind":"reject_once","name":"Allow"},)"
       R"({"id":"a","kind":"allow_once","name":"Allow"}],"permissionId":"p7","title":"Run?","type":"permission"})"},
      {permission_resolved("c", "p7", "timed out"),
       R"({"chatId":"c","outcome":"timed out","permissionId":"p7","type":"permission_resolved"})"},
      {done("c", 1500, json::Value("end_turn")), R"({"chatId":"c","durationMs":1500,"stopReason":"end_turn","type":"done"})"},
      // A turn's end names its chat; a refusal does not.
      {turn_error("c", i18n::Text::from("It failed."), "unknown"),
       R"({"chatId":"c","code":"unknown","message":"It failed.","type":"error"})"},
      {bus::error_event(i18n::Text::from("No."), "busy"), R"({"code":"busy","message":"No.","type":"error"})"},
      {status(i18n::Text::from("Model changed."), false), R"({"level":"info","text":"Model changed.","type":"status"})"},
      {debug_status("Session reused", "default", "claude"),
       R"({"level":"debug","text":"Session reused · mode default · claude","type":"status"})"},
      {settings("c", "default", "opus", std::nullopt),
       R"({"chatId":"c","effort":null,"mode":"default","model":"opus","type":"settings"})"},
      {text_start(), R"({"type":"text_start"})"},
      {text("Hello"), R"({"text":"Hello","type":"text"})"},
      {tool("t1", "Bash", "bash", "ls -la"), R"({"kind":"bash","name":"Bash","text":"ls -la","toolCallId":"t1","type":"tool"})"},
      {ping(), R"({"type":"ping"})"},
      {delivery("c", std::nullopt, "sending"), R"({"chatId":"c","deliveryId":null,"status":"sending","type":"delivery"})"},
      {session_created("codex", "c"), R"({"agent":"codex","chatId":"c","type":"session_created"})"},
      {list_changed("00ff"), R"({"etag":"00ff","type":"list_changed"})"},
      {reset({said}, true), R"({"messages":[{"id":"m1","kind":"user","text":"hi"}],"truncated":true,"type":"reset"})"},
      {message(said), R"({"message":{"id":"m1","kind":"user","text":"hi"},"type":"message"})"},
  };
  // The written text is compared as a whole string, so key order, spacing and escaping are all
  // part of each check.
  for (const auto& [event, wire] : cases) EXPECT_EQ(json::write(event), wire);
}

TEST(ChatEvents, ToolOutputIsCutAtTwoThousandCharacters) {
  const std::string fits(2'000, 'x');
  // Exactly 2,000 characters come back unchanged.
  EXPECT_EQ(tool_status("t", "completed", fits).at("output"), fits);
  // Characters, not bytes: 2,001 two-byte characters.
  std::string long_output;
  // "é" takes two bytes in UTF-8, so the string holds 2,001 characters in 4,002 bytes.
  for (int i = 0; i < 2'001; ++i) long_output += "é";
  const std::string cut = tool_status("t", "failed", long_output).at("output");
  // The cut keeps 2,000 characters, which is 4,000 bytes, and appends an ellipsis character.
  EXPECT_EQ(cut, long_output.substr(0, 4'000) + "…");
}

}  // namespace
}  // namespace tovix::hub::events
