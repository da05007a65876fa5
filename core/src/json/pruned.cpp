#include "json/pruned.h"

#include <algorithm>

#include "json/reader.h"

namespace tovix::json {
namespace {

std::optional<Value> read_shaped(Reader& reader, const Shape* shape) {
  if (shape == nullptr) {
    auto whole = reader.read_value();
    return whole ? std::optional<Value>(std::move(*whole)) : std::nullopt;
  }
  const auto next = reader.peek_non_space();
  if (next == '[') {
    if (!reader.begin_array("a sequence")) return std::nullopt;
    Value out = Value::array();
    while (true) {
      auto more = reader.next_element();
      if (!more) return std::nullopt;
      if (!*more) break;
      auto item = read_shaped(reader, shape);
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
    }
    if (!reader.end_array()) return std::nullopt;
    return out;
  }
  if (next != '{') return read_shaped(reader, nullptr);
  if (!reader.begin_object("a map")) return std::nullopt;
  Value out = Value::object();
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    if (!reader.read_colon()) return std::nullopt;
    const Shape* inner = nullptr;
    bool kept = false;
    for (const auto& [name, child] : shape->keep) {
      if (name == **key) {
        kept = true;
        inner = child;
        break;
      }
    }
    if (!kept) {
      if (!reader.skip_value()) return std::nullopt;
      continue;
    }
    auto item = read_shaped(reader, inner);
    if (!item) return std::nullopt;
    out[std::move(**key)] = std::move(*item);
  }
  if (!reader.end_object()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Value> parse_outside_pruned(std::string_view text, const Shape& shape, std::size_t max_depth) {
  Reader reader(text, static_cast<int>(std::min<std::size_t>(max_depth, 1 << 20)));
  auto value = read_shaped(reader, &shape);
  if (!value || !reader.end()) return std::nullopt;
  return value;
}

}  // namespace tovix::json
