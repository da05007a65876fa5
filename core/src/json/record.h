#pragma once
// Records with declared fields: one table per record type drives both reading
// (strict: repeated keys refused, unknown keys skipped, missing required keys
// named) and writing (keys in declaration order).
//
//   struct ImageArg {
//     std::string mime_type, data;
//     static const json::Record<ImageArg>& json_record();
//   };
//   const json::Record<ImageArg>& ImageArg::json_record() {
//     static const json::Record<ImageArg> r("ImageArg", {
//         json::field("mimeType", &ImageArg::mime_type, json::kDefault),
//         json::field("data", &ImageArg::data, json::kDefault)});
//     return r;
//   }
//   auto img = json::from_text<ImageArg>(text);   // Result<ImageArg>
//   std::string out = json::to_text(*img);
//
// Field types are read and written by json::Codec<T>: strings, booleans,
// integers, doubles, std::optional (null or absent is none), std::vector,
// std::map<std::string, T>, Value, other records, and enums named by
// json::EnumNames.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace tovix::json {

template <class T>
struct Codec;

// Names of an enum's values in the order of the values (0, 1, 2, …):
//   template <> struct json::EnumNames<AccessLevel> {
//     static constexpr std::array<std::string_view, 3> names{"ask", "edits", "full"};
//   };
template <class E>
struct EnumNames;

template <class T>
concept HasRecord = requires { T::json_record(); };

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// Field options.
enum FieldOption : unsigned {
  kRequired = 0,
  kDefault = 1,        // a missing key leaves the member's default value
  kNullAsDefault = 2,  // null reads as the default value (M{})
  kOmitDefault = 4,    // not written when equal to M{}
};

template <class T>
struct Field {
  std::string_view name;
  bool required = true;
  std::function<Status(Reader&, T&)> read;
  std::function<OrderedValue(const T&)> write;
  std::function<bool(const T&)> omit;  // when set and true, the key is not written
};

template <class T>
class Record {
 public:
  // `name` is the type name used in type errors ("struct {name}"). With
  // `accept_array`, an array of all fields' values in order reads as well.
  Record(std::string_view name, std::vector<Field<T>> fields, bool accept_array = false)
      : expected_("struct " + std::string(name)), fields_(std::move(fields)),
        accept_array_(accept_array) {}

  const std::string& expected() const { return expected_; }
  const std::vector<Field<T>>& fields() const { return fields_; }

  Status read(Reader& r, T& out) const {
    const auto peek = r.peek_non_space();
    if (peek == '[' && accept_array_) return read_array(r, out);
    if (auto s = r.begin_object(expected_); !s) return s;
    std::vector<bool> seen(fields_.size(), false);
    Status inner = read_members(r, out, seen);
    auto closed = r.end_object();
    if (!inner) return std::unexpected(r.place(inner.error()));
    if (!closed) return closed;
    return {};
  }

  OrderedValue write(const T& value) const {
    OrderedValue out = OrderedValue::object();
    for (const auto& f : fields_) {
      if (f.omit && f.omit(value)) continue;
      out[std::string(f.name)] = f.write(value);
    }
    return out;
  }

 private:
  Status read_members(Reader& r, T& out, std::vector<bool>& seen) const {
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const Field<T>* field = nullptr;
      std::size_t index = 0;
      for (; index < fields_.size(); ++index) {
        if (fields_[index].name == **key) {
          field = &fields_[index];
          break;
        }
      }
      if (field && seen[index]) {
        return std::unexpected(Error::unplaced("duplicate field `" + **key + "`"));
      }
      if (auto s = r.read_colon(); !s) return s;
      if (!field) {
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      seen[index] = true;
      if (auto s = field->read(r, out); !s) return s;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].required) {
        return std::unexpected(
            Error::unplaced("missing field `" + std::string(fields_[i].name) + "`"));
      }
    }
    return {};
  }

  Status read_array(Reader& r, T& out) const {
    if (auto s = r.begin_array(expected_); !s) return s;
    Status inner = [&]() -> Status {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          return std::unexpected(Error::unplaced(
              "invalid length " + std::to_string(i) + ", expected " + expected_ + " with " +
              std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements")));
        }
        if (auto s = fields_[i].read(r, out); !s) return s;
      }
      return {};
    }();
    auto closed = r.end_array();
    if (!inner) return std::unexpected(r.place(inner.error()));
    if (!closed) return closed;
    return {};
  }

  std::string expected_;
  std::vector<Field<T>> fields_;
  bool accept_array_;
};

// --- codecs ---

#define TOVIX_JSON_SCALAR_CODEC(Type, method)                                      \
  template <>                                                                      \
  struct Codec<Type> {                                                             \
    static Status read(Reader& r, Type& out) {                                     \
      auto v = r.method();                                                         \
      if (!v) return std::unexpected(v.error());                                   \
      out = std::move(*v);                                                         \
      return {};                                                                   \
    }                                                                              \
    static OrderedValue write(const Type& v) { return OrderedValue(v); }          \
  };

TOVIX_JSON_SCALAR_CODEC(std::string, read_string)
TOVIX_JSON_SCALAR_CODEC(bool, read_bool)
TOVIX_JSON_SCALAR_CODEC(std::int64_t, read_i64)
TOVIX_JSON_SCALAR_CODEC(std::uint64_t, read_u64)
TOVIX_JSON_SCALAR_CODEC(std::uint32_t, read_u32)
TOVIX_JSON_SCALAR_CODEC(std::uint16_t, read_u16)
TOVIX_JSON_SCALAR_CODEC(std::int32_t, read_i32)
TOVIX_JSON_SCALAR_CODEC(double, read_f64)
#undef TOVIX_JSON_SCALAR_CODEC

template <>
struct Codec<Value> {
  static Status read(Reader& r, Value& out) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }
  static OrderedValue write(const Value& v) { return to_ordered(v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static Status read(Reader& r, std::optional<X>& out) {
    auto null = r.read_null_if_present();
    if (!null) return std::unexpected(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    out.emplace();
    if (auto s = Codec<X>::read(r, *out); !s) {
      out.reset();
      return s;
    }
    return {};
  }
  static OrderedValue write(const std::optional<X>& v) {
    return v ? Codec<X>::write(*v) : OrderedValue(nullptr);
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static Status read(Reader& r, std::vector<X>& out) {
    if (auto s = r.begin_array("a sequence"); !s) return s;
    out.clear();
    Status inner = [&]() -> Status {
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        X item{};
        if (auto s = Codec<X>::read(r, item); !s) return s;
        out.push_back(std::move(item));
      }
    }();
    auto closed = r.end_array();
    if (!inner) return std::unexpected(r.place(inner.error()));
    return closed;
  }
  static OrderedValue write(const std::vector<X>& v) {
    OrderedValue out = OrderedValue::array();
    for (const auto& item : v) out.push_back(Codec<X>::write(item));
    return out;
  }
};

// A map keeps the last value of a repeated key; it is written in key order.
template <class X>
struct Codec<std::map<std::string, X>> {
  static Status read(Reader& r, std::map<std::string, X>& out) {
    if (auto s = r.begin_object("a map"); !s) return s;
    out.clear();
    Status inner = [&]() -> Status {
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto s = r.read_colon(); !s) return s;
        X item{};
        if (auto s = Codec<X>::read(r, item); !s) return s;
        out[std::move(**key)] = std::move(item);
      }
    }();
    auto closed = r.end_object();
    if (!inner) return std::unexpected(r.place(inner.error()));
    return closed;
  }
  static OrderedValue write(const std::map<std::string, X>& v) {
    OrderedValue out = OrderedValue::object();
    for (const auto& [k, item] : v) out[k] = Codec<X>::write(item);
    return out;
  }
};

template <HasRecord T>
struct Codec<T> {
  static Status read(Reader& r, T& out) { return T::json_record().read(r, out); }
  static OrderedValue write(const T& v) { return T::json_record().write(v); }
};

template <NamedEnum E>
struct Codec<E> {
  static Status read(Reader& r, E& out) {
    const auto& names = EnumNames<E>::names;
    auto index = r.read_variant(std::span<const std::string_view>(names.data(), names.size()));
    if (!index) return std::unexpected(index.error());
    out = static_cast<E>(*index);
    return {};
  }
  static OrderedValue write(const E& v) {
    return OrderedValue(std::string(EnumNames<E>::names[static_cast<std::size_t>(v)]));
  }
};

// The name of an enum value.
template <NamedEnum E>
std::string_view enum_name(E v) {
  return EnumNames<E>::names[static_cast<std::size_t>(v)];
}

// --- fields ---

template <class M>
inline constexpr bool is_optional_v = false;
template <class X>
inline constexpr bool is_optional_v<std::optional<X>> = true;

// Whether a member holds its default value (none, empty, false, zero).
template <class M>
bool is_default(const M& v) {
  if constexpr (is_optional_v<M>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == M{};
  }
}

// A field read into and written from `member`. Optional members are never
// required; other members are required unless kDefault is given.
template <class T, class M>
Field<T> field(std::string_view name, M T::*member, unsigned options = kRequired) {
  Field<T> f;
  f.name = name;
  f.required = !is_optional_v<M> && !(options & kDefault);
  const bool null_as_default = options & kNullAsDefault;
  f.read = [member, null_as_default](Reader& r, T& out) -> Status {
    if (null_as_default) {
      auto null = r.read_null_if_present();
      if (!null) return std::unexpected(null.error());
      if (*null) {
        out.*member = M{};
        return {};
      }
    }
    return Codec<M>::read(r, out.*member);
  };
  f.write = [member](const T& v) { return Codec<M>::write(v.*member); };
  if (options & kOmitDefault) {
    f.omit = [member](const T& v) { return is_default(v.*member); };
  }
  return f;
}

// --- whole texts ---

// Reads one value of type T from the whole text (only white space may follow).
template <class T>
Result<T> from_text(std::string_view text, int max_depth = kDefaultMaxDepth) {
  Reader r(text, max_depth);
  T out{};
  if (auto s = Codec<T>::read(r, out); !s) return std::unexpected(r.place(s.error()));
  if (auto s = r.end(); !s) return std::unexpected(s.error());
  return out;
}

template <class T>
OrderedValue to_json(const T& value) {
  return Codec<T>::write(value);
}

// Compact text of a value of type T.
template <class T>
std::string to_text(const T& value) {
  return write(Codec<T>::write(value));
}

// Text indented by two blanks.
template <class T>
std::string to_pretty_text(const T& value) {
  return write_pretty(Codec<T>::write(value));
}

}  // namespace tovix::json
