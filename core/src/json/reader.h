#pragma once
// A strict pull reader for JSON text from outside.
//
// Its error messages follow one well-known wording ("missing field `x`",
// "invalid type: integer `5`, expected a string", "EOF while parsing a value", …)
// and carry the line and column where reading stopped; Error::display() appends
// " at line L column C". Every read either consumes one whole value or fails;
// nothing throws. Nesting is limited (128 levels by default) so that no input can
// exhaust the stack, and white space is only blank, tab, line feed and carriage
// return.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tovix::json {

class Error {
 public:
  Error() = default;
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}
  // An error of the record layer that gets its place when it leaves the reader.
  static Error unplaced(std::string message) { return Error(std::move(message), 0, 0); }

  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool placed() const { return line_ != 0; }
  // "{message} at line {line} column {column}" (the message alone when unplaced).
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A number as the text spelled it: a non-negative integer, a negative integer, or
// (with a fraction, an exponent, or beyond 64 bits) a double.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // The unexpected-value wording: "integer `5`", "floating point `1.5`".
  std::string describe() const;
};

inline constexpr int kDefaultMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = kDefaultMaxDepth)
      : text_(text), remaining_depth_(max_depth) {}

  // --- values, each with the name of what was expected for type errors ---
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::int64_t> read_i64(std::string_view expected = "i64");
  Result<std::uint64_t> read_u64(std::string_view expected = "u64");
  Result<std::uint32_t> read_u32(std::string_view expected = "u32");
  Result<std::uint16_t> read_u16(std::string_view expected = "u16");
  Result<std::int32_t> read_i32(std::string_view expected = "i32");
  Result<double> read_f64(std::string_view expected = "f64");
  // Reads a null and returns true when the next value is null; otherwise consumes
  // nothing and returns false (the optional's inner type reads it then).
  Result<bool> read_null_if_present();
  // The literal null ("expected unit" otherwise).
  Status read_unit(std::string_view expected = "unit");
  // Any value as a tree; a repeated object key keeps its last value.
  Result<Value> read_value();
  // Validates and skips one value.
  Status skip_value();
  // One of `names`, as a string or as a one-key object whose value is null;
  // returns the index of the name.
  Result<std::size_t> read_variant(std::span<const std::string_view> names);

  // --- containers, for readers of their own ---
  // Opens an object or an array; anything else fails as "invalid type: …,
  // expected {expected}". Counts one nesting level until the matching close.
  Status begin_object(std::string_view expected);
  Status begin_array(std::string_view expected);
  // The next key of an open object, or none at its end (the "}" is left for
  // end_object). The caller then reads the ":" with read_colon.
  Result<std::optional<std::string>> next_key();
  Status read_colon();
  // True when another element of an open array follows.
  Result<bool> next_element();
  // Closes the container; also called after a failure inside it so that the
  // error's place matches where reading stopped.
  Status end_object();
  Status end_array();
  // Fails unless only white space is left.
  Status end();

  // Next non-white-space byte without consuming it (none at the end).
  std::optional<char> peek_non_space();
  // Gives an unplaced error the place where reading stands now.
  Error place(Error e) const;
  Error error_here(std::string message) const;   // place after the last byte read
  Error error_peek(std::string message) const;   // place at the next byte

  std::size_t offset() const { return index_; }

 private:
  struct Position {
    std::size_t line, column;
  };
  Position position_of(std::size_t index) const;
  void skip_space();
  Result<std::string> parse_string_body();  // after the opening quote
  Status parse_escape(std::string& out);
  Result<std::uint16_t> hex_escape();
  Status parse_ident(std::string_view rest);
  Result<Number> parse_number(bool positive);  // after a '-' when negative
  Error invalid_type_here(std::string_view expected);
  Error invalid_type(std::string_view unexpected, std::string_view expected) const;
  Error invalid_value(std::string_view unexpected, std::string_view expected) const;
  Status enter();
  void leave() { ++remaining_depth_; }
  Result<Value> read_value_inner();
  Result<Number> read_number(std::string_view expected);
  Status skip_number();
  Status skip_string();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_;
  // One byte per open container: 1 until its first entry has been read.
  std::string firsts_;
};

// Reads one whole JSON text as a value: one value, then only white space.
Result<Value> parse(std::string_view text, int max_depth = kDefaultMaxDepth);

}  // namespace tovix::json
