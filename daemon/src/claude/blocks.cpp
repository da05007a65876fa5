/*
 * Predicates and collectors over Claude content blocks and model lists; each result is a view or
 * pointer into the JSON it was given, so it stays valid only as long as that value.
 */
#include "claude/blocks.h"

#include "claude/transcript.h"

namespace tovix::claude {

std::optional<std::string_view> is_visible_text_block(const json::Value& block) {
  if (string_member(block, "type") != "text") return std::nullopt;
  auto text = string_member(block, "text");
  // A missing text and the no-response placeholder are treated alike, so the placeholder never
  // reaches the caller.
  if (!text || *text == kNoResponse) return std::nullopt;
  return text;
}

const json::Value* is_tool_use_named(const json::Value& block) {
  return string_member(block, "type") == "tool_use" && string_member(block, "name") == "SendMessage" ? &block
                                                                                                      : nullptr;
}

const json::Value* is_tool_result_for(const json::Value& block, std::string_view id) {
  return string_member(block, "type") == "tool_result" && string_member(block, "tool_use_id") == id ? &block
                                                                                                     : nullptr;
}

// Built on collect_text_fields, so a non-array value appends nothing and elements without a string
// "text" are skipped.
void join_text_fields(const json::Value& values, std::string& out) {
  for (std::string_view text : collect_text_fields(values)) out += text;
}

std::vector<std::string_view> collect_text_fields(const json::Value& values) {
  std::vector<std::string_view> out;
  if (!values.is_array()) return out;
  for (const auto& value : values) {
    if (auto text = string_member(value, "text")) out.push_back(*text);
  }
  return out;
}

void add_model_efforts(std::map<std::string, std::vector<std::string>>& efforts, const json::Value& model) {
  const json::Value* list = array_member(model, "efforts");
  const auto value = string_member(model, "value");
  if (list == nullptr || !value) return;
  std::vector<std::string> names;
  for (const auto& item : *list) {
    if (auto name = string_member(item, "value")) names.emplace_back(*name);
  }
  // A later model with the same "value" replaces the earlier list; efforts without a string
  // "value" are left out, so the list can be empty.
  efforts[std::string(*value)] = std::move(names);
}

}  // namespace tovix::claude
