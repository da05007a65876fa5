#include "json/reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/encoding.h"
#include "util/text.h"

namespace tovix::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }


// A string as a debugging literal: quoted, with \t \r \n \\ \" \0 and other
// control characters escaped.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
          // C1 control characters U+0080..U+009F: the second byte is the code point
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Error::display() const {
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: break;
  }
  return fmt::format("floating point `{}`", format_double(f));
}

// --- positions and errors ---

Reader::Position Reader::position_of(std::size_t index) const {
  Position p{1, 0};
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

Error Reader::error_here(std::string message) const {
  const Position p = position_of(index_);
  return Error(std::move(message), p.line, p.column);
}

Error Reader::error_peek(std::string message) const {
  const Position p = position_of(std::min(text_.size(), index_ + 1));
  return Error(std::move(message), p.line, p.column);
}

Error Reader::place(Error e) const {
  if (e.placed()) return e;
  return error_here(e.message());
}

Error Reader::invalid_type(std::string_view unexpected, std::string_view expected) const {
  return error_here(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error Reader::invalid_value(std::string_view unexpected, std::string_view expected) const {
  return error_here(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

void Reader::skip_space() {
  while (index_ < text_.size() && is_space(text_[index_])) ++index_;
}

std::optional<char> Reader::peek_non_space() {
  skip_space();
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

Status Reader::enter() {
  if (--remaining_depth_ < 0) {
    ++remaining_depth_;
    return std::unexpected(error_peek("recursion limit exceeded"));
  }
  return {};
}

// Describes the value that stands where another kind was expected, consuming it
// when it is a scalar (its place is then after it).
Error Reader::invalid_type_here(std::string_view expected) {
  skip_space();
  if (index_ >= text_.size()) return error_peek(std::string(kExpectedValue));
  switch (text_[index_]) {
    case 'n':
      ++index_;
      if (auto s = parse_ident("ull"); !s) return s.error();
      return invalid_type("null", expected);
    case 't':
      ++index_;
      if (auto s = parse_ident("rue"); !s) return s.error();
      return invalid_type("boolean `true`", expected);
    case 'f':
      ++index_;
      if (auto s = parse_ident("alse"); !s) return s.error();
      return invalid_type("boolean `false`", expected);
    case '-': {
      ++index_;
      auto n = parse_number(false);
      if (!n) return n.error();
      return invalid_type(n->describe(), expected);
    }
    case '"': {
      ++index_;
      auto s = parse_string_body();
      if (!s) return s.error();
      return invalid_type("string " + debug_quote(*s), expected);
    }
    case '[': return invalid_type("sequence", expected);
    case '{': return invalid_type("map", expected);
    default:
      if (is_digit(text_[index_])) {
        auto n = parse_number(true);
        if (!n) return n.error();
        return invalid_type(n->describe(), expected);
      }
      return error_peek(std::string(kExpectedValue));
  }
}

// --- tokens ---

namespace {

// Where the run of plain string bytes from `at` ends: at the first '"', '\\'
// or control character, or at the end. Eight bytes at a time while none of
// them is one of those, then byte by byte.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHigh;
    if ((has_zero_byte(word ^ ('"' * kOnes)) | has_zero_byte(word ^ ('\\' * kOnes)) | below_space) != 0) break;
    at += 8;
  }
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++at;
  }
  return at;
}

}  // namespace

Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    const char c = text_[index_++];
    if (c != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

Result<std::uint16_t> Reader::hex_escape() {
  if (text_.size() < index_ + 4) {
    index_ = text_.size();
    return std::unexpected(error_here(std::string(kEofString)));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = util::hex_digit_value(text_[index_++]);
    if (v < 0) return std::unexpected(error_here("invalid escape"));
    n = static_cast<std::uint16_t>(n << 4 | v);
  }
  return n;
}

Status Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
  const char c = text_[index_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_here("invalid escape"));
  }
  auto n1 = hex_escape();
  if (!n1) return std::unexpected(n1.error());
  if (*n1 >= 0xdc00 && *n1 <= 0xdfff) {
    return std::unexpected(error_here("lone leading surrogate in hex escape"));
  }
  if (*n1 < 0xd800 || *n1 > 0xdbff) {
    util::append_utf8(out, *n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
    if (text_[index_++] != expected) {
      return std::unexpected(error_here("unexpected end of hex escape"));
    }
  }
  auto n2 = hex_escape();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xdc00 || *n2 > 0xdfff) {
    return std::unexpected(error_here("lone leading surrogate in hex escape"));
  }
  util::append_utf8(out, 0x10000 + ((static_cast<char32_t>(*n1) - 0xd800) << 10 |
                              (static_cast<char32_t>(*n2) - 0xdc00)));
  return {};
}

Result<std::string> Reader::parse_string_body() {
  std::string out;
  std::size_t start = index_;
  for (;;) {
    index_ = plain_run_end(text_, index_);
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
    const char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (!util::is_valid_utf8(out)) return std::unexpected(error_here("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto s = parse_escape(out); !s) return std::unexpected(s.error());
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(
        error_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// After the sign: digits, then an optional fraction and exponent.
Result<Number> Reader::parse_number(bool positive) {
  const std::size_t start = index_;
  if (index_ >= text_.size()) return std::unexpected(error_here(std::string(kEofValue)));
  const char first = text_[index_++];
  if (first == '0') {
    if (index_ < text_.size() && is_digit(text_[index_])) {
      return std::unexpected(error_peek(std::string(kInvalidNumber)));
    }
  } else if (first >= '1' && first <= '9') {
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  } else {
    return std::unexpected(error_here(std::string(kInvalidNumber)));
  }
  bool is_float = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
    if (!is_digit(text_[index_])) return std::unexpected(error_peek(std::string(kInvalidNumber)));
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    is_float = true;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    if (!is_digit(text_[index_])) {
      ++index_;
      return std::unexpected(error_here(std::string(kInvalidNumber)));
    }
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    is_float = true;
  }
  const std::string_view digits = text_.substr(start, index_ - start);
  Number n;
  if (!is_float) {
    // Integers that fit 64 bits stay integers; larger ones become doubles.
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (positive) {
        n.kind = Number::Kind::Unsigned;
        n.u = v;
        return n;
      }
      // -0 and values below the signed range read as doubles.
      if (v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Signed;
        n.i = static_cast<std::int64_t>(0 - v);
        return n;
      }
    }
  }
  double f = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow (which reads as zero or a subnormal).
    const std::string buf(digits);
    const double g = std::strtod(buf.c_str(), nullptr);
    if (std::isfinite(g)) {
      f = g;
    } else {
      return std::unexpected(error_here("number out of range"));
    }
  } else if (res.ec != std::errc() || !std::isfinite(f)) {
    return std::unexpected(error_here("number out of range"));
  }
  n.kind = Number::Kind::Float;
  n.f = positive ? f : -f;
  return n;
}

// --- values ---

Result<std::string> Reader::read_string(std::string_view expected) {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[index_] != '"') return std::unexpected(invalid_type_here(expected));
  ++index_;
  return parse_string_body();
}

Result<bool> Reader::read_bool(std::string_view expected) {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  const char c = text_[index_];
  if (c == 't' || c == 'f') {
    ++index_;
    if (auto s = parse_ident(c == 't' ? "rue" : "alse"); !s) return std::unexpected(s.error());
    return c == 't';
  }
  return std::unexpected(invalid_type_here(expected));
}

Result<Number> Reader::read_number(std::string_view expected) {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  const char c = text_[index_];
  if (c == '-') {
    ++index_;
    return parse_number(false);
  }
  if (is_digit(c)) return parse_number(true);
  return std::unexpected(invalid_type_here(expected));
}

namespace {

// Integer reading shared by the widths: an integer out of range is an invalid
// value, a double an invalid type.
template <class I>
Result<I> to_integer(const Reader& r, const Number& n, std::string_view expected,
                     Error (*make)(const Reader&, std::string)) {
  using L = std::numeric_limits<I>;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(L::max())) return static_cast<I>(n.u);
      break;
    case Number::Kind::Signed:
      if constexpr (L::is_signed) {
        if (n.i >= static_cast<std::int64_t>(L::min())) return static_cast<I>(n.i);
      }
      break;
    case Number::Kind::Float:
      return std::unexpected(
          make(r, fmt::format("invalid type: {}, expected {}", n.describe(), expected)));
  }
  return std::unexpected(
      make(r, fmt::format("invalid value: {}, expected {}", n.describe(), expected)));
}

Error make_here(const Reader& r, std::string message) { return r.error_here(std::move(message)); }

// The integer readers differ only in the target type.
template <class I>
Result<I> integer_from(const Reader& r, Result<Number> n, std::string_view expected) {
  if (!n) return std::unexpected(n.error());
  return to_integer<I>(r, *n, expected, make_here);
}

}  // namespace

Result<std::int64_t> Reader::read_i64(std::string_view expected) {
  return integer_from<std::int64_t>(*this, read_number(expected), expected);
}

Result<std::uint64_t> Reader::read_u64(std::string_view expected) {
  return integer_from<std::uint64_t>(*this, read_number(expected), expected);
}

Result<std::uint32_t> Reader::read_u32(std::string_view expected) {
  return integer_from<std::uint32_t>(*this, read_number(expected), expected);
}

Result<std::uint16_t> Reader::read_u16(std::string_view expected) {
  return integer_from<std::uint16_t>(*this, read_number(expected), expected);
}

Result<std::int32_t> Reader::read_i32(std::string_view expected) {
  return integer_from<std::int32_t>(*this, read_number(expected), expected);
}

Result<double> Reader::read_f64(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n->u);
    case Number::Kind::Signed: return static_cast<double>(n->i);
    case Number::Kind::Float: break;
  }
  return n->f;
}

Result<bool> Reader::read_null_if_present() {
  skip_space();
  if (index_ < text_.size() && text_[index_] == 'n') {
    ++index_;
    if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
    return true;
  }
  return false;
}

Status Reader::read_unit(std::string_view expected) {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[index_] == 'n') {
    ++index_;
    return parse_ident("ull");
  }
  return std::unexpected(invalid_type_here(expected));
}

Status Reader::begin_object(std::string_view expected) {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[index_] != '{') return std::unexpected(invalid_type_here(expected));
  if (auto s = enter(); !s) return s;
  ++index_;
  firsts_.push_back(1);
  return {};
}

Status Reader::begin_array(std::string_view expected) {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[index_] != '[') return std::unexpected(invalid_type_here(expected));
  if (auto s = enter(); !s) return s;
  ++index_;
  firsts_.push_back(1);
  return {};
}

Status Reader::read_colon() {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofObject)));
  if (text_[index_] != ':') return std::unexpected(error_peek("expected `:`"));
  ++index_;
  return {};
}

Result<std::optional<std::string>> Reader::next_key() {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofObject)));
  char c = text_[index_];
  if (c == '}') return std::optional<std::string>();
  if (!firsts_.empty() && firsts_.back()) {
    firsts_.back() = 0;
  } else if (c == ',') {
    ++index_;
    skip_space();
    if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
    c = text_[index_];
  } else {
    return std::unexpected(error_peek("expected `,` or `}`"));
  }
  if (c == '}') return std::unexpected(error_peek("trailing comma"));
  if (c != '"') return std::unexpected(error_peek("key must be a string"));
  ++index_;
  auto key = parse_string_body();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

Result<bool> Reader::next_element() {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofList)));
  const char c = text_[index_];
  if (c == ']') return false;
  if (!firsts_.empty() && firsts_.back()) {
    firsts_.back() = 0;
    return true;
  }
  if (c != ',') return std::unexpected(error_peek("expected `,` or `]`"));
  ++index_;
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  if (text_[index_] == ']') return std::unexpected(error_peek("trailing comma"));
  return true;
}

Status Reader::end_object() {
  if (!firsts_.empty()) firsts_.pop_back();
  leave();
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofObject)));
  switch (text_[index_]) {
    case '}': ++index_; return {};
    case ',': return std::unexpected(error_peek("trailing comma"));
    default: return std::unexpected(error_peek("trailing characters"));
  }
}

Status Reader::end_array() {
  if (!firsts_.empty()) firsts_.pop_back();
  leave();
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofList)));
  switch (text_[index_]) {
    case ']': ++index_; return {};
    case ',': {
      ++index_;
      skip_space();
      if (index_ < text_.size() && text_[index_] == ']') {
        return std::unexpected(error_peek("trailing comma"));
      }
      return std::unexpected(error_peek("trailing characters"));
    }
    default: return std::unexpected(error_peek("trailing characters"));
  }
}

Status Reader::end() {
  skip_space();
  if (index_ < text_.size()) return std::unexpected(error_peek("trailing characters"));
  return {};
}

Result<Value> Reader::read_value() {
  auto v = read_value_inner();
  if (!v) return std::unexpected(place(v.error()));
  return v;
}

Result<Value> Reader::read_value_inner() {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  const char c = text_[index_];
  switch (c) {
    case 'n':
      ++index_;
      if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
      return Value(nullptr);
    case 't':
      ++index_;
      if (auto s = parse_ident("rue"); !s) return std::unexpected(s.error());
      return Value(true);
    case 'f':
      ++index_;
      if (auto s = parse_ident("alse"); !s) return std::unexpected(s.error());
      return Value(false);
    case '"': {
      ++index_;
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case '[': {
      if (auto s = begin_array("a sequence"); !s) return std::unexpected(s.error());
      Value out = Value::array();
      Status inner;
      for (;;) {
        auto more = next_element();
        if (!more) {
          inner = std::unexpected(more.error());
          break;
        }
        if (!*more) break;
        auto item = read_value_inner();
        if (!item) {
          inner = std::unexpected(item.error());
          break;
        }
        out.push_back(std::move(*item));
      }
      auto closed = end_array();
      if (!inner) return std::unexpected(inner.error());
      if (!closed) return std::unexpected(closed.error());
      return out;
    }
    case '{': {
      if (auto s = begin_object("a map"); !s) return std::unexpected(s.error());
      Value out = Value::object();
      Status inner;
      for (;;) {
        auto key = next_key();
        if (!key) {
          inner = std::unexpected(key.error());
          break;
        }
        if (!*key) break;
        if (auto s = read_colon(); !s) {
          inner = s;
          break;
        }
        auto item = read_value_inner();
        if (!item) {
          inner = std::unexpected(item.error());
          break;
        }
        out[std::move(**key)] = std::move(*item);
      }
      auto closed = end_object();
      if (!inner) return std::unexpected(inner.error());
      if (!closed) return std::unexpected(closed.error());
      return out;
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    if (c == '-') ++index_;
    auto n = parse_number(c != '-');
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Kind::Unsigned: return Value(n->u);
      case Number::Kind::Signed: return Value(n->i);
      case Number::Kind::Float: return Value(n->f);
    }
  }
  return std::unexpected(error_peek(std::string(kExpectedValue)));
}

// Skipping checks the syntax only: numbers are not converted, strings are not
// decoded, and a comma must be followed by another value or key.
Status Reader::skip_number() {
  auto next_or_nul = [&]() -> char { return index_ < text_.size() ? text_[index_++] : '\0'; };
  auto peek_or_nul = [&]() -> char { return index_ < text_.size() ? text_[index_] : '\0'; };
  const char first = next_or_nul();
  if (first == '0') {
    if (is_digit(peek_or_nul())) return std::unexpected(error_peek(std::string(kInvalidNumber)));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_nul())) ++index_;
  } else {
    return std::unexpected(error_here(std::string(kInvalidNumber)));
  }
  if (peek_or_nul() == '.') {
    ++index_;
    if (!is_digit(peek_or_nul())) return std::unexpected(error_peek(std::string(kInvalidNumber)));
    while (is_digit(peek_or_nul())) ++index_;
  }
  if (peek_or_nul() == 'e' || peek_or_nul() == 'E') {
    ++index_;
    if (peek_or_nul() == '+' || peek_or_nul() == '-') ++index_;
    if (!is_digit(next_or_nul())) return std::unexpected(error_here(std::string(kInvalidNumber)));
    while (is_digit(peek_or_nul())) ++index_;
  }
  return {};
}

Status Reader::skip_string() {
  for (;;) {
    index_ = plain_run_end(text_, index_);
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') {
      return std::unexpected(
          error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
    switch (text_[index_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (auto n = hex_escape(); !n) return std::unexpected(n.error());
        break;
      default: return std::unexpected(error_here("invalid escape"));
    }
  }
}

Status Reader::skip_value() {
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  const char c = text_[index_];
  switch (c) {
    case 'n': ++index_; return parse_ident("ull");
    case 't': ++index_; return parse_ident("rue");
    case 'f': ++index_; return parse_ident("alse");
    case '"': ++index_; return skip_string();
    case '-': ++index_; return skip_number();
    case '[':
    case '{': break;
    default:
      if (is_digit(c)) return skip_number();
      return std::unexpected(error_peek(std::string(kExpectedValue)));
  }
  if (auto s = enter(); !s) return s;
  ++index_;
  const bool object = c == '{';
  const char close = object ? '}' : ']';
  auto body = [&]() -> Status {
    skip_space();
    if (index_ < text_.size() && text_[index_] == close) {
      ++index_;
      return {};
    }
    for (;;) {
      if (object) {
        skip_space();
        if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofObject)));
        if (text_[index_] != '"') return std::unexpected(error_peek("key must be a string"));
        ++index_;
        if (auto s = skip_string(); !s) return s;
        if (auto s = read_colon(); !s) return s;
      }
      if (auto s = skip_value(); !s) return s;
      skip_space();
      if (index_ >= text_.size()) {
        return std::unexpected(error_peek(std::string(object ? kEofObject : kEofList)));
      }
      if (text_[index_] == ',') {
        ++index_;
        continue;
      }
      if (text_[index_] == close) {
        ++index_;
        return {};
      }
      return std::unexpected(error_peek(object ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
  }();
  leave();
  return body;
}

Result<std::size_t> Reader::read_variant(std::span<const std::string_view> names) {
  auto match = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    std::string expected;
    if (names.empty()) {
      return std::unexpected(error_here(fmt::format("unknown variant `{}`, there are no variants", name)));
    }
    if (names.size() == 1) {
      expected = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
      expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
      expected = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) expected += ", ";
        expected += fmt::format("`{}`", names[i]);
      }
    }
    return std::unexpected(error_here(fmt::format("unknown variant `{}`, expected {}", name, expected)));
  };
  skip_space();
  if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofValue)));
  const char c = text_[index_];
  if (c == '"') {
    ++index_;
    auto s = parse_string_body();
    if (!s) return std::unexpected(s.error());
    return match(*s);
  }
  if (c != '{') return std::unexpected(error_peek(std::string(kExpectedValue)));
  // The one-key form {"name": null}.
  if (auto s = enter(); !s) return std::unexpected(s.error());
  ++index_;
  auto result = [&]() -> Result<std::size_t> {
    skip_space();
    if (index_ >= text_.size()) return std::unexpected(error_peek(std::string(kEofObject)));
    if (text_[index_] == '}') return std::unexpected(error_peek(std::string(kExpectedValue)));
    if (text_[index_] != '"') return std::unexpected(error_peek("key must be a string"));
    ++index_;
    auto key = parse_string_body();
    if (!key) return std::unexpected(key.error());
    auto which = match(*key);
    if (!which) return which;
    if (auto s = read_colon(); !s) return std::unexpected(s.error());
    if (auto s = read_unit(); !s) return std::unexpected(s.error());
    skip_space();
    if (index_ >= text_.size()) return std::unexpected(error_here(std::string(kEofObject)));
    if (text_[index_] != '}') return std::unexpected(error_here(std::string(kExpectedValue)));
    ++index_;
    return which;
  }();
  leave();
  return result;
}

Result<Value> parse(std::string_view text, int max_depth) {
  Reader r(text, max_depth);
  auto v = r.read_value();
  if (!v) return v;
  if (auto s = r.end(); !s) return std::unexpected(s.error());
  return v;
}

}  // namespace tovix::json
