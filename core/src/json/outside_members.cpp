#include "json/outside_members.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "util/encoding.h"
#include "util/text.h"

namespace tovix::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes is '"', '\\', below 0x20 or above 0x7f: the
// bytes a string scan must look at. False positives only cost the slow path.
bool needs_a_look(std::uint64_t word) {
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) | below_space | (word & kHighs)) != 0;
}


// The four hexadecimal digits at `p` as a number; -1 when they aren't.
long hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = util::hex_digit_value(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The length of the well-formed UTF-8 sequence at `p` (whose first byte is
// above 0x7f), or 0.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char c = p[0];
  if (in(c, 0xc2, 0xdf)) return left >= 2 && in(p[1], 0x80, 0xbf) ? 2 : 0;
  if (in(c, 0xe0, 0xef)) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xbf) ? 3 : 0;
  }
  if (in(c, 0xf0, 0xf4)) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xbf) && in(p[3], 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// Strict JSON, as the library's parser reads it.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  bool at_end() const { return p_ == end_; }
  const char* position() const { return p_; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek(char c) const { return p_ != end_ && *p_ == c; }

  // A string from its opening quote; `escaped` tells whether it holds escapes.
  bool string(bool* escaped = nullptr) {
    if (!take('"')) return false;
    while (true) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, 8);
        if (needs_a_look(word)) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (escaped != nullptr) *escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        const auto n = utf8_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        p_ += n;
      } else {
        ++p_;
      }
    }
  }

  // Any value, arrays and objects within the depth left (`depth` levels are
  // open around it).
  bool value(std::size_t depth) {
    // The arrays and objects open inside this value: true for an object.
    std::vector<bool> open;
    while (true) {
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_;
      bool finished = true;  // a whole value was read (not the start of a container)
      if (c == '"') {
        if (!string()) return false;
      } else if (c == '{' || c == '[') {
        if (depth + open.size() >= max_depth_) return false;
        ++p_;
        open.push_back(c == '{');
        skip_space();
        if (take(c == '{' ? '}' : ']')) {
          open.pop_back();
        } else if (c == '{') {
          if (!member_key()) return false;
          finished = false;
        } else {
          finished = false;
        }
      } else if (c == 't') {
        if (!word("true")) return false;
      } else if (c == 'f') {
        if (!word("false")) return false;
      } else if (c == 'n') {
        if (!word("null")) return false;
      } else if (!number()) {
        return false;
      }
      if (!finished) continue;
      // After a value: close what ends here, or go on to the next member.
      while (true) {
        if (open.empty()) return true;
        skip_space();
        if (take(',')) {
          if (open.back() && !member_key()) return false;
          break;
        }
        if (!take(open.back() ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's key and its colon.
  bool member_key(std::string_view* key = nullptr, bool* escaped = nullptr) {
    skip_space();
    const char* start = p_;
    if (!string(escaped)) return false;
    if (key != nullptr) *key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    skip_space();
    return take(':');
  }

 private:
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number() {
    const char* start = p_;
    if (!number_token()) return false;
    return finite_number(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  }

  bool number_token() {
    take('-');
    if (take('0')) {
      // no more digits: "01" isn't a number
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  // The library reads a number with a fraction or an exponent, or an integer
  // too long for 64 bits, as a double and refuses it when that overflows
  // ("1e400"); an integer of fewer than 309 digits always fits a double.
  static bool finite_number(std::string_view token) {
    if (token.find_first_of(".eE") == std::string_view::npos && token.size() < 309) return true;
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string text(token);
    return std::isfinite(::strtod_l(text.c_str(), nullptr, c_locale));
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') return true;
    if (c != 'u') return false;
    const long code = hex4(p_, end_);
    if (code < 0) return false;
    p_ += 4;
    if (code >= 0xdc00 && code <= 0xdfff) return false;  // a second half alone
    if (code < 0xd800 || code > 0xdbff) return true;
    // A first half: its second must follow.
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    const long low = hex4(p_ + 2, end_);
    if (low < 0xdc00 || low > 0xdfff) return false;
    p_ += 6;
    return true;
  }

  const char* p_;
  const char* end_;
  std::size_t max_depth_;
};

// The string token's text with its escapes undone (the token is well formed).
std::string unescape(std::string_view token) {
  std::string_view rest = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(rest.size());
  while (true) {
    const auto slash = rest.find('\\');
    out.append(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
    const char c = rest.front();
    rest.remove_prefix(1);
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t code = static_cast<char32_t>(hex4(rest.data(), rest.data() + rest.size()));
        rest.remove_prefix(4);
        if (code >= 0xd800 && code <= 0xdbff) {
          const auto low = static_cast<char32_t>(hex4(rest.data() + 2, rest.data() + rest.size()));
          rest.remove_prefix(6);
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        util::append_utf8(out, code);
        break;
      }
      default: out += c; break;  // '"', '\\', '/'
    }
  }
}

}  // namespace

std::optional<std::vector<std::optional<std::string_view>>> outside_members(std::string_view text,
                                                                          std::span<const std::string_view> keys,
                                                                          std::size_t max_depth) {
  // The library's parser passes over a byte order mark at the start.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Scanner scan(text, max_depth);
  std::vector<std::optional<std::string_view>> found(keys.size());
  scan.skip_space();
  if (!scan.take('{')) return std::nullopt;
  if (max_depth == 0) return std::nullopt;
  scan.skip_space();
  if (!scan.take('}')) {
    while (true) {
      std::string_view key;
      bool escaped = false;
      if (!scan.member_key(&key, &escaped)) return std::nullopt;
      scan.skip_space();
      const char* start = scan.position();
      if (!scan.value(1)) return std::nullopt;
      const std::string_view value(start, static_cast<std::size_t>(scan.position() - start));
      const std::string decoded = escaped ? unescape(key) : std::string();
      const std::string_view name = escaped ? std::string_view(decoded) : key.substr(1, key.size() - 2);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == name) found[i] = value;
      }
      scan.skip_space();
      if (scan.take(',')) continue;
      if (scan.take('}')) break;
      return std::nullopt;
    }
  }
  scan.skip_space();
  if (!scan.at_end()) return std::nullopt;
  return found;
}

std::optional<std::string> outside_string(std::optional<std::string_view> value) {
  if (!value || value->size() < 2 || value->front() != '"') return std::nullopt;
  return unescape(*value);
}

std::optional<std::int64_t> outside_integer(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  const std::string_view digits = value->front() == '-' ? value->substr(1) : *value;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return number;
}

}  // namespace tovix::json
