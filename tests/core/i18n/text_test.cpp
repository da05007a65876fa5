/*
 * Tests the Text type and the JSON render(): every core row in each of the four languages,
 * placeholder filling, the JSON form with "$args" and "$tr", equality, and rendering such rows
 * wherever they sit in a JSON value. Core rows are rendered both directly and through their JSON
 * form, and both paths must give the same text.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "i18n/rows.h"
#include "i18n/text.h"

namespace tovix::i18n {
namespace {

using nlohmann::json;

// The four languages, in the order of the wanted texts in each case below.
constexpr std::array<Lang, 4> kLangs{Lang::English, Lang::SimplifiedChinese, Lang::Japanese,
                                     Lang::Korean};

// Every row of the core, with "error" set to "timed out" where the row takes it.
TEST(CoreRows, RenderInEveryLanguage) {
  struct Case {
    const char* row;
    const TextEntry* entry;
    std::array<const char*, 4> want;
  };
  const Case cases[] = {
    {"T_NOT_OURS", &T_NOT_OURS,
     {"That code isn't a Tovix code. Open Tovix on your Mac and scan again.",
      "这不是 Tovix 的二维码。请在 Mac 上打开 Tovix 后重新扫描。",
      "これは Tovix のコードではありません。Mac で Tovix を開いて、もう一度読み取ってください。",
      "Tovix 코드가 아닙니다. Mac에서 Tovix를 열고 다시 스캔하세요."}},
    {"T_OTHER_VERSION", &T_OTHER_VERSION,
     {"This code is from a different version of Tovix.",
      "这个二维码来自其他版本的 Tovix。",
      "このコードは別のバージョンの Tovix のものです。",
      "이 코드는 다른 버전의 Tovix에서 만든 것입니다."}},
    {"T_NO_CODE", &T_NO_CODE,
     {"That code is missing its pairing code.",
      "这个二维码缺少配对码。",
      "このコードにはペアリングコードが含まれていません。",
      "이 코드에 페어링 코드가 없습니다."}},
    {"T_NOT_PAIRED", &T_NOT_PAIRED,
     {"Not paired with a Mac.",
      "尚未与 Mac 配对。",
      "Mac とペアリングされていません。",
      "Mac과 페어링되어 있지 않습니다."}},
    {"T_UNREACHABLE", &T_UNREACHABLE,
     {"Your Mac isn't reachable. Make sure it's awake and Tovix is running.",
      "无法连接你的 Mac。请确认 Mac 处于唤醒状态，并且 Tovix 正在运行。",
      "Mac に接続できません。Mac がスリープしておらず、Tovix が起動していることを確認してください。",
      "Mac에 연결할 수 없습니다. Mac이 깨어 있고 Tovix가 실행 중인지 확인하세요."}},
    {"T_UNREACHABLE_E", &T_UNREACHABLE_E,
     {"Your Mac isn't reachable (timed out).",
      "无法连接你的 Mac（timed out）。",
      "Mac に接続できません（timed out）。",
      "Mac에 연결할 수 없습니다(timed out)."}},
    {"T_SLOW", &T_SLOW,
     {"The Mac didn't answer in time.",
      "Mac 没有及时响应。",
      "Mac から時間内に応答がありませんでした。",
      "Mac이 제시간에 응답하지 않았습니다."}},
    {"T_TOO_BIG", &T_TOO_BIG,
     {"The Mac's reply is too big.",
      "Mac 的回复太大了。",
      "Mac からの応答が大きすぎます。",
      "Mac의 응답이 너무 큽니다."}},
  };
  for (const Case& c : cases) {
    // Every row gets an "error" argument. Rows without that placeholder ignore it, and
    // T_UNREACHABLE_E shows it filled in each language.
    Text text{*c.entry, {{"error", Text::from("timed out")}}};
    // Converted once; each language renders a fresh copy, because render() replaces the value in
    // place.
    json form = text;
    for (Lang lang : kLangs) {
      // The trace names the row and the language index, so a failing check shows which pair it
      // was.
      SCOPED_TRACE(std::string(c.row) + " in language " + std::to_string(lang.index()));
      EXPECT_EQ(text.render(lang), c.want[lang.index()]);
      // The JSON form renders to the same text.
      json copy = form;
      render(copy, lang);
      EXPECT_EQ(copy, json(c.want[lang.index()]));
    }
    // to_string() gives the English text, the first of the wanted ones.
    EXPECT_EQ(text.to_string(), c.want[0]);
  }
}

// Test rows; the non-English templates are tagged so the language used is visible.
constexpr TextEntry T_GREET{"Hello {name}, {name}!", "zh {name}", "ja {name}", "ko {name}"};
constexpr TextEntry T_WRAP{"[{inner}]", "zh[{inner}]", "ja[{inner}]", "ko[{inner}]"};
// "{missing}" has no argument and "{x" never closes; the empty templates of the other languages
// aren't used by these cases.
constexpr TextEntry T_ODD{"a {missing} b {x", "", "", ""};
// Doubled braces and an empty name check that there is no escaping and no filling of an empty
// placeholder.
constexpr TextEntry T_BRACES{"{{name}} {}", "", "", ""};
constexpr TextEntry T_TWO{"{a}{b}", "", "", ""};

TEST(TextRender, FillsPlaceholders) {
  struct Case {
    const char* what;
    Text text;
    Lang lang;
    std::string want;
  };
  // Arguments are filled in a single pass over the template, so a value holding "{b}" is copied as
  // it is. A nested Text renders in the language its parent is rendered in.
  const Case cases[] = {
      {"every occurrence", Text{T_GREET, {{"name", Text::from("Ann")}}}, Lang::English,
       "Hello Ann, Ann!"},
      {"template of the language", Text{T_GREET, {{"name", Text::from("Ann")}}}, Lang::Korean,
       "ko Ann"},
      {"first argument of a name wins",
       Text{T_GREET, {{"name", Text::from("A")}, {"name", Text::from("B")}}}, Lang::Japanese,
       "ja A"},
      {"no argument: placeholder stays", Text{T_GREET}, Lang::English, "Hello {name}, {name}!"},
      {"unclosed brace copies the rest", Text{T_ODD}, Lang::English, "a {missing} b {x"},
      {"no escape for braces", Text{T_BRACES, {{"name", Text::from("N")}}}, Lang::English,
       "{{name}} {}"},
      {"argument values are not filled again",
       Text{T_TWO, {{"a", Text::from("{b}")}, {"b", Text::from("B")}}}, Lang::English, "{b}B"},
      {"nested row in the parent's language",
       Text{T_WRAP, {{"inner", Text{T_GREET, {{"name", Text::from("Bo")}}}}}}, Lang::Japanese,
       "ja[ja Bo]"},
      {"with() adds arguments", Text{T_TWO}.with("a", Text::from("1")).with("b", Text::from("2")),
       Lang::English, "12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.render(c.lang), c.want) << c.what;
  }
}

TEST(TextRender, LiteralIsTheSameInEveryLanguage) {
  // A literal from Text::from is never filled, even when it looks like a template, and converts to
  // a plain JSON string.
  Text t = Text::from("Open {app} now");
  for (Lang lang : kLangs) EXPECT_EQ(t.render(lang), "Open {app} now");
  EXPECT_EQ(json(t), json("Open {app} now"));
  // A default Text renders as an empty string.
  EXPECT_EQ(Text().render(Lang::Korean), "");
}

TEST(TextJson, RowFormHasSortedArgsBeforeTemplates) {
  Text t{T_WRAP, {{"inner", Text{T_GREET, {{"name", Text::from("Bo")}}}}, {"extra", Text::from("x")}}};
  // nlohmann::json keeps object keys sorted, so "extra" comes before "inner" and "$args" before
  // "$tr".
  EXPECT_EQ(json(t).dump(),
            R"({"$args":{"extra":"x","inner":{"$args":{"name":"Bo"},"$tr":)"
            R"(["Hello {name}, {name}!","zh {name}","ja {name}","ko {name}"]}},)"
            R"("$tr":["[{inner}]","zh[{inner}]","ja[{inner}]","ko[{inner}]"]})");
  // A row without arguments still has an empty "$args" object, and its empty templates stay in
  // "$tr".
  EXPECT_EQ(json(Text{T_ODD}).dump(), R"({"$args":{},"$tr":["a {missing} b {x","","",""]})");
  // A repeated name keeps its first value, as the template filling does.
  json dup = Text{T_GREET, {{"name", Text::from("A")}, {"name", Text::from("B")}}};
  EXPECT_EQ(dup["$args"], json({{"name", "A"}}));
}

TEST(TextEquality, SameRowOrLiteralAndSameArguments) {
  EXPECT_EQ(Text(T_GREET, {{"name", Text::from("A")}}), Text(T_GREET).with("name", Text::from("A")));
  EXPECT_NE(Text(T_GREET, {{"name", Text::from("A")}}), Text(T_GREET, {{"name", Text::from("B")}}));
  EXPECT_NE(Text(T_GREET), Text(T_WRAP));
  EXPECT_EQ(Text::from("x"), Text::from("x"));
  EXPECT_NE(Text::from("x"), Text::from("y"));
  // A literal is never equal to a row, even one that reads the same.
  EXPECT_NE(Text::from("{a}{b}"), Text(T_TWO));
}

// Builds a row's JSON form by hand, so cases can give arguments and templates of any shape,
// malformed ones included.
json row(json args, json tr) { return json{{"$args", std::move(args)}, {"$tr", std::move(tr)}}; }

TEST(JsonRender, ReplacesRowsAnywhereInTheValue) {
  json greet = Text{T_GREET, {{"name", Text::from("Ann")}}};
  // Rows at the top, in arrays, in nested arrays and deep in objects are replaced. An object with
  // "$args" but no "$tr", and a plain string with braces, are left as they are.
  json value = {
      {"type", "error"},
      {"error", greet},
      {"list", json::array({greet, 1, json::array({greet}), nullptr})},
      {"deep", {{"a", {{"b", {{"c", greet}}}}}}},
      {"argsOnly", {{"$args", {{"name", "x"}}}}},
      {"plain", "{name}"},
  };
  render(value, Lang::Japanese);
  json want = {
      {"type", "error"},
      {"error", "ja Ann"},
      {"list", json::array({"ja Ann", 1, json::array({"ja Ann"}), nullptr})},
      {"deep", {{"a", {{"b", {{"c", "ja Ann"}}}}}}},
      {"argsOnly", {{"$args", {{"name", "x"}}}}},
      {"plain", "{name}"},
  };
  EXPECT_EQ(value, want);
}

TEST(JsonRender, TemplatesAndArgumentsOfAnyShape) {
  // Only the English and Korean templates contain the placeholder; the Chinese and Japanese ones
  // are constant text.
  const json tr4 = json::array({"<{v}>", "zh", "ja", "ko <{v}>"});
  struct Case {
    const char* what;
    json value;
    Lang lang;
    json want;
  };
  // A non-string argument is inserted as its JSON dump, so true gives "true" and {"k":1} stays
  // {"k":1}. A string goes in without quotes unless it sits inside an array. A row argument is
  // rendered first, in the parent's language. A missing or non-object "$args" leaves the
  // placeholders as written. A "$tr" that is too short, isn't an array, or whose chosen template
  // isn't a string renders as "". Any object holding "$tr" is replaced whole, other members
  // included.
  const Case cases[] = {
      {"number argument", row({{"v", 3}}, tr4), Lang::English, "<3>"},
      {"string argument", row({{"v", "3"}}, tr4), Lang::English, "<3>"},
      {"boolean argument", row({{"v", true}}, tr4), Lang::English, "<true>"},
      {"null argument", row({{"v", nullptr}}, tr4), Lang::English, "<null>"},
      {"array argument", row({{"v", {1, "a"}}}, tr4), Lang::English, R"(<[1,"a"]>)"},
      {"object argument", row({{"v", {{"k", 1}}}}, tr4), Lang::English, R"(<{"k":1}>)"},
      {"row argument in the same language",
       row({{"v", row({{"w", 7}}, {"E{w}", "Z{w}", "J{w}", "K{w}"})}}, tr4), Lang::Korean,
       "ko <K7>"},
      {"row argument inside an array argument",
       row({{"v", json::array({row(json::object(), {"E", "Z", "J", "K"})})}}, tr4), Lang::English,
       R"(<["E"]>)"},
      {"missing argument", row(json::object(), tr4), Lang::English, "<{v}>"},
      {"no $args", json{{"$tr", tr4}}, Lang::English, "<{v}>"},
      {"$args not an object", json{{"$args", {1}}, {"$tr", tr4}}, Lang::English, "<{v}>"},
      {"$tr too short", row(json::object(), {"a", "b"}), Lang::Korean, ""},
      {"template not a string", row(json::object(), {"a", 5, "c", "d"}), Lang::SimplifiedChinese,
       ""},
      {"$tr not an array", row(json::object(), "abc"), Lang::English, ""},
      {"other members dropped", json{{"$tr", tr4}, {"$args", {{"v", 1}}}, {"x", "y"}},
       Lang::English, "<1>"},
  };
  for (const Case& c : cases) {
    json value = c.value;
    render(value, c.lang);
    EXPECT_EQ(value, c.want) << c.what;
  }
}

TEST(JsonRender, BadUtf8InAnArgumentStillRenders) {
  // The literal is split after \xFF so that the "b" after it isn't read as part of the hex escape.
  json value = row({{"v", json::array({std::string("a\xFF"
                                                   "b")})}},
                   json::array({"<{v}>", "", "", ""}));
  render(value, Lang::English);
  ASSERT_TRUE(value.is_string());
  // The invalid byte comes out as U+FFFD, bytes EF BF BD, when the array argument is dumped, and
  // render() still yields a string.
  EXPECT_EQ(value.get<std::string>(), "<[\"a\xEF\xBF\xBD" "b\"]>");
}

}  // namespace
}  // namespace tovix::i18n
