/*
 * Checks that Lang::parse maps language tags to languages, including case, separators and trailing
 * letters that must not match, and that each language has its own index.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "i18n/lang.h"

namespace tovix::i18n {
namespace {

TEST(LangParse, TagsMapToTheirLanguage) {
  struct Case {
    std::optional<std::string_view> tag;
    Lang want;
  };
  // "zh-Hant", "zh-TW" and "zh-HK" fall back to English, while "zh-SG" and a bare "zh" are
  // Simplified Chinese. "zh-hansx" and "ko_KR" show that a subtag must end at a hyphen or at the
  // end of the tag.
  const Case cases[] = {
      {"zh-Hans-CN", Lang::SimplifiedChinese}, {"zh-hans", Lang::SimplifiedChinese},
      {"ZH-cn", Lang::SimplifiedChinese},      {"zh-CN-x-y", Lang::SimplifiedChinese},
      {"zh-SG", Lang::SimplifiedChinese},      {"zh", Lang::SimplifiedChinese},
      {"zh-Hant", Lang::English},              {"zh-TW", Lang::English},
      {"zh-HK", Lang::English},                {"zh-hansx", Lang::English},
      {"zh-cnx", Lang::English},               {"zhx", Lang::English},
      {"ja-JP", Lang::Japanese},               {"JA", Lang::Japanese},
      {"jax", Lang::English},                  {"ko", Lang::Korean},
      {"ko-KR", Lang::Korean},                 {"ko_KR", Lang::English},
      {"en-US", Lang::English},                {"fr", Lang::English},
      {"", Lang::English},                     {std::nullopt, Lang::English},
      // Only ASCII letters are lower-cased: a non-ASCII byte never matches.
      {"j\xC3\x81", Lang::English},
  };
  for (const Case& c : cases) {
    // The tag is streamed on failure, so the failing case can be told apart.
    EXPECT_EQ(Lang::parse(c.tag), c.want) << (c.tag ? *c.tag : "(none)");
  }
  // The request's "lang" comes as an optional string.
  const std::optional<std::string> lang = "ja-JP";
  EXPECT_EQ(Lang::parse(lang), Lang::Japanese);
}

TEST(LangParse, IndexFollowsTemplateOrder) {
  // A default Lang has index 0; the indexes give the order of the templates in a TextEntry and of
  // the wanted texts in text_test.
  EXPECT_EQ(Lang().index(), 0u);
  EXPECT_EQ(Lang(Lang::SimplifiedChinese).index(), 1u);
  EXPECT_EQ(Lang(Lang::Japanese).index(), 2u);
  EXPECT_EQ(Lang(Lang::Korean).index(), 3u);
}

}  // namespace
}  // namespace tovix::i18n
