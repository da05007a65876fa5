#include "p2p/request.h"

#include <gtest/gtest.h>

#include "i18n/text.h"
#include "p2p/phone_error.h"

namespace tovix::p2p {
namespace {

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

TEST(LogSafe, OutsideTextStaysOnOneLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Anna's iPhone", "Anna's iPhone"},
      {"名前 😀", "名前 😀"},
      {"a\nb", "a\\nb"},
      {"x\r\n2026-01-01 00:00:00 paired: evil", "x\\r\\n2026-01-01 00:00:00 paired: evil"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"next\xc2\x85line", "next\\u{0085}line"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u{2028}par\\u{2029}"},
      {"back\\slash", "back\\\\slash"},
      {"bad\xffutf8", "bad\xef\xbf\xbdutf8"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

TEST(LogSafe, LongOutsideTextIsCutWithAnEllipsis) {
  const std::string e = "\u2026";
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {std::string(64, 'm'), 64, std::string(64, 'm')},
      {std::string(65, 'm'), 64, std::string(64, 'm') + e},
      // A refused method of 60,000 bytes takes 64 bytes of the line, not 60,000.
      {std::string(60000, 'm'), 64, std::string(64, 'm') + e},
      // Never inside a character or an escape.
      {std::string(63, 'a') + "\xc3\xa9", 64, std::string(63, 'a') + e},
      {std::string(63, 'a') + "\n", 64, std::string(63, 'a') + e},
      {std::string(62, 'a') + "\n", 64, std::string(62, 'a') + "\\n"},
      {std::string(300, 'p'), 256, std::string(256, 'p') + e},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_safe(c.in, c.limit), c.out) << c.in.size() << " bytes, limit " << c.limit;
  }
  EXPECT_EQ(log_safe(std::string(100, 'x')), std::string(kLogTextLimit, 'x') + e);
}

TEST(ShortId, FirstFiveBytes) {
  EXPECT_EQ(short_id(std::string(54, 'f').insert(0, "0123456789")), "0123456789");
  EXPECT_EQ(short_id("abc"), "abc");
}

}  // namespace
}  // namespace tovix::p2p
