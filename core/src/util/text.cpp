/*
 * Decodes UTF-8 strictly in sequence_at and builds the character-level helpers on it. char_length
 * turns one ill-formed byte into one U+FFFD character so that every scan advances, while
 * to_valid_utf8 and to_lower handle a whole maximal ill-formed subpart at once. Case mapping and
 * the alphanumeric test use a C.UTF-8 locale made once, with ASCII rules alone when it is missing.
 */
#include "util/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <wctype.h>

namespace tovix::util {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there
// are not one; in that case `bad` is the length of the maximal ill-formed subpart
// (at least 1).
std::size_t sequence_at(std::string_view text, std::size_t i, std::size_t& bad, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  // Leads C0 and C1 could only encode overlong ASCII and F5 to FF lie past U+10FFFF, so they reach
  // the final branch with bad = 1.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    cp = b0 & 0x0f;
    // The second byte's range is narrowed where the lead allows bad values: after E0 it must be A0
    // or more, after ED at most 9F (no surrogates), after F0 at least 90, after F4 at most 8F.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    // A sequence cut off by the text's end is ill-formed; its lead and the k-1 bytes already
    // checked form the maximal subpart, so a lone E2 82 at the end gives bad = 2.
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xbf;
    // A byte out of range ends the subpart before it: E0 80 fails at k = 1, so only the lead is
    // bad and the 80 is examined afresh by the caller.
    if (b < min || b > max) {
      bad = k;
      return 0;
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    cp = cp << 6 | (b & 0x3f);
  }
  return n;
}

// Length of the character at text[i]: a well-formed sequence, or one byte.
std::size_t char_length(std::string_view text, std::size_t i, char32_t& cp) {
  std::size_t bad;
  const std::size_t n = sequence_at(text, i, bad, cp);
  // Unlike to_valid_utf8, one ill-formed byte is one character here, so E2 82 counts as two U+FFFD
  // characters.
  if (n == 0) {
    cp = 0xfffd;
    return 1;
  }
  return n;
}

// The C.UTF-8 locale carries the Unicode case tables (it ships with the C
// library); a system without it lower-cases ASCII only.
locale_t unicode_ctype() {
  // Created on first use and kept for the process; it is (locale_t)0 on failure, which every
  // caller checks before use.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t simple_lower(char32_t cp) {
  // ASCII is mapped without the locale, so it lower-cases even where C.UTF-8 is missing: 'A'
  // (0x41) plus 32 is 'a'.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const locale_t locale = unicode_ctype();
  if (locale == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
}

bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  const locale_t locale = unicode_ctype();
  if (locale == static_cast<locale_t>(0)) return false;
  // A character counts as cased when either case mapping changes it; to_lower uses this to choose
  // the final sigma.
  return towlower_l(static_cast<wint_t>(cp), locale) != static_cast<wint_t>(cp) ||
         towupper_l(static_cast<wint_t>(cp), locale) != static_cast<wint_t>(cp);
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // The byte count follows the code point's size: below 0x80 one byte, below 0x800 two (U+00E9
  // gives C3 A9), below 0x10000 three, else four.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t previous = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad;
    char32_t cp;
    const std::size_t n = sequence_at(text, i, bad, cp);
    if (n == 0) {  // not UTF-8: kept as it is
      out.append(text.substr(i, bad));
      i += bad;
      // Resetting `previous` means a capital sigma right after undecodable bytes is never taken as
      // ending a word.
      previous = 0;
      continue;
    }
    if (cp == 0x130) {
      // The one full mapping of more than one character: "i" and a combining dot.
      out += "i\xcc\x87";
    } else if (cp == 0x3a3) {
      // Capital sigma ends a word as the final form.
      char32_t next = 0;
      std::size_t next_bad;
      // At the text's end `next` stays 0, which is not cased; with the locale loaded "ΟΔΟΣ" ends
      // in ς, while a lone "Σ" has nothing cased before it and becomes σ.
      if (i + n < text.size()) sequence_at(text, i + n, next_bad, next);
      append_utf8(out, is_cased(previous) && !is_cased(next) ? 0x3c2 : 0x3c3);
    } else {
      append_utf8(out, simple_lower(cp));
    }
    previous = cp;
    i += n;
  }
  return out;
}

bool is_unicode_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  const locale_t locale = unicode_ctype();
  if (locale == static_cast<locale_t>(0)) return false;
  return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

std::size_t char_at(std::string_view text, std::size_t i, char32_t& cp) { return char_length(text, i, cp); }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    const std::size_t len = char_length(text, i, c);
    // An ill-formed byte decodes as U+FFFD, which is not space, so trimming stops there.
    if (!is_unicode_space(c)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    // A character is at most 4 bytes, so at most three continuation bytes are stepped over; for a
    // trailing E3 80 80 (U+3000) start lands on the E3, three bytes before the end.
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    char32_t c;
    const std::size_t len = char_length(text, start, c);
    // When decoding forward from `start` does not end exactly at `end` (stray continuation bytes
    // or a broken sequence), the tail is not one whole character and trimming stops.
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    char32_t c;
    const std::size_t len = char_length(text, i, c);
    if (is_unicode_space(c)) {
      if (in_word) out.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      start = i;
      in_word = true;
    }
    i += len;
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    char32_t cp;
    const std::size_t n = sequence_at(bytes, i, bad, cp);
    if (n == 0) {
      // One U+FFFD per maximal subpart: E2 82 41 becomes EF BF BD 41.
      out += "\xef\xbf\xbd";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII needs no decoding: runs of it are passed over eight bytes at a
    // time while no byte has its high bit set, then a byte at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    char32_t cp;
    const std::size_t n = sequence_at(bytes, i, bad, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Every byte of a multi-byte sequence is 0x80 or more, so this test never matches inside one.
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t c;
    i += char_length(text, i, c);
  }
  return count;
}

std::string_view take_chars(std::string_view text, std::size_t limit) {
  // No text has more characters than bytes.
  if (text.size() <= limit) return text;
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < limit; ++count) {
    // Eight ASCII characters at a time while they fit.
    while (limit - count > 8 && text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
      count += 8;
    }
    if (i == text.size() || count == limit) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    i += char_length(text, i, c);
  }
  return text.substr(0, i);
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  const std::string_view head = take_chars(text, limit);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\xe2\x80\xa6";
}

std::string_view line_before_newline(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // Without a line feed the whole rest is taken and `rest` becomes empty, ending a read loop; a
  // text that ends in a line feed yields no empty last line.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string> first_line(std::string_view text) {
  // Trimming first skips leading blank lines, so the result is the first line with content.
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(take_chars(line_before_newline(trimmed), 80));
}

bool path_has_prefix(std::string_view path, std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || !path.starts_with(dir)) return false;
  // The match must end at a separator: "/home/bob/x" is under "/home/bob/", "/home/bobby" is not.
  return path.size() == dir.size() || path[dir.size()] == '/';
}

std::string home_relative_path(std::string_view text, std::optional<std::string_view> home) {
  const std::string_view line = line_before_newline(text);
  if (home && path_has_prefix(line, *home)) {
    std::string_view dir = *home;
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    // `dir` is stripped as in path_has_prefix so the suffix starts at its "/": home "/home/bob/"
    // and line "/home/bob/src" give "~/src".
    const std::string short_form = "~" + std::string(line.substr(dir.size()));
    return std::string(take_chars(short_form, 160));
  }
  return std::string(take_chars(line, 160));
}

std::string home_relative_path(std::string_view text) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return home_relative_path(text, std::nullopt);
  return home_relative_path(text, std::string_view(home));
}

}  // namespace tovix::util
