#include "i18n/lang.h"

#include <string>

namespace tovix::i18n {

namespace {

// True when the tag is the language itself or the language with subtags.
bool names(std::string_view tag, std::string_view lang) {
  if (!tag.starts_with(lang)) return false;
  return tag.size() == lang.size() || tag[lang.size()] == '-';
}

}  // namespace

Lang Lang::parse(std::optional<std::string_view> tag) {
  if (!tag) return English;
  std::string lower(*tag);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (names(lower, "zh-hans") || names(lower, "zh-cn") || names(lower, "zh-sg") || lower == "zh") {
    return SimplifiedChinese;
  }
  if (names(lower, "ja")) return Japanese;
  if (names(lower, "ko")) return Korean;
  return English;
}

}  // namespace tovix::i18n
