#pragma once
// Reading the time stamps that agents write into their histories.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovix::model {

// Unix seconds of "YYYY-MM-DDTHH:MM:SS" read leniently, as agents' stamps vary:
// the six fields sit at fixed byte positions (year 0-3, month 5-6, day 8-9, hour
// 11-12, minute 14-15, second 17-18), each all digits but for a leading sign; the
// bytes between them are not looked at (a blank for "T", "/" in the date), and
// no field is range-checked (the date arithmetic carries over). Then any digits
// and dots (a fraction, ignored), then the zone: nothing or "Z" for UTC, else a
// sign ("-" west, anything else east) and two digits of hours, with minutes only
// at bytes 4-5 of a zone of at least 6 bytes ("+01:30"; "-0130" reads as one
// hour). None when the text is shorter than 19 bytes or a field doesn't read.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace tovix::model
