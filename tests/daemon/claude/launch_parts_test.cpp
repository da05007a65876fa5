// The pure parts of running Claude Code: ids, the start mode's words, model
// matching, the fork's rename, permission questions and the new-chat options.
#include <gtest/gtest.h>

#include <set>

#include "claude/chat_options.h"
#include "claude/launch.h"
#include "claude/permission_ask.h"
#include "claude/session_ids.h"
#include "json/reader.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Each of 200 generated ids must have the version-4 UUID layout: 36 characters, hyphens at 8, 13,
// 18 and 23, a '4' at 14 and one of 8, 9, a or b at 19.
TEST(SessionIds, FormAndRandomness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_session_id();
    // ASSERT stops this pass before the index checks can read past a short string.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_TRUE(is_session_id(id));
    seen.insert(id);
  }
  // A set as large as the loop count means no two ids in this run were equal.
  EXPECT_EQ(seen.size(), 200u);
  // Rejected: empty, a flag word, a last group one character short (35 in all) or one long (37),
  // an underscore for a hyphen, and the non-hex 'g'.
  for (const char* bad : {"", "--resume", "11111111-2222-4333-8444-55555555555", "11111111-2222-4333-8444-5555555555555",
                          "11111111_2222-4333-8444-555555555555", "1111111g-2222-4333-8444-555555555555"}) {
    EXPECT_FALSE(is_session_id(bad)) << bad;
  }
  // One image becomes one object whose url is "data:" + mime + ";base64," + data, with the payload
  // copied unchanged.
  EXPECT_EQ(data_url_image_items({{"image/png", "QUJD"}}),
            std::vector<json::Value>{parsed(R"({"type":"image","url":"data:image/png;base64,QUJD"})")});
  EXPECT_TRUE(claude_image_blocks({}).empty());
}

TEST(LaunchWords, StartModes) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const std::string source = "aaaaaaaa-2222-4333-8444-555555555555";
  const std::string point = "bbbbbbbb-2222-4333-8444-555555555555";
  const std::string parent = "cccccccc-2222-4333-8444-555555555555";
  model::ChatSummary chat;
  chat.id = source;
  using Words = std::vector<std::string>;
  // A new chat pins the fresh id with --session-id, while a resume passes the source chat's id and
  // ignores `id`.
  EXPECT_EQ(mode_arguments(agents::StartNew{}, id).value(), (Words{"--session-id", id}));
  EXPECT_EQ(mode_arguments(agents::StartResume{chat}, id).value(), (Words{"--resume", source}));
  // A fork resumes the source, forks it and pins the fresh id. A fork point without a parent adds
  // nothing, so the point id alone changes no words.
  EXPECT_EQ(mode_arguments(agents::StartFork{chat, std::nullopt}, id).value(),
            (Words{"--resume", source, "--fork-session", "--session-id", id}));
  EXPECT_EQ(mode_arguments(agents::StartFork{chat, agents::ForkPoint{point, std::nullopt}}, id).value(),
            (Words{"--resume", source, "--fork-session", "--session-id", id}));
  // With a parent, resume stops at the parent and the point is passed as the turn to drop.
  EXPECT_EQ(mode_arguments(agents::StartFork{chat, agents::ForkPoint{point, parent}}, id).value(),
            (Words{"--resume", source, "--fork-session", "--session-id", id, "--resume-session-at", parent,
                   "--resume-drops-turn", point}));
  // Ids from the phone or from files go on the command line only as UUIDs.
  model::ChatSummary odd = chat;
  // "-p" would read as a flag after --resume, so the result is empty instead of a word list.
  odd.id = "-p";
  EXPECT_FALSE(mode_arguments(agents::StartResume{odd}, id));
  EXPECT_FALSE(mode_arguments(agents::StartFork{odd, std::nullopt}, id));
  // The fork point's ids are checked as well as the chat id.
  EXPECT_FALSE(mode_arguments(agents::StartFork{chat, agents::ForkPoint{"--x", parent}}, id));
  // Counts characters, not bytes, so any change to the prompt text shows here.
  EXPECT_EQ(util::char_count(kPhoneSystemPrompt), 264u);
}

TEST(LaunchWords, ModelMatchingAndForkTitles) {
  const std::vector<json::Value> models{
      parsed(R"({"value":"default","resolvedModel":"claude-a"})"),
      parsed(R"({"value":"opus","resolvedModel":"claude-a"})"),
      parsed(R"({"value":"sonnet","resolvedModel":"claude-b"})"),
  };
  // An exact value match returns that value.
  EXPECT_EQ(match_model(models, "sonnet"), "sonnet");
  // A resolved model id maps back to the value that resolves to it.
  EXPECT_EQ(match_model(models, "claude-b"), "sonnet");
  EXPECT_EQ(match_model(models, "claude-a"), "opus");  // never "default"
  // An unknown name comes back unchanged.
  EXPECT_EQ(match_model(models, "claude-z"), "claude-z");

  // A title that is only whitespace falls back to "Chat".
  EXPECT_EQ(fork_rename_text("  \n "), "/rename Chat (fork)");
  // Surrounding whitespace is trimmed and only the first line is kept.
  EXPECT_EQ(fork_rename_text(" Plan it\nmore "), "/rename Plan it (fork)");
  const std::string long_title(300, 'x');
  // The title is cut to 200 characters before the suffix, so 300 x's keep 200.
  EXPECT_EQ(fork_rename_text(long_title), "/rename " + std::string(200, 'x') + " (fork)");
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "é";
  // The cut counts characters: 250 two-byte é's keep 200, so the count is the 15 fixed characters
  // plus 200.
  EXPECT_EQ(util::char_count(fork_rename_text(wide)), std::string("/rename  (fork)").size() + 200);
}

TEST(PermissionQuestions, TitlesDetailsAndOptions) {
  auto question = permission_question(parsed(R"({"tool_name":"Bash","input":{"command":"ls"}})"));
  // With no description or display_name the tool name is the title, and the command input is the
  // detail.
  EXPECT_EQ(question.title.to_string(), "Bash");
  EXPECT_EQ(question.detail, "ls");
  ASSERT_EQ(question.options.size(), 2u);
  EXPECT_EQ(question.options[0].id, "allow");
  // Allow echoes the tool's input unchanged as updatedInput.
  EXPECT_EQ(question.options[0].answer, parsed(R"({"behavior":"allow","updatedInput":{"command":"ls"}})"));
  EXPECT_EQ(question.options[1].id, "reject");
  EXPECT_EQ(question.options[1].answer,
            parsed(R"({"behavior":"deny","message":"The user said no from their phone."})"));

  // A blank description is skipped, and display_name is used over tool_name.
  EXPECT_EQ(permission_question(parsed(R"({"tool_name":"Bash","display_name":"Shell","description":"  "})"))
                .title.to_string(),
            "Shell");
  // A non-blank description is used over the tool name.
  EXPECT_EQ(permission_question(parsed(R"({"tool_name":"Bash","description":"Run tests"})")).title.to_string(),
            "Run tests");
  // A non-string tool_name falls back to "Tool". With no input, the detail is empty and
  // updatedInput is null.
  auto malformed = permission_question(parsed(R"({"tool_name":3})"));
  EXPECT_EQ(malformed.title.to_string(), "Tool");
  EXPECT_EQ(malformed.detail, "");
  EXPECT_TRUE(malformed.options[0].answer["updatedInput"].is_null());
  // With both url and path in the input, the detail comes from path.
  EXPECT_EQ(permission_question(parsed(R"({"input":{"url":"u","path":"p"}})")).detail, "p");

  // Cut to 4000 characters, never inside one.
  std::string command;
  // 4100 two-byte characters make 8200 bytes, well past the cut.
  for (int i = 0; i < 4100; ++i) command += "é";
  json::Value request = parsed(R"({"tool_name":"Bash","input":{}})");
  request["input"]["command"] = command;
  EXPECT_EQ(util::char_count(permission_question(request).detail), 4000u);
  EXPECT_TRUE(util::is_valid_utf8(permission_question(request).detail));

  struct Case {
    const char* suggestions;
    const char* label;
  };
  // A rule with content quotes the content. An empty content names its toolName, even after an
  // addDirectories entry. A missing toolName says "this tool", and no rules at all says "this
  // session".
  const Case cases[] = {
      {R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test *"}]}])",
       "Yes, and don't ask again for `npm test *`"},
      {R"([{"type":"addDirectories"},{"type":"addRules","rules":[{"toolName":"Read","ruleContent":""}]}])",
       "Yes, and don't ask again for Read"},
      {R"([{"type":"addRules","rules":[{"ruleContent":""}]}])", "Yes, and don't ask again for this tool"},
      {R"([{"type":"addRules","rules":[]},{"type":"setMode","mode":"acceptEdits"}])",
       "Yes, and don't ask again this session"},
  };
  for (const auto& c : cases) {
    json::Value with = parsed(R"({"tool_name":"Bash","input":{"command":"x"}})");
    with["permission_suggestions"] = parsed(c.suggestions);
    auto asked = permission_question(with);
    // Any non-empty suggestion list inserts a middle "always" option, giving three.
    ASSERT_EQ(asked.options.size(), 3u);
    EXPECT_EQ(asked.options[1].id, "always");
    EXPECT_EQ(asked.options[1].kind, "allow_always");
    EXPECT_EQ(asked.options[1].label.to_string(), c.label);
    // The always answer echoes the suggestion array unchanged as updatedPermissions.
    EXPECT_EQ(asked.options[1].answer["updatedPermissions"], parsed(c.suggestions));
  }
  json::Value empty = parsed(R"({"tool_name":"Bash","permission_suggestions":[]})");
  // An empty suggestion array adds no always option.
  EXPECT_EQ(permission_question(empty).options.size(), 2u);
}

TEST(PermissionQuestions, PlanExit) {
  // ExitPlanMode gets a fixed title, its plan as the detail, and its own three options; the
  // description and suggestions are ignored.
  auto plan = permission_question(parsed(
      R"({"tool_name":"ExitPlanMode","input":{"plan":"1. do it"},"description":"ignored","permission_suggestions":[{}]})"));
  EXPECT_EQ(plan.title.to_string(), "Claude's plan is ready");
  EXPECT_EQ(plan.detail, "1. do it");
  ASSERT_EQ(plan.options.size(), 3u);
  EXPECT_EQ(plan.options[0].id, "plan-edits");
  EXPECT_EQ(plan.options[0].answer,
            parsed(R"({"behavior":"allow","updatedInput":{"plan":"1. do it"},
                     "updatedPermissions":[{"destination":"session","mode":"acceptEdits","type":"setMode"}]})"));
  EXPECT_EQ(plan.options[1].id, "plan-ask");
  EXPECT_EQ(plan.options[1].answer["updatedPermissions"][0]["mode"], "default");
  EXPECT_EQ(plan.options[2].label.to_string(), "No, keep planning");
  // The last option denies with a keep-planning message.
  EXPECT_EQ(plan.options[2].answer["message"], "The user wants to keep planning.");
}

TEST(ChatOptions, EffortsNamesAndAliases) {
  const json::Value levels = parsed(R"({"value":"m","supportsEffort":true,"supportedEffortLevels":["x","y",3,"z"]})");
  // Builds options for the one model and returns its efforts list.
  auto efforts = [&](json::Value settings) {
    return build_chat_options({levels}, settings)["models"][0]["efforts"];
  };
  auto names = [](const json::Value& list) {
    std::vector<std::string> out;
    // A name is a plain string or a translation object; brackets mark the first "$tr" entry of a
    // translated one.
    for (const auto& e : list) out.push_back(e["name"].is_string() ? e["name"].get<std::string>() : "[" + e["name"]["$tr"][0].get<std::string>() + "]");
    return out;
  };
  using Names = std::vector<std::string>;
  // When settings pick a supported level ("z"), it comes first with value "default" and alias "z",
  // then the rest in order. The non-string 3 is dropped.
  auto named = efforts(parsed(R"({"effort":"z"})"));
  EXPECT_EQ(names(named), (Names{"Z", "X", "Y"}));
  EXPECT_EQ(named[0]["value"], "default");
  EXPECT_EQ(named[0]["aliases"], json::Value::array({"z"}));
  EXPECT_TRUE(named[0]["description"].is_null());
  EXPECT_FALSE(named[1].contains("aliases"));
  // "default", null settings or an unsupported "w" instead put a translated Auto first, followed
  // by every level, with empty aliases.
  for (const char* settings : {R"({"effort":"default"})", "null", R"({"effort":"w"})"}) {
    auto plain = efforts(parsed(settings));
    EXPECT_EQ(names(plain), (Names{"[Auto]", "X", "Y", "Z"})) << settings;
    EXPECT_EQ(plain[0]["aliases"], json::Value::array());
  }
  // With no supported levels the list is empty, with no Auto entry either.
  EXPECT_EQ(build_chat_options({parsed(R"({"value":"m","supportsEffort":true,"supportedEffortLevels":[]})")}, nullptr)
                ["models"][0]["efforts"],
            json::Value::array());

  struct Case {
    const char* description;
    const char* resolved;
    const char* settings;
    const char* name;
  };
  // The default model's name is the description's text before " · ". "Default model" and a prefix
  // over forty characters fall back to resolvedModel. With no separator and no resolved model, the
  // settings' model is used, and an empty prefix gives a translated Recommended.
  const Case cases[] = {
      {"Opus 5 · best", "claude-a", "null", "Opus 5"},
      {"Default model · best", "claude-a", "null", "claude-a"},
      {"A name of more than forty characters in all · x", "claude-a", "null", "claude-a"},
      {"no dot here", "", R"({"model":"claude-s"})", "claude-s"},
      {" · only after", "", "null", "[Recommended]"},
  };
  for (const auto& c : cases) {
    json::Value model = json::Value::object();
    model["value"] = "default";
    model["description"] = c.description;
    model["resolvedModel"] = c.resolved;
    json::Value other = parsed(R"({"value":"opus","resolvedModel":"claude-a"})");
    json::Value third = parsed(R"({"value":"max","resolvedModel":"claude-a"})");
    auto options = build_chat_options({model, other, third}, parsed(c.settings));
    const auto& name = options["models"][0]["name"];
    EXPECT_EQ(name.is_string() ? name.get<std::string>() : "[" + name["$tr"][0].get<std::string>() + "]", c.name)
        << c.description;
    // Default's aliases are the other values that share its resolved model, in order, and there
    // are none when its resolved model is empty.
    EXPECT_EQ(options["models"][0]["aliases"],
              std::string(c.resolved).empty() ? json::Value::array() : json::Value::array({"opus", "max"}));
    EXPECT_FALSE(options["models"][1].contains("aliases"));
  }
  // The modes list is fixed even with no models.
  auto modes = build_chat_options({}, nullptr)["modes"];
  ASSERT_EQ(modes.size(), 5u);
  const char* values[] = {"default", "acceptEdits", "plan", "auto", "bypassPermissions"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(modes[i]["value"], values[i]);
  // Only the name of the last mode is checked as a translation key.
  EXPECT_EQ(modes[4]["name"]["$tr"][0], "Full access");
}

}  // namespace
}  // namespace tovix::claude
