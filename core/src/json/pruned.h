#pragma once
// Outside JSON of which a reader needs only a few members: a large record of
// another program (a Cursor message blob with its tool output, say) parsed
// into a tree that holds just those members. The members left out are checked
// for syntax and skipped without being built, which makes such a parse about
// twice as fast as json::parse_outside and the tree a fraction of the size.
//
// The same limits hold as for json::parse_outside (json/outside.h): nesting
// deeper than kOutsideMaxDepth is refused, strict JSON only, invalid UTF-8 in
// a kept string refused, a repeated key keeps its last value.
//
// Pure; any thread; nothing throws.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/outside.h"
#include "json/value.h"

namespace tovix::json {

// Which members of an object to keep: each key with the shape of its value
// (null: the whole value). A shape applies to an object's members, and to
// each element of an array; any other value is kept whole.
struct Shape {
  std::vector<std::pair<std::string_view, const Shape*>> keep;
};

// The value of `text` with only the members that `shape` keeps; none when the
// text isn't one JSON value or nests deeper than `max_depth`.
std::optional<Value> parse_outside_pruned(std::string_view text, const Shape& shape,
                                          std::size_t max_depth = kOutsideMaxDepth);

}  // namespace tovix::json
