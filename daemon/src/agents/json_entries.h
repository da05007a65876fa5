#pragma once
// Rewriting another program's JSON object without disturbing it: the object is
// read as an ordered list of entries, each key with its value's JSON text
// exactly as it stood in the file, so that the entries the daemon doesn't own
// keep their place and their text when the object is written back (Cursor's
// "cli-config.json" and a Cursor chat's meta). Pure; any thread.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovix::agents {

// (key, the value's JSON text) in the object's order.
using JsonEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of a JSON object (white space around it allowed); a key given
// twice gives two entries. Any other value, bad JSON, more than white space
// after the object, or nesting past the reader's limit: the reader's error
// text ("invalid type: …, expected a map at line 1 column 1").
std::expected<JsonEntries, std::string> read_json_list(std::string_view text);

// "{" + the entries as "{key}:{text}" joined by "," + "}", no blanks added.
std::string json_object_text(const JsonEntries& entries);
// "{\n" + the entries as "  {key}: {text}" joined by ",\n" + "\n}\n".
std::string json_object_text_indented(const JsonEntries& entries);

// The entry of that key (the first when it is given twice); null when absent.
std::pair<std::string, std::string>* find_json_entry(JsonEntries& entries, std::string_view key);

}  // namespace tovix::agents
