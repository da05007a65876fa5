#pragma once
// JSON written by other programs (agents' transcripts, session files, settings,
// the output of programs we run): the parse and the walk that every reader of
// such text uses.
//
// Other programs' JSON may be written by someone who wants the daemon to fall
// over. A value nested 40,000 levels deep parses fine, but any recursive code
// that later copies, compares, writes or walks it runs out of stack. So:
//   - parse_outside refuses values nested deeper than kOutsideMaxDepth, and
//   - walk visits a value's members with a stack of its own, never by recursion,
//     for code that must look at every value inside a tree.
// Values that passed parse_outside can then be handled by ordinary (recursive)
// code: 512 levels are far within every stack the program runs on.
//
// It accepts exactly what nlohmann's own parse accepts (strict JSON, invalid
// UTF-8 in strings refused, a repeated key keeps its last value), so a reader
// moved onto it keeps its results for every value within the limit.
//
// Pure; any thread; nothing throws.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace tovix::json {

// How deep other programs' JSON may nest: arrays and objects count one level
// each, so "[[1]]" is two levels deep and "1" none.
inline constexpr std::size_t kOutsideMaxDepth = 512;

// The value of `text` (one JSON value with white space around it), or none when
// it isn't JSON, is empty, or nests deeper than `max_depth`.
std::optional<Value> parse_outside(std::string_view text, std::size_t max_depth = kOutsideMaxDepth);

// Calls `visit` for `root` and every value inside it, parents before their
// members, members in order; the depth of the tree only grows the walk's own
// heap-allocated stack. `root` must outlive the call and not change during it.
void walk(const Value& root, const std::function<void(const Value&)>& visit);

}  // namespace tovix::json
