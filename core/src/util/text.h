#pragma once
// Text helpers that know about UTF-8 and Unicode white space. "Character" here
// means a Unicode scalar value; a byte that is not part of well-formed UTF-8
// counts as one character of its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::util {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// True for letters and digits of any script (the C library's Unicode tables;
// ASCII only on a system without them).
bool is_unicode_alphanumeric(char32_t c);
// The character at byte `i` (< text.size()): its code point in `cp` (U+FFFD
// for a byte that isn't part of well-formed UTF-8) and its length in bytes.
std::size_t char_at(std::string_view text, std::size_t i, char32_t& cp);

// The text without Unicode white space at either end (or at the start / the end).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);
// The words between runs of Unicode white space (none empty).
std::vector<std::string_view> split_whitespace(std::string_view text);

// Valid UTF-8 of arbitrary bytes: each maximal ill-formed subpart becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// True when the text holds a control character: below U+0020 (NUL, line breaks
// and tab included) or from U+007F to U+009F.
bool has_control_character(std::string_view text);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t cp);

// Full Unicode lower-casing ("İ" becomes "i" and a combining dot above; a capital
// sigma at the end of a word becomes "ς"). Bytes that are not UTF-8 stay as they are.
std::string to_lower(std::string_view text);

// Number of characters.
std::size_t char_count(std::string_view text);
// The first `limit` characters (the whole text when it is shorter).
std::string_view take_chars(std::string_view text, std::size_t limit);
// The first `limit` characters followed by "…" when the text is longer; else the
// text unchanged.
std::string truncate_chars(std::string_view text, std::size_t limit);

// The text up to its first line feed, without a carriage return just before it.
std::string_view line_before_newline(std::string_view text);
// The first line taken off `rest` with its line feed (all of `rest` when it has
// none), given without a carriage return at its end. A loop that reads lines:
// `for (auto rest = text; !rest.empty();) { auto line = next_line(rest); ... }`.
std::string_view next_line(std::string_view& rest);

// Trimmed, then its first line cut to 80 characters (no ellipsis); none when the
// trimmed text is empty.
std::optional<std::string> first_line(std::string_view text);

// True when `path` is the folder `dir` or lies below it: the prefix counts only up
// to a "/" ("/home/bobby" is not under "/home/bob"). Trailing "/" of `dir` are
// ignored; an empty `dir` (or "/" alone) contains nothing.
bool path_has_prefix(std::string_view path, std::string_view dir);

// The first line (as line_before_newline) with the folder `home` written as "~"
// when the line is that folder or lies below it (path_has_prefix), cut to 160
// characters (no ellipsis). An empty or absent home changes nothing.
std::string home_relative_path(std::string_view text, std::optional<std::string_view> home);
// The same with the HOME environment variable (ignored when not valid UTF-8).
std::string home_relative_path(std::string_view text);

}  // namespace tovix::util
