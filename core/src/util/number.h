#pragma once
// Whole numbers written in decimal by outside programs and files (process ids,
// ages, indices in ids).
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tovix::util {

// The unsigned number the whole text spells: ASCII digits only, after one
// optional leading "+" when `plus_allowed`; none for an empty text, any other
// character (a "-", a blank) or a value past what T holds.
template <class T>
  requires std::is_unsigned_v<T>
std::optional<T> parse_decimal(std::string_view text, bool plus_allowed = true) {
  if (plus_allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tovix::util
