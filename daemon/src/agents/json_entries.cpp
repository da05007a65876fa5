/*
 * Reads a JSON object with json::Reader key by key, skipping each value and keeping the slice of
 * the input it spanned. The object is written back by joining the pairs from format_colon_pairs or
 * format_indented_pairs. Lookup scans the list in order.
 */
#include "agents/json_entries.h"

#include "agents/collections.h"
#include "json/reader.h"

namespace tovix::agents {

std::expected<JsonEntries, std::string> read_json_list(std::string_view text) {
  json::Reader reader(text);
  JsonEntries entries;
  auto fail = [](const json::Error& error) { return std::unexpected(error.display()); };
  if (auto open = reader.begin_object("a map"); !open) return fail(open.error());
  while (true) {
    auto key = reader.next_key();
    if (!key) return fail(key.error());
    // An empty key answer marks the object's end, checked next by end_object.
    if (!*key) break;
    if (auto colon = reader.read_colon(); !colon) return fail(colon.error());
    // Called before taking the offset so that the kept slice starts at the value itself, not at
    // white space after the colon.
    reader.peek_non_space();
    const std::size_t start = reader.offset();
    if (auto skipped = reader.skip_value(); !skipped) return fail(skipped.error());
    // Both key and value text are copies, so the entries don't refer to `text` after it is gone.
    entries.emplace_back(std::move(**key), std::string(text.substr(start, reader.offset() - start)));
  }
  if (auto close = reader.end_object(); !close) return fail(close.error());
  if (auto end = reader.end(); !end) return fail(end.error());
  return entries;
}

namespace {

// The separator goes only between parts; no entries give "", making "{}" or "{\n\n}\n".
std::string join_entries(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string json_object_text(const JsonEntries& entries) {
  return "{" + join_entries(format_colon_pairs(entries), ",") + "}";
}

std::string json_object_text_indented(const JsonEntries& entries) {
  return "{\n" + join_entries(format_indented_pairs(entries), ",\n") + "\n}\n";
}

// The pointer refers into `entries` and is invalidated when that vector grows or is reallocated.
std::pair<std::string, std::string>* find_json_entry(JsonEntries& entries, std::string_view key) {
  for (auto& entry : entries) {
    if (entry.first == key) return &entry;
  }
  return nullptr;
}

}  // namespace tovix::agents
