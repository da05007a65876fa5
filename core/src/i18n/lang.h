#pragma once
// The phone's language: the four languages every phone text exists in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovix::i18n {

class Lang {
 public:
  // The position is the index into a text row's templates.
  enum Value : std::uint8_t { English = 0, SimplifiedChinese = 1, Japanese = 2, Korean = 3 };
  static constexpr std::size_t count = 4;

  constexpr Lang() = default;
  constexpr Lang(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  constexpr std::size_t index() const { return value_; }

  // Reads a language tag as phones send it ("zh-Hans-CN", "ja", ...). Only
  // Simplified Chinese, Japanese and Korean tags are recognised; anything
  // else, and no tag at all, is English.
  static Lang parse(std::optional<std::string_view> tag);

 private:
  Value value_ = English;
};

}  // namespace tovix::i18n
