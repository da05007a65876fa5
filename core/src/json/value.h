#pragma once
// JSON values and their text.
//
// `Value` keeps object keys in ascending byte order, which is the order every
// generic object is written in. `OrderedValue` keeps insertion order: records
// with declared fields are written through it, in declaration order.
//
// Always write with the functions below, never with nlohmann's dump(): they give
// the one text form of the wire (standard escaping, non-ASCII kept as UTF-8,
// shortest round-trip numbers) and never throw on invalid UTF-8 (it becomes
// U+FFFD).
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tovix::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Compact text: no blanks or line breaks outside strings.
std::string write(const Value& value);
std::string write(const OrderedValue& value);
// Indented by two blanks per level, ": " between key and value, "[]" and "{}" for
// empty containers, no line feed at the end.
std::string write_pretty(const Value& value);
std::string write_pretty(const OrderedValue& value);

// Appends `text` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view text);
// A JSON string literal of `text`.
std::string quote(std::string_view text);
// Shortest text that reads back as the same double: "1.0", "0.25", "1e16",
// "1.5e-7"; "null" for NaN and infinities.
std::string format_double(double value);

// The member `key` of an object; null when the value isn't an object or has no
// such member. `text_member`: the same when the member is a string, else null.
// The pointers live as long as the value is unchanged.
const Value* member(const Value& value, std::string_view key);
const std::string* text_member(const Value& value, std::string_view key);

// The same tree with keys in byte order / in the order of the source.
Value to_value(const OrderedValue& value);
OrderedValue to_ordered(const Value& value);

}  // namespace tovix::json
