/*
 * Turns Value and OrderedValue trees into JSON text and converts between the two kinds. One
 * recursive writer serves both kinds and both layouts: an indent of -1 gives compact text and 2
 * the pretty form. Strings and doubles always go through append_string and format_double, so both
 * layouts escape and spell numbers the same way. Objects come out in the container's own iteration
 * order: key order for Value, insertion order for OrderedValue.
 */
#include "json/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/text.h"

namespace tovix::json {
namespace {

template <class J>
void write_value(std::string& out, const J& v, int indent, int level);

// Emits nothing in compact mode (indent -1); otherwise a line feed and indent*level blanks, e.g. 6
// blanks at level 3 with indent 2.
template <class J>
void newline(std::string& out, int indent, int level) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

template <class J>
void write_value(std::string& out, const J& v, int indent, int level) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    // Discarded values, like binary ones below, have no JSON form and are written as null.
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case T::number_float:
      out += format_double(v.template get<double>());
      return;
    case T::string:
      append_string(out, v.template get_ref<const std::string&>());
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      // Empty containers stay "[]" or "{}" even in pretty mode; otherwise the closing bracket goes
      // on its own line at the parent's level.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline<J>(out, indent, level + 1);
        write_value(out, item, indent, level + 1);
      }
      newline<J>(out, indent, level);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline<J>(out, indent, level + 1);
        append_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, level + 1);
      }
      newline<J>(out, indent, level);
      out += '}';
      return;
    }
  }
}

// Rebuilds the tree node by node in the source's iteration order, so converting a Value yields
// keys in byte order; types not listed, such as binary, become null.
template <class To, class From>
To convert(const From& v) {
  if (v.is_object()) {
    To out = To::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = convert<To>(it.value());
    return out;
  }
  if (v.is_array()) {
    To out = To::array();
    for (const auto& item : v) out.push_back(convert<To>(item));
    return out;
  }
  switch (v.type()) {
    case nlohmann::detail::value_t::boolean: return To(v.template get<bool>());
    case nlohmann::detail::value_t::number_integer: return To(v.template get<std::int64_t>());
    case nlohmann::detail::value_t::number_unsigned: return To(v.template get<std::uint64_t>());
    case nlohmann::detail::value_t::number_float: return To(v.template get<double>());
    case nlohmann::detail::value_t::string: return To(v.template get_ref<const std::string&>());
    default: return To(nullptr);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // Text that isn't valid UTF-8 is first converted by to_valid_utf8, and the literal is built from
  // the converted text instead.
  if (!util::is_valid_utf8(s)) {
    append_string(out, util::to_valid_utf8(s));
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits and decimal exponent, then laid out like the
  // classic "pretty" shortest form: plain notation for exponents from -5 to 16.
  char buf[64];
  // With no precision given, to_chars yields the shortest digits that read back as the same
  // double, e.g. "1.5e-07" or "-2.5e-01".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars rejects a leading plus sign, so the "+" of a positive exponent is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero arrives as "0e+00"; negative zero keeps the sign already appended, giving "-0.0".
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  // Worked cases: 123.45 has digits 12345 and kk 3, giving "123.45"; 0.25 has digits 25 and kk 0,
  // giving "0.25"; 1e16 has kk 17, past the plain range, giving "1e16"; 1.5e-7 has kk -6, giving
  // "1.5e-7".
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string write(const Value& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}
std::string write(const OrderedValue& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}
std::string write_pretty(const Value& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}
std::string write_pretty(const OrderedValue& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

Value to_value(const OrderedValue& value) { return convert<Value>(value); }
OrderedValue to_ordered(const Value& value) { return convert<OrderedValue>(value); }

const Value* member(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member of any other type, null included, counts as absent.
const std::string* text_member(const Value& value, std::string_view key) {
  const Value* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace tovix::json
