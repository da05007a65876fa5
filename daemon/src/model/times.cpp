#include "model/times.h"

#include <cstddef>

namespace tovix::model {
namespace {

// The signed decimal number of exactly `width` bytes at `at`: digits, the
// first of which may be a sign instead.
std::optional<std::int64_t> field(std::string_view text, std::size_t at, std::size_t width) {
  if (width == 0 || at + width > text.size()) return std::nullopt;
  const std::string_view bytes = text.substr(at, width);
  std::size_t i = 0;
  bool negative = false;
  if (bytes[0] == '+' || bytes[0] == '-') {
    negative = bytes[0] == '-';
    i = 1;
    if (width == 1) return std::nullopt;
  }
  std::int64_t value = 0;
  for (; i < width; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
    value = value * 10 + (bytes[i] - '0');
  }
  return negative ? -value : value;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), for
// whatever values the fields hold: a month or day out of range carries over.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - 400 * era;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146'097 * era + doe - 719'468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  const auto year = field(text, 0, 4), month = field(text, 5, 2), day = field(text, 8, 2);
  const auto hour = field(text, 11, 2), minute = field(text, 14, 2), second = field(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  std::size_t i = 19;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  const std::string_view zone = text.substr(i);
  std::int64_t offset = 0;  // seconds east of UTC
  if (zone.size() == 1 && zone[0] != 'Z') return std::nullopt;
  if (zone.size() == 2) return std::nullopt;
  if (zone.size() >= 3) {
    const auto hours = field(zone, 1, 2);
    if (!hours) return std::nullopt;
    std::int64_t minutes = 0;
    if (zone.size() >= 6) {
      if (auto read = field(zone, 4, 2)) minutes = *read;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (*hours * 3'600 + minutes * 60);
  }
  return days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset;
}

}  // namespace tovix::model
