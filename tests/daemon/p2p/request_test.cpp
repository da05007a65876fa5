/*
 * Tests the request helpers. parse_envelope accepts an envelope as a JSON object with keys in any
 * order, or as a five-element array in fixed order, and refuses trailing data, repeated or missing
 * keys and wrong value types. request_lang picks the reply language from the "lang" field in args.
 * Phone errors serialise their code first and keep every translation until rendered, and short_id
 * shortens a key.
 */
#include "p2p/request.h"

#include <gtest/gtest.h>

#include "i18n/text.h"
#include "lib/phone_error.h"

namespace tovix::p2p {
namespace {

// The "sig" value that every accepted form carries.
constexpr std::string_view kSig = "ab";

TEST(ParseEnvelope, AcceptedForms) {
  const std::string object =
      R"({"cmd":"ping","device":"dd","nonce":42,"args":"{}","sig":"ab"})";
  struct Case {
    std::string name, text;
  } cases[] = {
      {"object", object},
      {"keys in another order", R"({"sig":"ab","args":"{}","nonce":42,"device":"dd","cmd":"ping"})"},
      {"unknown keys ignored", R"({"cmd":"ping","x":[1,{"y":2}],"device":"dd","nonce":42,"args":"{}","sig":"ab"})"},
      {"array form", R"(["ping","dd",42,"{}","ab"])"},
      {"trailing white space", object + " \t\r\n \n"},
      {"leading white space", "\n " + object},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(c.text);
    ASSERT_TRUE(e.has_value()) << c.name << ": " << e.error().display();
    EXPECT_EQ(e->cmd, "ping") << c.name;
    EXPECT_EQ(e->device, "dd") << c.name;
    EXPECT_EQ(e->nonce, 42) << c.name;
    EXPECT_EQ(e->args, "{}") << c.name;
    EXPECT_EQ(e->sig, kSig) << c.name;
  }
}

// Only space, tab, CR and LF may follow the value; a form feed or a UTF-8 no-break space counts as
// extra text. A repeated key is refused rather than one copy winning.
TEST(ParseEnvelope, RefusedForms) {
  const std::string object =
      R"({"cmd":"ping","device":"dd","nonce":42,"args":"{}","sig":"ab"})";
  struct Case {
    std::string name, text;
  } cases[] = {
      {"other character after", object + "x"},
      {"second value after", object + " {}"},
      {"form feed after", object + "\f"},
      {"no-break space after", object + "\xc2\xa0"},
      {"repeated key", R"({"cmd":"ping","cmd":"x","device":"dd","nonce":42,"args":"{}","sig":"ab"})"},
      {"missing key", R"({"cmd":"ping","device":"dd","nonce":42,"args":"{}"})"},
      {"nonce as text", R"({"cmd":"ping","device":"dd","nonce":"42","args":"{}","sig":"ab"})"},
      {"args as object", R"({"cmd":"ping","device":"dd","nonce":42,"args":{},"sig":"ab"})"},
      {"array too short", R"(["ping","dd",42,"{}"])"},
      {"array too long", R"(["ping","dd",42,"{}","ab","more"])"},
      {"array in another order", R"(["ping",42,"dd","{}","ab"])"},
      {"not JSON", "cmd=ping"},
      {"empty", ""},
      {"string", R"("ping")"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_envelope(c.text).has_value()) << c.name;
}

// Region or script suffixes are ignored, so "ja-JP" gives Japanese and "zh-Hans" Simplified
// Chinese; an unsupported language, a non-string, a missing key, array args or unparsable args all
// fall back to English.
TEST(RequestLang, FromTheArguments) {
  struct Case {
    std::string args;
    i18n::Lang lang;
  } cases[] = {
      {R"({"lang":"ja-JP","chatId":"x"})", i18n::Lang::Japanese},
      {R"({"lang":"zh-Hans"})", i18n::Lang::SimplifiedChinese},
      {R"({"lang":"ko"})", i18n::Lang::Korean},
      {R"({"lang":"fr"})", i18n::Lang::English},
      {R"({"lang":7})", i18n::Lang::English},
      {R"({"chatId":"x"})", i18n::Lang::English},
      {R"(["lang","ja"])", i18n::Lang::English},
      {R"({"lang":"ja")", i18n::Lang::English},  // not JSON
      {"", i18n::Lang::English},
  };
  for (const auto& c : cases) {
    core::Envelope e;
    e.args = c.args;
    EXPECT_EQ(request_lang(e), c.lang) << c.args;
  }
}

// A translatable error is written as {"$args","$tr"} holding all four translations, and
// i18n::render replaces it with the chosen language's string; a literal error stays "bad request"
// whatever the language.
TEST(PhoneErrorJson, CodeFirstAndRenderedLate) {
  auto refused = request_too_big_error().to_json();
  EXPECT_EQ(json::write(refused), R"({"code":"bad_request","error":{"$args":{},"$tr":[)"
                                  R"("This request is too big.","这个请求太大了。",)"
                                  R"("このリクエストは大きすぎます。","이 요청이 너무 큽니다."]}})");
  i18n::render(refused, i18n::Lang::Korean);
  EXPECT_EQ(refused["error"], "이 요청이 너무 큽니다.");

  auto literal = bad_request_error().to_json();
  i18n::render(literal, i18n::Lang::Japanese);
  EXPECT_EQ(json::write(literal), R"({"code":"bad_request","error":"bad request"})");
}

// A 64-character key keeps its first ten characters; a shorter one is returned whole.
TEST(ShortId, FirstFiveBytes) {
  EXPECT_EQ(short_id(std::string(54, 'f').insert(0, "0123456789")), "0123456789");
  EXPECT_EQ(short_id("abc"), "abc");
}

}  // namespace
}  // namespace tovix::p2p
