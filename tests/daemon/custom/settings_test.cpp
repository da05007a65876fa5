// The stored form of custom agents: what reads, what is refused, and the exact
// text written back; the control API's object of one agent.
#include <gtest/gtest.h>

#include "custom/settings.h"

namespace tovix::custom {
namespace {

// The writer's output is compared with this text byte for byte. Its two-space indentation, field
// order and env key order are exactly what `custom_agents_text` must produce.
constexpr std::string_view kOne = R"json([
  {
    "id": "custom-ab12cd34",
    "name": "Mine",
    "engine": "claude",
    "command": "/opt/mine/bin/claude",
    "args": [
      "--model",
      "sonnet"
    ],
    "env": {
      "A_FIRST": "1",
      "CLAUDE_CONFIG_DIR": "/home/u/.mine"
    },
    "dataFolder": "/home/u/.mine",
    "checkedVersion": "2.1.300 (Claude Code)"
  }
])json";

// The file is read and then written back, and the text written must equal kOne.
TEST(CustomAgentFile, ReadsAndWritesTheStoredForm) {
  auto list = parse_custom_agents(kOne);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 1u);
  const Settings& s = list->front();
  EXPECT_EQ(s.id, "custom-ab12cd34");
  EXPECT_EQ(s.args, (std::vector<std::string>{"--model", "sonnet"}));
  EXPECT_EQ(s.env.size(), 2u);
  EXPECT_EQ(s.checked_version, "2.1.300 (Claude Code)");
  EXPECT_EQ(custom_agents_text(*list).value(), kOne);

  // Empty containers and no version.
  Settings bare{"custom-x", "X", "claude", "/bin/x", {}, {}, "/d", std::nullopt};
  // Empty args and env are written as [] and {}, and a missing version as null. The field order is
  // the same as in kOne.
  EXPECT_EQ(custom_agents_text({bare}).value(),
            "[\n  {\n    \"id\": \"custom-x\",\n    \"name\": \"X\",\n    \"engine\": \"claude\",\n"
            "    \"command\": \"/bin/x\",\n    \"args\": [],\n    \"env\": {},\n    \"dataFolder\": \"/d\",\n"
            "    \"checkedVersion\": null\n  }\n]");
  // An empty list is written as "[]" on one line, with no inner line break.
  EXPECT_EQ(custom_agents_text({}).value(), "[]");
  // 0xFF can't start a UTF-8 sequence, so writing returns the path error instead of any text.
  bare.command = "/bin/\xff";
  EXPECT_EQ(custom_agents_text({bare}).error(), "path contains invalid UTF-8 characters");
}

// A reader message is checked only by its start, and every refusal must carry a line number of at
// least 1. Unknown extra fields and a missing checkedVersion read fine. An eight-item array reads
// as one agent, but seven items are refused. Trailing text after the list and a top-level object
// are refused.
TEST(CustomAgentFile, ReadFormTable) {
  const std::string fields = R"("id": "i", "name": "n", "engine": "e", "command": "c", "args": [], "env": {})";
  struct Case {
    std::string text;
    bool reads;
    std::string error;  // start of the reader's message
  };
  const Case cases[] = {
      {"[]", true, ""},
      {"[{" + fields + R"(, "dataFolder": "d"}])", true, ""},  // no checkedVersion
      {"[{" + fields + R"(, "dataFolder": "d", "checkedVersion": null, "extra": 1}])", true, ""},
      {R"([["i", "n", "e", "c", [], {}, "d", null]])", true, ""},
      {"[{" + fields + "}]", false, "missing field `dataFolder`"},
      {"[{" + fields + R"(, "dataFolder": "d", "name": "again"}])", false, "duplicate field `name`"},
      {R"([["i", "n", "e", "c", [], {}, "d"]])", false, "invalid length 7"},
      {"[] x", false, ""},
      {"{}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = parse_custom_agents(c.text);
    EXPECT_EQ(list.has_value(), c.reads);
    if (!list) {
      EXPECT_GT(list.error().line(), 0u);
      if (!c.error.empty()) {
        EXPECT_TRUE(list.error().message().starts_with(c.error)) << list.error().display();
      }
    }
  }
  // The place of the error is where the reader stopped.
  auto bad = parse_custom_agents("[\n  {" + fields + "}\n]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line(), 2u);
}

// Arguments are shown as one string. Plain words stay bare, while text with a space or an
// apostrophe, and an empty argument, get double quotes. An argument that holds double quotes gets
// single quotes. The compact JSON written has its keys in sorted order.
TEST(CustomAgentFile, ShownObjectQuotesArgumentsForTheSplitter) {
  Settings s{"custom-q", "Q", "claude", "/bin/q", {"--flag", "two words", "it's", "", "say \"hi\""}, {{"K", "v"}},
             "/d", std::nullopt};
  const auto shown = custom_agent_json(s);
  EXPECT_EQ(shown["arguments"], R"(--flag "two words" "it's" "" 'say "hi"')");
  EXPECT_TRUE(shown["checkedVersion"].is_null());
  EXPECT_EQ(json::write(shown),
            R"({"arguments":"--flag \"two words\" \"it's\" \"\" 'say \"hi\"'","checkedVersion":null,"command":"/bin/q",)"
            R"("dataFolder":"/d","engine":"claude","env":{"K":"v"},"id":"custom-q","name":"Q"})");
}

// Equal texts give the same stored string, so the two references point at one object even when the
// second text is built at run time.
TEST(CustomAgentFile, InternedTextsAreKeptOnce) {
  const std::string& a = intern_text("custom-same");
  const std::string& b = intern_text(std::string("custom-") + "same");
  EXPECT_EQ(&a, &b);
}

}  // namespace
}  // namespace tovix::custom
